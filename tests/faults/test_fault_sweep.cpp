// Every fault the simulated board can carry, and the DOS memory running out at each of the
// program's allocations in turn: each run ends the way the program promises (the retry,
// "BIOS update failed.", a restart, a window and an exit), within the machine's time limit,
// and leaves the data files on the drive as they were.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "flash/block.h"
#include "tests/support/chips.h"
#include "sim/board.h"
#include "sim/machine.h"
#include "sim/screen.h"
#include "tests/support/constants.h"
#include "tests/support/scenario.h"
#include "tests/update/flow_support.h"
#include "tools/datafile/datafile.h"

namespace {

using testkit::BOOT_BLOCK;  // the block board writes it only with /B
constexpr double TIME_LIMIT_S = 3600.0;       // far beyond the longest promised run
constexpr uint8_t DOS_SERVICES = 0x21;        // INT 21h
constexpr uint8_t DOS_ALLOCATE = 0x48;        // AH = 48h: allocate memory
using testkit::UPDATE_KEYS;
constexpr size_t MEMORY_WINDOW_KEY = 2;       // the key after the confirmation

std::map<std::string, std::vector<uint8_t>> drive_contents(const std::string& dir) {
  std::map<std::string, std::vector<uint8_t>> out;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::ifstream in(entry.path(), std::ios::binary);
    out[entry.path().filename().string()] =
        std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  return out;
}

// A board with a good image for it, a second file it lists, one with a wrong check value and
// another family's image on the drive, and an old BIOS in its flash.
struct Bench {
  Bench(sim::Family f, const sim::BoardFaults& faults) : family(f), scenario(profile(f, faults)) {
    image = datafile::make_random(family, 7);
    old_bios = datafile::make_random(family, 99);
    std::vector<uint8_t> bad = datafile::make_random(family, 3);
    datafile::write_stored_check(bad, family, uint16_t(datafile::stored_check(bad, family) ^ 0x0100));
    scenario.dir.write_file("A.DAT", image);
    scenario.dir.write_file("B.DAT", bad);
    scenario.dir.write_file("OTHER.DAT", datafile::make_random(
                                              family == sim::Family::Standard ? sim::Family::Pos72 : sim::Family::Standard, 5));
    scenario.time_limit_s = TIME_LIMIT_S;
    scenario.machine().board().load_flash(old_bios);
    drive_before = drive_contents(scenario.dir.path());
  }
  static sim::BoardProfile profile(sim::Family f, const sim::BoardFaults& faults) {
    sim::BoardProfile p = sim::profile_for(f);
    p.faults = faults;
    return p;
  }
  bool pulse() const { return family != sim::Family::ChipsetBlock; }
  std::vector<uint8_t> flash() { return scenario.machine().board().flash_contents(); }
  bool flash_is_old() { return flash() == old_bios; }
  bool flash_is_new() {
    const std::vector<uint8_t> f = flash();
    if (pulse()) return f == image;
    return std::equal(image.begin(), image.begin() + BOOT_BLOCK, f.begin());
  }
  bool shows(const char* text) { return bool(scenario.screen().find(text)); }
  // What every run owes: it ended before the time limit and changed no file on the drive.
  void expect_clean_end() {
    EXPECT_NE(scenario.outcome(), "time limit");
    EXPECT_TRUE(drive_contents(scenario.dir.path()) == drive_before) << "a data file changed";
  }

  sim::Family family;
  testkit::Scenario scenario;
  std::vector<uint8_t> image, old_bios;
  std::map<std::string, std::vector<uint8_t>> drive_before;
};

// ---- Board faults ----------------------------------------------------------------------------

enum class Promise {
  Updated,      // pulse: halt under "System BIOS is updated.", the flash holds the image
  Failed,       // pulse: both attempts made, halt under "BIOS update failed."
  Restarted,    // block: the board restarts (it shows no result)
  NotAllowed,   // pos-72: the refusal window, then a restart with the flash untouched
  NoTimeBase,   // a time base is gone before the write path opens: its window, then a
                // restart with the flash untouched
  FailedAtOnce, // pulse: the refresh toggle stops mid-run: "BIOS update failed." without the retry
};

struct FaultCase {
  const char* name;
  sim::Family family;
  sim::BoardFaults faults;
  std::vector<std::string> args;
  Promise promise;
  const char* window = nullptr;  // NoTimeBase: the first line of the window that says why
};

// Test names carry the case; the parameter prints as its fault alone.
void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

sim::BoardFaults with(void (*set)(sim::BoardFaults&)) {
  sim::BoardFaults f;
  set(f);
  return f;
}

sim::BoardFaults unerasable(unsigned block) {
  sim::BoardFaults f;
  f.unerasable_blocks = {block};
  return f;
}

const sim::Family PULSE_FAMILIES[] = {sim::Family::ChipsetPulse, sim::Family::PosE0, sim::Family::Pos72,
                                      sim::Family::Standard};

std::string label(sim::Family f) {
  std::string s = sim::family_name(f);
  std::replace(s.begin(), s.end(), '-', '_');
  return s;
}

// Faults whose promise is the quick end run on every pulse family. Those that end in the retry
// (every byte forced to 00h with 26 pulses: over a hundred seconds of machine time) run on
// one or two families each, so that between them every pulse board's write path is taken.
std::vector<FaultCase> fault_cases() {
  std::vector<FaultCase> cases;
  using F = sim::BoardFaults;
  using sim::Family;
  for (Family f : PULSE_FAMILIES) {
    // A slow byte that takes within one attempt's 26 pulses.
    cases.push_back({"slow_byte_within_26", f, with([](F& x) { x.slow_bytes = {{0x00100, 20}}; }), {}, Promise::Updated});
    cases.push_back({"rtc_stopped", f, with([](F& x) { x.rtc_stopped = true; }), {}, Promise::Updated});
  }
  // The last byte the image programs never takes: both attempts run to it and fail there.
  for (Family f : {Family::ChipsetPulse, Family::Pos72})
    cases.push_back({"unprogrammable_byte", f, with([](F& x) { x.unprogrammable_bytes = {0x1FFF0}; }), {}, Promise::Failed});
  // A slow byte that never takes: its pulses count afresh after the second erase.
  cases.push_back({"slow_byte_beyond_26", Family::PosE0, with([](F& x) { x.slow_bytes = {{0x00100, 40}}; }), {},
                   Promise::Failed});
  cases.push_back({"chip_erase_fails", Family::Standard, with([](F& x) { x.chip_erase_fails = true; }), {}, Promise::Failed});
  cases.push_back({"first_erase_fails", Family::PosE0, with([](F& x) { x.failing_first_erases = 1; }), {}, Promise::Updated});
  for (Family f : {Family::ChipsetPulse, Family::Pos72})
    cases.push_back({"vpp_missing", f, with([](F& x) { x.vpp_missing = true; }), {}, Promise::Failed});
  const sim::Family block = sim::Family::ChipsetBlock;
  cases.push_back({"unprogrammable_byte", block, with([](F& x) { x.unprogrammable_bytes = {0x00100}; }), {}, Promise::Restarted});
  cases.push_back({"unerasable_main_block", block, unerasable(sim::BlockFlashChip::BLOCK_MAIN), {}, Promise::Restarted});
  cases.push_back({"unerasable_parameter_block_1", block, unerasable(sim::BlockFlashChip::BLOCK_PARAM1), {},
                   Promise::Restarted});
  cases.push_back({"unerasable_parameter_block_2", block, unerasable(sim::BlockFlashChip::BLOCK_PARAM2), {},
                   Promise::Restarted});
  cases.push_back({"unerasable_boot_block", block, unerasable(sim::BlockFlashChip::BLOCK_BOOT), {"/B"}, Promise::Restarted});
  cases.push_back({"status_never_ready", block, with([](F& x) { x.status_never_ready = true; }), {}, Promise::Restarted});
  cases.push_back({"vpp_missing", block, with([](F& x) { x.vpp_missing = true; }), {}, Promise::Restarted});
  cases.push_back({"rtc_stopped", block, with([](F& x) { x.rtc_stopped = true; }), {}, Promise::Restarted});
  cases.push_back({"rom_write_refused", sim::Family::Pos72, with([](F& x) { x.rom_write_refused = true; }), {},
                   Promise::NotAllowed});
  cases.push_back({"rom_write_refused", sim::Family::Standard, with([](F& x) { x.rom_write_refused = true; }), {},
                   Promise::Failed});

  // The time bases. A refresh toggle that never runs stops every board before its write path
  // opens; so does an absent clock on the block board, whose status waits count its seconds.
  for (Family f : sim::ALL_FAMILIES)
    cases.push_back({"refresh_stuck", f, with([](F& x) { x.refresh_stuck_at_s = 0; }), {}, Promise::NoTimeBase,
                     "Refresh timer stopped."});
  cases.push_back({"rtc_absent", block, with([](F& x) { x.rtc_absent = true; }), {}, Promise::NoTimeBase,
                   "Real time clock failed."});
  // A pulse board only calibrates against the clock: without one the count is the longest,
  // the pulses long, and the update goes through.
  for (Family f : {Family::Standard, Family::ChipsetPulse})
    cases.push_back({"rtc_absent", f, with([](F& x) { x.rtc_absent = true; }), {}, Promise::Updated});
  // The toggle stops during the pre-programming and erase (8 s), or during the programming
  // (16 s): the operation fails at once and there is no retry.
  for (Family f : {Family::Standard, Family::PosE0})
    cases.push_back({"refresh_stuck_mid_erase", f, with([](F& x) { x.refresh_stuck_at_s = 8; }), {},
                     Promise::FailedAtOnce});
  cases.push_back({"refresh_stuck_mid_program", Family::Pos72, with([](F& x) { x.refresh_stuck_at_s = 16; }), {},
                   Promise::FailedAtOnce});
  // The 12 V supply fails during the erase: the chip's command register is gone, both attempts fail.
  cases.push_back({"vpp_drop_mid_erase", Family::PosE0, with([](F& x) { x.vpp_drop_at_s = 8; }), {}, Promise::Failed});
  // ... or during the block board's programming: the step fails its attempts, the board restarts.
  cases.push_back({"vpp_drop_mid_program", block, with([](F& x) { x.vpp_drop_at_s = 8; }), {}, Promise::Restarted});
  // A clock that runs fast: shorter erase pulses, more of them; on the block board a deadline
  // after 10/F s, which a main-block erase outlasts at F = 100.
  for (Family f : {Family::Standard, Family::ChipsetPulse})
    cases.push_back({"rtc_fast_10", f, with([](F& x) { x.rtc_rate = 10; }), {}, Promise::Updated});
  // A hundred times too fast: 0.1 ms pulses, and the erase outlasts 3000 of them on both attempts.
  cases.push_back({"rtc_fast_100", Family::PosE0, with([](F& x) { x.rtc_rate = 100; }), {}, Promise::Failed});
  cases.push_back({"rtc_fast_2", block, with([](F& x) { x.rtc_rate = 2; }), {}, Promise::Restarted});
  cases.push_back({"rtc_fast_100", block, with([](F& x) { x.rtc_rate = 100; }), {}, Promise::Restarted});
  return cases;
}

// What the pulse method sent to the flash's command address, counted on the bus whether or
// not the chip could take it: program setups, and erase commands given after a whole
// FORCE_ZERO pass (26 pulses for each of the 131,072 bytes) had been sent.
class PulseCommandCounter {
 public:
  static constexpr uint8_t CMD_ERASE = 0x20;
  static constexpr uint8_t CMD_PROGRAM_SETUP = 0x40;
  static constexpr uint64_t FORCE_ZERO_SETUPS = 26ull * 0x20000;

  PulseCommandCounter(sim::Machine& machine, sim::Family family) {
    const uint32_t command = family == sim::Family::ChipsetPulse ? 0xD0000 : 0xE0000;
    machine.trace().start([this, command](const sim::TraceEvent& e) {
      if (e.kind == sim::TraceKind::Exchange && e.address == command) {
        if (e.value == CMD_PROGRAM_SETUP) ++setups_;
        if (e.value == CMD_ERASE && setups_ > FORCE_ZERO_SETUPS) ++erases_after_force_;
      }
      return false;  // nothing is kept
    });
  }
  uint64_t setups() const { return setups_; }
  uint64_t erases_after_force() const { return erases_after_force_; }

 private:
  uint64_t setups_ = 0;
  uint64_t erases_after_force_ = 0;
};

class FaultSweepFlow : public ::testing::TestWithParam<FaultCase> {};

TEST_P(FaultSweepFlow, EndsAsPromisedWithinTheTimeLimitAndLeavesTheDriveAlone) {
  const FaultCase& c = GetParam();
  Bench b(c.family, c.faults);
  PulseCommandCounter commands(b.scenario.machine(), c.family);
  const bool key_at_window = c.promise == Promise::NotAllowed || c.promise == Promise::NoTimeBase;
  b.scenario.run(key_at_window ? std::string(UPDATE_KEYS) + " x" : UPDATE_KEYS, c.args);
  b.expect_clean_end();
  switch (c.promise) {
    case Promise::Updated:
      EXPECT_EQ(b.scenario.outcome(), "halted");
      EXPECT_TRUE(b.shows("System BIOS is updated."));
      EXPECT_TRUE(b.flash_is_new());
      break;
    case Promise::Failed:
      EXPECT_EQ(b.scenario.outcome(), "halted");
      EXPECT_TRUE(b.shows("BIOS update failed."));
      EXPECT_FALSE(b.shows("System BIOS is updated."));
      // The retry: every byte forced to 00h, then the second erase. A chip with its 12 V saw
      // both erase sequences; without them it took none of the commands.
      EXPECT_GT(commands.setups(), PulseCommandCounter::FORCE_ZERO_SETUPS);
      EXPECT_GT(commands.erases_after_force(), 0u);
      if (!c.faults.vpp_missing && !c.faults.rom_write_refused && c.faults.vpp_drop_at_s < 0) {
        EXPECT_EQ(test_support::pulse_flash(b.scenario.machine().board())->erase_sequences(), 2u);
      }
      break;
    case Promise::Restarted:
      EXPECT_EQ(b.scenario.outcome(), "restarted");
      EXPECT_FALSE(b.shows("BIOS update failed."));
      EXPECT_FALSE(b.shows("System BIOS is updated."));
      break;
    case Promise::NotAllowed:
      EXPECT_EQ(b.scenario.outcome(), "restarted");
      EXPECT_TRUE(b.shows("is  not allowed."));
      EXPECT_TRUE(b.flash_is_old());
      break;
    case Promise::NoTimeBase:
      EXPECT_EQ(b.scenario.outcome(), "restarted");
      EXPECT_TRUE(b.shows(c.window));
      EXPECT_TRUE(b.shows("BIOS ROM not changed."));
      EXPECT_TRUE(b.flash_is_old());
      EXPECT_EQ(b.scenario.machine().board().blocked_flash_writes(), 0u);
      EXPECT_FALSE(b.scenario.machine().board().flash_vpp_on()) << "the write path stayed shut";
      break;
    case Promise::FailedAtOnce:
      EXPECT_EQ(b.scenario.outcome(), "halted");
      EXPECT_TRUE(b.shows("BIOS update failed."));
      EXPECT_FALSE(b.flash_is_new());
      // No retry: no FORCE_ZERO pass and no second erase, and the end follows the stop closely.
      EXPECT_LT(commands.setups(), PulseCommandCounter::FORCE_ZERO_SETUPS);
      EXPECT_LE(test_support::pulse_flash(b.scenario.machine().board())->erase_sequences(), 1u);
      EXPECT_LT(b.scenario.session().machine_seconds(), c.faults.refresh_stuck_at_s + 1.0);
      break;
  }
  EXPECT_FALSE(b.scenario.machine().interrupts_enabled()) << "the run had begun: interrupts stay masked";
  const std::string fault = c.name;
  // Without 12 V the flash cannot change at all.
  if (fault == "vpp_missing") {
    EXPECT_TRUE(b.flash_is_old());
  }
  if (c.family != sim::Family::ChipsetBlock) return;
  const sim::BlockFlashChip* chip = test_support::block_flash(b.scenario.machine().board());
  // A block that does not erase stops the run before any byte is programmed, and so does an
  // erase that never finishes or finds no 12 V. With /B the boot block is the exception: the
  // run goes on, and its programming fails instead.
  const bool stops_at_erase = (fault.rfind("unerasable", 0) == 0 && fault != "unerasable_boot_block") ||
                              fault == "status_never_ready" || fault == "vpp_missing";
  if (stops_at_erase) {
    EXPECT_EQ(chip->program_count(), 0u);
  }
  if (fault == "unerasable_boot_block") {
    EXPECT_GT(chip->program_count(), 0u);
  }
  if (fault == "status_never_ready") {
    // The erase wait gave up at its ten-second deadline on each attempt of the first row.
    EXPECT_GE(b.scenario.session().machine_seconds(), 10.0 * MAX_BLOCK_ATTEMPTS);
  }
  if (fault == "rtc_stopped" || fault == "rtc_fast_2") {
    EXPECT_TRUE(b.flash_is_new()) << "the waits are bounded and the erase fits its deadline; the update completes";
  }
  if (fault == "rtc_fast_100") {
    // Three deadlines of 0.1 s each pass before the 2.4 s main-block erase ends.
    EXPECT_EQ(chip->program_count(), 0u);
    EXPECT_FALSE(b.flash_is_new());
  }
  if (fault == "vpp_drop_mid_program") {
    EXPECT_GT(chip->program_count(), 0u);
    EXPECT_FALSE(b.flash_is_new());
    EXPECT_FALSE(b.flash_is_old());
    EXPECT_TRUE(std::equal(b.old_bios.begin() + BOOT_BLOCK, b.old_bios.end(), b.flash().begin() + BOOT_BLOCK))
        << "the boot block is kept";
  }
}

std::string fault_label(const ::testing::TestParamInfo<FaultCase>& info) {
  return label(info.param.family) + "_" + info.param.name;
}

INSTANTIATE_TEST_SUITE_P(EveryBoardFault, FaultSweepFlow, ::testing::ValuesIn(fault_cases()), fault_label);

// ---- DOS memory exhausted at each allocation ------------------------------------------------

// Counts the program's allocation requests as the machine serves INT 21h; once `exhaust_at`
// (from 1) comes, every free block is taken first, so that request and every later one finds
// the memory exhausted.
class AllocationCounter {
 public:
  AllocationCounter(sim::Machine& machine, int exhaust_at) : machine_(machine), exhaust_at_(exhaust_at) {
    machine.trace().start([this](const sim::TraceEvent& e) {
      if (e.kind == sim::TraceKind::Interrupt && e.address == DOS_SERVICES && e.value == DOS_ALLOCATE &&
          ++count_ == exhaust_at_)
        take_all_memory();
      return false;  // nothing is kept
    });
  }
  int count() const { return count_; }

 private:
  void take_all_memory() {
    for (;;) {
      uint16_t largest = 0;
      if (machine_.dos().allocate(0xFFFF, &largest) != 0 || largest == 0) break;
      machine_.dos().allocate(largest, nullptr);
    }
  }
  sim::Machine& machine_;
  int exhaust_at_;
  int count_ = 0;
};

class MemoryExhaustionFlow : public ::testing::TestWithParam<sim::Family> {};

TEST_P(MemoryExhaustionFlow, EachAllocationThatFailsEndsInTheMemoryWindowOrTheWindowMessage) {
  const sim::Family family = GetParam();
  // A good update, to count its allocations.
  int allocations = 0;
  {
    Bench b(family, {});
    AllocationCounter counter(b.scenario.machine(), 0);
    b.scenario.run(UPDATE_KEYS);
    allocations = counter.count();
    EXPECT_TRUE(b.flash_is_new());
  }
  ASSERT_GE(allocations, 6) << "windows and the four image pieces";
  bool piece_failure_seen = false, window_failure_seen = false;
  for (int k = 1; k <= allocations; ++k) {
    SCOPED_TRACE("memory exhausted at allocation " + std::to_string(k) + " of " + std::to_string(allocations));
    Bench b(family, {});
    AllocationCounter counter(b.scenario.machine(), k);
    // The memory window, if the image cannot be held, waits for the key after the
    // confirmation: look at the screen then. Enter also ends the run that goes on.
    bool memory_window = false;
    flowtest::HookedKeys keys(std::string(UPDATE_KEYS) + " Enter", MEMORY_WINDOW_KEY,
                              [&] { memory_window = b.shows("to run this program."); });
    b.scenario.session().set_key_source(&keys);
    b.scenario.session().run({});
    EXPECT_EQ(b.scenario.session().run_error(), "");
    b.expect_clean_end();
    EXPECT_GE(counter.count(), k);
    const std::string& out = b.scenario.standard_output();
    if (b.scenario.outcome() == "exit 1") {
      // A window that cannot be opened: the message on standard output, and nothing else.
      window_failure_seen = true;
      EXPECT_EQ(out, "Not enough memory to open window\n");
    } else {
      // The image cannot be held: the memory window, its bell, and an exit after Enter.
      EXPECT_EQ(b.scenario.outcome(), "exit 0");
      EXPECT_TRUE(memory_window);
      EXPECT_EQ(out, "\a");
      piece_failure_seen = true;
    }
    // The flash holds the old BIOS, or (when the result window could not open) the new one.
    EXPECT_TRUE(b.flash_is_old() || b.flash_is_new());
    EXPECT_TRUE(b.scenario.machine().dos().arena_intact());
  }
  EXPECT_TRUE(piece_failure_seen) << "no allocation was an image piece";
  EXPECT_TRUE(window_failure_seen) << "no allocation was a window";
}

INSTANTIATE_TEST_SUITE_P(AllFamilies, MemoryExhaustionFlow, ::testing::ValuesIn(sim::ALL_FAMILIES),
                         [](const ::testing::TestParamInfo<sim::Family>& info) { return label(info.param); });

}  // namespace
