// The real-mode ROMFLASH.EXE under x86 emulation against the host build of the same sources:
// the same bus cycles in the same order on every family, in about the same machine time (both
// model one machine), and the real program's own size and memory footprint within what the
// machine offers.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "sim/board.h"
#include "sim/screen.h"
#include "tests/support/scenario.h"
#include "tools/datafile/datafile.h"

namespace {

// The program's bus activity, reduced to what does not depend on how fast the processor
// runs: every port and flash-window cycle, exchange, recovery pause and BIOS service, with
// the values written but not the values read (the RTC and the refresh toggle answer by the
// time), and any block of up to MAX_POLL_PERIOD events that repeats back to back kept once
// (a poll of a status or the refresh toggle runs as often as its timing needs). Left out:
// the RTC's ports (the program reads the clock to time itself, and which reads it makes
// depends on where in the second it happens to be) and DOS calls (the two builds reach the
// same DOS services through different calls, the host build through a transfer buffer).
// The pulse flash's erase walk is taken without its erase pulses, and a verify step that
// repeats the one before it (the same address, verified again after a pulse) is kept once:
// the erase dose a pulse gives is its width, and the calibrated 10 ms differs between the
// builds by a few microseconds, so which verify of the walk finds its cell erased, and so how
// many pulses the walk gives, depends on how fast the processor runs.
class BusCycles {
 public:
  static constexpr size_t MAX_POLL_PERIOD = 4;

  void observe(const sim::TraceEvent& e) {
    const bool port = e.kind == sim::TraceKind::PortIn || e.kind == sim::TraceKind::PortOut;
    if (port && (e.address == RTC_INDEX || e.address == RTC_DATA)) return;
    if (e.kind == sim::TraceKind::Exchange && e.value == ERASE) in_pulse_ = true;
    if (in_pulse_) {
      // The pulse: its two commands, the dummy read and pause between them, its timed wait.
      if (e.kind == sim::TraceKind::Exchange || e.kind == sim::TraceKind::IoDelay ||
          (e.kind == sim::TraceKind::PortIn && e.address == DMA_TEMP))
        return;
      in_pulse_ = false;
    }
    if (e.kind == sim::TraceKind::Exchange && e.value == ERASE_VERIFY) {
      // A verify step ends where the next begins: one that repeats the step before it goes.
      step_start_ = std::min(step_start_, events_.size());
      previous_step_ = std::min(previous_step_, step_start_);
      const size_t len = events_.size() - step_start_;
      if (step_start_ - previous_step_ == len &&
          std::equal(events_.begin() + long(previous_step_), events_.begin() + long(step_start_),
                     events_.begin() + long(step_start_))) {
        events_.resize(step_start_);
      } else {
        previous_step_ = step_start_;
      }
      step_start_ = events_.size();
    }
    uint64_t word = uint64_t(e.kind) << 40 | uint64_t(e.address) << 16;
    switch (e.kind) {
      case sim::TraceKind::PortOut:
      case sim::TraceKind::MemWrite:
      case sim::TraceKind::Exchange: word |= e.value; break;
      case sim::TraceKind::Interrupt:
        if (e.address == DOS_SERVICES) return;
        word |= uint64_t(e.value) << 8 | e.extra;
        break;
      default: break;
    }
    ++observed_;
    events_.push_back(word);
    for (bool collapsed = true; collapsed;) {
      collapsed = false;
      for (size_t p = 1; p <= MAX_POLL_PERIOD && !collapsed; ++p) {
        const size_t n = events_.size();
        if (n >= 2 * p && std::equal(events_.end() - long(p), events_.end(), events_.end() - long(2 * p))) {
          events_.resize(n - p);
          collapsed = true;
        }
      }
    }
  }
  const std::vector<uint64_t>& events() const { return events_; }
  size_t observed() const { return observed_; }

  static std::string describe(uint64_t word) {
    static const char* const KINDS[] = {"in", "out", "read", "write", "xchg", "pause", "int"};
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s %05x %04x", KINDS[(word >> 40) & 7], unsigned(word >> 16) & 0xFFFFF,
                  unsigned(word & 0xFFFF));
    return buf;
  }

 private:
  static constexpr uint32_t DOS_SERVICES = 0x21;
  static constexpr uint32_t RTC_INDEX = 0x70;
  static constexpr uint32_t RTC_DATA = 0x71;
  static constexpr uint32_t DMA_TEMP = 0x0E;
  static constexpr uint8_t ERASE = 0x20;
  static constexpr uint8_t ERASE_VERIFY = 0xA0;
  std::vector<uint64_t> events_;
  size_t observed_ = 0;
  bool in_pulse_ = false;
  size_t previous_step_ = 0, step_start_ = 0;  // in events_: the last two verify steps
};

struct UpdateRun {
  std::string outcome;
  std::string screen;
  std::string output;
  std::vector<uint8_t> flash;
  double machine_s = 0;
  BusCycles cycles;
};

UpdateRun update(sim::Family family, testkit::RunMode mode) {
  testkit::Scenario s(family);
  s.mode = mode;
  s.dir.write_file("NEW.DAT", datafile::make_random(family, 11));
  s.machine().board().load_flash(datafile::make_random(family, 12));
  UpdateRun run;
  s.machine().trace().start([&run](const sim::TraceEvent& e) {
    run.cycles.observe(e);
    return false;  // nothing kept by the trace itself
  });
  s.run("Enter y n");
  run.outcome = s.outcome();
  run.screen = s.screen().text();
  run.output = s.standard_output();
  run.flash = s.machine().board().flash_contents();
  run.machine_s = double(s.machine().clock().now_ns()) / 1e9;
  return run;
}

class EmulatedProgram : public ::testing::TestWithParam<sim::Family> {};

// One machine, one machine time: the emulated processor is charged for the code it runs, the
// host build for the program's work between bus cycles from a table measured on the emulated
// run. They part when the program's code paths change and the table is not measured again
// (romflash-bench --work-costs), or when either cost model breaks.
constexpr double MACHINE_TIME_AGREEMENT = 0.10;

TEST_P(EmulatedProgram, WholeUpdateMakesTheSameBusCyclesInTheSameMachineTimeAsTheHostBuild) {
  const UpdateRun native = update(GetParam(), testkit::RunMode::Native);
  const UpdateRun emulated = update(GetParam(), testkit::RunMode::Emulated);
  EXPECT_EQ(emulated.outcome, native.outcome);
  EXPECT_EQ(emulated.screen, native.screen);
  EXPECT_EQ(emulated.output, native.output);
  EXPECT_TRUE(emulated.flash == native.flash) << "the flash ends up different";
  ASSERT_GT(native.cycles.events().size(), 100000u) << "the update hardly touched the board";
  EXPECT_NEAR(native.machine_s, emulated.machine_s, MACHINE_TIME_AGREEMENT * emulated.machine_s)
      << "the host build's work costs no longer match the program (romflash-bench --work-costs)";

  const std::vector<uint64_t>& a = native.cycles.events();
  const std::vector<uint64_t>& b = emulated.cycles.events();
  const auto differ = std::mismatch(a.begin(), a.end(), b.begin(), b.end());
  if (differ.first != a.end() || differ.second != b.end()) {
    const size_t at = size_t(differ.first - a.begin());
    std::string context;
    for (size_t i = at >= 5 ? at - 5 : 0; i < at + 5; ++i) {
      context += "\n  " + std::to_string(i) + ": " + (i < a.size() ? BusCycles::describe(a[i]) : "-") + "  |  " +
                 (i < b.size() ? BusCycles::describe(b[i]) : "-");
    }
    ADD_FAILURE() << "bus cycles part at event " << at << " of " << a.size() << " (native) / " << b.size()
                  << " (emulated); native | emulated:" << context;
  }
}

INSTANTIATE_TEST_SUITE_P(AllFamilies, EmulatedProgram, ::testing::ValuesIn(sim::ALL_FAMILIES),
                         [](const ::testing::TestParamInfo<sim::Family>& info) {
                           std::string name = sim::family_name(info.param);
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

// The real program: at most 48 KiB on the diskette, and a whole update with 200 KiB of DOS
// memory free for it, its own code, data and stack included.
TEST(EmulatedProgramFootprint, FitsIn48KiBAndUpdatesWith200KiBOfDosMemory) {
  constexpr long MAX_PROGRAM_BYTES = 48 * 1024;
  constexpr uint32_t DOS_MEMORY_KIB = 200;
  struct stat st {};
  ASSERT_EQ(stat(testkit::dos_program_file().c_str(), &st), 0) << testkit::dos_program_file();
  EXPECT_LE(st.st_size, MAX_PROGRAM_BYTES);

  const sim::Family family = sim::Family::ChipsetBlock;
  testkit::TempDir dir;
  const std::vector<uint8_t> image = datafile::make_random(family, 21);
  dir.write_file("NEW.DAT", image);
  sim::MachineConfig config;
  config.board = sim::profile_for(family);
  config.directory = dir.path();
  config.dos_memory_kib = DOS_MEMORY_KIB;
  runner::Session session(config);
  std::string error;
  ASSERT_TRUE(session.use_program_file(testkit::dos_program_file(), &error)) << error;
  std::string bad;
  session.set_keys(*sim::parse_key_script("Enter y n", &bad));
  session.run({});
  EXPECT_EQ(session.run_error(), "");
  EXPECT_EQ(session.outcome(), "restarted");
  // Without /B the block board keeps its boot block (the top 8 KiB); the rest is the image.
  constexpr size_t BOOT_BLOCK = 0x1E000;
  const std::vector<uint8_t> flash = session.machine().board().flash_contents();
  EXPECT_TRUE(std::equal(image.begin(), image.begin() + BOOT_BLOCK, flash.begin()));
  EXPECT_TRUE(session.machine().dos().arena_intact());
}

}  // namespace
