// Screening of found data files on every board family: the family mark, the POS 72
// signature and POS ID, and files too short or gone; the file is always closed again.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <set>

#include "board/datafile.h"
#include "board/family.h"
#include "platform/host/host_run.h"
#include "platform/platform.h"
#include "tests/support/scenario.h"
#include "tools/datafile/datafile.h"

namespace {

using sim::Family;

// Builds a data file of 5Ah filler with the family mark at offset 2. The POS ID bytes are used
// only together with a signature; without one the area at FFF0h stays filler.
std::vector<uint8_t> file_with(uint8_t byte2, const char* at_fff0 = nullptr, uint8_t pos_low = 0xCC,
                               uint8_t pos_high = 0x72, size_t size = 0x20000) {
  // Built at 128 KiB or more even for a short file, so that the writes at FFF0h stay inside the
  // buffer; the resize at the end cuts it to the size asked for.
  std::vector<uint8_t> bytes(std::max<size_t>(size, 0x20000), 0x5A);
  bytes[2] = byte2;
  if (at_fff0) {
    // Five characters without the terminating zero; the POS ID follows directly at FFF5h and
    // FFF6h.
    std::memcpy(bytes.data() + 0xFFF0, at_fff0, 5);
    bytes[0xFFF5] = pos_low;
    bytes[0xFFF6] = pos_high;
  }
  bytes.resize(size);
  return bytes;
}

// One file and the families whose boards must list it; an empty set means that no board does.
struct Case {
  const char* name;  // 8.3, as the directory lists it
  std::vector<uint8_t> bytes;
  std::set<Family> listed_on;
};

// The short files step around offset FFF6h, the last byte of the signature area: FFF6h bytes end
// just before it and are refused, with or without a signature, while FFF7h bytes just include it
// and are judged normally. TINY.DAT holds the mark and nothing after it, which is not enough.
std::vector<Case> cases() {
  return {
      {"BLOCK.DAT", file_with(0x00), {Family::ChipsetBlock}},
      {"PULSE.DAT", file_with(0xE3), {Family::ChipsetPulse}},
      {"POSE0.DAT", file_with(0xE0), {Family::PosE0}},
      {"STD.DAT", file_with(0xE2), {Family::Standard}},
      {"NOMARK.DAT", file_with(0xE1), {}},
      {"POS72.DAT", file_with(0xE2, "ZiMoK"), {Family::Pos72}},
      {"POS72B.DAT", file_with(0x00, "ZiMoK"), {Family::Pos72}},  // the signature outranks any mark
      {"UPPER.DAT", file_with(0xE2, "ZIMOK"), {Family::Standard}},  // not the signature: the mark decides
      {"LOWER.DAT", file_with(0x00, "zimoK"), {Family::ChipsetBlock}},
      {"POSDC.DAT", file_with(0xE2, "ZiMoK", 0xDC, 0x72), {}},  // no bits masked here
      {"POS73.DAT", file_with(0xE2, "ZiMoK", 0xCC, 0x73), {}},
      {"TINY.DAT", file_with(0xE2, nullptr, 0, 0, 3), {}},
      {"BEFORE.DAT", file_with(0xE2, nullptr, 0, 0, 0xFFF0), {}},
      {"ONESHORT.DAT", file_with(0xE2, nullptr, 0, 0, 0xFFF6), {}},
      {"SIGSHORT.DAT", file_with(0xE2, "ZiMoK", 0xCC, 0x72, 0xFFF6), {}},
      {"JUSTDONE.DAT", file_with(0xE2, nullptr, 0, 0, 0xFFF7), {Family::Standard}},
      {"SIGDONE.DAT", file_with(0xE2, "ZiMoK", 0xCC, 0x72, 0xFFF7), {Family::Pos72}},
      {"EMPTY.DAT", {}, {}},
  };
}

// What one screening left behind: result is 0 for a listed file and 1 for a refused one, and
// bytes_read counts that file alone.
struct Screened {
  int16_t result;
  size_t open_files_after;
  uint64_t bytes_read;
};

// Screens each name on a board of the family, as discovery would, from the find record.
std::vector<Screened> screen_on(Family family, const std::string& directory, const std::vector<std::string>& names) {
  // One machine serves all the names, so a file left open by one screening would also show in the
  // counts of those after it.
  sim::MachineConfig config;
  config.board = sim::profile_for(family);
  config.directory = directory;
  sim::Machine machine(config);
  std::vector<Screened> out;
  host::run_function(machine, [&] {
    detect_board_family();
    for (const std::string& name : names) {
      FindRecord record{};
      // Only the name field is filled, with its terminating zero; the rest of the record stays
      // zero.
      std::memcpy(record.bytes + FIND_NAME_OFFSET, name.c_str(), name.size() + 1);
      // The DOS counter runs on over the whole session, so each file's share is the difference
      // around its call.
      const uint64_t before = machine.dos().bytes_read();
      const int16_t r = screen_data_file(&record);
      out.push_back({r, machine.dos().open_files(), machine.dos().bytes_read() - before});
    }
  });
  // Holds fewer results than names if the run ends early, which is why callers assert the size
  // before they index it.
  return out;
}

// Runs every case on every family, so a file meant for one board is also checked to be refused by
// the others.
TEST(Screening, EachFamilyListsExactlyTheFilesMeantForIt) {
  testkit::TempDir dir;
  std::vector<std::string> names;
  const std::vector<Case> all = cases();
  for (const Case& c : all) {
    dir.write_file(c.name, c.bytes);
    names.push_back(c.name);
  }
  for (Family family : sim::ALL_FAMILIES) {
    const std::vector<Screened> got = screen_on(family, dir.path(), names);
    ASSERT_EQ(got.size(), all.size());
    for (size_t i = 0; i < all.size(); ++i) {
      // The program's result is inverted against this flag: 0 when the file is expected in the
      // list, 1 when not.
      const bool expected = all[i].listed_on.count(family) > 0;
      SCOPED_TRACE(std::string(all[i].name) + " on " + sim::family_name(family));
      EXPECT_EQ(got[i].result, expected ? 0 : 1);
      EXPECT_EQ(got[i].open_files_after, 0u);
      // The host tool answers "which boards list it" with the same rule.
      EXPECT_EQ(datafile::listed_on(all[i].bytes, family), expected);
    }
  }
}

// The file is far larger than the area of interest, so reading it whole would show in the count.
// The 10 bytes match the three up to the mark plus the seven from FFF0h to FFF6h.
TEST(Screening, ReadsOnlyTheMarkAndTheSignatureArea) {
  testkit::TempDir dir;
  dir.write_file("STD.DAT", file_with(0xE2, nullptr, 0, 0, 200000));
  const std::vector<Screened> got = screen_on(Family::Standard, dir.path(), {"STD.DAT"});
  ASSERT_EQ(got.size(), 1u);
  // The file has to be accepted, or a low count could just mean that screening gave up early.
  EXPECT_EQ(got[0].result, 0);
  EXPECT_EQ(got[0].bytes_read, 10u);
}

// Covers names that a find record can carry but that give no file to read: GONE.DAT is never
// created and SUB.DAT is a directory. Both must count as not listed on each family, with no file
// left open.
TEST(Screening, AFileThatIsGoneOrADirectoryIsNotListed) {
  testkit::TempDir dir;
  std::filesystem::create_directory(dir.path() + "/SUB.DAT");
  for (Family family : sim::ALL_FAMILIES) {
    const std::vector<Screened> got = screen_on(family, dir.path(), {"GONE.DAT", "SUB.DAT"});
    ASSERT_EQ(got.size(), 2u);
    for (const Screened& s : got) {
      EXPECT_EQ(s.result, 1) << sim::family_name(family);
      EXPECT_EQ(s.open_files_after, 0u);
    }
  }
}

}  // namespace
