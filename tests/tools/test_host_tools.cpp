// The host tools as a user meets them: every wrong argument and unusable path is refused
// before any work, with one line naming it and a documented status; the flash file is
// replaced in one step that keeps a symlink and the file's mode, and two runs on one file
// never mix their writes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <thread>

#include "tests/support/host_tool.h"
#include "tests/support/mz_file.h"
#include "tests/support/scenario.h"
#include "tools/common/files.h"
#include "tools/datafile/datafile.h"

namespace {

using testkit::BUILD;
using testkit::DAT;
using testkit::SIM;
const std::string BENCH = BUILD + "/bench/romflash-bench";

using Result = testkit::ToolResult;
using testkit::quoted;
using testkit::slurp;

class HostTools : public ::testing::Test {
 public:
  void SetUp() override {
    for (const std::string& tool : {SIM, DAT, BENCH}) ASSERT_EQ(access(tool.c_str(), X_OK), 0) << tool << " is not built";
  }

  Result run(const std::string& tool, const std::vector<std::string>& args) {
    return testkit::run_tool(tool, args, dir.path());
  }
  std::string path(const std::string& name) const { return dir.path() + "/" + name; }

  testkit::TempDir dir;
};

// The fixture every bad-input case draws on: a folder named like a data file, a FIFO, a
// short file, a program too large for any memory and a small one asking for 8 KiB more, a
// flash image and a symlink to it, a read-only image, and (as root) a device node like
// /dev/full.
void make_bad_inputs(const testkit::TempDir& dir) {
  std::filesystem::create_directory(dir.path() + "/ADIR.DAT");
  ASSERT_EQ(mkfifo((dir.path() + "/fifo").c_str(), 0600), 0);
  dir.write_file("SHORT.BIN", std::vector<uint8_t>(100, 0xFF));
  dir.write_file("BIG.EXE", testkit::make_exe(0xFFFF1, 0));
  dir.write_file("TINY.EXE", testkit::make_exe(16, 0x200));
  dir.write_file("IMG.BIN", datafile::make_random(sim::Family::Standard, 8));
  std::filesystem::create_symlink("IMG.BIN", dir.path() + "/LINK.BIN");
  dir.write_file("RO.BIN", datafile::make_random(sim::Family::Standard, 9));
  ASSERT_EQ(chmod((dir.path() + "/RO.BIN").c_str(), 0444), 0);
  if (geteuid() == 0) mknod((dir.path() + "/full").c_str(), S_IFCHR | 0666, makedev(1, 7));
}

// What a file is, as far as a tool could change it: device, inode, mode and contents.
struct FileState {
  dev_t dev;
  ino_t ino;
  mode_t mode;
  std::string contents;  // regular files only
  bool operator==(const FileState& o) const {
    return dev == o.dev && ino == o.ino && mode == o.mode && contents == o.contents;
  }
};

std::map<std::string, FileState> snapshot(const std::string& folder) {
  std::map<std::string, FileState> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(folder)) {
    struct stat st{};
    if (lstat(e.path().c_str(), &st) != 0) continue;
    out[e.path().string()] = {st.st_dev, st.st_ino, st.st_mode, S_ISREG(st.st_mode) ? slurp(e.path().string()) : ""};
  }
  for (const char* device : {"/dev/null", "/dev/full"}) {
    struct stat st{};
    if (lstat(device, &st) == 0) out[device] = {st.st_dev, st.st_ino, st.st_mode, ""};
  }
  return out;
}

struct BadInput {
  std::vector<std::string> args;  // "@" starts a path in the fixture folder
  int status;
  const char* word;  // in the one line of the reason
};

// Each case is refused with its status and one line that names the path it is about (or,
// for a usage error, the reason and the pointer to --help), before any work: no file of the
// folder, nor /dev/null or /dev/full, has changed in device, inode, mode or contents.
void expect_refusals(HostTools& t, const std::string& tool, const std::vector<BadInput>& cases, int usage_status) {
  for (const BadInput& c : cases) {
    std::vector<std::string> args;
    std::string joined;
    bool missing_fixture = false;
    for (const std::string& a : c.args) {
      const bool fixture = !a.empty() && a[0] == '@';
      args.push_back(fixture ? t.path(a.substr(1)) : a);
      if (a == "@full" && access(args.back().c_str(), F_OK) != 0)
        missing_fixture = true;
      joined += (a.empty() ? "\"\"" : a) + " ";
    }
    if (missing_fixture) continue;  // the device node needs root
    // Without a key script the simulator would wait for none: a case that got as far as
    // the run shows it by its outcome line.
    if (tool == SIM) args.insert(args.end(), {"--keys", ""});
    const std::string name = std::filesystem::path(tool).filename().string();
    SCOPED_TRACE(name + " " + joined);
    const auto before = snapshot(t.dir.path());
    const Result r = t.run(tool, args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE(r.err.find(c.word), std::string::npos) << r.err;
    EXPECT_EQ(r.err.rfind(name + ": ", 0), 0u) << r.err;
    const size_t lines = size_t(std::count(r.err.begin(), r.err.end(), '\n'));
    if (c.status == usage_status) {
      EXPECT_EQ(lines, 2u) << r.err;
      EXPECT_NE(r.err.find("\nTry '" + name + " --help'.\n"), std::string::npos) << r.err;
    } else {
      EXPECT_EQ(lines, 1u) << r.err;
      // The line names the path the user gave (or the folder in it that is missing).
      const auto given = std::find_if(c.args.begin(), c.args.end(),
                                      [](const std::string& a) { return !a.empty() && (a[0] == '@' || a[0] == '/'); });
      if (given != c.args.end()) {
        const std::string& path = args[size_t(given - c.args.begin())];
        EXPECT_NE(r.err.find(std::filesystem::path(path).parent_path().string()), std::string::npos) << r.err;
      }
    }
    if (tool == SIM) {
      EXPECT_EQ(r.out.find("outcome:"), std::string::npos) << "the run started: " << r.out;
    }
    auto after = snapshot(t.dir.path());
    after.erase(t.path(".out"));
    after.erase(t.path(".err"));
    auto was = before;
    was.erase(t.path(".out"));
    was.erase(t.path(".err"));
    EXPECT_TRUE(after == was) << "a file changed, appeared or went";
  }
}

TEST_F(HostTools, SimRefusesBadInputBeforeTheRunLeavingEveryFileAsItWas) {
  make_bad_inputs(dir);
  expect_refusals(*this, SIM,
                  {
                      {{"--flash", "@ADIR.DAT"}, 5, "is a folder, not a flash image file"},
                      {{"--flash", "@SHORT.BIN"}, 5, "100 bytes"},
                      {{"--flash", "/dev/zero"}, 5, "character device"},
                      {{"--flash", "@fifo"}, 5, "FIFO"},
                      {{"--flash", "@missing/F.BIN"}, 5, "does not exist"},
                      {{"--flash", "@RO.BIN"}, 5, "read-only (mode 0444)"},
                      {{"--flash", "@IMG.BIN", "--png", "@IMG.BIN"}, 5, "same file as --png"},
                      {{"--flash", "@IMG.BIN", "--png", "@LINK.BIN"}, 5, "same file as --png"},
                      {{"--trace", "@LINK.BIN", "--flash", "@IMG.BIN"}, 5, "same file as --trace"},
                      {{"--trace", "@X.TXT", "--png", "@X.TXT"}, 5, "same file as --png"},
                      {{"--exe", ""}, 5, "--exe \"\": an empty path"},
                      {{"--flash", ""}, 5, "--flash \"\": an empty path"},
                      {{"--png", ""}, 5, "--png \"\": an empty path"},
                      {{"--trace", ""}, 5, "--trace \"\": an empty path"},
                      {{"--dir", ""}, 5, "--dir \"\": an empty path"},
                      {{"--exe", "@ADIR.DAT"}, 5, "folder"},
                      {{"--exe", "@NONE.EXE"}, 5, "does not exist"},
                      {{"--exe", "@BIG.EXE"}, 5, "more than"},
                      {{"--exe", "@fifo"}, 5, "FIFO"},
                      {{"--dir", "@missing"}, 5, "does not exist"},
                      {{"--dir", "@SHORT.BIN"}, 5, "not a folder"},
                      {{"--png", "@missing/S.PNG"}, 5, "does not exist"},
                      {{"--png", "@ADIR.DAT"}, 5, "folder"},
                      {{"--trace", "@missing/T.TXT"}, 5, "does not exist"},
                      {{"--fault", "busy"}, 2, "chipset-block"},
                      {{"--fault", "erase=param1"}, 2, "chipset-block"},
                      {{"--board", "chipset-block", "--fault", "erase-once"}, 2, "chipset-pulse"},
                      {{"--board", "chipset-block", "--fault", "pulses=10:3"}, 2, "pulse flash"},
                      {{"--fault", "rom-write-refused", "--board", "pos-e0"}, 2, "pos-72, standard"},
                      {{"--exe", "@TINY.EXE", "--memory", "8"}, 2, "needs at least 9 KiB"},
                      {{"--memory", "0"}, 2, "--memory"},
                      {{"--memory", "1"}, 2, "needs at least 2 KiB"},
                      {{"--trace-only", "disks", "--trace", "@T.TXT"}, 2, "unknown kind"},
                      {{"--trace-only", "ports=70-60", "--trace", "@T.TXT"}, 2, "range"},
                      {{"--trace-only", "ports=10000-10001", "--trace", "@T.TXT"}, 2, "ports up to FFFF"},
                      {{"--trace-compact"}, 2, "needs --trace"},
                      {{"--program", "save", "--exe", "@TINY.EXE"}, 2, "give one of them"},
                      {{"--exe", "@TINY.EXE", "--cpu", "qemu"}, 2, "unknown processor model 'qemu' (interpreter, unicorn)"},
                      {{"--board", "standard", "--board", "pos-72"}, 2, "--board pos-72 contradicts --board standard"},
                      {{"--board=standard", "--board", "pos-72"}, 2, "--board pos-72 contradicts --board standard"},
                      {{"--fault", "rtc-fast=30", "--fault", "rtc-fast=2"}, 2, "--fault rtc-fast=2 contradicts --fault rtc-fast=30"},
                      {{"--fault", "erase", "--fault", "erase-once"}, 2, "--fault erase-once contradicts --fault erase"},
                      {{"--fault", "pulses=10:3", "--fault", "pulses=10h:4"}, 2, "contradicts --fault pulses=10:3"},
                      {{"--fault", "program=20000h"}, 2, "flash offset"},
                      {{"--screen=yes"}, 2, "--screen takes no value"},
                      {{"--frobnicate"}, 2, "unknown option"},
                      {{"--frob\nni\rcate\x01"}, 2, "'--frob\\nni\\rcate\\x01'"},  // a message stays one line
                  },
                  2);
  EXPECT_FALSE(std::filesystem::exists(path("ADIR.DAT/X.DAT")));
}

TEST_F(HostTools, DatRefusesBadInputLeavingEveryFileAsItWas) {
  make_bad_inputs(dir);
  expect_refusals(*this, DAT,
                  {
                      {{"info", "@ADIR.DAT"}, 1, "folder"},
                      {{"info", "/dev/zero"}, 1, "character device"},
                      {{"info", "@NONE.DAT"}, 1, "does not exist"},
                      {{"info", "@NO\nNE.DAT"}, 1, "NO\\nNE.DAT: does not exist"},
                      {{"stamp", "--family", "standard", "@ADIR.DAT"}, 1, "folder"},
                      {{"stamp", "--family", "standard", "@RO.BIN"}, 1, "read-only (mode 0444)"},
                      {{"make", "--family", "standard", "@missing/X.DAT"}, 1, "does not exist"},
                      {{"make", "--family", "standard", "@ADIR.DAT"}, 1, "folder"},
                      {{"make", "--family", "standard", "@fifo"}, 1, "is a FIFO"},
                      {{"make", "--family", "standard", "@full"}, 1, "is a character device"},
                      {{"make", "--family", "standard", "@IMG.BIN"}, 1, "exists; make --replace replaces it"},
                      {{"make", "--family", "standard", "@LINK.BIN"}, 1, "exists; make --replace replaces it"},
                      {{"make", "--replace", "--family", "standard", "@RO.BIN"}, 1, "read-only (mode 0444)"},
                      {{"make", "--replace", "--family", "standard", "@fifo"}, 1, "is a FIFO"},
                      {{"frobnicate"}, 64, "unknown command"},
                      {{"stamp", "--family", "standard"}, 64, "exactly one"},
                      {{"stamp", "--family", "standard", "--family=pos-72", "@IMG.BIN"}, 64,
                       "--family pos-72 contradicts --family standard"},
                      {{"make", "--family", "standard", "--fill", "1", "--fill", "0x2", "@N.DAT"}, 64, "contradicts"},
                      {{"make", "--family", "standard", "--wrong-check=yes", "@N.DAT"}, 64, "takes no value"},
                  },
                  64);
}

TEST_F(HostTools, BenchRefusesBadInput) {
  make_bad_inputs(dir);
  expect_refusals(*this, BENCH,
                  {
                      {{"--runs", "x"}, 2, "--runs"},
                      {{"--family", "pos-99"}, 2, "unknown family"},
                      {{"--exe", "@ADIR.DAT"}, 3, "folder"},
                      {{"--frobnicate"}, 2, "unknown option"},
                      {{"--native-only", "--emulated-only"}, 2, "leave nothing to run"},
                      {{"--family=pos-72", "--runs=2", "--runs", "3"}, 2, "--runs 3 contradicts --runs 2"},
                      {{"--power-cuts", "--step=1", "--step", "2"}, 2, "--step 2 contradicts --step 1"},
                      {{"--power-cuts", "--list=yes"}, 2, "takes no value"},
                      // The table's file is checked before a sweep of minutes runs.
                      {{"--power-cuts", "--csv", "@RO.BIN"}, 3, "read-only"},
                      {{"--power-cuts", "--csv", "@ADIR.DAT"}, 3, "folder"},
                      {{"--power-cuts", "--csv", "@NOFOLDER/T.CSV"}, 3, "does not exist"},
                  },
                  2);
}

TEST_F(HostTools, InfoReportsTheGoodFileAndAnErrorForAFolder) {
  std::filesystem::create_directory(path("ADIR.DAT"));
  dir.write_file("GOOD.DAT", datafile::make_random(sim::Family::Standard, 3));
  const Result r = run(DAT, {"info", path("GOOD.DAT"), path("ADIR.DAT")});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("verdict:     valid"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find(path("ADIR.DAT") + ": is a folder"), std::string::npos) << r.err;
}

// The loader's figure is the real edge: with it the program starts, one KiB less is refused.
// It runs the x86 emulator, so it goes with the emulated runs (tests/README.md).
class HostToolsEmulatedProgram : public HostTools {};

TEST_F(HostToolsEmulatedProgram, MemoryIsRefusedOnlyBelowWhatTheLoaderNeeds) {
  dir.write_file("TINY.EXE", testkit::make_exe(16, 0x200));
  std::filesystem::create_directory(path("drive"));
  const Result ok = run(SIM, {"--dir", path("drive"), "--exe", path("TINY.EXE"), "--memory", "9", "--keys", ""});
  EXPECT_EQ(ok.status, 7) << ok.err;
  EXPECT_NE(ok.out.find("outcome: exit 7"), std::string::npos) << ok.out;
  const Result refused = run(SIM, {"--dir", path("drive"), "--exe", path("TINY.EXE"), "--memory", "8", "--keys", ""});
  EXPECT_EQ(refused.status, 2);
}

// An update through a symlinked flash file: the link stays, its target gets the new image and
// keeps its mode.
TEST_F(HostTools, FlashFileIsWrittenThroughASymlinkKeepingTheMode) {
  std::filesystem::create_directory(path("drive"));
  std::filesystem::create_directory(path("images"));
  const std::vector<uint8_t> image = datafile::make_random(sim::Family::Standard, 21);
  dir.write_file("drive/NEW.DAT", image);
  dir.write_file("images/bios.bin", std::vector<uint8_t>(datafile::IMAGE_SIZE, 0x5A));
  ASSERT_EQ(chmod(path("images/bios.bin").c_str(), 0640), 0);
  std::filesystem::create_symlink("images/bios.bin", path("flash.bin"));

  const Result r = run(SIM, {"--dir", path("drive"), "--flash", path("flash.bin"), "--keys", "Enter y n"});
  ASSERT_NE(r.out.find("outcome: halted"), std::string::npos) << r.out << r.err;
  EXPECT_TRUE(std::filesystem::is_symlink(path("flash.bin")));
  EXPECT_EQ(std::filesystem::read_symlink(path("flash.bin")), "images/bios.bin");
  EXPECT_EQ(dir.read_file("images/bios.bin"), image);
  struct stat st{};
  ASSERT_EQ(stat(path("images/bios.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  for (const auto& e : std::filesystem::directory_iterator(path("images")))
    EXPECT_EQ(e.path().filename(), "bios.bin") << "left behind: " << e.path();

  // A dangling link makes its target.
  std::filesystem::create_symlink("images/new.bin", path("fresh.bin"));
  const Result fresh = run(SIM, {"--dir", path("drive"), "--flash", path("fresh.bin"), "--keys", "Esc"});
  EXPECT_EQ(fresh.status, 0) << fresh.err;
  EXPECT_TRUE(std::filesystem::is_symlink(path("fresh.bin")));
  EXPECT_EQ(dir.read_file("images/new.bin").size(), datafile::IMAGE_SIZE);
}

// Two updates with different images on one flash file at the same time: both succeed, and the
// file is wholly one of the two images.
TEST_F(HostTools, TwoRunsOnOneFlashFileLeaveOneWholeImage) {
  std::vector<std::vector<uint8_t>> images;
  for (int k = 0; k < 2; ++k) {
    std::filesystem::create_directory(path("drive" + std::to_string(k)));
    images.push_back(datafile::make_random(sim::Family::Standard, uint32_t(30 + k)));
    dir.write_file("drive" + std::to_string(k) + "/NEW.DAT", images.back());
  }
  std::string command;
  for (int k = 0; k < 2; ++k)
    command += quoted(SIM) + " --dir " + quoted(path("drive" + std::to_string(k))) + " --flash " +
               quoted(path("flash.bin")) + " --keys 'Enter y n' >" + quoted(path("out" + std::to_string(k))) +
               " 2>&1 & ";
  command += "wait";
  ASSERT_EQ(std::system(command.c_str()), 0);
  for (int k = 0; k < 2; ++k) {
    const std::string out = slurp(path("out" + std::to_string(k)));
    EXPECT_NE(out.find("outcome: halted"), std::string::npos) << out;
    EXPECT_EQ(out.find("romflash-sim:"), std::string::npos) << out;
  }
  const std::vector<uint8_t> flash = dir.read_file("flash.bin");
  EXPECT_TRUE(flash == images[0] || flash == images[1]);
}

// The same at the level of the one write function, hammered from several threads: every
// write succeeds, the file is always one whole version, and no temporary file is left.
TEST(ReplaceFile, ConcurrentWritersNeverMixOrCollide) {
  testkit::TempDir dir;
  const std::string target = dir.path() + "/flash.bin";
  constexpr int WRITERS = 4, ROUNDS = 25;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int w = 0; w < WRITERS; ++w) {
    threads.emplace_back([&, w] {
      const std::vector<uint8_t> bytes(datafile::IMAGE_SIZE, uint8_t(w + 1));
      for (int i = 0; i < ROUNDS; ++i) {
        std::string error;
        if (!toolkit::replace_file(target, bytes, &error)) ++failures;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  const std::vector<uint8_t> flash = dir.read_file("flash.bin");
  ASSERT_EQ(flash.size(), datafile::IMAGE_SIZE);
  EXPECT_TRUE(std::all_of(flash.begin(), flash.end(), [&](uint8_t b) { return b == flash[0]; }));
  int entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) entries += e.path() == target ? 1 : 100;
  EXPECT_EQ(entries, 1);
}

}  // namespace

namespace {

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The event of a trace line without its time: "in    061 = 20".
std::string event_of(const std::string& line) {
  std::string e = line.substr(line.find(" us  ") + 5);
  const size_t run = e.find("  x");
  return run == std::string::npos ? e : e.substr(0, run);
}

// A selected trace is the full trace with the other lines left out, and a compact one the
// full trace with runs of equal events folded into counts: nothing lost, nothing added.
TEST_F(HostTools, TraceSelectionAndCompactFormKeepExactlyTheirEvents) {
  std::filesystem::create_directory(path("drive"));
  dir.write_file("drive/NEW.DAT", datafile::make_random(sim::Family::ChipsetBlock, 4));
  // The first 3.4 seconds of an update on the block board: DOS calls, the board's ports,
  // recovery pauses and the flash's first blocks (some 175,000 events).
  auto trace = [&](const std::vector<std::string>& options) {
    std::vector<std::string> args = {"--board", "chipset-block", "--dir", path("drive"), "--keys", "Enter y n",
                                     "--time-limit", "3.4", "--trace", path("t.txt")};
    args.insert(args.end(), options.begin(), options.end());
    const Result r = run(SIM, args);
    EXPECT_EQ(r.status, 4) << r.err;
    return lines_of(slurp(path("t.txt")));
  };
  const std::vector<std::string> full = trace({});
  ASSERT_GT(full.size(), 1000u);

  const struct {
    std::vector<std::string> options;
    std::function<bool(const std::string&)> keeps;
  } selections[] = {
      {{"--trace-only", "dos"}, [](const std::string& e) { return e.rfind("int   20", 0) == 0 || e.rfind("int   21", 0) == 0; }},
      {{"--trace-only", "ports=60-71"},
       [](const std::string& e) {
         if (e.rfind("in ", 0) != 0 && e.rfind("out ", 0) != 0) return false;
         const unsigned port = unsigned(std::stoul(e.substr(6, 3), nullptr, 16));
         return port >= 0x60 && port <= 0x71;
       }},
      {{"--trace-only", "flash,pauses"},
       [](const std::string& e) {
         return e.rfind("read", 0) == 0 || e.rfind("write", 0) == 0 || e.rfind("xchg", 0) == 0 || e.rfind("pause", 0) == 0;
       }},
  };
  for (const auto& s : selections) {
    SCOPED_TRACE(s.options.back());
    std::vector<std::string> expected;
    for (const std::string& line : full)
      if (s.keeps(event_of(line))) expected.push_back(line);
    EXPECT_FALSE(expected.empty());
    EXPECT_EQ(trace(s.options), expected);
  }

  const std::vector<std::string> compact = trace({"--trace-compact"});
  EXPECT_LT(compact.size(), full.size());
  std::vector<std::string> expanded;
  for (const std::string& line : compact) {
    const size_t run = line.find("  x");
    const size_t count = run == std::string::npos ? 1 : std::stoul(line.substr(run + 3));
    for (size_t k = 0; k < count; ++k) expanded.push_back(event_of(line));
  }
  std::vector<std::string> full_events;
  for (const std::string& line : full) full_events.push_back(event_of(line));
  EXPECT_EQ(expanded, full_events);
}

}  // namespace
