// Shared pieces of the tests that run the update procedure on a simulated board: data
// files, the expected text of the pop-up windows, and the program's DOS blocks.
#pragma once
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "sim/dos.h"
#include "sim/screen.h"
#include "tests/support/scenario.h"
#include "tools/datafile/datafile.h"

namespace flowtest {

// Colours of the procedure's screens.
constexpr uint8_t BODY = 0x70;
constexpr uint8_t FRAME = 0x71;
constexpr uint8_t ALERT = 0x4F;
constexpr uint8_t BUSY = 0xF0;
constexpr uint8_t HIGHLIGHT = 0x07;

constexpr uint8_t DOUBLE_TOP_LEFT = 0xC9;  // ╔

// The file menu: its title line, and the column its names start at (left border 13 for the
// 57-column menu, then a margin).
inline const std::string MENU_TITLE = "BIOS Update Utility.  Version 2.16. Select Data File.";
constexpr int MENU_TEXT_COLUMN = 15;

using Lines = std::vector<std::pair<int, std::string>>;

inline std::vector<uint8_t> image_for(sim::Family family, uint32_t seed = 1) {
  return datafile::make_random(family, seed);
}

inline std::vector<uint8_t> with_wrong_check(sim::Family family, uint32_t seed = 2) {
  std::vector<uint8_t> bytes = datafile::make_random(family, seed);
  datafile::write_stored_check(bytes, family, uint16_t(datafile::stored_check(bytes, family) ^ 0x8000));
  return bytes;
}

// The pop-up at rows 14-24, columns 47-75: double frame, exactly these lines centred on
// column 61 in the body colour, every other inner cell blank.
inline void expect_popup(const sim::ScreenCapture& screen, const Lines& lines, uint8_t body, uint8_t frame) {
  constexpr int TOP = 14, LEFT = 47, BOTTOM = 24, RIGHT = 75, CENTRE = 61;
  EXPECT_EQ(screen.cell(TOP, LEFT).ch, DOUBLE_TOP_LEFT);
  EXPECT_EQ(screen.cell(TOP, LEFT).attribute, frame);
  EXPECT_EQ(screen.cell(BOTTOM, RIGHT).attribute, frame);
  for (int row = TOP + 1; row < BOTTOM; ++row) {
    std::string expected(RIGHT - LEFT - 1, ' ');
    for (const auto& [r, text] : lines)
      if (r == row) expected.replace(size_t(CENTRE - int(text.size()) / 2 - (LEFT + 1)), text.size(), text);
    EXPECT_EQ(screen.row_bytes(row).substr(LEFT, expected.size()), expected) << "row " << row;
    for (int column = LEFT + 1; column < RIGHT; ++column)
      ASSERT_EQ(screen.cell(row, column).attribute, body) << "row " << row << " column " << column;
  }
}

// Sizes in paragraphs of the DOS blocks the program holds, its own process block left out.
inline std::vector<uint16_t> program_blocks(sim::Machine& machine) {
  std::vector<uint16_t> out;
  const uint16_t psp = machine.dos().psp_segment();
  uint32_t seg = sim::ARENA_FIRST_SEGMENT;
  for (;;) {
    const uint32_t mcb = seg << 4;
    const uint8_t kind = machine.peek(mcb);
    if (kind != 'M' && kind != 'Z') break;
    const uint16_t size = machine.peek16(mcb + 3);
    if (machine.peek16(mcb + 1) == psp && seg + 1 != psp) out.push_back(size);
    if (kind == 'Z') break;
    seg += 1u + size;
  }
  return out;
}

constexpr uint16_t SMALL_PIECE_PARAGRAPHS = 0x200;  // pieces 0 and 3, 8 KiB
constexpr uint16_t LARGE_PIECE_PARAGRAPHS = 0xE00;  // pieces 1 and 2, 56 KiB

// The image pieces among the program's blocks: how many of each size.
struct Pieces {
  int small = 0, large = 0;
  bool operator==(const Pieces& o) const { return small == o.small && large == o.large; }
};
inline Pieces image_pieces(sim::Machine& machine) {
  Pieces p;
  for (uint16_t size : program_blocks(machine)) {
    p.small += size == SMALL_PIECE_PARAGRAPHS;
    p.large += size == LARGE_PIECE_PARAGRAPHS;
  }
  return p;
}
inline std::ostream& operator<<(std::ostream& os, const Pieces& p) {
  return os << "{small " << p.small << ", large " << p.large << "}";
}

// A key script that can act on the world just before handing out a given key (the user
// swapping diskettes while a prompt is up).
class HookedKeys : public sim::KeySource {
 public:
  HookedKeys(const std::string& script, size_t hook_at, std::function<void()> hook)
      : hook_at_(hook_at), hook_(std::move(hook)) {
    std::string bad;
    keys_ = *sim::parse_key_script(script, &bad);
  }
  std::optional<sim::Keystroke> next_key() override {
    if (next_ >= keys_.size()) return std::nullopt;
    if (next_ == hook_at_) hook_();
    return keys_[next_++];
  }

 private:
  std::vector<sim::Keystroke> keys_;
  size_t next_ = 0;
  size_t hook_at_;
  std::function<void()> hook_;
};

}  // namespace flowtest
