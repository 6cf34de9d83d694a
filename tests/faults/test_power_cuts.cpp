// Power cuts during an update: the machine stops at a chosen moment and the flash keeps what
// its cells held then. A cut in the erase leaves neither image, partly erased; the block
// board without /B keeps its boot block through any cut; a reset holds the block chip in reset.
// A headless romflash-sim run that a signal ends leaves its flash file as it was. And the
// power-cut sweep, run coarsely, says what each board does after a cut and retries where it can.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "sim/board.h"
#include "tests/support/constants.h"
#include "tests/support/host_tool.h"
#include "tests/support/scenario.h"
#include "tools/datafile/datafile.h"
#include "tools/runner/flash_phases.h"

namespace {

using testkit::BOOT_BLOCK;
using testkit::MS;
using testkit::UPDATE_KEYS;

// A board that booted an old BIOS, with a new image on its drive.
struct CutBench {
  explicit CutBench(sim::Family f) : family(f), scenario(f) {
    image = datafile::make_random(family, 7);
    old_bios = datafile::make_random(family, 99);
    scenario.dir.write_file("NEW.DAT", image);
    scenario.machine().board().load_flash(old_bios);
  }
  std::vector<uint8_t> flash() { return scenario.machine().board().flash_contents(); }
  bool top_equals(const std::vector<uint8_t>& reference) {
    const std::vector<uint8_t> f = flash();
    return std::equal(reference.begin() + BOOT_BLOCK, reference.end(), f.begin() + BOOT_BLOCK);
  }
  sim::Family family;
  testkit::Scenario scenario;
  std::vector<uint8_t> image, old_bios;
};

// The phases of a good update on the family, and the flash it ends with.
std::vector<runner::FlashPhase> good_run_phases(sim::Family f, const std::vector<std::string>& args) {
  CutBench b(f);
  runner::FlashPhaseWatch watch(b.scenario.machine());
  b.scenario.run(UPDATE_KEYS, args);
  return watch.phases();
}

uint64_t phase_at(const std::vector<runner::FlashPhase>& phases, const std::string& name) {
  for (const runner::FlashPhase& p : phases)
    if (p.name == name) return p.at_ns;
  ADD_FAILURE() << "the good run never showed: " << name;
  return 0;
}

TEST(PowerCut, MidEraseLeavesNeitherImageAndABoardThatWillNotStart) {
  for (sim::Family f : {sim::Family::Standard, sim::Family::ChipsetPulse}) {
    SCOPED_TRACE(sim::family_name(f));
    const auto phases = good_run_phases(f, {});
    const uint64_t erase = phase_at(phases, "erase started");
    CutBench b(f);
    b.scenario.machine().power_off_at(erase + 5 * MS);  // half-way through the first erase pulse
    b.scenario.run(UPDATE_KEYS);
    EXPECT_EQ(b.scenario.outcome().rfind("power off at ", 0), 0u) << b.scenario.outcome();
    EXPECT_LT(b.scenario.session().machine_seconds(), double(erase + 6 * MS) / 1e9);
    const std::vector<uint8_t> flash = b.flash();
    EXPECT_NE(flash, b.old_bios);
    EXPECT_NE(flash, b.image);
    EXPECT_FALSE(b.top_equals(b.old_bios));
    EXPECT_FALSE(b.top_equals(b.image));
    // Pre-programmed to 00h, then partly erased: neither zeroed nor erased.
    EXPECT_FALSE(std::all_of(flash.begin(), flash.end(), [](uint8_t v) { return v == 0xFF; }));
    EXPECT_FALSE(std::all_of(flash.begin(), flash.end(), [](uint8_t v) { return v == 0x00; }));
  }
}

// The block board's reset line holds its chip's RP# low: the block erase under way is aborted
// and the chip's outputs float. A pulse board's reset only opens the 12 V switch: its chip
// still answers reads.
TEST(PowerCut, AResetHoldsTheBlockChipInResetAndLeavesAPulseChipAnswering) {
  for (sim::Family f : {sim::Family::ChipsetBlock, sim::Family::Standard}) {
    SCOPED_TRACE(sim::family_name(f));
    const bool block = f == sim::Family::ChipsetBlock;
    const uint64_t erase = phase_at(good_run_phases(f, {}), "erase started");
    CutBench b(f);
    b.scenario.machine().reset_at(erase + 100 * MS);
    b.scenario.run(UPDATE_KEYS);
    EXPECT_EQ(b.scenario.outcome(), "reset at " + sim::seconds_text(erase + 100 * MS) + " s");
    sim::FlashChip& chip = b.scenario.machine().board().flash_chip();
    EXPECT_FALSE(b.scenario.machine().board().flash_vpp_on());
    const uint8_t held = b.flash()[BOOT_BLOCK];
    ASSERT_NE(held, 0xFF);
    if (block) {
      EXPECT_EQ(chip.operation_under_way(), sim::ChipInterruption::NONE) << "the erase is aborted";
      EXPECT_EQ(chip.interruption(), sim::ChipInterruption::BLOCK_ERASE);
      EXPECT_TRUE(b.top_equals(b.old_bios));
      EXPECT_EQ(chip.read(BOOT_BLOCK), 0xFF) << "RP# low: the outputs float";
    } else {
      EXPECT_EQ(chip.read(BOOT_BLOCK), held) << "no RP#: the chip still answers";
    }
  }
}

TEST(PowerCut, BlockBoardWithoutBootBlockSwitchKeepsItsBootBlockThroughAnyCut) {
  const auto phases = good_run_phases(sim::Family::ChipsetBlock, {});
  const uint64_t erase = phase_at(phases, "erase started");
  const uint64_t program = phase_at(phases, "first image byte programmed");
  const uint64_t closed = phase_at(phases, "write path closed");
  ASSERT_LT(erase, program);
  // In the erase, at the first program, half-way through the programming, and in the last
  // comparison, with every byte programmed.
  for (uint64_t cut : {erase + 100 * MS, program + MS, (program + closed) / 2, closed - MS}) {
    SCOPED_TRACE("cut at " + std::to_string(double(cut) / 1e9) + " s");
    CutBench b(sim::Family::ChipsetBlock);
    b.scenario.machine().power_off_at(cut);
    b.scenario.run(UPDATE_KEYS);
    EXPECT_EQ(b.scenario.outcome().rfind("power off at ", 0), 0u) << b.scenario.outcome();
    EXPECT_TRUE(b.top_equals(b.old_bios)) << "the boot block is locked without /B";
    const std::vector<uint8_t> flash = b.flash();
    const bool new_below = std::equal(b.image.begin(), b.image.begin() + BOOT_BLOCK, flash.begin());
    if (cut < program) {
      // The main block's erase under way: partly erased, the old image no more.
      EXPECT_FALSE(std::equal(b.old_bios.begin(), b.old_bios.begin() + BOOT_BLOCK, flash.begin()));
      EXPECT_FALSE(std::all_of(flash.begin(), flash.begin() + BOOT_BLOCK, [](uint8_t v) { return v == 0xFF; }));
    }
    if (cut > program && cut < closed - MS) {
      EXPECT_FALSE(new_below) << "not all programmed yet";
      EXPECT_FALSE(std::equal(b.old_bios.begin(), b.old_bios.begin() + BOOT_BLOCK, flash.begin())) << "erased";
    }
    if (cut == closed - MS) {
      EXPECT_TRUE(new_below);
    }
  }
}

TEST(PowerCut, AfterTheRunEndedTheRunKeepsItsOwnOutcome) {
  CutBench b(sim::Family::Standard);
  b.scenario.machine().power_off_at(uint64_t(3000) * 1000 * MS);
  b.scenario.run(UPDATE_KEYS);
  EXPECT_EQ(b.scenario.outcome(), "halted");
  EXPECT_EQ(b.flash(), b.image);
}

// ---- romflash-sim ---------------------------------------------------------------------------

struct SimFiles {
  testkit::TempDir dir;
  std::vector<uint8_t> old_bios = datafile::make_random(sim::Family::Standard, 99);
  SimFiles() {
    dir.write_file("NEW.DAT", datafile::make_random(sim::Family::Standard, 7));
    dir.write_file("flash.bin", old_bios);
  }
  std::vector<std::string> args(const std::vector<std::string>& more) const {
    std::vector<std::string> a = {ROMFLASH_SIM_BINARY, "--board", "standard", "--dir", dir.path(),
                                  "--flash", dir.path() + "/flash.bin", "--keys", UPDATE_KEYS};
    a.insert(a.end(), more.begin(), more.end());
    return a;
  }
};

// Starts romflash-sim with stdout and stderr into `out`; the pid.
pid_t spawn(const std::vector<std::string>& args, const std::string& out) {
  const pid_t pid = fork();
  if (pid == 0) {
    std::FILE* f = std::fopen(out.c_str(), "w");
    if (!f) _exit(127);
    dup2(fileno(f), STDOUT_FILENO);
    dup2(fileno(f), STDERR_FILENO);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  return pid;
}

int wait_status(pid_t pid) {
  int raw = 0;
  waitpid(pid, &raw, 0);
  return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
}

// Whether the process has a handler for `sig` (the SigCgt mask the kernel shows for it).
bool catches(pid_t pid, int sig) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.compare(0, 7, "SigCgt:") == 0) return (std::stoull(line.substr(7), nullptr, 16) >> (sig - 1)) & 1;
  return false;
}

using testkit::slurp;

TEST(SimPowerCut, PowerOffAtWritesTheFlashOfThatInstantAndSaysSo) {
  SimFiles files;
  const std::string out = files.dir.path() + "/out.txt";
  EXPECT_EQ(wait_status(spawn(files.args({"--power-off-at", "8.5"}), out)), 4);
  const std::string text = slurp(out);
  EXPECT_NE(text.find("outcome: power off at 8.5 s\n"), std::string::npos) << text;
  EXPECT_NE(text.find("machine time: 8.5"), std::string::npos) << text;
  const std::vector<uint8_t> flash = files.dir.read_file("flash.bin");
  EXPECT_EQ(flash.size(), sim::FLASH_SIZE);
  EXPECT_NE(flash, files.old_bios) << "the run was cut in its erase";

  // A cut's time as one run's nanosecond clock gives it comes back to that nanosecond: as a
  // double, 16.400000001 s was 16.4 s.
  for (const char* exact : {"16.400000001", "4.123456789"}) {
    SCOPED_TRACE(exact);
    EXPECT_EQ(wait_status(spawn(files.args({"--power-off-at", exact}), out)), 4);
    EXPECT_NE(slurp(out).find(std::string("outcome: power off at ") + exact + " s\n"), std::string::npos) << slurp(out);
  }
  for (const char* bad : {"-1", "soon", "", ".", "1.0000000001", "1000000.5", "1e3", "+2"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(wait_status(spawn(files.args({"--power-off-at", bad}), out)), 2);
    EXPECT_NE(slurp(out).find("--power-off-at"), std::string::npos);
  }
}

TEST(SimPowerCut, ASignalEndsAHeadlessRunWithoutWritingTheFlashFile) {
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    SimFiles files;
    const std::string out = files.dir.path() + "/out.txt";
    // Without 12 V the update runs both attempts to their end: minutes of machine time, seconds
    // of wall time; the signal comes in the middle.
    const pid_t pid = spawn(files.args({"--fault", "vpp-off"}), out);
    // The signal is sent once the run catches it (before that it would end the process as the
    // default action does, which is not what is tested): on a loaded machine the start alone
    // can take longer than any fixed wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!catches(pid, sig) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    kill(pid, sig);
    EXPECT_EQ(wait_status(pid), 5);
    const std::string text = slurp(out);
    EXPECT_NE(text.find("run interrupted at machine time"), std::string::npos) << text;
    EXPECT_EQ(text.find("outcome:"), std::string::npos) << "no report";
    EXPECT_EQ(files.dir.read_file("flash.bin"), files.old_bios);
    EXPECT_NE(access((files.dir.path() + "/flash.bin.tmp").c_str(), F_OK), 0) << "no half-written file";
  }
}

}  // namespace

namespace {

struct SweepRow {
  std::string family;
  bool boot_block_switch;
  double cut_s;
  std::string kind, holds, boots, retry;
  std::string cut_ns, chip_seed;
};

// A small sweep of two boards through romflash-bench, on the default chip and one other: the
// rows of its --csv file and its output.
std::vector<SweepRow> sweep(const std::string& csv, std::string* output, int* status) {
  const std::string out = csv + ".out";
  const std::string command = std::string("'") + ROMFLASH_BUILD_DIR +
                              "/bench/romflash-bench' --power-cuts --family chipset-block --family chipset-pulse "
                              "--seed 1 --seed 605 --retries 40 --replays 4 --resets 2 --jobs 6 --csv '" + csv +
                              "' >'" + out + "' 2>&1";
  const int raw = std::system(command.c_str());
  *status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  *output = slurp(out);
  std::ifstream in(csv);
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, "family,boot_block_switch,chip_seed,cut_ns,kind,second_cut_ns,holds,boots,retry");
  std::vector<SweepRow> rows;
  while (std::getline(in, line)) {
    std::vector<std::string> f;
    size_t at = 0;
    for (size_t comma; (comma = line.find(',', at)) != std::string::npos; at = comma + 1) f.push_back(line.substr(at, comma - at));
    f.push_back(line.substr(at));
    if (f.size() != 9) {
      ADD_FAILURE() << "a row of " << f.size() << " fields: " << line;
      continue;
    }
    rows.push_back({f[0], f[1] == "1", double(std::stoull(f[3])) / 1e9, f[4], f[6], f[7], f[8], f[3], f[2]});
  }
  return rows;
}

}  // namespace

// What the sweep says an owner gets after a cut, at moments whose outcome the boards fix: a
// pulse board cut in its pre-programming is dead (its image is damaged and there is no boot
// block); the block board cut in its main block's erase starts from its boot block and the
// update run again recovers; with /B a cut in the boot block's own erase is dead; the block
// board's resets and double cuts (a retry cut again) leave a boot block the next retry
// recovers from. Every check of a watched cut against a real one agrees.
TEST(PowerCutSweep, ClassifiesWhatTheBoardDoesAndRetriesWhereItCan) {
  testkit::TempDir dir;
  std::string output;
  int status = -1;
  const std::vector<SweepRow> rows = sweep(dir.path() + "/cuts.csv", &output, &status);
  EXPECT_EQ(status, 0) << output;
  EXPECT_EQ(output.find("replay differs"), std::string::npos) << output;
  for (const char* name : {"chipset-block", "chipset-block /B", "chipset-pulse"}) {
    const size_t at = output.find(std::string("power cuts ") + name + ": ");
    ASSERT_NE(at, std::string::npos) << output;
    const size_t r = output.find("; retries ", at);
    ASSERT_NE(r, std::string::npos);
    EXPECT_GE(std::stoul(output.substr(r + 10)), 40u) << name << ": fewer retries than asked";
  }

  // Cuts inside the stretches of the default chip's good update.
  struct Window {
    const char* family;
    bool boot_block_switch;
    double from_s, to_s;
    const char* boots;
    const char* retried;  // some cut in the stretch was retried with this result ("" none)
  };
  const Window windows[] = {
      {"chipset-pulse", false, 5.5, 12.0, "dead", ""},                   // pre-programming
      {"chipset-pulse", false, 0.5, 4.5, "old", "recovered"},            // before the write path opens
      {"chipset-block", false, 3.5, 7.0, "boot block", "recovered"},     // main block erase
      {"chipset-block", true, 7.6, 8.2, "dead", ""},                     // boot block erase
  };
  for (const Window& w : windows) {
    SCOPED_TRACE(std::string(w.family) + (w.boot_block_switch ? " /B " : " ") + w.boots);
    size_t seen = 0, retried = 0;
    for (const SweepRow& r : rows) {
      if (r.family != w.family || r.boot_block_switch != w.boot_block_switch || r.kind != "power" ||
          r.chip_seed != "1" || r.cut_s < w.from_s || r.cut_s > w.to_s)
        continue;
      ++seen;
      EXPECT_EQ(r.boots, w.boots) << "cut at " << r.cut_s << " s";
      if (r.retry != "not tried") {
        EXPECT_EQ(r.retry, w.retried) << "cut at " << r.cut_s << " s";
        ++retried;
      }
    }
    EXPECT_GT(seen, 0u) << "no cut in the window";
    if (*w.retried) {
      EXPECT_GT(retried, 0u) << "no retry in the window";
    }
  }
  // The block board without /B: every reset and every double cut leaves a board that starts
  // (its boot block at least), and the retry from there recovers.
  for (const char* kind : {"reset", "double"}) {
    SCOPED_TRACE(kind);
    size_t seen = 0;
    for (const SweepRow& r : rows) {
      if (r.family != "chipset-block" || r.boot_block_switch || r.kind != kind) continue;
      ++seen;
      EXPECT_NE(r.boots, "dead") << "cut at " << r.cut_s << " s";
      EXPECT_EQ(r.retry, "recovered") << "cut at " << r.cut_s << " s";
    }
    EXPECT_GT(seen, 0u);
  }

  // A cut replays alone through romflash-sim at its nanosecond, on its chip specimen, over the
  // same old BIOS and image, and leaves what the sweep saw: the erased chip, on each kind of
  // board, and on the other specimen.
  for (const char* family : {"chipset-pulse", "chipset-block"}) {
    SCOPED_TRACE(family);
    const bool block = std::string(family) == "chipset-block";
    const auto row = std::find_if(rows.begin(), rows.end(), [&](const SweepRow& r) {
      return r.family == family && r.boot_block_switch == block && r.kind == "power" && r.holds == "erased" &&
             r.chip_seed == "605";
    });
    ASSERT_NE(row, rows.end());
    const sim::Family f = *sim::parse_family(family);
    testkit::TempDir replay;
    replay.write_file("NEW.DAT", datafile::make_random(f, 7));
    replay.write_file("flash.bin", datafile::make_random(f, 99));
    const std::string ns = row->cut_ns;
    const std::string s = ns.substr(0, ns.size() - 9) + "." + ns.substr(ns.size() - 9);
    const std::string out = replay.path() + "/out.txt";
    std::vector<std::string> args = {ROMFLASH_SIM_BINARY, "--board", family, "--dir", replay.path(),
                                     "--flash", replay.path() + "/flash.bin", "--keys", UPDATE_KEYS,
                                     "--chip-seed", row->chip_seed, "--power-off-at", s};
    if (block) args.insert(args.end(), {"--", "/B"});
    EXPECT_EQ(wait_status(spawn(args, out)), 4) << slurp(out);
    const std::vector<uint8_t> flash = replay.read_file("flash.bin");
    EXPECT_TRUE(std::all_of(flash.begin(), flash.end(), [](uint8_t b) { return b == 0xFF; })) << "cut at " << s;
  }
}
