// romflash-sim keeps the chip beside the flash file, on every family: a good update cut during
// its erase leaves FILE.cells; a ROMSAVE run on that file afterwards still finds the cells the
// cut left; the update run again from there ends updated, every cell at margin and the state
// file gone. The state file's refusals reach the user as the tool's conventions say.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "tests/support/host_tool.h"
#include "tests/support/scenario.h"
#include "tools/datafile/datafile.h"

namespace {

using testkit::slurp;

struct SimRun {
  int status = -1;
  std::string output;
  bool has(const std::string& text) const { return output.find(text) != std::string::npos; }
};

struct Board {
  sim::Family family;
  testkit::TempDir dir;
  std::vector<uint8_t> image = datafile::make_random(family, 7);
  explicit Board(sim::Family f) : family(f) {
    dir.write_file("NEW.DAT", image);
    dir.write_file("flash.bin", datafile::make_random(f, 99));
  }
  std::string flash() const { return dir.path() + "/flash.bin"; }
  bool state_exists() const { return access((flash() + ".cells").c_str(), F_OK) == 0; }
  SimRun sim(const std::string& args) const {
    const std::string out = dir.path() + "/out.txt";
    const std::string command = std::string("'") + ROMFLASH_SIM_BINARY + "' --board " + sim::family_name(family) +
                                " --dir '" + dir.path() + "' --flash '" + flash() + "' " + args + " >'" + out + "' 2>&1";
    SimRun r;
    const int raw = std::system(command.c_str());
    r.output = slurp(out);
    if (WIFEXITED(raw)) r.status = WEXITSTATUS(raw);
    return r;
  }
  SimRun update(const std::string& more = "") const { return sim("--keys 'Enter y n' " + more); }
};

// A moment in each family's erase: the pulse boards' erase walk, the block board's main block.
double erase_moment(sim::Family f) { return f == sim::Family::ChipsetBlock ? 5.0 : 13.4; }

TEST(ChipStateRuns, ACutUpdateIsRememberedThroughAReadAndTheUpdateAgainFinishesIt) {
  for (sim::Family f : sim::ALL_FAMILIES) {
    SCOPED_TRACE(sim::family_name(f));
    Board b(f);
    const SimRun cut = b.update("--power-off-at " + std::to_string(erase_moment(f)));
    EXPECT_EQ(cut.status, 4) << cut.output;
    EXPECT_TRUE(cut.has("flash cells: ")) << cut.output;
    ASSERT_TRUE(b.state_exists());
    if (f == sim::Family::Standard) {
      // romflash-dat info tells what the state file records.
      const std::string out = b.dir.path() + "/info.txt";
      const std::string dat = std::string(ROMFLASH_BUILD_DIR) + "/tools/romflash-dat";
      (void)std::system(("'" + dat + "' info '" + b.flash() + "' >'" + out + "' 2>&1").c_str());
      const std::string info = slurp(out);
      EXPECT_NE(info.find("belongs to this file: yes"), std::string::npos) << info;
      EXPECT_NE(info.find("28F010, chip seed 1"), std::string::npos) << info;
      EXPECT_NE(info.find("interrupted: an erase pulse, by a power cut, at machine time 13.4"), std::string::npos) << info;
    }

    const SimRun save = b.sim("--keys '' --program save -- OLD");
    EXPECT_TRUE(save.has("flash cells: ")) << save.output;
    EXPECT_TRUE(b.state_exists());

    const SimRun again = b.update();
    EXPECT_EQ(again.status, 0) << again.output;
    EXPECT_FALSE(again.has("flash cells: ")) << again.output;
    EXPECT_FALSE(again.has("note: ")) << again.output;
    // Without /B the block board keeps its boot block (the top 8 KiB).
    const std::vector<uint8_t> flash = b.dir.read_file("flash.bin");
    const size_t programmed = f == sim::Family::ChipsetBlock ? 0x1E000 : flash.size();
    ASSERT_EQ(flash.size(), b.image.size());
    EXPECT_TRUE(std::equal(flash.begin(), flash.begin() + long(programmed), b.image.begin()));
    EXPECT_FALSE(b.state_exists());
  }
}

// A reset mid-erase: on the block board the reset line pulls RP# low and the chip aborts its
// block erase; on a pulse board the reset clears the 12 V switch and the erase pulse ends as a
// loss of Vpp ends it. Either way the run stops there, the state file says a reset did it, and
// the update run again finishes the job.
TEST(ChipStateRuns, AResetMidEraseAbortsItAndTheUpdateAgainRecovers) {
  struct Case {
    sim::Family family;
    const char* interrupted;
  };
  for (const Case& c : {Case{sim::Family::ChipsetBlock, "interrupted: a block erase, by a reset, at machine time 5.0"},
                        Case{sim::Family::Standard, "interrupted: an erase pulse, by a reset, at machine time 13.4"}}) {
    SCOPED_TRACE(sim::family_name(c.family));
    Board b(c.family);
    const SimRun reset = b.update("--reset-at " + std::to_string(erase_moment(c.family)) + " --power-off-at 20");
    EXPECT_EQ(reset.status, 4) << reset.output;
    EXPECT_TRUE(reset.has(std::string("outcome: reset at ") + (c.family == sim::Family::ChipsetBlock ? "5" : "13.4") +
                          " s\n"))
        << reset.output;
    ASSERT_TRUE(b.state_exists());
    const std::string out = b.dir.path() + "/info.txt";
    const std::string dat = std::string(ROMFLASH_BUILD_DIR) + "/tools/romflash-dat";
    (void)std::system(("'" + dat + "' info '" + b.flash() + "' >'" + out + "' 2>&1").c_str());
    EXPECT_NE(slurp(out).find(c.interrupted), std::string::npos) << slurp(out);

    const SimRun again = b.update();
    EXPECT_EQ(again.status, 0) << again.output;
    EXPECT_TRUE(again.has("result: updated")) << again.output;
    const std::vector<uint8_t> flash = b.dir.read_file("flash.bin");
    const size_t programmed = c.family == sim::Family::ChipsetBlock ? 0x1E000 : flash.size();
    EXPECT_TRUE(std::equal(flash.begin(), flash.begin() + long(programmed), b.image.begin()));
    EXPECT_FALSE(b.state_exists()) << "every cell back at margin";
  }
  // A power cut before the reset is the one that happens.
  Board b(sim::Family::ChipsetBlock);
  const SimRun cut = b.update("--reset-at 6 --power-off-at 5.5");
  EXPECT_EQ(cut.status, 4);
  EXPECT_TRUE(cut.has("outcome: power off at 5.5 s\n")) << cut.output;
}

// The next run on a flash a cut or reset left says first what that board would do with it.
TEST(ChipStateRuns, TheRunAfterACutSaysWhetherTheBoardWouldStart) {
  struct Case {
    sim::Family family;
    const char* cut;
    const char* line;
  };
  const Case cases[] = {
      {sim::Family::Standard, "--power-off-at 13.4",
       "flash: left by a power cut at 13.4"},
      {sim::Family::ChipsetBlock, "--reset-at 5", "flash: left by a reset at 5.0"},
      {sim::Family::ChipsetBlock, "--power-off-at 8 -- /B", "flash: left by a power cut at 8.0"},
  };
  const char* says[] = {"a board without a boot block would not start from this flash unless the cut came before",
                        "its boot block (1E000h-1FFFFh) has every cell at margin, so the board starts from it",
                        ", so the board would not start; the run rehearses this chip programmed outside the board"};
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.cut);
    Board b(c.family);
    ASSERT_EQ(b.update(c.cut).status, 4);
    const SimRun next = b.sim("--keys '' --program save -- OLD");
    EXPECT_EQ(next.output.rfind(c.line, 0), 0u) << "the first line: " << next.output;
    EXPECT_TRUE(next.has(says[i])) << next.output;
  }
  Board b(sim::Family::Pos72);
  ASSERT_EQ(b.update().status, 0);
  EXPECT_FALSE(b.sim("--keys '' --program save -- OLD").has("flash: ")) << "no state kept, nothing to say";
}

TEST(ChipStateRuns, ABadStateFileIsRefusedBeforeTheRunAndAStaleOneIgnoredWithANote) {
  Board b(sim::Family::Pos72);
  ASSERT_EQ(b.update("--power-off-at 13.4").status, 4);
  ASSERT_TRUE(b.state_exists());
  const std::vector<uint8_t> state = b.dir.read_file("flash.bin.cells");

  struct Case {
    const char* what;
    std::vector<uint8_t> state;
    std::string args;
    int status;
    const char* message;
  };
  std::vector<uint8_t> truncated(state.begin(), state.begin() + long(state.size() / 2));
  const Case cases[] = {
      {"truncated", truncated, "", 5, "flash.bin.cells: is damaged or truncated"},
      {"another seed", state, "--chip-seed 3", 2, "--chip-seed 3 differs from the chip seed 1"},
      {"the same seed", state, "--chip-seed 1", 0, "outcome: halted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    b.dir.write_file("flash.bin.cells", c.state);
    const std::vector<uint8_t> flash_before = b.dir.read_file("flash.bin");
    const SimRun r = b.update(c.args);
    EXPECT_EQ(r.status, c.status) << r.output;
    EXPECT_TRUE(r.has(c.message)) << r.output;
    if (c.status != 0) {
      EXPECT_FALSE(r.has("machine time")) << "the run started";
      EXPECT_EQ(b.dir.read_file("flash.bin"), flash_before);
    }
  }
  // The block board's chip is another kind: refused with both named.
  Board block(sim::Family::ChipsetBlock);
  block.dir.write_file("flash.bin", b.dir.read_file("flash.bin"));
  block.dir.write_file("flash.bin.cells", state);
  const SimRun wrong = block.update();
  EXPECT_EQ(wrong.status, 5);
  EXPECT_TRUE(wrong.has("holds a 28F010 chip; the board carries a 28F001BX-T")) << wrong.output;

  // A flash file changed behind the state's back: the state is ignored, with one note, and the
  // normal end of a run on an all-digital chip removes it.
  b.dir.write_file("flash.bin.cells", state);
  b.dir.write_file("flash.bin", datafile::make_random(sim::Family::Pos72, 5));
  const SimRun stale = b.update();
  EXPECT_EQ(stale.status, 0) << stale.output;
  EXPECT_TRUE(stale.has("note: " + b.flash() + ".cells: does not belong to " + b.flash())) << stale.output;
  EXPECT_EQ(b.dir.read_file("flash.bin"), b.image);
  EXPECT_FALSE(b.state_exists());
}

}  // namespace
