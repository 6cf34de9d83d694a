// What a power cut at this instant would leave, asked of a chip without disturbing it (what the
// power-cut sweep classifies from), against the cut itself: inside an erase pulse, inside a
// program pulse short of and past its width, between erase pulses, mid block erase (while the
// block is preconditioned and while it erases), inside a byte program and between bytes. And
// the sweep's chip specimens: each is what its name claims among seeds 1 to 1000.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "sim/block_flash_chip.h"
#include "sim/board.h"
#include "sim/pulse_flash_chip.h"
#include "tests/support/constants.h"
#include "tests/support/scenario.h"
#include "tools/datafile/datafile.h"
#include "tools/runner/session.h"

namespace {

using testkit::MS;
using testkit::US;

std::vector<uint8_t> random_bytes(uint32_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  for (uint32_t i = 0; i < n; ++i) v[i] = uint8_t((i * 2654435761u + seed * 40503u) >> 13);
  return v;
}

// The chip's answer, then the same cut on a copy and on the chip itself: all three agree.
void expect_answer_is_the_cut(sim::FlashChip& chip) {
  const uint32_t size = chip.descriptor().size;
  std::vector<int32_t> asked(size_t(size) * 8);
  chip.levels_if_cut_now(0, size - 1, asked.data());
  std::unique_ptr<sim::FlashChip> copy = chip.copy();
  copy->set_vpp(false);
  const std::vector<uint8_t> copy_flash = copy->array_now();
  const sim::ChipCells copy_cells = copy->save_cells();

  chip.set_vpp(false);  // the cut
  const std::vector<uint8_t> flash = chip.array_now();
  const sim::ChipCells cells = chip.save_cells();
  EXPECT_EQ(copy_flash, flash);
  EXPECT_EQ(copy_cells.levels, cells.levels);
  EXPECT_EQ(copy->interruption(), chip.interruption());
  // The levels the cut left: each cell at the rail its array bit names, but for those kept.
  std::vector<int32_t> left(asked.size());
  for (uint32_t cell = 0; cell < left.size(); ++cell)
    left[cell] = (flash[cell / 8] >> (cell % 8)) & 1 ? 0 : sim::CELL_FULL_CHARGE;
  for (const auto& c : cells.levels) left[c.first] = c.second;
  size_t differ = 0;
  for (size_t i = 0; i < left.size(); ++i) differ += asked[i] != left[i];
  EXPECT_EQ(differ, 0u) << "cells whose asked level is not the level the cut left";
}

struct PulseCase {
  const char* name;
  std::function<void(sim::PulseFlashChip&, sim::Clock&)> drive;
  sim::ChipInterruption cut_short;
};

TEST(CutNow, APulseChipSaysWhatACutWouldLeave) {
  using C = sim::PulseFlashChip;
  const uint32_t a = 0x1234;
  const PulseCase cases[] = {
      {"inside a program pulse, short of its width",
       [](C& chip, sim::Clock& clock) {
         chip.write(a, C::CMD_PROGRAM_SETUP);
         chip.write(a, 0x00);
         clock.advance(4 * US);
       },
       sim::ChipInterruption::PROGRAM_PULSE},
      {"inside a program pulse, past its width",
       [](C& chip, sim::Clock& clock) {
         chip.write(a, C::CMD_PROGRAM_SETUP);
         chip.write(a, 0x00);
         clock.advance(15 * US);
       },
       sim::ChipInterruption::PROGRAM_PULSE},
      {"inside an erase pulse",
       [](C& chip, sim::Clock& clock) {
         chip.write(0, C::CMD_ERASE_SETUP);
         chip.write(0, C::CMD_ERASE_SETUP);
         clock.advance(5 * MS);
       },
       sim::ChipInterruption::ERASE_PULSE},
      {"between erase pulses, far into the erase",
       [](C& chip, sim::Clock& clock) {
         for (int pulse = 0; pulse < 90; ++pulse) {
           chip.write(0, C::CMD_ERASE_SETUP);
           chip.write(0, C::CMD_ERASE_SETUP);
           clock.advance(10 * MS);
           chip.write(0, C::CMD_ERASE_VERIFY);
           clock.advance(10 * US);
         }
       },
       sim::ChipInterruption::ERASE_SEQUENCE},
  };
  for (const PulseCase& k : cases) {
    SCOPED_TRACE(k.name);
    sim::Clock clock;
    C chip(clock, 1);
    const std::vector<uint8_t> bytes = random_bytes(C::SIZE, 3);
    chip.load(bytes.data(), bytes.size());
    chip.set_vpp(true);
    k.drive(chip, clock);
    const unsigned partial = chip.partial_cells();
    expect_answer_is_the_cut(chip);
    EXPECT_EQ(chip.interruption(), k.cut_short);
    if (k.cut_short == sim::ChipInterruption::ERASE_PULSE) {
      EXPECT_GT(partial, 0u) << "the pulse moved charge";
    }
  }
}

struct BlockCase {
  const char* name;
  std::function<void(sim::BlockFlashChip&, sim::Clock&)> drive;
  sim::ChipInterruption cut_short;
};

TEST(CutNow, ABlockChipSaysWhatACutWouldLeave) {
  using C = sim::BlockFlashChip;
  const auto erase_then = [](double share) {
    return [share](C& chip, sim::Clock& clock) {
      chip.write(0x100, C::CMD_ERASE_SETUP);
      chip.write(0x100, C::CMD_ERASE_CONFIRM);
      clock.advance(uint64_t(double(chip.erase_time_ns(C::BLOCK_MAIN)) * share));
    };
  };
  const uint32_t a = 0x1C010;
  const BlockCase cases[] = {
      {"mid block erase, preconditioning", erase_then(0.1), sim::ChipInterruption::BLOCK_ERASE},
      {"mid block erase, erasing", erase_then(0.6), sim::ChipInterruption::BLOCK_ERASE},
      {"inside a byte program",
       [](C& chip, sim::Clock& clock) {
         chip.write(a, C::CMD_PROGRAM_SETUP);
         chip.write(a, 0x00);
         clock.advance(chip.program_time_ns(C::block_of(a)) / 2);
       },
       sim::ChipInterruption::BYTE_PROGRAM},
      {"between bytes: a program at its end, not yet looked at",
       [](C& chip, sim::Clock& clock) {
         chip.write(a, C::CMD_PROGRAM_SETUP);
         chip.write(a, 0x00);
         clock.advance(chip.program_time_ns(C::block_of(a)) + US);
       },
       sim::ChipInterruption::NONE},
  };
  for (const BlockCase& k : cases) {
    SCOPED_TRACE(k.name);
    sim::Clock clock;
    C chip(clock, 1);
    const std::vector<uint8_t> bytes = random_bytes(C::SIZE, 5);
    chip.load(bytes.data(), bytes.size());
    chip.set_vpp(true);
    k.drive(chip, clock);
    expect_answer_is_the_cut(chip);
    EXPECT_EQ(chip.interruption(), k.cut_short);
  }
}

// ---- The specimen set -----------------------------------------------------------------------

struct Pick {
  std::string kind, why;
  uint64_t seed;
};

// romflash-bench --power-cuts --specimens: the set, and the line on the block specimens beyond
// the status deadline.
std::vector<Pick> specimen_set(std::string* beyond) {
  const std::string command = std::string("'") + ROMFLASH_BUILD_DIR + "/bench/romflash-bench' --power-cuts --specimens";
  std::FILE* p = popen(command.c_str(), "r");
  std::vector<Pick> picks;
  if (!p) return picks;
  char line[512];
  while (std::fgets(line, sizeof line, p)) {
    char kind[16], why[64];
    unsigned long long seed;
    if (std::sscanf(line, "specimen %15s seed %llu: %63[^,],", kind, &seed, why) == 3) picks.push_back({kind, why, seed});
    if (std::string(line).rfind("block specimens beyond", 0) == 0) *beyond = line;
  }
  EXPECT_EQ(pclose(p), 0);
  return picks;
}

uint64_t block_main_erase(uint64_t seed) {
  sim::Clock clock;
  return sim::BlockFlashChip(clock, seed).erase_time_ns(sim::BlockFlashChip::BLOCK_MAIN);
}

// A good update on the block board with this chip: whether it programmed the image and whether
// a status wait ran out (the program's commands then came while the erase was still busy).
void block_update(uint64_t seed, bool* updated, bool* wait_ran_out) {
  testkit::TempDir dir;
  const std::vector<uint8_t> image = datafile::make_random(sim::Family::ChipsetBlock, 7);
  dir.write_file("NEW.DAT", image);
  sim::MachineConfig config;
  config.board = sim::profile_for(sim::Family::ChipsetBlock);
  config.directory = dir.path();
  config.chip_seed = seed;
  runner::Session session(config);
  session.machine().board().load_flash(datafile::make_random(sim::Family::ChipsetBlock, 99));
  session.set_keys(*sim::parse_key_script("Enter y n", nullptr));
  session.run({});
  const std::vector<uint8_t> flash = session.machine().board().flash_contents();
  *updated = std::equal(image.begin(), image.begin() + 0x1E000, flash.begin());
  *wait_ran_out = dynamic_cast<sim::BlockFlashChip&>(session.machine().board().flash_chip()).writes_while_busy() > 0;
}

TEST(CutSpecimens, EachPickIsWhatItsNameClaimsAmongSeedsOneToAThousand) {
  // The survey's figures are the specimens' own.
  for (uint64_t seed : {1ull, 728ull}) {
    sim::Clock clock;
    EXPECT_EQ(sim::PulseFlashChip::specimen_figures_of_seed(seed), sim::PulseFlashChip(clock, seed).specimen_figures());
  }
  std::string beyond;
  const std::vector<Pick> picks = specimen_set(&beyond);
  std::map<std::string, std::map<std::string, uint64_t>> by;  // kind, why: seed
  std::map<std::string, std::vector<uint64_t>> seeds;
  for (const Pick& p : picks) {
    by[p.kind][p.why] = p.seed;
    seeds[p.kind].push_back(p.seed);
  }
  for (const char* kind : {"pulse", "block"}) {
    SCOPED_TRACE(kind);
    std::vector<uint64_t> s = seeds[kind];
    EXPECT_GE(s.size(), 8u);
    std::sort(s.begin(), s.end());
    EXPECT_EQ(std::unique(s.begin(), s.end()), s.end()) << "a seed twice";
    EXPECT_EQ(by[kind]["default"], 1u);
    for (uint64_t x : s) EXPECT_TRUE(x >= 1 && x <= 1000) << x;
  }

  std::vector<uint64_t> chip_erase(1001), main_erase(1001);
  for (uint64_t s = 1; s <= 1000; ++s) {
    chip_erase[s] = sim::PulseFlashChip::specimen_figures_of_seed(s)[0];
    main_erase[s] = block_main_erase(s);
  }
  const uint64_t fastest = by["pulse"]["fastest"], slowest = by["pulse"]["slowest"];
  for (uint64_t s = 1; s <= 1000; ++s) {
    EXPECT_GE(chip_erase[s], chip_erase[fastest]) << "seed " << s << " erases faster than the fastest";
    EXPECT_LE(chip_erase[s], chip_erase[slowest]) << "seed " << s << " erases slower than the slowest";
  }

  // The slowest block specimen within the deadline: no specimen of the set is slower, its good
  // update completes with no status wait running out; the next slower seed's wait runs out,
  // and the report names it as the fastest of the fault cases.
  const uint64_t within = by["block"]["slowest within the deadline"];
  ASSERT_NE(within, 0u);
  for (uint64_t s : seeds["block"]) EXPECT_LE(main_erase[s], main_erase[within]) << s;
  uint64_t next = 0;
  for (uint64_t s = 1; s <= 1000; ++s)
    if (main_erase[s] > main_erase[within] && (next == 0 || main_erase[s] < main_erase[next])) next = s;
  ASSERT_NE(next, 0u);
  EXPECT_NE(beyond.find("the fastest of them, seed " + std::to_string(next) + ":"), std::string::npos) << beyond;
  bool updated = false, ran_out = true;
  block_update(within, &updated, &ran_out);
  EXPECT_TRUE(updated);
  EXPECT_FALSE(ran_out) << "seed " << within << " outlasted a status wait";
  block_update(next, &updated, &ran_out);
  EXPECT_TRUE(ran_out) << "seed " << next << " is slower yet finished within its status wait";
}

}  // namespace
