// The selection menu on the simulated screen, driven by key scripts: its layout, the
// highlight bar, the keys it acts on and ignores, and how it leaves screen and cursor.
#include <gtest/gtest.h>

#include "platform/platform.h"
#include "tests/textwin/textwin_harness.h"
#include "textwin/cursor.h"
#include "textwin/menu.h"
#include "textwin/screen.h"
#include "textwin/window.h"

namespace {

using textwin_test::ScreenRig;

const uint8_t MENU_FRAME = 0x71, MENU_BODY = 0x70, HIGHLIGHT = 0x07;

struct MenuCall {
  std::string title = "Choose";
  std::vector<MenuItem> items;
  int16_t selected = 0;
  int16_t top = 8;
  int16_t centre = 41;
  std::string first_footer = "\x18\x19 = Move";
  std::string second_footer = "Esc = Exit";
  int16_t result = 99;
  bool returned = false;

  void run(ScreenRig& rig, const std::string& keys) {
    rig.run(keys, [this] {
      result = select_from_menu(title.c_str(), int16_t(items.size()), items.data(), &selected, top, centre,
                                first_footer.c_str(), second_footer.c_str());
      returned = true;
    });
  }
};

MenuItem item(const char* text, int16_t hot = 0, void (*action)() = nullptr, void (*help)() = nullptr) {
  return MenuItem{text, hot, action, help};
}

// The row inside the menu whose inner cells carry the highlight attribute, or 0.
int highlighted_row(ScreenRig& rig, int top, int left, int bottom, int right) {
  const sim::ScreenCapture s = rig.screen();
  int found = 0;
  for (int row = top + 1; row < bottom; ++row) {
    bool all = true;
    for (int col = left + 1; col <= right - 1; ++col) all = all && s.cell(row, col).attribute == HIGHLIGHT;
    if (all) {
      EXPECT_EQ(found, 0) << "two highlighted lines";
      found = row;
    }
  }
  return found;
}

TEST(SelectionMenu, LayoutAroundAWideTitle) {
  ScreenRig rig;
  MenuCall m;
  m.title = "Select the data file for this system board and press:";  // 53 characters
  ASSERT_EQ(m.title.size(), 53u);
  m.items = {item("A486.DAT"), item("B486SX.DAT"), item("C486DX2.DAT")};
  m.run(rig, "");  // stops at the first key wait, with the menu up
  EXPECT_FALSE(m.returned);

  const sim::ScreenCapture s = rig.screen();
  // Width 57: columns 13 to 69, rows 8 to 18.
  const std::string bar(55 * 3, ' ');
  auto line = [](const char* l, const char* fill, const char* r) {
    std::string out = l;
    for (int i = 0; i < 55; ++i) out += fill;
    return out + r;
  };
  EXPECT_EQ(s.row_text(8).substr(12), line("╔", "═", "╗"));
  EXPECT_EQ(s.row_text(10).substr(12), line("╠", "═", "╣"));
  EXPECT_EQ(s.row_text(15).substr(12), line("╠", "═", "╣"));
  EXPECT_EQ(s.row_text(18).substr(12), line("╚", "═", "╝"));
  EXPECT_EQ(s.find(m.title)->row, 9);
  EXPECT_EQ(s.find(m.title)->column, 15);
  const char* names[] = {"A486.DAT", "B486SX.DAT", "C486DX2.DAT"};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(s.find(names[i])->row, 11 + i);
    EXPECT_EQ(s.find(names[i])->column, 15);
  }
  EXPECT_EQ(s.row_text(14).substr(12), line("║", " ", "║"));
  EXPECT_EQ(s.find(m.first_footer)->row, 16);
  EXPECT_EQ(s.find(m.first_footer)->column, 15);
  EXPECT_EQ(s.find(m.second_footer)->row, 17);
  EXPECT_EQ(s.row_text(7), "");
  EXPECT_EQ(s.row_text(19), "");
  EXPECT_EQ(s.cell(12, 12).ch, ' ');
  EXPECT_EQ(s.cell(12, 70).ch, ' ');

  // Frame and separators in the frame attribute, the text area in the body attribute, and
  // the first line highlighted from the margin to the last inner column.
  for (int row : {8, 10, 15, 18})
    for (int col = 13; col <= 69; ++col) ASSERT_EQ(s.cell(row, col).attribute, MENU_FRAME) << row << "," << col;
  for (int row = 9; row <= 17; ++row) {
    EXPECT_EQ(s.cell(row, 13).attribute, MENU_FRAME);
    EXPECT_EQ(s.cell(row, 69).attribute, MENU_FRAME);
  }
  EXPECT_EQ(s.cell(9, 14).attribute, MENU_BODY);
  EXPECT_EQ(s.cell(17, 68).attribute, MENU_BODY);
  EXPECT_EQ(s.cell(12, 20).attribute, MENU_BODY);
  EXPECT_EQ(highlighted_row(rig, 8, 13, 18, 69), 11);
  EXPECT_EQ(rig.cursor_shape() >> 8, 0x20);  // hidden while the menu waits
}

TEST(SelectionMenu, ShortTextsGiveTheNarrowestMenu) {
  ScreenRig rig;
  MenuCall m;
  m.title = "Pick";
  m.items = {item("Yes"), item("No")};
  m.centre = 20;
  m.run(rig, "");
  // Width 14 centred on column 20: columns 13 to 26.
  const sim::ScreenCapture s = rig.screen();
  EXPECT_EQ(s.row_text(8), std::string(12, ' ') + "╔════════════╗");
  EXPECT_EQ(s.row_text(17), std::string(12, ' ') + "╚════════════╝");
  EXPECT_EQ(highlighted_row(rig, 8, 13, 17, 26), 11);
}

TEST(SelectionMenu, KeysMoveAndChoose) {
  struct Case {
    const char* keys;
    int16_t selected_in;
    int16_t result;
    int16_t selected_out;
  };
  const Case cases[] = {
      {"Enter", 0, 'A', 0},
      {"Up Enter", 0, 'D', 3},                      // up from the first line to the last
      {"Down Enter", 3, 'A', 0},                    // down from the last line to the first
      {"Down Down Up Enter", 1, 'C', 2},
      {"Enter", 4, 'A', 0},                         // a selected line past the end starts at the first
      {"Enter", 9, 'A', 0},
      {"c", 0, 'C', 0},                             // a hot letter chooses without moving
      {"D", 1, 'D', 1},
      {"PgDn z F2 Left Tab Backspace ! Enter", 1, 'B', 1},  // ignored keys
      {"Down F1 Down Enter", 0, 'C', 2},            // F1 without help routine does nothing
      {"Esc", 2, -1, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.keys << " from line " << c.selected_in);
    ScreenRig rig;
    MenuCall m;
    m.items = {item("Alpha"), item("Beta"), item("Gamma"), item("Delta")};
    // Hot letters A B C D: Gamma's is its third letter.
    m.items[2].text = "GaCma";
    m.items[2].hot_index = 2;
    m.selected = c.selected_in;
    m.run(rig, c.keys);
    ASSERT_TRUE(m.returned);
    EXPECT_EQ(m.result, c.result);
    EXPECT_EQ(m.selected, c.selected_out);
    EXPECT_EQ(rig.outcome(), "exit 0");
  }
}

TEST(SelectionMenu, SameHotLetterPicksTheFirstInTableOrder) {
  {
    ScreenRig rig;
    MenuCall m;
    m.items = {item("BIOS1.DAT"), item("BIOS2.DAT")};
    m.selected = 1;
    m.run(rig, "Enter");
    EXPECT_EQ(m.result, 'B');
    EXPECT_EQ(m.selected, 1);
  }
  {
    ScreenRig rig;
    MenuCall m;
    m.items = {item("ALPHA.DAT"), item("BETA.DAT")};
    m.run(rig, "b");
    EXPECT_EQ(m.result, 'B');
    EXPECT_EQ(m.selected, 0);
  }
}

int g_first_action_runs = 0, g_second_action_runs = 0, g_help_runs = 0;
void first_action() { ++g_first_action_runs; }
void second_action() { ++g_second_action_runs; }

// A help routine as a program would have it: a window over the menu, a key, and away.
void show_help() {
  ++g_help_runs;
  Window w = open_window(2, 2, 5, 30, 1, SCREEN_THEME.alert_body, FRAME_DOUBLE, SCREEN_THEME.alert_frame);
  put_centered(3, 16, "Help text");
  read_key();
  close_window(w);
}

TEST(SelectionMenu, ActionsRunForTheMatchedItem) {
  g_first_action_runs = g_second_action_runs = 0;
  ScreenRig rig;
  MenuCall m;
  m.items = {item("Save", 0, first_action), item("Skip", 1, second_action), item("Start", 0, second_action)};
  m.selected = 2;
  // Enter on "Start" means its hot letter S, and "Save" is the first item with an S.
  m.run(rig, "Enter");
  EXPECT_EQ(m.result, 0);
  EXPECT_EQ(g_first_action_runs, 1);
  EXPECT_EQ(g_second_action_runs, 0);
  EXPECT_EQ(m.selected, 2);

  ScreenRig again;
  MenuCall k = m;
  k.selected = 0;
  k.run(again, "K");
  EXPECT_EQ(k.result, 0);
  EXPECT_EQ(g_second_action_runs, 1);
}

TEST(SelectionMenu, HelpRunsOnF1AndTheHighlightStays) {
  g_help_runs = 0;
  ScreenRig rig;
  MenuCall m;
  m.items = {item("One"), item("Two", 0, nullptr, show_help), item("Three")};
  m.selected = 1;
  m.run(rig, "F1 Esc");  // the Esc is the help window's key; the menu then waits again
  EXPECT_FALSE(m.returned);
  EXPECT_EQ(g_help_runs, 1);
  const int left = 41 - 14 / 2, right = left + 13;
  EXPECT_EQ(highlighted_row(rig, 8, left, 8 + 3 + 7, right), 8 + 3 + 1);
  EXPECT_FALSE(rig.screen().find("Help text"));

  ScreenRig no_help;
  MenuCall n;
  n.items = {item("One"), item("Two")};
  n.run(no_help, "");
  const std::vector<uint16_t> waiting = no_help.cells();
  ScreenRig with_f1;
  n.run(with_f1, "F1 F1");
  EXPECT_EQ(with_f1.cells(), waiting);
}

TEST(SelectionMenu, EscPutsScreenAndCursorBack) {
  struct Case {
    const char* what;
    uint16_t shape;
    bool hidden_by_library;  // the program hid the cursor with hide_cursor before the menu
    uint16_t shape_after;
  };
  // A visible cursor comes back visible, with the shape it had; a hidden one stays hidden,
  // even when the library remembers a visible shape from before.
  const Case cases[] = {{"visible cursor", 0x0B0C, false, 0x0B0C},
                        {"cursor switched off", 0x2000, false, 0x2000},
                        {"cursor hidden by the library", 0x0B0C, true, 0x2000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScreenRig rig;
    rig.paint_pattern();
    const std::vector<uint16_t> before = rig.cells();
    MenuCall m;
    m.items = {item("First"), item("Second")};
    rig.run("Down Up Esc", [&] {
      BiosRegs regs = {0x0100, 0, c.shape, 0, 0};
      bios_video(regs);
      if (c.hidden_by_library) hide_cursor();
      set_cursor_position(20, 5);
      m.result = select_from_menu(m.title.c_str(), 2, m.items.data(), &m.selected, m.top, m.centre,
                                  m.first_footer.c_str(), m.second_footer.c_str());
      m.returned = true;
    });
    EXPECT_TRUE(m.returned);
    EXPECT_EQ(m.result, -1);
    EXPECT_EQ(rig.cells(), before);
    EXPECT_EQ(rig.cursor_row(), 20);
    EXPECT_EQ(rig.cursor_column(), 5);
    EXPECT_EQ(rig.cursor_shape(), c.shape_after);
    EXPECT_EQ(rig.machine().dos().allocated_blocks(), 0u);
  }
}

TEST(SelectionMenu, AChosenMenuStaysDrawnWithoutHighlight) {
  ScreenRig rig;
  rig.paint_pattern();
  MenuCall m;
  m.items = {item("First"), item("Second")};
  std::vector<uint16_t> waiting;
  {
    ScreenRig look;
    look.paint_pattern();
    m.run(look, "Down");
    waiting = look.cells();
  }
  m.selected = 0;
  m.run(rig, "Down s");
  EXPECT_EQ(m.result, 'S');
  EXPECT_EQ(m.selected, 1);
  // The same picture as while it waited, except that the highlighted line has its body
  // colours back.
  std::vector<uint16_t> expected = waiting;
  for (int col = 35; col <= 46; ++col) {
    uint16_t& cell = expected[size_t((12 - 1) * 80 + col - 1)];
    cell = uint16_t((cell & 0xFF) | MENU_BODY << 8);
  }
  EXPECT_EQ(rig.cells(), expected);
  EXPECT_EQ(highlighted_row(rig, 8, 34, 17, 47), 0);
  EXPECT_EQ(rig.machine().dos().allocated_blocks(), 0u);  // the menu's window was let go
}

TEST(SelectionMenu, TrailingBlankLinesCannotBeReached) {
  struct Case {
    const char* keys;
    int16_t selected_in;
    int16_t selected_out;
  };
  const Case cases[] = {{"Down Down Enter", 0, 0}, {"Up Enter", 0, 1}, {"Down Enter", 1, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keys);
    ScreenRig rig;
    MenuCall m;
    m.items = {item("ONE.DAT"), item("TWO.DAT"), item(""), item("")};
    m.selected = c.selected_in;
    m.run(rig, c.keys);
    EXPECT_EQ(m.selected, c.selected_out);
    // The blank lines keep their rows: the frame's bottom is at top + count + 7.
    EXPECT_EQ(rig.screen().cell(8 + 4 + 7, 34).ch, 0xC8);
  }
}

}  // namespace
