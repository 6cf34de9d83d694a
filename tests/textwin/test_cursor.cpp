// The hardware cursor through the BIOS video services, and centred text.
#include <gtest/gtest.h>

#include "platform/platform.h"
#include "tests/textwin/textwin_harness.h"
#include "textwin/cursor.h"
#include "textwin/screen.h"

namespace {

using textwin_test::ScreenRig;

// The program sets a cursor shape of its own through the BIOS (CH start, CL end).
void bios_set_shape(uint16_t shape) {
  BiosRegs regs = {0x0100, 0, shape, 0, 0};
  bios_video(regs);
}

struct Shape {
  int16_t start, end;
};

Shape read_shape() {
  int16_t row, column;
  Shape s;
  get_cursor(&row, &column, &s.start, &s.end);
  return s;
}

TEST(CursorServices, FirstHideCapturesTheShapeForEveryLaterShow) {
  ScreenRig rig;
  Shape after_hide{}, after_show{}, after_second_show{};
  rig.run("", [&] {
    bios_set_shape(0x0B0C);
    hide_cursor();
    after_hide = read_shape();
    show_cursor();
    after_show = read_shape();
    bios_set_shape(0x0001);  // a shape set behind the library's back is not remembered
    hide_cursor();
    hide_cursor();
    show_cursor();
    after_second_show = read_shape();
  });
  EXPECT_EQ(after_hide.start, 32);
  EXPECT_EQ(after_hide.end, 0);
  EXPECT_EQ(after_show.start, 0x0B);
  EXPECT_EQ(after_show.end, 0x0C);
  EXPECT_EQ(after_second_show.start, 0x0B);
  EXPECT_EQ(after_second_show.end, 0x0C);
  EXPECT_EQ(rig.cursor_shape(), 0x0B0C);
}

TEST(CursorServices, ShowBeforeHideKeepsTheVisibleShape) {
  ScreenRig rig;
  rig.run("", [] {
    bios_set_shape(0x0D0E);
    show_cursor();
    bios_set_shape(0x0102);
    hide_cursor();
    show_cursor();
  });
  EXPECT_EQ(rig.cursor_shape(), 0x0D0E);
}

TEST(CursorServices, ShapeCapturedWhileOffStaysOff) {
  ScreenRig rig;
  rig.run("", [] {
    cursor_off();
    hide_cursor();
    show_cursor();
  });
  EXPECT_EQ(rig.cursor_shape(), 0x2000);
}

TEST(CursorServices, EveryRunOfTheProgramCapturesAfresh) {
  ScreenRig first;
  first.run("", [] {
    bios_set_shape(0x0B0C);
    hide_cursor();
  });
  // The next program starts with nothing remembered from the last one.
  ScreenRig second;
  second.run("", [] {
    bios_set_shape(0x0304);
    hide_cursor();
    show_cursor();
  });
  EXPECT_EQ(second.cursor_shape(), 0x0304);
}

TEST(CursorServices, PositionsCountFromOne) {
  ScreenRig rig;
  int16_t home_row = 0, home_column = 0, row = 0, column = 0, start = 0, end = 0;
  int bios_row = -1, bios_column = -1;
  rig.run("", [&] {
    get_cursor(&home_row, &home_column, &start, &end);
    set_cursor_position(25, 80);
    bios_row = rig.machine().cursor_row();
    bios_column = rig.machine().cursor_column();
    get_cursor(&row, &column, &start, &end);
  });
  EXPECT_EQ(home_row, 1);
  EXPECT_EQ(home_column, 1);
  EXPECT_EQ(bios_row, 24);
  EXPECT_EQ(bios_column, 79);
  EXPECT_EQ(row, 25);
  EXPECT_EQ(column, 80);
  EXPECT_EQ(start, 6);  // the colour adapter's power-on underline cursor
  EXPECT_EQ(end, 7);
}

TEST(CursorServices, CursorOperationsLeaveTheCells) {
  ScreenRig rig;
  rig.paint_pattern();
  const std::vector<uint16_t> before = rig.cells();
  rig.run("", [] {
    int16_t r, c, s, e;
    hide_cursor();
    set_cursor_position(12, 40);
    get_cursor(&r, &c, &s, &e);
    show_cursor();
  });
  EXPECT_EQ(rig.cells(), before);
}

TEST(CenteredText, LandsAroundTheCentreColumn) {
  struct Case {
    const char* text;
    int16_t centre;
    int first_column;
  };
  const Case cases[] = {
      {"Insert a diskette with", 61, 50},  // 22 characters: columns 50 to 71
      {"abc", 10, 9},                       // odd: the middle character on the centre
      {"ab", 10, 9},                        // even: one more character to the left
      {"X", 80, 80},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ScreenRig rig;
    rig.run("", [&] {
      fill_rect(6, 1, 6, 80, ' ', 0x4F);
      put_centered(6, c.centre, c.text);
    });
    const auto found = rig.screen().find(c.text);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->row, 6);
    EXPECT_EQ(found->column, c.first_column);
    EXPECT_EQ(found->attribute, 0x4F);
  }
}

TEST(CenteredText, EmptyTextWritesNothing) {
  ScreenRig rig;
  rig.paint_pattern();
  const std::vector<uint16_t> before = rig.cells();
  rig.run("", [] { put_centered(13, 41, ""); });
  EXPECT_EQ(rig.cells(), before);
}

}  // namespace
