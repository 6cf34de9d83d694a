// The romflash-dat tool as a user runs it: made images are valid for their family, stamping
// keeps every byte but the stored word, and every misuse is refused with a message.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>

#include "tests/support/host_tool.h"
#include "tests/support/scenario.h"
#include "tools/datafile/datafile.h"

namespace {

using sim::Family;

const std::string TOOL = std::string(ROMFLASH_BUILD_DIR) + "/tools/romflash-dat";

using Result = testkit::ToolResult;

class RomflashDat : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ifstream probe(TOOL);
    ASSERT_TRUE(probe.good()) << TOOL << " is not built";
  }

  Result run(const std::vector<std::string>& args) { return testkit::run_tool(TOOL, args, dir.path()); }
  std::string path(const std::string& name) const { return dir.path() + "/" + name; }

  testkit::TempDir dir;
};

TEST_F(RomflashDat, MadeImagesAreValidForTheirFamilyOnly) {
  for (Family family : sim::ALL_FAMILIES) {
    const std::string name = std::string(sim::family_name(family)) + ".DAT";
    SCOPED_TRACE(name);
    ASSERT_EQ(run({"make", "--family", sim::family_name(family), "--random", "12", path(name)}).status, 0);
    const std::vector<uint8_t> bytes = dir.read_file(name);
    ASSERT_EQ(bytes.size(), datafile::IMAGE_SIZE);
    EXPECT_EQ(datafile::families_listing(bytes), std::vector<Family>{family});
    EXPECT_EQ(datafile::stored_check(bytes, family), datafile::compute_check(bytes, family));

    const Result info = run({"info", path(name)});
    EXPECT_EQ(info.status, 0);
    EXPECT_NE(info.out.find(std::string("listed on:   ") + sim::family_name(family) + "\n"), std::string::npos)
        << info.out;
    EXPECT_NE(info.out.find("verdict:     valid\n"), std::string::npos) << info.out;
  }
}

TEST_F(RomflashDat, FilledImageHoldsTheFillTheMarkAndTheCheckValueOnly) {
  ASSERT_EQ(run({"make", "--family", "standard", "--fill", "0", path("ZERO.DAT")}).status, 0);
  const std::vector<uint8_t> zero = dir.read_file("ZERO.DAT");
  ASSERT_EQ(zero.size(), datafile::IMAGE_SIZE);
  std::vector<uint8_t> expected(datafile::IMAGE_SIZE, 0x00);
  expected[2] = 0xE2;
  const uint16_t check = datafile::compute_check(expected, Family::Standard);
  expected[0] = uint8_t(check);
  expected[1] = uint8_t(check >> 8);
  EXPECT_EQ(zero, expected);

  ASSERT_EQ(run({"make", "--family", "chipset-block", "--fill", "FFh", path("BLOCK.DAT")}).status, 0);
  const std::vector<uint8_t> block = dir.read_file("BLOCK.DAT");
  ASSERT_EQ(block.size(), datafile::IMAGE_SIZE);
  EXPECT_EQ(block[2], 0x00);
  EXPECT_EQ(block[0], 0xFF);
  EXPECT_EQ(datafile::stored_check(block, Family::ChipsetBlock), datafile::compute_check(block, Family::ChipsetBlock));
}

TEST_F(RomflashDat, StampWritesOnlyTheStoredWordAndKeepsBytesBeyondTheImage) {
  std::mt19937 gen(5);
  std::vector<uint8_t> bytes(200000);
  for (uint8_t& b : bytes) b = uint8_t(gen());
  dir.write_file("LONG.DAT", bytes);
  // Not marked for POS 72 boards, so they would not list it: refused, the file unchanged ...
  const Result refused = run({"stamp", "--family", "pos-72", path("LONG.DAT")});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("would not list"), std::string::npos) << refused.err;
  EXPECT_EQ(dir.read_file("LONG.DAT"), bytes);
  // ... unless forced, with a warning.
  const Result r = run({"stamp", "--force", "--family", "pos-72", path("LONG.DAT")});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<uint8_t> stamped = dir.read_file("LONG.DAT");
  ASSERT_EQ(stamped.size(), bytes.size());
  const uint16_t check = datafile::compute_check(bytes, Family::Pos72);
  std::vector<uint8_t> expected = bytes;
  expected[0xFFFE] = uint8_t(check);
  expected[0xFFFF] = uint8_t(check >> 8);
  EXPECT_EQ(stamped, expected);
  EXPECT_NE(r.err.find("warning"), std::string::npos) << r.err;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    const std::string name = entry.path().filename().string();
    EXPECT_TRUE(name == "LONG.DAT" || name == ".out" || name == ".err") << "left behind: " << name;
  }
}

TEST_F(RomflashDat, StampRefusesAShortFileAndLeavesItAlone) {
  const std::vector<uint8_t> bytes(datafile::IMAGE_SIZE - 1, 0xAB);
  dir.write_file("SHORT.DAT", bytes);
  const Result r = run({"stamp", "--family", "standard", path("SHORT.DAT")});
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("131072"), std::string::npos) << r.err;
  EXPECT_EQ(dir.read_file("SHORT.DAT"), bytes);
}

TEST_F(RomflashDat, InfoGivesEachVerdictAndANonZeroStatus) {
  std::vector<uint8_t> good = datafile::make_random(Family::PosE0, 1);
  std::vector<uint8_t> bad_check = good;
  bad_check[0x5000] ^= 0x40;
  std::vector<uint8_t> short_file(good.begin(), good.end() - 1);
  std::vector<uint8_t> no_family = good;
  no_family[2] = 0x41;
  dir.write_file("GOOD.DAT", good);
  dir.write_file("BADCHECK.DAT", bad_check);
  dir.write_file("SHORT.DAT", short_file);
  dir.write_file("NOFAMILY.DAT", no_family);
  const struct {
    const char* name;
    const char* verdict;
    int status;
  } cases[] = {
      {"GOOD.DAT", "valid", 0},
      {"BADCHECK.DAT", "wrong check value", 2},
      {"SHORT.DAT", "wrong size", 2},
      {"NOFAMILY.DAT", "not for any family", 2},
  };
  for (const auto& c : cases) {
    const Result r = run({"info", path(c.name)});
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_NE(r.out.find(std::string("verdict:     ") + c.verdict + "\n"), std::string::npos) << r.out;
  }
  const Result several = run({"info", path("GOOD.DAT"), path("SHORT.DAT")});
  EXPECT_EQ(several.status, 2);
  EXPECT_NE(several.out.find("131071 bytes"), std::string::npos);
  const Result missing = run({"info", path("GOOD.DAT"), path("NONE.DAT")});
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("NONE.DAT"), std::string::npos);
}

TEST_F(RomflashDat, MisuseIsRefusedWithAMessage) {
  const std::vector<std::vector<std::string>> misuses = {
      {},
      {"frobnicate"},
      {"info"},
      {"make", path("X.DAT")},
      {"make", "--family", "pos-99", path("X.DAT")},
      {"make", "--family", "standard", "--fill", "256", path("X.DAT")},
      {"make", "--family", "standard", "--fill", "1", "--random", "2", path("X.DAT")},
      {"make", "--family", "standard"},
      {"make", "--family", "standard", "--colour", "red", path("X.DAT")},
      {"stamp", "--family", "standard"},
      {"stamp", path("X.DAT")},
  };
  for (const auto& args : misuses) {
    const Result r = run(args);
    std::string joined;
    for (const std::string& a : args) joined += a + " ";
    EXPECT_EQ(r.status, 64) << joined;
    EXPECT_EQ(r.err.rfind("romflash-dat: ", 0), 0u) << joined << ": " << r.err;
    EXPECT_NE(r.err.find("\nTry 'romflash-dat --help'.\n"), std::string::npos) << joined << ": " << r.err;
  }
  std::ifstream never(path("X.DAT"));
  EXPECT_FALSE(never.good()) << "no misuse writes a file";

  const Result help = run({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("romflash-dat stamp [--force] --family F FILE"), std::string::npos);
}

// The sample directories the build generates hold what their names promise.
TEST(SampleDataFiles, EachFamilyHasGoodShortBadAndForeignFiles) {
  const std::string samples = std::string(ROMFLASH_BUILD_DIR) + "/samples/";
  const std::pair<Family, const char*> tags[] = {{Family::ChipsetBlock, "BLOCK"}, {Family::ChipsetPulse, "PULSE"},
                                                 {Family::PosE0, "POSE0"},        {Family::Pos72, "POS72"},
                                                 {Family::Standard, "STD"}};
  for (Family family : sim::ALL_FAMILIES) {
    const std::string dir = samples + sim::family_name(family) + "/";
    SCOPED_TRACE(dir);
    auto load = [&](const std::string& name) {
      std::vector<uint8_t> bytes;
      std::string error;
      EXPECT_TRUE(datafile::read_file(dir + name, &bytes, &error)) << error;
      return bytes;
    };
    for (const char* good : {"FILLED.DAT", "RANDOM.DAT", "LONGER.DAT"}) {
      const std::vector<uint8_t> bytes = load(good);
      ASSERT_GE(bytes.size(), datafile::IMAGE_SIZE) << good;
      EXPECT_EQ(datafile::families_listing(bytes), std::vector<Family>{family}) << good;
      EXPECT_EQ(datafile::stored_check(bytes, family), datafile::compute_check(bytes, family)) << good;
    }
    const std::vector<uint8_t> short_file = load("SHORT.DAT");
    EXPECT_EQ(short_file.size(), datafile::IMAGE_SIZE - 1);
    EXPECT_TRUE(datafile::listed_on(short_file, family)) << "listed, then rejected at loading";
    const std::vector<uint8_t> bad = load("BADCHECK.DAT");
    ASSERT_EQ(bad.size(), datafile::IMAGE_SIZE);
    EXPECT_TRUE(datafile::listed_on(bad, family));
    EXPECT_NE(datafile::stored_check(bad, family), datafile::compute_check(bad, family));
    for (const auto& [other, tag] : tags) {
      if (other == family) continue;
      const std::vector<uint8_t> bytes = load(std::string(tag) + ".DAT");
      ASSERT_EQ(bytes.size(), datafile::IMAGE_SIZE) << tag;
      EXPECT_EQ(datafile::families_listing(bytes), std::vector<Family>{other}) << tag;
    }
  }
}

}  // namespace
