/*
 * Runs a test body as a program on a simulated machine and reads its text buffer as 25 rows of 80
 * cells. Tests usually paint a pattern, run the body once, then compare snapshots cell by cell.
 */
#include "tests/textwin/textwin_harness.h"

#include <gtest/gtest.h>

#include "platform/host/host_run.h"

namespace textwin_test {

ScreenRig::ScreenRig(uint32_t memory_kib) : scenario_(sim::Family::Standard) { scenario_.memory_kib = memory_kib; }

void ScreenRig::run(const std::string& keys, const std::function<void()>& body) {
  // A machine whose program has ended stays stopped: one run per rig.
  ASSERT_FALSE(machine().stopped()) << "this rig's machine has already run a program";
  std::string bad;
  auto parsed = sim::parse_key_script(keys, &bad);
  // A failed check returns from here before the body starts, but the calling test carries on.
  ASSERT_TRUE(parsed) << "bad key name in script: " << bad;
  scenario_.session().set_keys(*parsed);
  host::run_function(machine(), body);
}

std::vector<uint16_t> ScreenRig::cells() {
  std::vector<uint16_t> out;
  for (uint32_t i = 0; i < 80 * 25; ++i) out.push_back(machine().peek16(sim::TEXT_BUFFER + 2 * i));
  return out;
}

uint16_t ScreenRig::pattern_cell(int row, int column) {
  const unsigned i = unsigned((row - 1) * 80 + (column - 1));
  // The index, 0 to 1999, is spread over both bytes, so no two cells are equal and misplaced
  // copies show.
  return uint16_t((i & 0xFF) | (0x11 + (i >> 8)) << 8);
}

void ScreenRig::paint_pattern() {
  for (int r = 1; r <= 25; ++r)
    for (int c = 1; c <= 80; ++c) machine().poke16(sim::TEXT_BUFFER + uint32_t((r - 1) * 160 + (c - 1) * 2), pattern_cell(r, c));
}

bool same_outside(const std::vector<uint16_t>& now, const std::vector<uint16_t>& before, int top, int left,
                  int bottom, int right) {
  for (int r = 1; r <= 25; ++r)
    for (int c = 1; c <= 80; ++c) {
      // Cells inside the rectangle are skipped, so callers must check those themselves.
      if (r >= top && r <= bottom && c >= left && c <= right) continue;
      const size_t i = size_t((r - 1) * 80 + (c - 1));
      if (now[i] != before[i]) return false;
    }
  return true;
}

}  // namespace textwin_test
