// Cells, frames, strings and keys of the text screen, driven through the program's own
// primitives on the simulated colour adapter and keyboard.
#include <gtest/gtest.h>

#include "platform/platform.h"
#include "tests/textwin/textwin_harness.h"
#include "textwin/screen.h"

namespace {

using textwin_test::ScreenRig;
using textwin_test::same_outside;

// Packs a cell as the text buffer holds it, character in the low byte and attribute in the high
// one: 0xDB with 0x3E gives 0x3EDB.
uint16_t cell_of(uint8_t ch, uint8_t attribute) { return uint16_t(ch | attribute << 8); }

// Edges count from 1 and are inclusive, so equal top and bottom mean one row and {1, 1, 25, 80} is
// the whole screen.
struct Rect {
  int16_t top, left, bottom, right;
};

TEST(TextScreen, RectangleOperationsTouchExactlyTheirCells) {
  // One-cell rectangles at the corners and the middle, and a block away from the edges.
  const Rect rects[] = {{1, 1, 1, 1}, {25, 80, 25, 80}, {12, 40, 12, 40}, {1, 80, 1, 80}, {3, 5, 6, 9}, {1, 1, 25, 80}};
  for (const Rect& r : rects) {
    SCOPED_TRACE(testing::Message() << "rectangle " << r.top << "," << r.left << "," << r.bottom << "," << r.right);
    ScreenRig fill;
    fill.paint_pattern();
    const std::vector<uint16_t> before = fill.cells();
    // The fill character is deliberately wider than a byte. The cells must come out as 0xDB with
    // attribute 0x3E, so the extra 1 may not spill into the attribute.
    fill.run("", [&] { fill_rect(r.top, r.left, r.bottom, r.right, 0x1DB, 0x3E); });
    EXPECT_TRUE(same_outside(fill.cells(), before, r.top, r.left, r.bottom, r.right));
    for (int row = r.top; row <= r.bottom; ++row)
      for (int col = r.left; col <= r.right; ++col) ASSERT_EQ(fill.cell(row, col), cell_of(0xDB, 0x3E));

    // A second rig is needed because each one runs a single program. The snapshot taken from the
    // first still serves, since the pattern is the same on every rig.
    ScreenRig attr;
    attr.paint_pattern();
    attr.run("", [&] { set_rect_attr(r.top, r.left, r.bottom, r.right, 0x4F); });
    EXPECT_TRUE(same_outside(attr.cells(), before, r.top, r.left, r.bottom, r.right));
    // The cast keeps the low byte of the pattern cell, its character, which has to survive under
    // the new attribute.
    for (int row = r.top; row <= r.bottom; ++row)
      for (int col = r.left; col <= r.right; ++col)
        ASSERT_EQ(attr.cell(row, col), cell_of(uint8_t(ScreenRig::pattern_cell(row, col)), 0x4F));
  }
}

TEST(TextScreen, AttributeChangeLeavesTextReadable) {
  ScreenRig rig;
  rig.run("", [] {
    fill_rect(5, 1, 5, 80, ' ', 0x70);
    put_string(5, 10, "Esc = Exit");
    // Columns 1 and 80 are left out, so they must still show 0x70 at the end while the text
    // between them turns to 0x07.
    set_rect_attr(5, 2, 5, 79, 0x07);
  });
  const auto found = rig.screen().find("Esc = Exit");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->row, 5);
  EXPECT_EQ(found->column, 10);
  EXPECT_EQ(found->attribute, 0x07);
  EXPECT_EQ(rig.screen().cell(5, 1).attribute, 0x70);
  EXPECT_EQ(rig.screen().cell(5, 80).attribute, 0x70);
}

TEST(TextScreen, SavedCellsComeBackExactlyAndInBufferOrder) {
  ScreenRig rig;
  rig.paint_pattern();
  const std::vector<uint16_t> before = rig.cells();
  uint16_t block = 0;
  std::vector<uint16_t> buffer_after_save;
  rig.run("", [&] {
    // Four rows of seven columns at two bytes a cell make 56 bytes.
    block = far_alloc(4 * 7 * 2);
    save_rect(10, 70, 13, 76, block);
    // The block is named by its segment, so shifting it left by four gives the linear address.
    // Copying here, before the restore, shows what the save itself wrote.
    for (uint32_t i = 0; i < 4 * 7; ++i) buffer_after_save.push_back(rig.machine().peek16((uint32_t(block) << 4) + 2 * i));
    fill_rect(1, 1, 25, 80, 'x', 0x12);
    restore_rect(10, 70, 13, 76, block);
  });
  ASSERT_NE(block, 0);
  // Character then attribute, row after row from the top-left cell, no gap between rows.
  ASSERT_EQ(buffer_after_save.size(), 28u);
  // The buffer index maps back to a cell by division: i = 8 is row 11, column 71.
  for (int i = 0; i < 28; ++i) EXPECT_EQ(buffer_after_save[size_t(i)], ScreenRig::pattern_cell(10 + i / 7, 70 + i % 7)) << i;
  for (int row = 10; row <= 13; ++row)
    for (int col = 70; col <= 76; ++col) EXPECT_EQ(rig.cell(row, col), before[size_t((row - 1) * 80 + col - 1)]);
  // These neighbours, one above and one to the right, must keep the fill. A restore that wrote
  // past its rectangle would show here.
  EXPECT_EQ(rig.cell(9, 70), cell_of('x', 0x12));
  EXPECT_EQ(rig.cell(10, 77), cell_of('x', 0x12));
}

TEST(TextScreen, HorizontalLineByStyle) {
  struct Case {
    int16_t style;
    int16_t length;
    uint8_t ch;
  };
  // FRAME_NONE and the value 7 expect the same character as the single style. In the last case
  // nothing is drawn, so its character is never compared.
  const Case cases[] = {{FRAME_DOUBLE, 5, 0xCD}, {FRAME_SINGLE, 5, 0xC4}, {FRAME_NONE, 3, 0xC4}, {7, 1, 0xC4}, {FRAME_DOUBLE, 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "style " << c.style << " length " << c.length);
    ScreenRig rig;
    rig.paint_pattern();
    const std::vector<uint16_t> before = rig.cells();
    rig.run("", [&] { draw_hline(7, 30, c.length, c.style, 0x1F); });
    if (c.length == 0) {
      EXPECT_EQ(rig.cells(), before);
      continue;
    }
    // The last column is start plus length minus one: length 5 from column 30 ends at 34.
    EXPECT_TRUE(same_outside(rig.cells(), before, 7, 30, 7, 30 + c.length - 1));
    for (int col = 30; col < 30 + c.length; ++col) EXPECT_EQ(rig.cell(7, col), cell_of(c.ch, 0x1F));
  }
}

TEST(TextScreen, SmallestDoubleBox) {
  ScreenRig rig;
  // At two columns wide the box has no interior, so corners and sides must meet without a gap.
  rig.run("", [] { draw_box(2, 3, 4, 4, FRAME_DOUBLE, 0x71); });
  const sim::ScreenCapture s = rig.screen();
  EXPECT_EQ(s.row_text(2), "  ╔╗");
  EXPECT_EQ(s.row_text(3), "  ║║");
  EXPECT_EQ(s.row_text(4), "  ╚╝");
  for (int row = 2; row <= 4; ++row)
    for (int col = 3; col <= 4; ++col) EXPECT_EQ(s.cell(row, col).attribute, 0x71);
}

TEST(TextScreen, BoxDrawsOnlyItsBorder) {
  struct Case {
    int16_t style;
    const char* top;
    const char* middle;
    const char* bottom;
  };
  const Case cases[] = {
      {FRAME_DOUBLE, "╔═══╗", "║", "╚═══╝"},
      {FRAME_SINGLE, "┌───┐", "│", "└───┘"},
      {FRAME_NONE, "┌───┐", "│", "└───┘"},  // the screen layer knows no "no frame"
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "style " << c.style);
    ScreenRig rig;
    rig.paint_pattern();
    const std::vector<uint16_t> before = rig.cells();
    // The box touches the right and bottom screen edges, where a border drawn one cell too far
    // would run off the row or the screen.
    rig.run("", [&] { draw_box(20, 76, 25, 80, c.style, 0x4F); });
    const sim::ScreenCapture s = rig.screen();
    // The row text is UTF-8, so the tail is cut by byte count, not by columns. This works because
    // the box ends in column 80, the end of the row.
    EXPECT_EQ(s.row_text(20).substr(s.row_text(20).size() - std::string(c.top).size()), c.top);
    EXPECT_EQ(s.row_text(25).substr(s.row_text(25).size() - std::string(c.bottom).size()), c.bottom);
    for (int row = 21; row <= 24; ++row) {
      EXPECT_EQ(sim::utf8_of_cp437(s.cell(row, 76).ch), c.middle);
      EXPECT_EQ(sim::utf8_of_cp437(s.cell(row, 80).ch), c.middle);
      // The pattern inside must survive, as drawing a box does not clear its interior.
      for (int col = 77; col <= 79; ++col) EXPECT_EQ(rig.cell(row, col), ScreenRig::pattern_cell(row, col));
    }
    EXPECT_TRUE(same_outside(rig.cells(), before, 20, 76, 25, 80));
    for (int col = 76; col <= 80; ++col) EXPECT_EQ(s.cell(20, col).attribute, 0x4F);
  }
}

TEST(TextScreen, StringsWriteCharactersOnly) {
  ScreenRig rig;
  rig.paint_pattern();
  const std::vector<uint16_t> before = rig.cells();
  rig.run("", [] {
    put_string(3, 3, "");
    fill_rect(10, 1, 11, 80, ' ', 0x70);
    put_string(10, 5, "Loading");
    put_string(11, 76, "wrapped");  // no clipping: runs on into row 12
  });
  const sim::ScreenCapture s = rig.screen();
  // An empty string may not write even its terminator. The index is row 3, column 3 counted from
  // zero.
  EXPECT_EQ(rig.cell(3, 3), before[2 * 80 + 2]);
  const auto loading = s.find("Loading");
  ASSERT_TRUE(loading);
  EXPECT_EQ(loading->row, 10);
  EXPECT_EQ(loading->column, 5);
  // The attributes laid down by the fill stay, since only characters are written.
  for (int col = 5; col < 12; ++col) EXPECT_EQ(s.cell(10, col).attribute, 0x70);
  EXPECT_EQ(s.row_bytes(11).substr(75), "wrapp");
  EXPECT_EQ(s.cell(12, 1).ch, 'e');
  EXPECT_EQ(s.cell(12, 2).ch, 'd');
  // The wrapped letters also keep the attribute already there: cell (12, 1) has pattern index 880,
  // hence attribute 0x14.
  EXPECT_EQ(s.cell(12, 1).attribute, uint8_t(ScreenRig::pattern_cell(12, 1) >> 8));
  EXPECT_EQ(rig.cell(12, 3), ScreenRig::pattern_cell(12, 3));
}

TEST(TextScreen, KeyCodes) {
  ScreenRig rig;
  std::vector<int16_t> codes;
  rig.run("a Enter Esc F1 Up Down PgDn B 7 Space", [&] {
    for (int i = 0; i < 10; ++i) codes.push_back(read_key());
  });
  // Character keys return their character code, the others 256 plus the scan code: F1 is 256 + 59
  // = 315.
  EXPECT_EQ(codes, (std::vector<int16_t>{97, 13, 27, 315, 328, 336, 256 + 0x51, 66, 55, 32}));
  EXPECT_EQ(rig.outcome(), "exit 0");
}

TEST(TextScreen, KeyIsPolledBeforeItIsTaken) {
  ScreenRig rig;
  rig.machine().trace().start([](const sim::TraceEvent& e) { return e.kind == sim::TraceKind::Interrupt; });
  int16_t code = 0;
  rig.run("Down", [&] { code = read_key(); });
  EXPECT_EQ(code, KEY_DOWN);
  std::vector<std::string> calls;
  // Interrupt 0x16 is the BIOS keyboard service, where function 1 tests for a waiting key and
  // function 0 takes it. Exactly one call of each is expected, in that order.
  for (const sim::TraceEvent& e : rig.machine().trace().events())
    if (e.address == 0x16) calls.push_back(std::to_string(e.value));
  EXPECT_EQ(calls, (std::vector<std::string>{"1", "0"}));
}

TEST(TextScreen, KeyWaitWithoutKeyEndsTheRunAsWaiting) {
  ScreenRig rig;
  bool returned = false;
  rig.run("", [&] {
    read_key();
    returned = true;
  });
  // With no keys scripted, the body must never get past the read, yet the run still returns to the
  // test.
  EXPECT_FALSE(returned);
  EXPECT_EQ(rig.outcome(), "waiting for key");
}

}  // namespace
