// Runs pieces of the text window library as "the program" on a simulated PC, with keys from a
// key script, and reads the screen back as the colour adapter holds it.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "sim/screen.h"
#include "tests/support/scenario.h"

namespace textwin_test {

// One simulated standard board, powered on for one run. The body of run() is the program: it
// calls the library, and its run ends as the program's would (exit, or waiting for a key the
// script lacks).
class ScreenRig {
 public:
  explicit ScreenRig(uint32_t memory_kib = 580);

  sim::Machine& machine() { return scenario_.machine(); }
  void run(const std::string& keys, const std::function<void()>& body);
  std::string outcome() { return scenario_.outcome(); }
  const std::string& standard_output() { return scenario_.standard_output(); }
  sim::ScreenCapture screen() { return scenario_.screen(); }

  // Every cell of the screen as character | attribute << 8, row after row.
  std::vector<uint16_t> cells();
  // Fills the screen so that no two cells are alike, before the program runs: a cell put
  // back in the wrong place, or not at all, shows.
  void paint_pattern();
  // The cell the pattern put at a position.
  static uint16_t pattern_cell(int row, int column);
  uint16_t cell(int row, int column) { return cells()[size_t((row - 1) * 80 + (column - 1))]; }

  // The BIOS cursor of page 0, 1-based, and its shape.
  int cursor_row() { return machine().cursor_row() + 1; }
  int cursor_column() { return machine().cursor_column() + 1; }
  int cursor_shape() { return machine().cursor_start() << 8 | machine().cursor_end(); }

 private:
  testkit::Scenario scenario_;
};

// True when every cell outside the rectangle top, left, bottom, right (inclusive) is the same
// in both lists of ScreenRig::cells().
bool same_outside(const std::vector<uint16_t>& now, const std::vector<uint16_t>& before, int top, int left,
                  int bottom, int right);

}  // namespace textwin_test
