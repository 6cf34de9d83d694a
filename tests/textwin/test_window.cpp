// Windows over the simulated text screen: what opening saves and paints, what closing puts
// back, the memory blocks they live in, and the end of the program when memory runs out.
#include <gtest/gtest.h>

#include "platform/platform.h"
#include "tests/textwin/textwin_harness.h"
#include "textwin/screen.h"
#include "textwin/window.h"

namespace {

using textwin_test::ScreenRig;
using textwin_test::same_outside;

uint16_t cell_value(uint8_t ch, uint8_t attribute) { return uint16_t(ch | attribute << 8); }

// Where a window keeps the cells it saved: the record's last field, a segment.
uint16_t cells_segment(sim::Machine& m, Window w) { return m.peek16((uint32_t(w) << 4) + 8); }
// Size of a DOS block in paragraphs, from its memory control block.
uint16_t block_paragraphs(sim::Machine& m, uint16_t segment) { return m.peek16((uint32_t(segment - 1) << 4) + 3); }

TEST(Windows, SaveOnlyWindowChangesNothingAndUndoesLaterChanges) {
  ScreenRig rig;
  rig.paint_pattern();
  const std::vector<uint16_t> before = rig.cells();
  std::vector<uint16_t> after_open;
  Window closed = 1;
  rig.run("", [&] {
    Window w = open_window(11, 20, 11, 60, 0);
    after_open = rig.cells();
    set_rect_attr(11, 20, 11, 60, 0x07);
    put_string(11, 22, "highlighted line");
    closed = close_window(w);
  });
  EXPECT_EQ(after_open, before);
  EXPECT_EQ(rig.cells(), before);
  EXPECT_EQ(closed, NO_WINDOW);
}

TEST(Windows, PaintedDoubleFrameWindow) {
  ScreenRig rig;
  rig.paint_pattern();
  const std::vector<uint16_t> before = rig.cells();
  Window w = NO_WINDOW;
  rig.run("", [&] { w = open_window(14, 47, 24, 75, 1, 0x70, FRAME_DOUBLE, 0x71); });
  ASSERT_NE(w, NO_WINDOW);
  EXPECT_EQ(rig.cell(14, 47), cell_value(0xC9, 0x71));
  for (int col = 48; col <= 74; ++col) EXPECT_EQ(rig.cell(14, col), cell_value(0xCD, 0x71));
  EXPECT_EQ(rig.cell(14, 75), cell_value(0xBB, 0x71));
  for (int col = 48; col <= 74; ++col) EXPECT_EQ(rig.cell(24, col), cell_value(0xCD, 0x71));
  EXPECT_EQ(rig.cell(24, 47), cell_value(0xC8, 0x71));
  EXPECT_EQ(rig.cell(24, 75), cell_value(0xBC, 0x71));
  for (int row = 15; row <= 23; ++row) {
    EXPECT_EQ(rig.cell(row, 47), cell_value(0xBA, 0x71));
    EXPECT_EQ(rig.cell(row, 75), cell_value(0xBA, 0x71));
    for (int col = 48; col <= 74; ++col) ASSERT_EQ(rig.cell(row, col), cell_value(' ', 0x70)) << row << "," << col;
  }
  EXPECT_TRUE(same_outside(rig.cells(), before, 14, 47, 24, 75));

  // 11 rows of 29 cells were saved: 319 cells, 638 bytes, in a block of their own.
  sim::Machine& m = rig.machine();
  const uint16_t cells = cells_segment(m, w);
  EXPECT_EQ(block_paragraphs(m, cells), (638 + 15) / 16);
  for (int i = 0; i < 319; ++i)
    ASSERT_EQ(m.peek16((uint32_t(cells) << 4) + uint32_t(2 * i)), ScreenRig::pattern_cell(14 + i / 29, 47 + i % 29)) << i;
}

TEST(Windows, FramelessWindowIsBlankToItsEdges) {
  ScreenRig rig;
  rig.paint_pattern();
  const std::vector<uint16_t> before = rig.cells();
  rig.run("", [] { open_window(3, 4, 6, 9, 1, 0x4F, FRAME_NONE); });
  for (int row = 3; row <= 6; ++row)
    for (int col = 4; col <= 9; ++col) EXPECT_EQ(rig.cell(row, col), cell_value(' ', 0x4F)) << row << "," << col;
  EXPECT_TRUE(same_outside(rig.cells(), before, 3, 4, 6, 9));
}

TEST(Windows, SingleFrameTakesTheFrameAttribute) {
  ScreenRig rig;
  rig.run("", [] { open_window(1, 1, 3, 80, 1, 0x1E, FRAME_SINGLE, 0x1F); });
  EXPECT_EQ(rig.cell(1, 1), cell_value(0xDA, 0x1F));
  EXPECT_EQ(rig.cell(2, 80), cell_value(0xB3, 0x1F));
  EXPECT_EQ(rig.cell(3, 80), cell_value(0xD9, 0x1F));
  EXPECT_EQ(rig.cell(2, 40), cell_value(' ', 0x1E));
}

TEST(Windows, OverlappingWindowsClosedInReverseRestoreTheScreen) {
  ScreenRig rig;
  rig.paint_pattern();
  const std::vector<uint16_t> before = rig.cells();
  uint32_t blocks_open = 0, blocks_before = 0;
  std::vector<uint16_t> with_first, after_second_closed;
  rig.run("", [&] {
    blocks_before = rig.machine().dos().allocated_blocks();
    Window first = open_window(5, 10, 15, 50, 1, 0x70, FRAME_DOUBLE, 0x71);
    put_string(7, 12, "first window");
    with_first = rig.cells();
    Window second = open_window(10, 30, 20, 70, 1, 0x4F, FRAME_DOUBLE, 0x4F);
    put_string(12, 32, "second window");
    Window bar = open_window(12, 31, 12, 69, 0);
    set_rect_attr(12, 31, 12, 69, 0x07);
    blocks_open = rig.machine().dos().allocated_blocks();
    bar = close_window(bar);
    second = close_window(second);
    after_second_closed = rig.cells();
    first = close_window(first);
  });
  EXPECT_EQ(blocks_open - blocks_before, 6u);  // a record and a cell buffer for each
  EXPECT_EQ(after_second_closed, with_first);  // the first window whole again, text included
  EXPECT_EQ(rig.cells(), before);
  EXPECT_EQ(rig.machine().dos().allocated_blocks(), blocks_before);
  EXPECT_TRUE(rig.machine().dos().arena_intact());
}

TEST(Windows, DiscardLeavesTheImageAndReleasesTheMemory) {
  ScreenRig rig;
  rig.paint_pattern();
  std::vector<uint16_t> shown;
  Window result = 1;
  rig.run("", [&] {
    Window w = open_window(2, 2, 8, 30, 1, 0x70, FRAME_DOUBLE, 0x71);
    shown = rig.cells();
    result = discard_window(w);
  });
  EXPECT_EQ(result, NO_WINDOW);
  EXPECT_EQ(rig.cells(), shown);
  EXPECT_EQ(rig.machine().dos().allocated_blocks(), 0u);
  EXPECT_TRUE(rig.machine().dos().arena_intact());
}

TEST(Windows, EmptyHandleIsLeftAlone) {
  ScreenRig rig;
  rig.paint_pattern();
  const std::vector<uint16_t> before = rig.cells();
  Window closed = 1, discarded = 1;
  rig.run("", [&] {
    closed = close_window(NO_WINDOW);
    discarded = discard_window(NO_WINDOW);
  });
  EXPECT_EQ(closed, NO_WINDOW);
  EXPECT_EQ(discarded, NO_WINDOW);
  EXPECT_EQ(rig.cells(), before);
  EXPECT_EQ(rig.outcome(), "exit 0");
}

TEST(Windows, DrawnWithoutTheBiosVideoServices) {
  ScreenRig rig;
  rig.machine().trace().start([](const sim::TraceEvent& e) { return e.kind == sim::TraceKind::Interrupt && e.address == 0x10; });
  rig.run("", [] {
    Window w = open_window(4, 4, 20, 70, 1, 0x70, FRAME_DOUBLE, 0x71);
    put_string(5, 6, "text");
    close_window(w);
  });
  EXPECT_TRUE(rig.machine().trace().events().empty());
}

// Memory runs out at the record or at the cell buffer of a second window.
TEST(Windows, OutOfMemoryEndsTheProgramWithTheScreenAsItWas) {
  struct Case {
    const char* what;
    uint32_t paragraphs_left;
    uint32_t blocks_held;  // nothing is released before the end
  };
  // The first window's two blocks and the filler, and in the second case the new record.
  const Case cases[] = {{"no room for the record", 0, 3}, {"no room for the cells", 5, 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScreenRig rig(2);  // 2 KiB of conventional memory
    rig.paint_pattern();
    std::vector<uint16_t> before_failing_open;
    bool went_on = false;
    rig.run("", [&] {
      open_window(2, 2, 4, 4, 1, 0x70, FRAME_DOUBLE, 0x71);
      const uint32_t free = rig.machine().dos().free_paragraphs();
      ASSERT_GT(free, c.paragraphs_left + 1);
      // Take all but the wanted paragraphs (one more goes to the block's control block).
      ASSERT_NE(far_alloc(uint16_t((free - c.paragraphs_left - 1) * 16)), 0);
      before_failing_open = rig.cells();
      open_window(14, 47, 24, 75, 1, 0x4F, FRAME_DOUBLE, 0x4F);
      went_on = true;
    });
    EXPECT_FALSE(went_on);
    EXPECT_EQ(rig.outcome(), "exit 1");
    EXPECT_EQ(rig.standard_output(), "Not enough memory to open window\n");
    EXPECT_FALSE(before_failing_open.empty());
    EXPECT_EQ(rig.cells(), before_failing_open);
    EXPECT_EQ(rig.machine().dos().allocated_blocks(), c.blocks_held);
  }
}

}  // namespace
