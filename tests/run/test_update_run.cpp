// Whole updates on every family: the warning and its last chance to cancel, each family's
// reprogramming sequence, the retry of the pulse method, and the end in a halt or restart.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include "tests/support/constants.h"
#include "tests/support/scenario.h"
#include "tests/support/chips.h"
#include "tools/runner/flash_phases.h"
#include "tests/update/flow_support.h"
#include "tools/datafile/datafile.h"

namespace {

using flowtest::ALERT;
using flowtest::BODY;
using flowtest::FRAME;

using testkit::BOOT_BLOCK;  // written by the block method only with /B
// Attribute expected on the progress window's text, checked while the update is still running.
constexpr uint8_t IN_PROGRESS_BODY = 0xF4;

// A board with one good data file for it and an old BIOS in its flash.
struct Update {
  // Seeds 7 and 99 give different images, so comparing flash() with image or old_bios tells a
  // finished update from an untouched chip. The faults go into the profile before the scenario is
  // built from it.
  explicit Update(sim::Family f, sim::BoardFaults faults = {}) : family(f), scenario(board_with(f, faults)) {
    image = datafile::make_random(family, 7);
    old_bios = datafile::make_random(family, 99);
    scenario.dir.write_file("NEW.DAT", image);
    scenario.machine().board().load_flash(old_bios);
  }
  // Static because the constructor calls it in its initializer list, before the scenario member
  // exists.
  static sim::BoardProfile board_with(sim::Family f, const sim::BoardFaults& faults) {
    sim::BoardProfile p = sim::profile_for(f);
    p.faults = faults;
    return p;
  }
  std::vector<uint8_t> flash() { return scenario.machine().board().flash_contents(); }
  // Every family but ChipsetBlock is handled by the pulse method. The tests use this to choose
  // between the two endings: a halt with a result window, or a restart without one.
  bool is_pulse() const { return family != sim::Family::ChipsetBlock; }

  sim::Family family;
  testkit::Scenario scenario;
  std::vector<uint8_t> image;
  std::vector<uint8_t> old_bios;
};

// GoogleTest allows only letters, digits and underscores in a parameter's test name, so the
// hyphens of the family names have to go.
std::string family_label(const ::testing::TestParamInfo<sim::Family>& info) {
  std::string name = sim::family_name(info.param);
  std::replace(name.begin(), name.end(), '-', '_');
  return name;
}

// Both results share rows 17 and 20 and differ in the first line and the colours. A successful
// result must therefore not appear in the alert colours, nor a failure in the normal ones.
void expect_result(const sim::ScreenCapture& screen, bool success) {
  if (success) {
    flowtest::expect_popup(screen, {{17, "System BIOS is updated."}, {20, "Turn off system."}}, BODY, FRAME);
  } else {
    flowtest::expect_popup(screen, {{17, "BIOS update failed."}, {20, "Turn off system."}}, ALERT, ALERT);
  }
  // The warning has been closed: the left of the screen is bare again.
  EXPECT_FALSE(screen.find("WARNING!"));
}

// A line of text at its place on the screen, in the given colours.
void expect_text_at(const sim::ScreenCapture& screen, const std::string& text, int row, int column, uint8_t attribute) {
  const auto at = screen.find(text);
  // ASSERT leaves only this helper: the calling test goes on with its next check, but the missing
  // text is never dereferenced here.
  ASSERT_TRUE(at) << text;
  EXPECT_EQ(at->row, row) << text;
  EXPECT_EQ(at->column, column) << text;
  EXPECT_EQ(at->attribute, attribute) << text;
}

class UpdateRunFlow : public ::testing::TestWithParam<sim::Family> {};

TEST_P(UpdateRunFlow, GoodUpdateWritesTheImageAndEndsAsTheFamilyDoes) {
  Update u(GetParam());
  // Enter takes the file in the menu and y confirms it. The warning asks whether to cancel, so n
  // is the answer that lets the update start.
  u.scenario.run("Enter y n");
  const std::vector<uint8_t> flash = u.flash();
  sim::ScreenCapture screen = u.scenario.screen();
  if (u.is_pulse()) {
    EXPECT_EQ(u.scenario.outcome(), "halted");
    expect_result(screen, true);
    EXPECT_TRUE(flash == u.image) << "the chip does not hold the image";
  } else {
    // The block board restarts straight after programming, with the progress window up.
    EXPECT_EQ(u.scenario.outcome(), "restarted");
    EXPECT_TRUE(screen.find("BIOS update in progress.."));
    EXPECT_FALSE(screen.find("System BIOS is updated."));
    // Without /B the result is a mixture: bytes below offset BOOT_BLOCK come from the new image,
    // and those from BOOT_BLOCK up to the end are still the old BIOS.
    EXPECT_TRUE(std::equal(u.image.begin(), u.image.begin() + BOOT_BLOCK, flash.begin()));
    EXPECT_TRUE(std::equal(u.old_bios.begin() + BOOT_BLOCK, u.old_bios.end(), flash.begin() + BOOT_BLOCK))
        << "the boot block changed without /B";
  }
  EXPECT_FALSE(u.scenario.machine().interrupts_enabled());
  // The pointer is null on the block board, which has no pulse chip, so the cell checks are left
  // out there. Elsewhere a matching image is not enough: no cell may be left depleted or partly
  // programmed.
  if (auto* chip = test_support::pulse_flash(u.scenario.machine().board())) {
    EXPECT_EQ(chip->depleted_cells(), 0u);
    EXPECT_EQ(chip->partial_cells(), 0u);
  }
  EXPECT_EQ(u.scenario.bells(), 0);
}

TEST_P(UpdateRunFlow, WarningShowsTheFamilysRecoveryLinesAndOnlyYesOrNoAnswersIt) {
  Update u(GetParam());
  // Enter and y bring up the warning. Esc, Enter and x are then refused with one bell each, which
  // makes the three bells expected below, and the window goes on waiting.
  u.scenario.run("Enter y Esc Enter x");
  sim::ScreenCapture screen = u.scenario.screen();
  EXPECT_EQ(u.scenario.outcome(), "waiting for key");
  EXPECT_EQ(u.scenario.bells(), 3);
  // The title is centred on column 24: eight characters, so it starts four columns to the left, at
  // column 20.
  expect_text_at(screen, "WARNING!", 3, 24 - 4, ALERT);
  EXPECT_EQ(screen.cell(2, 1).ch, 0xC9);
  EXPECT_EQ(screen.cell(15, 46).ch, 0xBC);
  // Rows and columns count from 1, while the string counts from 0. Skipping one character drops
  // the frame at column 1, and the 44 kept are columns 2 to 45, inside the frame.
  const auto row_text = [&](int row) { return screen.row_bytes(row).substr(1, 44); };
  std::string row8 = std::string(44, ' '), row9 = row8;
  // Turns the centre column 24 into an offset within the 44 characters. A text of 27 gives 24 - 13
  // - 2 = 9, which is column 11. The trailing blank in some texts counts too: 36 characters start
  // at offset 4, where 35 would start at 5.
  auto centre = [](std::string& row, const std::string& text) {
    row.replace(size_t(24 - int(text.size()) / 2 - 2), text.size(), text);
  };
  // Both rows start as 44 blanks, so a family that adds no text here, as Pos72 does, must show
  // them empty.
  switch (GetParam()) {
    case sim::Family::ChipsetBlock:
      centre(row8, "If this occurs, see the user manual ");
      centre(row9, "for the recovery procedure.");
      break;
    case sim::Family::Pos72:
      break;
    default:
      centre(row8, "If this occurs, restart the system ");
      centre(row9, "and try to update the bios again.");
      break;
  }
  EXPECT_EQ(row_text(8), row8);
  EXPECT_EQ(row_text(9), row9);
  EXPECT_TRUE(screen.find("Would you like to cancel this operation?"));
  EXPECT_TRUE(screen.find("Answer  Y  or  N."));
  // Nothing was started: interrupts are still on and the flash still holds the old BIOS.
  EXPECT_TRUE(u.scenario.machine().interrupts_enabled());
  EXPECT_TRUE(u.flash() == u.old_bios);
}

TEST_P(UpdateRunFlow, CancelAtTheWarningReleasesTheImageAndALaterChoiceUpdates) {
  Update u(GetParam());
  // AAA.DAT holds a valid image from another seed. On the pulse boards, a menu that came back on
  // the first file would flash that image and fail the comparison with u.image.
  u.scenario.dir.write_file("AAA.DAT", datafile::make_random(GetParam(), 3));
  // Choose the second file, cancel, then the menu opens on it again: Enter takes it.
  u.scenario.run("Down Enter y y Enter y n");
  if (u.is_pulse()) {
    EXPECT_EQ(u.scenario.outcome(), "halted");
    EXPECT_TRUE(u.flash() == u.image);
  } else {
    EXPECT_EQ(u.scenario.outcome(), "restarted");
  }
  // NEW.DAT was loaded twice: once before the cancel, once after.
  const auto& opened = u.scenario.machine().dos().opened_names();
  EXPECT_EQ(std::count(opened.begin(), opened.end(), "NEW.DAT"), 3);  // screening + two loads
}

TEST_P(UpdateRunFlow, FirstAttemptFailsAndTheRetrySucceeds) {
  if (GetParam() == sim::Family::ChipsetBlock) GTEST_SKIP() << "the block method has no retry";
  sim::BoardFaults faults;
  faults.failing_first_erases = 1;  // the first erase cannot bring the cells to FFh
  Update u(GetParam(), faults);
  u.scenario.run("Enter y n");
  EXPECT_EQ(u.scenario.outcome(), "halted");
  expect_result(u.scenario.screen(), true);
  EXPECT_TRUE(u.flash() == u.image);
  // One sequence for the failed attempt and one for the retry. A count of 1 would mean that the
  // fault never took effect.
  EXPECT_EQ(test_support::pulse_flash(u.scenario.machine().board())->erase_sequences(), 2u);
  EXPECT_EQ(test_support::pulse_flash(u.scenario.machine().board())->depleted_cells(), 0u);
  EXPECT_EQ(test_support::pulse_flash(u.scenario.machine().board())->partial_cells(), 0u);
}

TEST_P(UpdateRunFlow, RetryThatFailsTooReportsTheFailure) {
  if (GetParam() == sim::Family::ChipsetBlock) GTEST_SKIP() << "the block method has no retry";
  sim::BoardFaults faults;
  // This fault lasts, unlike the failing first erase: the byte at 100h refuses programming in both
  // attempts. The two erase sequences counted below show that the program gives up after a single
  // retry.
  faults.unprogrammable_bytes = {0x00100};
  Update u(GetParam(), faults);
  u.scenario.run("Enter y n");
  EXPECT_EQ(u.scenario.outcome(), "halted");
  expect_result(u.scenario.screen(), false);
  EXPECT_EQ(test_support::pulse_flash(u.scenario.machine().board())->erase_sequences(), 2u);
}

TEST_P(UpdateRunFlow, PromptSwitchAsksForTheReferenceDisketteBeforeInterruptsGoOff) {
  Update u(GetParam());
  // Diskette prompt, menu, confirmation, warning; then the Reference Diskette window waits.
  u.scenario.run("Enter Enter y n", {"/P"});
  EXPECT_EQ(u.scenario.outcome(), "waiting for key");
  sim::ScreenCapture screen = u.scenario.screen();
  // Centred on column 64: the text has 20 characters and so starts at column 54, inside a window
  // that spans columns 50 to 78.
  expect_text_at(screen, "Insert the Reference", 16, 64 - 10, BODY);
  EXPECT_EQ(screen.cell(14, 50).ch, 0xC9);
  EXPECT_EQ(screen.cell(24, 78).ch, 0xBC);
  EXPECT_TRUE(screen.find("Press Enter"));
  EXPECT_TRUE(screen.find("WARNING!"));
  EXPECT_TRUE(u.scenario.machine().interrupts_enabled());
  EXPECT_TRUE(u.flash() == u.old_bios);
}

// Runs each test above once for every entry of ALL_FAMILIES. Tests that do not suit the block
// method skip themselves.
INSTANTIATE_TEST_SUITE_P(AllFamilies, UpdateRunFlow, ::testing::ValuesIn(sim::ALL_FAMILIES), family_label);

TEST(BlockUpdateFlow, BootBlockSwitchWritesTheWholeImage) {
  Update u(sim::Family::ChipsetBlock);
  u.scenario.run("Enter y n", {"/B"});
  EXPECT_EQ(u.scenario.outcome(), "restarted");
  EXPECT_TRUE(u.flash() == u.image);
}

TEST(BlockUpdateFlow, EraseFailureRestartsWithoutProgrammingOrResult) {
  sim::BoardFaults faults;
  faults.unerasable_blocks = {0};  // the main block
  Update u(sim::Family::ChipsetBlock, faults);
  u.scenario.run("Enter y n");
  EXPECT_EQ(u.scenario.outcome(), "restarted");
  EXPECT_FALSE(u.scenario.screen().find("BIOS update failed."));
  EXPECT_TRUE(u.scenario.screen().find("BIOS update in progress.."));
  // With the main block not erased, programming must not even begin. The restart comes with the
  // progress window still up, so the user sees no failure message on this board.
  EXPECT_EQ(test_support::block_flash(u.scenario.machine().board())->program_count(), 0u);
  // The cold-start flag was cleared for the restart.
  EXPECT_EQ(u.scenario.machine().peek16(0x472), 0);
  EXPECT_EQ(u.scenario.machine().peek16(0x474), 0);
}

// The block run's own order: the progress window up before the first adapter is touched, and
// at the end, after the write path is closed (port 94h bit 7 set again), port E1h bits 0 and
// 1 set, then the restart through port 92h.
TEST(BlockUpdateFlow, ProgressComesBeforeTheAdaptersAndPortE1hIsSetBeforeTheRestart) {
  Update u(sim::Family::ChipsetBlock);
  sim::Machine& m = u.scenario.machine();
  bool adapter_touched = false, progress_shown_first = false;
  // The callback is a filter and a probe in one. At the first write to port 96h it looks at the
  // screen as it stands at that moment; its return value keeps just the three ports whose closing
  // order is checked.
  m.trace().start([&](const sim::TraceEvent& e) {
    if (e.kind != sim::TraceKind::PortIn && e.kind != sim::TraceKind::PortOut) return false;
    if (e.kind == sim::TraceKind::PortOut && e.address == 0x96 && !adapter_touched) {
      adapter_touched = true;
      progress_shown_first = bool(sim::ScreenCapture(m).find("BIOS update in progress.."));
    }
    return e.address == 0x94 || e.address == 0xE1 || e.address == 0x92;
  });
  u.scenario.run("Enter y n");
  EXPECT_EQ(u.scenario.outcome(), "restarted");
  EXPECT_TRUE(adapter_touched);
  EXPECT_TRUE(progress_shown_first);
  const std::vector<std::string> log = testkit::port_log(m.trace().events());
  // Guards the iterator arithmetic below: with fewer than seven entries, end() - 7 would point
  // before the start of the log.
  ASSERT_GE(log.size(), 7u);
  const std::vector<std::string> tail(log.end() - 7, log.end());
  unsigned setup = 0, rom = 0, control = 0;
  ASSERT_EQ(std::sscanf(tail[0].c_str(), "in 94 %x", &setup), 1) << tail[0];
  ASSERT_EQ(std::sscanf(tail[2].c_str(), "in e1 %x", &rom), 1) << tail[2];
  ASSERT_EQ(std::sscanf(tail[4].c_str(), "in 92 %x", &control), 1) << tail[4];
  char expected[32];
  // Each expected write is worked out from the read just before it, so the test fixes the bits
  // that change and not the whole value. A read of 7Fh, for example, requires a write of FFh.
  std::snprintf(expected, sizeof expected, "out 94 %02x", setup | 0x80);
  EXPECT_EQ(tail[1], expected);
  std::snprintf(expected, sizeof expected, "out e1 %02x", rom | 0x03);
  EXPECT_EQ(tail[3], expected);
  // Bit 0 of port 92h resets the processor when it goes from 0 to 1, so it is first written as 0
  // and then as 1. A read of 02h gives the writes 02h and 03h.
  std::snprintf(expected, sizeof expected, "out 92 %02x", control & 0xFE);
  EXPECT_EQ(tail[5], expected);
  std::snprintf(expected, sizeof expected, "out 92 %02x", control | 0x03);
  EXPECT_EQ(tail[6], expected);
}

TEST(Pos72UpdateFlow, BoardThatRefusesRomWritingShowsTheRefusalAndRestartsUntouched) {
  sim::BoardFaults faults;
  faults.rom_write_refused = true;
  Update u(sim::Family::Pos72, faults);
  // The x is the key for the refusal window, which comes up after the warning has been answered
  // with n.
  u.scenario.run("Enter y n x");
  EXPECT_EQ(u.scenario.outcome(), "restarted");
  sim::ScreenCapture screen = u.scenario.screen();
  for (const char* text : {"BIOS   updating", "is  not allowed.", "Press   Enter", "to restart your system."}) {
    const auto at = screen.find(text);
    ASSERT_TRUE(at) << text;
    EXPECT_EQ(at->attribute, ALERT);
  }
  EXPECT_FALSE(screen.find("BIOS update in progress.."));
  EXPECT_TRUE(u.flash() == u.old_bios);
  // Comparing the flash alone would miss pulses that left the bytes as they were; the count shows
  // that programming was never tried.
  EXPECT_EQ(test_support::pulse_flash(u.scenario.machine().board())->program_pulses(), 0u);
}

TEST(StandardUpdateFlow, ProgressWindowStandsBesideTheWarningDuringTheRun) {
  Update u(sim::Family::Standard);
  bool seen = false;
  // The interval is in nanoseconds of machine time, so the screen is sampled every half second. It
  // has to happen during the run, because at the end the result has replaced both windows.
  u.scenario.machine().set_periodic(500'000'000, [&] {
    sim::ScreenCapture screen(u.scenario.machine());
    if (screen.find("BIOS update in progress..") && screen.find("WARNING!")) {
      const auto line = screen.find("BIOS update in progress..");
      seen = line->row == 16 && line->attribute == IN_PROGRESS_BODY && screen.cell(14, 80).ch == 0xBB;
    }
  });
  u.scenario.run("Enter y n");
  EXPECT_TRUE(seen);
}

}  // namespace

namespace {

// The phases a live view sees, sampled every 20 ms of machine time, without repeats.
std::vector<std::string> phases_seen(Update& u, const std::vector<std::string>& args = {}) {
  std::vector<std::string> phases;
  const runner::FlashActivityLabel label(u.scenario.machine().board());
  u.scenario.machine().set_periodic(20'000'000, [&] {
    std::string a = label.now(u.scenario.machine().board());
    // Cuts at the last blank, so the blank inside a retry label survives: "retry: erasing 40%"
    // becomes "retry: erasing".
    a = a.substr(0, a.find_last_of(' '));  // the phase without its percentage
    // Drops only repeats that follow each other, so a phase that comes back later is listed again.
    // A phase shorter than the 20 ms between samples can be missed.
    if (!a.empty() && (phases.empty() || phases.back() != a)) phases.push_back(a);
  });
  u.scenario.run("Enter y n", args);
  return phases;
}

TEST(FlashActivity, PulseRunGoesThroughZeroingErasingProgrammingAndTheRetry) {
  sim::BoardFaults faults;
  faults.failing_first_erases = 1;
  Update u(sim::Family::Standard, faults);
  const std::vector<std::string> phases = phases_seen(u);
  const std::vector<std::string> order = {"zeroing", "erasing", "retry: zeroing", "retry: erasing",
                                          "retry: programming"};
  EXPECT_EQ(std::count(phases.begin(), phases.end(), "programming"), 0)
      << "the first attempt never got to programming: " << ::testing::PrintToString(phases);
  // Walks through the phases and moves on whenever the next expected one turns up. Other phases in
  // between are ignored, but the order must hold and all five must be found.
  size_t at = 0;
  for (const std::string& p : phases)
    if (at < order.size() && p == order[at]) ++at;
  EXPECT_EQ(at, order.size()) << "phases seen: " << ::testing::PrintToString(phases);
}

TEST(FlashActivity, GoodPulseRunZeroesErasesAndProgramsWithoutRetry) {
  Update u(sim::Family::PosE0);
  // The list must match exactly here, so any phase with the retry prefix fails the test.
  EXPECT_EQ(phases_seen(u), (std::vector<std::string>{"zeroing", "erasing", "programming"}));
}

TEST(FlashActivity, BlockRunErasesVerifiesAndPrograms) {
  Update u(sim::Family::ChipsetBlock);
  const std::vector<std::string> phases = phases_seen(u);
  // Verifying is expected twice, once after the erase and once after programming. The matching
  // loop needs the second one to come after programming.
  const std::vector<std::string> order = {"erasing", "verifying", "programming", "verifying"};
  size_t at = 0;
  for (const std::string& p : phases)
    if (at < order.size() && p == order[at]) ++at;
  EXPECT_EQ(at, order.size()) << "phases seen: " << ::testing::PrintToString(phases);
}

}  // namespace
