// What the host tools tell their user and scripts besides refusals: the result line of a run,
// the board's factory image, the note on more data files than the menu shows, the pace, and
// that a run or write interrupted by a signal, or a report that cannot be written, ends with
// its documented status and leaves the flash file as it was.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "tests/support/host_tool.h"
#include "tests/support/scenario.h"
#include "tools/datafile/datafile.h"
#include "tools/runner/factory_image.h"

namespace {

using testkit::BUILD;
using testkit::DAT;
using testkit::SIM;

struct RunResult {
  int status;
  std::string out, err;
};

using testkit::slurp;

using testkit::quoted;

class ToolResults : public ::testing::Test {
 protected:
  RunResult run(const std::string& tool, const std::vector<std::string>& args, const std::string& out_to = "") {
    std::string command = quoted(tool);
    for (const std::string& a : args) command += " " + quoted(a);
    const std::string out = out_to.empty() ? dir.path() + "/.out" : out_to, err = dir.path() + "/.err";
    const int raw = std::system((command + " </dev/null >" + quoted(out) + " 2>" + quoted(err)).c_str());
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, out_to.empty() ? slurp(out) : "", slurp(err)};
  }
  std::string path(const std::string& name) const { return dir.path() + "/" + name; }
  std::string drive_with(sim::Family family, uint32_t seed = 3) {
    std::filesystem::create_directories(path("drive"));
    dir.write_file("drive/NEW.DAT", datafile::make_random(family, seed));
    return path("drive");
  }

  testkit::TempDir dir;
};

// The line that follows "result: ", or "(none)".
std::string result_of(const std::string& out) {
  const size_t at = out.find("\nresult: ");
  if (at == std::string::npos) return "(none)";
  const size_t start = at + 9;
  return out.substr(start, out.find('\n', start) - start);
}

TEST_F(ToolResults, ResultLineSaysWhatTheProgramsLastResultWindowSaid) {
  const struct Case {
    const char* board;
    std::vector<std::string> options;
    const char* keys;
    const char* result;
  } cases[] = {
      {"standard", {}, "Enter y n", "updated"},
      {"pos-e0", {"--fault", "program=1FFFF"}, "Enter y n", "failed"},
      {"pos-72", {"--fault", "rom-write-refused"}, "Enter y n Enter", "not changed"},
      {"standard", {"--fault", "refresh-stuck"}, "Enter y n Enter", "not changed"},
      {"chipset-block", {"--fault", "rtc-absent"}, "Enter y n Enter", "not changed"},
      // The block board restarts without a window: the program's own read-back tells.
      {"chipset-block", {}, "Enter y n", "updated"},
      {"chipset-block", {"--fault", "program=1000", "--", "/B"}, "Enter y n", "failed"},
      {"chipset-block", {"--fault", "erase"}, "Enter y n", "failed"},
      {"chipset-block", {"--fault", "program=1FFFF"}, "Enter y n", "updated"},  // not in its blocks without /B
      {"chipset-block", {"--time-limit", "5"}, "Enter y n", "(none)"},  // cut short: the compare is not over
      // No result window: cancelled, quit, or the keys ran out before one.
      {"standard", {}, "Enter y y Esc", "(none)"},
      {"standard", {}, "Enter", "(none)"},
      {"chipset-block", {}, "Esc", "(none)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.board) + " " + c.keys + (c.options.empty() ? "" : " " + c.options[1]));
    std::vector<std::string> args = {"--board", c.board, "--dir", drive_with(*sim::parse_family(c.board)), "--keys", c.keys};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const RunResult r = run(SIM, args);
    EXPECT_EQ(result_of(r.out), c.result) << r.out << r.err;
    if (std::string(c.result) != "(none)") {
      EXPECT_NE(r.out.find("result: " + std::string(c.result) + "\noutcome: "), std::string::npos) << r.out;
    }
  }
}

// The same lines for ROMFLASH.EXE under emulation: the screen and the flash cycles it makes
// are the machine's, whichever build runs.
class ToolResultsEmulatedProgram : public ToolResults {};

TEST_F(ToolResultsEmulatedProgram, ResultLineOfTheRealModeProgram) {
  const std::string exe = testkit::dos_program_file();
  if (access(exe.c_str(), R_OK) != 0) GTEST_SKIP() << "no " << exe;
  const struct {
    const char* board;
    std::vector<std::string> options;
    const char* result;
  } cases[] = {
      {"chipset-block", {}, "updated"},
      {"chipset-block", {"--fault", "erase"}, "failed"},
      {"pos-72", {"--fault", "rom-write-refused"}, "not changed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.board);
    std::vector<std::string> args = {"--exe", exe, "--board", c.board, "--dir", drive_with(*sim::parse_family(c.board)),
                                     "--keys", "Enter y n Enter"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const RunResult r = run(SIM, args);
    EXPECT_EQ(result_of(r.out), c.result) << r.out << r.err;
  }
}

// ROMSAVE on a fresh board saves the factory image, which is in the family's format: the
// update program lists it and loads it without complaint.
TEST_F(ToolResults, AFreshBoardHoldsAFactoryImageRomsaveSavesAndRomflashLists) {
  for (sim::Family f : {sim::Family::ChipsetBlock, sim::Family::Pos72, sim::Family::Standard}) {
    SCOPED_TRACE(sim::family_name(f));
    std::filesystem::remove_all(path("drive"));
    std::filesystem::create_directory(path("drive"));
    const RunResult save = run(SIM, {"--board", sim::family_name(f), "--dir", path("drive"), "--program", "save", "--keys", ""});
    EXPECT_EQ(result_of(save.out), "saved") << save.out << save.err;
    const std::vector<uint8_t> saved = dir.read_file("drive/SAVED.DAT");
    EXPECT_EQ(saved, runner::factory_image(f));
    EXPECT_EQ(datafile::families_listing(saved), std::vector<sim::Family>{f});
    EXPECT_EQ(datafile::stored_check(saved, f), datafile::compute_check(saved, f));
    EXPECT_NE(saved, std::vector<uint8_t>(datafile::IMAGE_SIZE, 0xFF));
    // The menu lists it, and a fresh --flash file gets the same image when nothing changes it.
    const RunResult menu = run(SIM, {"--board", sim::family_name(f), "--dir", path("drive"), "--flash", path("fresh.bin"),
                                  "--keys", "Esc", "--screen"});
    EXPECT_EQ(menu.status, 0) << menu.err;
    const RunResult listed = run(SIM, {"--board", sim::family_name(f), "--dir", path("drive"), "--keys", "", "--screen"});
    EXPECT_NE(listed.out.find("SAVED.DAT"), std::string::npos) << listed.out;
    EXPECT_EQ(dir.read_file("fresh.bin"), saved);
    std::filesystem::remove(path("fresh.bin"));
  }
}

TEST_F(ToolResults, NoteWhenTheFolderHoldsMoreDataFilesThanTheMenuShows) {
  std::filesystem::create_directory(path("drive"));
  for (int n = 1; n <= 17; ++n) {
    dir.write_file("drive/F" + std::to_string(n) + ".DAT", datafile::make_random(sim::Family::Pos72, uint32_t(n)));
    const RunResult r = run(SIM, {"--dir", path("drive"), "--keys", "Esc"});
    if (n == 16) {
      EXPECT_EQ(r.out.find("note:"), std::string::npos) << r.out;
    }
    if (n == 17) {
      EXPECT_NE(r.out.find("note: the folder holds 17 *.DAT files; the program lists at most 16"), std::string::npos) << r.out;
    }
  }
  dir.write_file("drive/.HIDDEN.DAT", "not found by the program");
  std::filesystem::remove(path("drive/F17.DAT"));
  EXPECT_EQ(run(SIM, {"--dir", path("drive"), "--keys", "Esc"}).out.find("note:"), std::string::npos);
}

// The pace only ever slows a run: at half the machine's speed a run of T machine seconds
// takes at least 2T of wall time (how close it comes is measured in the benchmark).
TEST_F(ToolResults, PaceHoldsARunToTheWallClock) {
  const std::string drive = drive_with(sim::Family::Standard);
  const auto start = std::chrono::steady_clock::now();
  const RunResult r = run(SIM, {"--dir", drive, "--keys", "Esc", "--pace", "0.5"});
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ASSERT_EQ(r.status, 0) << r.err;
  const double machine = std::stod(r.out.substr(r.out.find("machine time: ") + 14));
  EXPECT_GT(machine, 0.05);
  EXPECT_GE(wall, 2 * machine * 0.98) << r.out;
}

// Standard output that cannot be written is a failure, not a success.
TEST_F(ToolResults, AReportThatCannotBeWrittenEndsWithTheToolsFileStatus) {
  const std::string drive = drive_with(sim::Family::Standard);
  const RunResult info = run(DAT, {"info", path("drive/NEW.DAT")}, "/dev/full");
  EXPECT_EQ(info.status, 1);
  EXPECT_NE(info.err.find("romflash-dat: standard output: cannot write"), std::string::npos) << info.err;
  const RunResult sim = run(SIM, {"--dir", drive, "--keys", "Esc", "--screen"}, "/dev/full");
  EXPECT_EQ(sim.status, 5);
  EXPECT_NE(sim.err.find("romflash-sim: standard output: cannot write"), std::string::npos) << sim.err;
}

// make says what it wrote, replaces only with --replace; info reads a file of any size as
// the program does, its first 131,072 bytes.
TEST_F(ToolResults, MakeSaysWhatItWroteAndInfoTakesAFileOfAnySize) {
  const RunResult made = run(DAT, {"make", "--family=pos-72", "--random", "0x10", path("A.DAT")});
  EXPECT_EQ(made.status, 0) << made.err;
  const std::vector<uint8_t> image = datafile::make_random(sim::Family::Pos72, 16);
  char check[16];
  std::snprintf(check, sizeof check, "%04Xh", unsigned(datafile::stored_check(image, sim::Family::Pos72)));
  EXPECT_EQ(made.out, path("A.DAT") + ": 131072 bytes for pos-72, check value " + check + " at 0FFFEh\n");
  EXPECT_EQ(run(DAT, {"make", "--family", "pos-72", "--fill", "10h", "--replace", path("A.DAT")}).status, 0);
  EXPECT_EQ(dir.read_file("A.DAT"), datafile::make_filled(sim::Family::Pos72, 0x10));

  // 5 GB, sparse: a valid image followed by a hole.
  dir.write_file("BIG.DAT", datafile::make_random(sim::Family::Standard, 5));
  ASSERT_EQ(truncate(path("BIG.DAT").c_str(), 5LL << 30), 0);
  const RunResult big = run(DAT, {"info", path("BIG.DAT")});
  EXPECT_EQ(big.status, 0) << big.err;
  EXPECT_NE(big.out.find("size:        5368709120 bytes (the program reads the first 131072"), std::string::npos) << big.out;
  EXPECT_NE(big.out.find("verdict:     valid"), std::string::npos) << big.out;
}

// A picture to a FIFO nobody reads blocks its open: SIGTERM ends the wait with status 5 and
// the flash file is not replaced.
TEST_F(ToolResults, ASignalEndsAWriteBlockedOnAFifoAndTheFlashFileStays) {
  const std::string drive = drive_with(sim::Family::Standard);
  ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
  const std::vector<uint8_t> old = datafile::make_random(sim::Family::Standard, 77);
  dir.write_file("flash.bin", old);
  const pid_t child = fork();
  if (child == 0) {
    const int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(open(path(".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 2);
    execl(SIM.c_str(), SIM.c_str(), "--dir", drive.c_str(), "--keys", "Enter y n", "--flash", path("flash.bin").c_str(),
          "--png", path("fifo").c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  kill(child, SIGTERM);
  int raw = 0;
  for (int i = 0; i < 100 && waitpid(child, &raw, WNOHANG) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  if (waitpid(child, &raw, WNOHANG) == 0) {
    kill(child, SIGKILL);
    waitpid(child, &raw, 0);
    FAIL() << "still blocked 10 s after SIGTERM";
  }
  ASSERT_TRUE(WIFEXITED(raw));
  EXPECT_EQ(WEXITSTATUS(raw), 5);
  EXPECT_NE(slurp(path(".err")).find("not written"), std::string::npos) << slurp(path(".err"));
  EXPECT_EQ(dir.read_file("flash.bin"), old);
  for (const auto& e : std::filesystem::directory_iterator(dir.path()))
    EXPECT_EQ(e.path().filename().string().find(".flash.bin."), std::string::npos) << "left behind: " << e.path();
}

// The live view on a terminal: quitting (Ctrl-C, F12, SIGINT) while the program waits for a
// key interrupts the run like a quit while it runs: status 5, the flash file not written.
TEST_F(ToolResults, QuittingTheLiveViewAtAKeyWaitInterruptsTheRun) {
  const std::string drive = drive_with(sim::Family::Standard);
  const std::vector<uint8_t> old = datafile::make_random(sim::Family::Standard, 78);
  for (const char* how : {"ctrl-c", "sigint"}) {
    SCOPED_TRACE(how);
    dir.write_file("flash.bin", old);
    struct winsize size{};
    size.ws_row = 30;
    size.ws_col = 100;
    int master = -1;
    const pid_t child = forkpty(&master, nullptr, nullptr, &size);
    ASSERT_GE(child, 0);
    if (child == 0) {
      setenv("TERM", "xterm", 1);
      execl(SIM.c_str(), SIM.c_str(), "--dir", drive.c_str(), "--flash", path("flash.bin").c_str(),
            static_cast<char*>(nullptr));
      _exit(127);
    }
    // Read the terminal until the status line says the program waits at its menu.
    std::string screen;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (screen.find("waiting for a key") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd p{master, POLLIN, 0};
      if (poll(&p, 1, 100) > 0) {
        char buf[4096];
        const ssize_t n = read(master, buf, sizeof buf);
        if (n <= 0) break;
        screen.append(buf, size_t(n));
      }
    }
    EXPECT_NE(screen.find("waiting for a key"), std::string::npos);
    if (std::string(how) == "ctrl-c") {
      ASSERT_EQ(write(master, "\x03", 1), 1);
    } else {
      kill(child, SIGINT);
    }
    int raw = 0;
    for (int i = 0; i < 100 && waitpid(child, &raw, WNOHANG) == 0; ++i) {
      char buf[4096];
      pollfd p{master, POLLIN, 0};
      if (poll(&p, 1, 100) > 0 && read(master, buf, sizeof buf) <= 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (waitpid(child, &raw, WNOHANG) == 0) {
      kill(child, SIGKILL);
      waitpid(child, &raw, 0);
      ADD_FAILURE() << "still running 10 s after the quit";
    }
    close(master);
    ASSERT_TRUE(WIFEXITED(raw));
    EXPECT_EQ(WEXITSTATUS(raw), 5);
    EXPECT_EQ(dir.read_file("flash.bin"), old);
  }
}

}  // namespace
