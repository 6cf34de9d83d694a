// romflash-sim's --fault options on whole updates: each builds its fault into the board the
// run uses, and the update on that board goes as the fault dictates (the flash file written
// back at the end is the evidence).
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "tests/support/constants.h"
#include "tests/support/host_tool.h"
#include "tests/support/scenario.h"
#include "tools/datafile/datafile.h"

namespace {

using testkit::slurp;

struct FaultRun {
  int status = -1;
  std::string output;
  std::vector<uint8_t> old_bios, image, flash;
  bool has(const std::string& text) const { return output.find(text) != std::string::npos; }
  double machine_seconds() const {
    const size_t at = output.find("machine time: ");
    return at == std::string::npos ? -1 : std::atof(output.c_str() + at + 14);
  }
};

// An update of NEW.DAT on a board that booted OLD (the --flash file): menu Enter, "Are you
// sure?" y, cancel n, then `more_keys`.
FaultRun update_with(sim::Family family, const std::string& options, const std::string& more_keys = "") {
  testkit::TempDir dir;
  FaultRun r;
  r.image = datafile::make_random(family, 7);
  r.old_bios = datafile::make_random(family, 99);
  dir.write_file("NEW.DAT", r.image);
  dir.write_file("flash.bin", r.old_bios);
  const std::string out = dir.path() + "/out.txt";
  const std::string command = std::string("'") + ROMFLASH_SIM_BINARY + "' --board " + sim::family_name(family) +
                              " --dir '" + dir.path() + "' --flash '" + dir.path() + "/flash.bin' --keys 'Enter y n" +
                              more_keys + "' --screen " + options + " >'" + out + "' 2>&1";
  const int raw = std::system(command.c_str());
  r.output = slurp(out);
  r.flash = dir.read_file("flash.bin");
  if (WIFEXITED(raw)) r.status = WEXITSTATUS(raw);
  return r;
}

using testkit::BOOT_BLOCK;

bool same_below_boot_block(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  return a.size() >= BOOT_BLOCK && b.size() >= BOOT_BLOCK && std::equal(a.begin(), a.begin() + BOOT_BLOCK, b.begin());
}

TEST(SimFaults, BlockBoardFaultsShowInTheFlashItLeaves) {
  const FaultRun good = update_with(sim::Family::ChipsetBlock, "");
  EXPECT_TRUE(good.has("outcome: restarted")) << good.output;
  EXPECT_TRUE(same_below_boot_block(good.flash, good.image));

  const FaultRun byte = update_with(sim::Family::ChipsetBlock, "--fault program=1234");
  EXPECT_TRUE(byte.has("outcome: restarted")) << byte.output;
  ASSERT_EQ(byte.flash.size(), byte.image.size());
  EXPECT_TRUE(std::equal(byte.image.begin(), byte.image.begin() + 0x1234, byte.flash.begin()));
  EXPECT_EQ(byte.flash[0x1234], 0xFF) << "erased, and then never programmed";

  const FaultRun erase = update_with(sim::Family::ChipsetBlock, "--fault erase");
  EXPECT_TRUE(erase.has("outcome: restarted")) << erase.output;
  EXPECT_FALSE(same_below_boot_block(erase.flash, erase.image));

  const FaultRun vpp = update_with(sim::Family::ChipsetBlock, "--fault vpp-off");
  EXPECT_TRUE(vpp.has("outcome: restarted")) << vpp.output;
  EXPECT_EQ(vpp.flash, vpp.old_bios);
}

TEST(SimFaults, PulseBoardFaultsRefuseOrSlowTheUpdate) {
  const FaultRun refused = update_with(sim::Family::Pos72, "--fault rom-write-refused", " Enter");
  EXPECT_TRUE(refused.has("is  not allowed.")) << refused.output;
  EXPECT_TRUE(refused.has("outcome: restarted")) << refused.output;
  EXPECT_EQ(refused.flash, refused.old_bios);

  // A stopped clock: the calibration gives up at its bound and the erase pulses come out
  // long; the update still succeeds.
  const FaultRun stopped = update_with(sim::Family::Standard, "--fault rtc-stopped");
  EXPECT_TRUE(stopped.has("System BIOS is updated.")) << stopped.output;
  EXPECT_EQ(stopped.flash, stopped.image);
  EXPECT_GT(stopped.machine_seconds(), 21.0);
}

TEST(SimChipSeed, TheSeedChoosesTheSpecimenAndAStoppedEraseLeavesTheArrayItHad) {
  const FaultRun slow = update_with(sim::Family::Standard, "--chip-seed 7");  // 9.1 s of erase
  const FaultRun again = update_with(sim::Family::Standard, "--chip-seed 7");
  const FaultRun fast = update_with(sim::Family::Standard, "--chip-seed 6");  // 0.44 s
  for (const FaultRun* r : {&slow, &fast}) {
    EXPECT_TRUE(r->has("System BIOS is updated.")) << r->output;
    EXPECT_EQ(r->flash, r->image);
    EXPECT_FALSE(r->has("flash cells:")) << r->output;
  }
  EXPECT_EQ(again.output, slow.output);
  EXPECT_GT(slow.machine_seconds(), fast.machine_seconds() + 8.0);

  // Stopped in the middle of the erase: the file holds the array reads of that moment, some
  // bytes erased, others still reading 00h, and the run says its cells lack margin.
  const FaultRun stopped = update_with(sim::Family::Standard, "--chip-seed 7 --time-limit 14");
  EXPECT_TRUE(stopped.has("outcome: time limit")) << stopped.output;
  EXPECT_TRUE(stopped.has("flash cells: ")) << stopped.output;
  const long ff = std::count(stopped.flash.begin(), stopped.flash.end(), 0xFF);
  const long zero = std::count(stopped.flash.begin(), stopped.flash.end(), 0x00);
  EXPECT_GT(ff, 0);
  EXPECT_GT(zero, 0);
  EXPECT_GT(ff + zero, long(stopped.flash.size()) * 9 / 10);

  for (const char* bad : {"-1", "x", "18446744073709551616", "1.5"}) {
    SCOPED_TRACE(bad);
    const FaultRun r = update_with(sim::Family::Standard, std::string("--chip-seed ") + bad);
    EXPECT_EQ(r.status, 2) << r.output;
    EXPECT_TRUE(r.has("--chip-seed")) << r.output;
  }
}

TEST(SimFaults, BadFaultsAreUsageErrors) {
  for (const char* spec : {"nope", "program=20000", "program=", "busy=1", "erase=huge", "pulses=12", "rtc-fast",
                           "rtc-fast=0.5", "vpp-drop", "vpp-drop=soon", "refresh-stuck=-1", "rtc-absent=1"}) {
    SCOPED_TRACE(spec);
    const FaultRun r = update_with(sim::Family::Standard, std::string("--fault ") + spec);
    EXPECT_EQ(r.status, 2) << r.output;
    EXPECT_TRUE(r.has("--fault") || r.has("unknown fault")) << r.output;
  }
}

}  // namespace
