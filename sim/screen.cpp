/*
 * Takes a snapshot of the machine's text buffer and answers questions about it as text, attributes
 * or a picture. The constructor copies each cell once, so later queries see that moment even if
 * the machine runs on. Searches work on raw code page 437 bytes, while readable text is converted
 * to UTF-8 one character at a time. For a picture, a font is parsed first and then drawn cell by
 * cell with the sixteen text colours. Rows and columns count from 1 throughout.
 */
#include "sim/screen.h"

#include "sim/machine.h"

namespace sim {

std::string utf8_of_cp437(uint8_t ch) {
  const uint32_t cp = CP437_TO_UNICODE[ch];
  std::string out;
  if (cp < 0x80) {
    out.push_back(char(cp));
  } else if (cp < 0x800) {
    out.push_back(char(0xC0 | cp >> 6));
    out.push_back(char(0x80 | (cp & 0x3F)));
  } else {
    // Three bytes reach U+FFFF, enough for code page 437: U+2500 becomes E2 94 80.
    out.push_back(char(0xE0 | cp >> 12));
    out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(char(0x80 | (cp & 0x3F)));
  }
  return out;
}

ScreenCapture::ScreenCapture(const Machine& machine) : cells_(SCREEN_COLUMNS * SCREEN_ROWS) {
  // Each cell takes two bytes, the character at the even offset and its attribute at the odd one.
  for (int i = 0; i < SCREEN_COLUMNS * SCREEN_ROWS; ++i)
    cells_[i] = Cell{machine.peek(TEXT_BUFFER + 2 * i), machine.peek(TEXT_BUFFER + 2 * i + 1)};
}

std::string ScreenCapture::row_bytes(int row) const {
  std::string s;
  for (int c = 1; c <= SCREEN_COLUMNS; ++c) s.push_back(char(cell(row, c).ch));
  return s;
}

std::string ScreenCapture::row_text(int row) const {
  // Trailing blanks are trimmed before conversion, while one byte is still one column. An entirely
  // blank row gives an empty string.
  std::string bytes = row_bytes(row);
  size_t end = bytes.size();
  while (end > 0 && (bytes[end - 1] == ' ' || bytes[end - 1] == 0)) --end;
  std::string out;
  for (size_t i = 0; i < end; ++i) out += utf8_of_cp437(uint8_t(bytes[i]));
  return out;
}

std::string ScreenCapture::text() const {
  std::string out;
  // Blank rows keep their newline, so line n of the result is always screen row n.
  for (int r = 1; r <= SCREEN_ROWS; ++r) out += row_text(r) + "\n";
  return out;
}

// Two hex digits per column, background nibble first: 0x1F gives "1F", and column c starts at
// offset 2 * (c - 1).
std::string ScreenCapture::row_attributes(int row) const {
  static const char HEX[] = "0123456789ABCDEF";
  std::string out;
  for (int c = 1; c <= SCREEN_COLUMNS; ++c) {
    const uint8_t a = cell(row, c).attribute;
    out.push_back(HEX[a >> 4]);
    out.push_back(HEX[a & 0x0F]);
  }
  return out;
}

std::string ScreenCapture::attribute_map() const {
  std::string out;
  for (int r = 1; r <= SCREEN_ROWS; ++r) out += row_attributes(r) + "\n";
  return out;
}

// Returns the topmost, then leftmost match with the attribute of its first character. Rows are
// searched separately, so text wrapping onto the next row is not found.
std::optional<ScreenCapture::Found> ScreenCapture::find(const std::string& cp437_text) const {
  for (int r = 1; r <= SCREEN_ROWS; ++r) {
    const std::string bytes = row_bytes(r);
    const size_t at = bytes.find(cp437_text);
    if (at != std::string::npos) return Found{r, int(at) + 1, cell(r, int(at) + 1).attribute};
  }
  return std::nullopt;
}

// ---- The picture the VGA makes of it ----------------------------------------------------

namespace {

constexpr uint8_t PSF1_MAGIC_0 = 0x36;
constexpr uint8_t PSF1_MAGIC_1 = 0x04;
constexpr size_t PSF1_HEADER_SIZE = 4;  // magic, mode, bytes per glyph
constexpr int GLYPH_COUNT = 256;
constexpr int CELL_WIDTH = 9;            // 8 font columns and the ninth the VGA adds
constexpr uint8_t LINE_CHARS_FIRST = 0xC0;  // characters whose eighth column repeats in the ninth
constexpr uint8_t LINE_CHARS_LAST = 0xDF;

}  // namespace

// Packed as 0xRRGGBB and indexed by an attribute nibble.
const uint32_t TEXT_COLOURS[16] = {
    0x000000, 0x0000AA, 0x00AA00, 0x00AAAA, 0xAA0000, 0xAA00AA, 0xAA5500, 0xAAAAAA,
    0x555555, 0x5555FF, 0x55FF55, 0x55FFFF, 0xFF5555, 0xFF55FF, 0xFFFF55, 0xFFFFFF,
};

// On failure this writes through error, which must not be null; on success it leaves it untouched.
std::optional<CharacterFont> parse_psf1(const std::vector<uint8_t>& bytes, std::string* error) {
  if (bytes.size() < PSF1_HEADER_SIZE || bytes[0] != PSF1_MAGIC_0 || bytes[1] != PSF1_MAGIC_1) {
    *error = "not a PSF1 font";
    return std::nullopt;
  }
  CharacterFont font;
  font.height = bytes[3];
  const size_t size = size_t(GLYPH_COUNT) * size_t(font.height);
  // At height 16 the file needs at least 4 + 256 * 16 = 4100 bytes. Anything after the first 256
  // glyphs is ignored.
  if (font.height == 0 || bytes.size() < PSF1_HEADER_SIZE + size) {
    *error = "PSF1 font too short for 256 glyphs";
    return std::nullopt;
  }
  font.glyphs.assign(bytes.begin() + PSF1_HEADER_SIZE, bytes.begin() + long(PSF1_HEADER_SIZE + size));
  return font;
}

// Needs a font holding 256 glyphs of font.height bytes each, as parse_psf1 ensures; glyph lookups
// are not bounds-checked.
ScreenPicture render_screen(const ScreenCapture& screen, const CharacterFont& font) {
  ScreenPicture pic;
  pic.width = SCREEN_COLUMNS * CELL_WIDTH;
  pic.height = SCREEN_ROWS * font.height;
  pic.rgb.resize(size_t(pic.width) * size_t(pic.height) * 3);
  auto put = [&](int x, int y, uint32_t colour) {
    const size_t i = 3 * (size_t(y) * size_t(pic.width) + size_t(x));
    pic.rgb[i] = uint8_t(colour >> 16);
    pic.rgb[i + 1] = uint8_t(colour >> 8);
    pic.rgb[i + 2] = uint8_t(colour);
  };
  for (int row = 1; row <= SCREEN_ROWS; ++row) {
    for (int col = 1; col <= SCREEN_COLUMNS; ++col) {
      const Cell c = screen.cell(row, col);
      const uint32_t fg = TEXT_COLOURS[c.attribute & 0x0F];
      // Only three bits choose the background, so attribute 0x9F draws colour 15 on colour 1, and
      // bit 7 has no effect.
      const uint32_t bg = TEXT_COLOURS[(c.attribute >> 4) & 0x07];
      const bool line_char = c.ch >= LINE_CHARS_FIRST && c.ch <= LINE_CHARS_LAST;
      for (int y = 0; y < font.height; ++y) {
        const uint8_t bits = font.glyphs[size_t(c.ch) * size_t(font.height) + size_t(y)];
        const int py = (row - 1) * font.height + y;
        const int px = (col - 1) * CELL_WIDTH;
        // Bit 7 is the leftmost pixel.
        for (int x = 0; x < 8; ++x) put(px + x, py, (bits & (0x80 >> x)) ? fg : bg);
        // Repeating the eighth column lets horizontal box lines join across cells; other
        // characters get a background gap.
        put(px + 8, py, (line_char && (bits & 0x01)) ? fg : bg);
      }
    }
  }
  return pic;
}

}  // namespace sim
