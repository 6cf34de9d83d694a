// Discovery, the file menu and the confirmation, run through the program on simulated
// boards: the diskette prompt, the not-found window, the 16-file list and its order, and
// the way back to the menu.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include "tests/update/flow_support.h"

namespace {

using flowtest::Lines;
using sim::Family;

using flowtest::MENU_TEXT_COLUMN;
using flowtest::MENU_TITLE;

// Counts recorded calls of one interrupt with a given AH. It reads only what the trace kept, so a
// count of zero proves something only when trace_interrupts ran before the scenario did.
int count_interrupts(sim::Machine& m, uint8_t number, uint8_t ah) {
  return int(std::count_if(m.trace().events().begin(), m.trace().events().end(), [&](const sim::TraceEvent& e) {
    return e.kind == sim::TraceKind::Interrupt && e.address == number && e.value == ah;
  }));
}

// Must come before run(), since count_interrupts looks back at the recorded events. The filter
// keeps interrupt events and drops all other kinds.
void trace_interrupts(testkit::Scenario& s) {
  s.machine().trace().start([](const sim::TraceEvent& e) { return e.kind == sim::TraceKind::Interrupt; });
}

// The names on the menu's item rows, from the first item row down to the first blank row.
std::vector<std::string> menu_names(const sim::ScreenCapture& screen, int first_row) {
  // Screen columns count from 1 and the row string from 0, so text column 15 is index 14. Twelve
  // characters hold the longest DOS name, eight plus dot plus three.
  std::vector<std::string> names;
  for (int row = first_row; row <= 25; ++row) {
    std::string text = screen.row_bytes(row).substr(MENU_TEXT_COLUMN - 1, 12);
    // On a blank row find_last_not_of gives npos, and npos + 1 wraps to 0, so the whole text is
    // erased and the loop ends there.
    text.erase(text.find_last_not_of(' ') + 1);
    if (text.empty()) break;
    names.push_back(text);
  }
  return names;
}

TEST(DiscoveryFlow, NotFoundWindowWordingDependsOnThePromptSwitch) {
  // The doubled spaces belong to the expected text: expect_popup compares each inner row byte for
  // byte, and rows not named here must be blank.
  const Lines prompted = {{16, "Data file(s) for this"}, {17, "system  not  found."},  {19, "Insert the Reference"},
                          {20, "Diskette in drive A."},  {22, "Press Enter to exit."}};
  const Lines plain = {{16, "Data file(s)"}, {18, "for this system"}, {20, "not  found"}, {22, "Press Enter to exit"}};
  for (bool other_files : {false, true}) {
    for (bool prompt : {false, true}) {
      SCOPED_TRACE(std::string(other_files ? "files for other boards" : "empty directory") +
                   (prompt ? ", /P" : ", no switch"));
      const std::vector<std::string> args = prompt ? std::vector<std::string>{"/P"} : std::vector<std::string>{};
      // Under /P the diskette prompt comes first and takes one key; without the switch the search
      // starts at once and no key is needed to reach the window.
      const std::string to_window = prompt ? "Enter" : "";
      auto fill = [&](testkit::Scenario& s) {
        if (!other_files) return;
        s.dir.write_file("BLOCK.DAT", flowtest::image_for(Family::ChipsetBlock));
        s.dir.write_file("POS72.DAT", flowtest::image_for(Family::Pos72));
        // The image itself fits this board, so only its name can keep it off the list.
        s.dir.write_file("STD.TXT", flowtest::image_for(Family::Standard));  // not a *.DAT name
      };
      // Each case runs twice. This run gives out of keys while the window is up, so its contents
      // can be checked; the second adds one key and follows the program to its exit.
      testkit::Scenario waiting(Family::Standard);
      fill(waiting);
      waiting.run(to_window, args);
      EXPECT_EQ(waiting.outcome(), "waiting for key");
      flowtest::expect_popup(waiting.screen(), prompt ? prompted : plain, flowtest::ALERT, flowtest::ALERT);
      EXPECT_EQ(waiting.bells(), 1);

      testkit::Scenario done(Family::Standard);
      fill(done);
      done.run(to_window + " x", args);  // any key leaves
      EXPECT_EQ(done.outcome(), "exit 0");
      // Still one bell, the one that came with the window: the key that closes it adds none.
      EXPECT_EQ(done.bells(), 1);
      // Row 14, column 47 is the top left corner of the pop-up frame, so a blank there shows the
      // window is gone.
      EXPECT_EQ(done.screen().cell(14, 47).ch, ' ') << "the window is closed before the end";
    }
  }
}

TEST(DiscoveryFlow, DiskettePromptUnderPAndEscLeavesBeforeAnySearch) {
  const Lines prompt = {{16, "Insert a diskette with"}, {17, "BIOS  update  data"}, {18, "file(s) in drive A"},
                        {19, "Then press Enter."},      {21, "Or   press   ESC"},   {22, "to exit program."}};
  testkit::Scenario waiting(Family::Standard);
  waiting.dir.write_file("STD.DAT", flowtest::image_for(Family::Standard));
  // With an empty script the run stops at the first request for a key, which is the prompt itself.
  waiting.run("", {"/P"});
  EXPECT_EQ(waiting.outcome(), "waiting for key");
  flowtest::expect_popup(waiting.screen(), prompt, flowtest::BODY, flowtest::FRAME);

  testkit::Scenario esc(Family::Standard);
  esc.dir.write_file("STD.DAT", flowtest::image_for(Family::Standard));
  trace_interrupts(esc);
  esc.run("Esc", {"/P"});
  EXPECT_EQ(esc.outcome(), "exit 0");
  EXPECT_EQ(esc.bells(), 0);
  // INT 21h with AH=4Eh is the DOS find-first call that starts a directory search.
  EXPECT_EQ(count_interrupts(esc.machine(), 0x21, 0x4E), 0) << "no directory search after Esc";
  EXPECT_TRUE(esc.machine().dos().opened_names().empty());
  EXPECT_EQ(esc.screen().cell(14, 47).ch, ' ');

  // Without /P there is no prompt: the menu comes straight away.
  testkit::Scenario plain(Family::Standard);
  plain.dir.write_file("STD.DAT", flowtest::image_for(Family::Standard));
  plain.run("");
  EXPECT_TRUE(plain.screen().find(MENU_TITLE));
}

TEST(DiscoveryFlow, AnyKeyButEscAtTheDiskettePromptGoesOn) {
  for (const char* key : {"Enter", "x", "Down", "Space"}) {
    testkit::Scenario s(Family::Standard);
    s.dir.write_file("STD.DAT", flowtest::image_for(Family::Standard));
    s.run(key, {"/P"});
    EXPECT_EQ(s.outcome(), "waiting for key") << key;
    EXPECT_TRUE(s.screen().find(MENU_TITLE)) << key;
    EXPECT_EQ(s.bells(), 0) << key;
  }
}

// The menu's top row is 9 less half the file count, rounded down: one file gives 9 - 0 = 9. The
// title stands one row below the top and the first name three rows below, hence rows 10 and 12.
// OTHER.DAT fits another board and must not count towards the height.
TEST(DiscoveryFlow, OneFileGivesTheMenuAtRowNine) {
  testkit::Scenario s(Family::PosE0);
  s.dir.write_file("ONLY.DAT", flowtest::image_for(Family::PosE0));
  s.dir.write_file("OTHER.DAT", flowtest::image_for(Family::Standard));
  s.run("");
  const sim::ScreenCapture screen = s.screen();
  const auto title = screen.find(MENU_TITLE);
  ASSERT_TRUE(title);
  EXPECT_EQ(title->row, 10);
  EXPECT_EQ(title->column, MENU_TEXT_COLUMN);
  EXPECT_EQ(screen.cell(9, 13).ch, flowtest::DOUBLE_TOP_LEFT);
  EXPECT_EQ(menu_names(screen, 12), std::vector<std::string>{"ONLY.DAT"});
  EXPECT_EQ(screen.cell(12, MENU_TEXT_COLUMN).attribute, flowtest::HIGHLIGHT);
  EXPECT_TRUE(screen.find("Use \x18 or \x19 to select. Press Enter."));
  EXPECT_TRUE(screen.find("Esc = Exit"));
}

// 16 listed at most, in the order the directory search reports them; once the sixteenth
// is accepted, no further file is even opened.
TEST(DiscoveryFlow, ListsAtMostSixteenFilesAndNeverOpensTheRest) {
  for (int accepted : {16, 17, 20}) {
    SCOPED_TRACE(accepted);
    testkit::Scenario s(Family::Pos72);
    std::vector<std::string> listed, opened;
    char name[32];
    for (int i = 1; i <= accepted; ++i) {
      std::snprintf(name, sizeof name, "F%02d.DAT", i);
      s.dir.write_file(name, flowtest::image_for(Family::Pos72, uint32_t(i)));
      // Both push_backs hang on the if, joined by the comma. They copy the name into strings, so
      // the buffer can be reused just below.
      if (i <= 16) listed.push_back(name), opened.push_back(name);
      // A file for another board after each accepted one: screened, rejected, not listed.
      std::snprintf(name, sizeof name, "F%02dX.DAT", i);
      s.dir.write_file(name, flowtest::image_for(Family::Standard, uint32_t(i)));
      // The rejected file after the sixteenth accepted one is never reached, so 16 accepted and 15
      // rejected names, 31 in all, are opened whatever the total.
      if (i < 16) opened.push_back(name);
    }
    s.run("");
    EXPECT_EQ(s.outcome(), "waiting for key");
    const sim::ScreenCapture screen = s.screen();
    const auto title = screen.find(MENU_TITLE);
    ASSERT_TRUE(title);
    EXPECT_EQ(title->row, 2) << "top row 9 - 16/2";
    // The top row is 9 - 8 = 1, which puts the first name on row 4 and the sixteenth on row 19.
    EXPECT_EQ(menu_names(screen, 4), listed);
    EXPECT_EQ(s.machine().dos().opened_names(), opened);
    // Screening must close each file again, rejected ones included.
    EXPECT_EQ(s.machine().dos().open_files(), 0u);
  }
}

TEST(DiscoveryFlow, ConfirmationNamesTheChoiceAndTakesOnlyYOrN) {
  const Lines confirm = {{16, "You have selected"}, {17, "to update BIOS"}, {18, "from the file"},
                         {19, "C.DAT"},             {21, "Are you sure?"},  {22, "Answer Y or N"}};
  auto scenario = [] {
    auto s = std::make_unique<testkit::Scenario>(Family::ChipsetPulse);
    for (const char* n : {"A.DAT", "B.DAT", "C.DAT"}) s->dir.write_file(n, flowtest::image_for(Family::ChipsetPulse));
    return s;
  };
  {
    auto s = scenario();
    // Two Downs move from A.DAT to C.DAT and Enter opens the confirmation. The four keys after
    // that must all be refused and leave it up.
    s->run("Down Down Enter Esc Enter x Down");
    EXPECT_EQ(s->outcome(), "waiting for key");
    const sim::ScreenCapture screen = s->screen();
    flowtest::expect_popup(screen, confirm, flowtest::BODY, flowtest::FRAME);
    EXPECT_FALSE(screen.find(MENU_TITLE)) << "the screen is cleared behind the confirmation";
    // Esc, Enter, x, and the two characters of the arrow key each sound the bell.
    EXPECT_EQ(s->bells(), 5);
  }
  for (const char* no : {"n", "N"}) {
    auto s = scenario();
    s->run(std::string("Down Down Enter ") + no);
    EXPECT_EQ(s->outcome(), "waiting for key");
    const sim::ScreenCapture screen = s->screen();
    ASSERT_TRUE(screen.find(MENU_TITLE)) << "back at the menu after " << no;
    // Three files put the top row at 9 - 3/2 = 8, so the names start on row 11 and C.DAT is on row
    // 13.
    EXPECT_EQ(menu_names(screen, 11), (std::vector<std::string>{"A.DAT", "B.DAT", "C.DAT"}));
    EXPECT_EQ(screen.cell(13, MENU_TEXT_COLUMN).attribute, flowtest::HIGHLIGHT) << "C.DAT still highlighted";
    EXPECT_EQ(screen.cell(11, MENU_TEXT_COLUMN).attribute, flowtest::BODY);
    EXPECT_EQ(s->screen().cell(14, 47).ch, ' ') << "confirmation closed";
    // Screening opened each of the three files once. A fourth name would mean that the chosen file
    // was loaded or the directory screened again on the way back.
    EXPECT_TRUE(s->machine().dos().opened_names().size() == 3u) << "nothing loaded";
  }
}

TEST(DiscoveryFlow, EscInTheMenuEndsTheProgramAfterTheReferenceDisketteWindowUnderP) {
  testkit::Scenario plain(Family::Standard);
  plain.dir.write_file("STD.DAT", flowtest::image_for(Family::Standard));
  plain.run("Esc");
  EXPECT_EQ(plain.outcome(), "exit 0");
  EXPECT_EQ(plain.bells(), 0);

  testkit::Scenario waiting(Family::Standard);
  waiting.dir.write_file("STD.DAT", flowtest::image_for(Family::Standard));
  // Enter answers the diskette prompt and Esc leaves the menu. The program then waits once more,
  // at a window in the ordinary colours rather than the alert colour of the not-found window.
  waiting.run("Enter Esc", {"/P"});
  EXPECT_EQ(waiting.outcome(), "waiting for key");
  flowtest::expect_popup(waiting.screen(),
                         {{16, "Insert the Reference"}, {19, "Diskette in drive A"}, {22, "Press Enter to exit"}},
                         flowtest::BODY, flowtest::FRAME);

  testkit::Scenario done(Family::Standard);
  done.dir.write_file("STD.DAT", flowtest::image_for(Family::Standard));
  done.run("Enter Esc Enter", {"/P"});
  EXPECT_EQ(done.outcome(), "exit 0");
  // Leaving by choice is silent, unlike the not-found exit, which sounds one bell.
  EXPECT_EQ(done.bells(), 0);
}

}  // namespace
