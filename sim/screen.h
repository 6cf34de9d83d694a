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
  // The attribute bytes of a row, two hexadecimal digits per cell (160 characters).
  std::string row_attributes(int row) const;
  // All 25 rows of attributes, one line each.
  std::string attribute_map() const;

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

// A code page 437 character generator: 256 glyphs, 8 pixels wide and `height` rows high, one
// byte a row with the leftmost pixel in bit 7.
struct CharacterFont {
  int height = 0;
  std::vector<uint8_t> glyphs;  // 256 * height bytes, glyph after glyph
};
// Reads a PSF1 font from its (uncompressed) bytes; nullopt with a message when they are not
// one, or hold fewer than 256 glyphs.
std::optional<CharacterFont> parse_psf1(const std::vector<uint8_t>& bytes, std::string* error);

// The 16 colours of a text attribute as the VGA's default palette shows them, 0xRRGGBB.
extern const uint32_t TEXT_COLOURS[16];

// The screen as the VGA draws 80 x 25 text mode: cells 9 pixels wide (720 pixels for a row)
// and font.height high (400 for a 16-line font). The ninth column of a cell shows the
// background, except for the line-drawing characters C0h-DFh, which repeat their eighth
// column so that frames join. Attribute bit 7 is blink, the picture shows the visible phase;
// the background colour takes bits 4-6.
struct ScreenPicture {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgb;  // 3 bytes a pixel, row after row
  uint32_t pixel(int x, int y) const {
    const size_t i = 3 * (size_t(y) * size_t(width) + size_t(x));
    return uint32_t(rgb[i]) << 16 | uint32_t(rgb[i + 1]) << 8 | rgb[i + 2];
  }
};
ScreenPicture render_screen(const ScreenCapture& screen, const CharacterFont& font);

}  // namespace sim
