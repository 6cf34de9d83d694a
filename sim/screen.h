// Reading the colour text screen out of the simulated text buffer: characters as UTF-8 and
// attributes, for front-ends and tests.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sim {

class Machine;

extern const uint16_t CP437_TO_UNICODE[256];

std::string utf8_of_cp437(uint8_t ch);

struct Cell {
  uint8_t ch;
  uint8_t attribute;
};

// A copy of the 80 x 25 screen; rows and columns counted from 1 as the program counts them.
class ScreenCapture {
 public:
  explicit ScreenCapture(const Machine& machine);
  Cell cell(int row, int column) const { return cells_[(row - 1) * 80 + (column - 1)]; }
  // One row as UTF-8, trailing blanks trimmed.
  std::string row_text(int row) const;
  // The raw code page 437 bytes of a row, untrimmed.
  std::string row_bytes(int row) const;
  // All 25 rows, one line each.
  std::string text() const;

  struct Found {
    int row;
    int column;
    uint8_t attribute;  // of the first character
  };
  // The first place (top to bottom, left to right) where the code page 437 text stands.
  std::optional<Found> find(const std::string& cp437_text) const;

 private:
  std::vector<Cell> cells_;
};

}  // namespace sim
