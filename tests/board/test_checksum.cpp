// The image check value as the program computes it over the four loaded pieces on the
// simulated PC, against the known values and against the host tool's formulation.
#include <gtest/gtest.h>

#include <random>

#include "board/datafile.h"
#include "board/family.h"
#include "board/image.h"
#include "platform/host/host_run.h"
#include "platform/platform.h"
#include "tools/datafile/datafile.h"

namespace {

using sim::Family;

constexpr uint32_t PIECE_START[4] = {0x00000, 0x02000, 0x10000, 0x1E000};

struct Checked {
  uint16_t computed;
  uint16_t stored;
};

// Loads each image into four DOS blocks on a board of the family and runs the program's
// image_checksum and stored_checksum over it.
std::vector<Checked> program_check(Family family, const std::vector<std::vector<uint8_t>>& images) {
  sim::MachineConfig config;
  config.board = sim::profile_for(family);
  sim::Machine machine(config);
  std::vector<Checked> out;
  host::run_function(machine, [&] {
    detect_board_family();
    for (uint16_t p = 0; p < IMAGE_PIECE_COUNT; ++p) flash_image.piece_segment[p] = far_alloc(IMAGE_PIECE_SIZE[p]);
    for (const std::vector<uint8_t>& image : images) {
      for (uint16_t p = 0; p < IMAGE_PIECE_COUNT; ++p)
        for (uint32_t i = 0; i < IMAGE_PIECE_SIZE[p]; ++i)
          machine.poke((uint32_t(flash_image.piece_segment[p]) << 4) + i, image[PIECE_START[p] + i]);
      out.push_back({image_checksum(), stored_checksum()});
    }
  });
  EXPECT_EQ(out.size(), images.size()) << "the run ended early";
  return out;
}

std::vector<uint8_t> random_image(uint32_t seed) {
  std::mt19937 gen(seed);
  std::vector<uint8_t> image(datafile::IMAGE_SIZE);
  for (uint8_t& b : image) b = uint8_t(gen());
  return image;
}

TEST(CheckValue, StepGivesTheWorkedValues) {
  const uint16_t ab = datafile::check_step(0xFFFF, 0x61, 0x62);
  EXPECT_EQ(ab, 0x1F5B);
  EXPECT_EQ(datafile::check_step(ab, 0x63, 0x00), 0xE41B);
  EXPECT_EQ(datafile::check_step(0xFFFF, 0x00, 0x00), 0xE1F0);
  EXPECT_EQ(datafile::check_step(0xFFFF, 0xFF, 0xFF), 0xEEEF);
  EXPECT_EQ(datafile::check_step(0x0000, 0x00, 0x01), 0x2210);
}

TEST(CheckValue, UniformImagesHaveTheKnownValuesOnEveryFamily) {
  struct Expected {
    Family family;
    uint16_t all_ff, all_00;
  };
  const Expected table[] = {
      {Family::ChipsetBlock, 0xFCAC, 0xF082}, {Family::Pos72, 0x674A, 0x5437}, {Family::Standard, 0x5C8C, 0x8DB1},
      {Family::PosE0, 0x5C8C, 0x8DB1},        {Family::ChipsetPulse, 0x5C8C, 0x8DB1},
  };
  const std::vector<uint8_t> ff(datafile::IMAGE_SIZE, 0xFF), zero(datafile::IMAGE_SIZE, 0x00);
  for (const Expected& e : table) {
    SCOPED_TRACE(sim::family_name(e.family));
    const std::vector<Checked> got = program_check(e.family, {ff, zero});
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].computed, e.all_ff);
    EXPECT_EQ(got[1].computed, e.all_00);
    EXPECT_EQ(datafile::compute_check(ff, e.family), e.all_ff);
    EXPECT_EQ(datafile::compute_check(zero, e.family), e.all_00);
  }
}

// The program and romflash-dat must never drift apart: same value and same stored word on
// images of random content, for every family.
TEST(CheckValue, ProgramAndHostToolAgreeOnEveryFamily) {
  std::vector<std::vector<uint8_t>> images;
  for (uint32_t seed = 1; seed <= 4; ++seed) images.push_back(random_image(seed));
  for (Family family : sim::ALL_FAMILIES) {
    SCOPED_TRACE(sim::family_name(family));
    const std::vector<Checked> got = program_check(family, images);
    ASSERT_EQ(got.size(), images.size());
    for (size_t i = 0; i < images.size(); ++i) {
      EXPECT_EQ(got[i].computed, datafile::compute_check(images[i], family));
      EXPECT_EQ(got[i].stored, datafile::stored_check(images[i], family));
    }
    // A stamped image is one the program accepts.
    const std::vector<uint8_t> made = datafile::make_random(family, 99);
    const std::vector<Checked> stamped = program_check(family, {made});
    ASSERT_EQ(stamped.size(), 1u);
    EXPECT_EQ(stamped[0].computed, stamped[0].stored);
  }
}

// Every byte of the stretches a family leaves uncovered can change without changing the
// value; the first and last byte of every covered range cannot.
TEST(CheckValue, CoversExactlyTheFamilysRanges) {
  struct Stretch {
    uint32_t first, last;
  };
  struct Layout {
    Family family;
    std::vector<Stretch> uncovered;
  };
  const std::vector<Stretch> marked = {{0x00000, 0x00001}, {0x08000, 0x08007}, {0x10000, 0x10007}};
  const Layout layouts[] = {
      {Family::ChipsetBlock, {{0x02000, 0x0200F}, {0x1E000, 0x1FFFF}}},
      {Family::Pos72, {{0x0FFFC, 0x0FFFF}, {0x10000, 0x10007}}},
      {Family::Standard, marked},
      {Family::PosE0, marked},
      {Family::ChipsetPulse, marked},
  };
  const std::vector<uint8_t> base = random_image(7);
  for (const Layout& layout : layouts) {
    SCOPED_TRACE(sim::family_name(layout.family));
    auto uncovered = [&](uint32_t at) {
      for (const Stretch& s : layout.uncovered)
        if (at >= s.first && at <= s.last) return true;
      return false;
    };
    // Flip every uncovered byte at once, then each range boundary on its own.
    std::vector<std::vector<uint8_t>> images = {base};
    std::vector<uint8_t> all_flipped = base;
    for (uint32_t at = 0; at < datafile::IMAGE_SIZE; ++at)
      if (uncovered(at)) all_flipped[at] ^= 0xA5;
    images.push_back(all_flipped);
    std::vector<uint32_t> edges;
    for (const datafile::Range& r : datafile::format_of(layout.family).ranges) {
      edges.push_back(r.first);
      edges.push_back(r.first + r.length - 1);
    }
    for (uint32_t at : edges) {
      ASSERT_FALSE(uncovered(at)) << std::hex << at;
      std::vector<uint8_t> one = base;
      one[at] ^= 0x01;
      images.push_back(one);
    }
    const std::vector<Checked> got = program_check(layout.family, images);
    ASSERT_EQ(got.size(), images.size());
    EXPECT_EQ(got[1].computed, got[0].computed) << "an uncovered byte changed the value";
    for (size_t i = 0; i < edges.size(); ++i)
      EXPECT_NE(got[2 + i].computed, got[0].computed) << "covered byte " << std::hex << edges[i];
  }
}

TEST(CheckValue, ByteOrderWithinAWordAndTheBlockFamilysRangeOrderMatter) {
  const std::vector<uint8_t> base = random_image(11);
  std::vector<uint8_t> swapped = base;
  std::swap(swapped[0x4000], swapped[0x4001]);
  ASSERT_NE(swapped[0x4000], swapped[0x4001]);
  const std::vector<Checked> got = program_check(Family::ChipsetBlock, {base, swapped});
  ASSERT_EQ(got.size(), 2u);
  EXPECT_NE(got[1].computed, got[0].computed);

  // The lowest 8 KiB last, not in file order.
  uint16_t file_order = 0xFFFF;
  for (const datafile::Range& r : std::vector<datafile::Range>{{0x00000, 0x2000}, {0x02010, 0xDFF0}, {0x10000, 0xE000}})
    for (uint32_t at = r.first; at < r.first + r.length; at += 2)
      file_order = datafile::check_step(file_order, base[at], base[at + 1]);
  EXPECT_NE(got[0].computed, file_order);
  EXPECT_EQ(got[0].computed, datafile::compute_check(base, Family::ChipsetBlock));
}

}  // namespace
