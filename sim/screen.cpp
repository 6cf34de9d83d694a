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
    out.push_back(char(0xE0 | cp >> 12));
    out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(char(0x80 | (cp & 0x3F)));
  }
  return out;
}

ScreenCapture::ScreenCapture(const Machine& machine) : cells_(SCREEN_COLUMNS * SCREEN_ROWS) {
  for (int i = 0; i < SCREEN_COLUMNS * SCREEN_ROWS; ++i)
    cells_[i] = Cell{machine.peek(TEXT_BUFFER + 2 * i), machine.peek(TEXT_BUFFER + 2 * i + 1)};
}

std::string ScreenCapture::row_bytes(int row) const {
  std::string s;
  for (int c = 1; c <= SCREEN_COLUMNS; ++c) s.push_back(char(cell(row, c).ch));
  return s;
}

std::string ScreenCapture::row_text(int row) const {
  std::string bytes = row_bytes(row);
  size_t end = bytes.size();
  while (end > 0 && (bytes[end - 1] == ' ' || bytes[end - 1] == 0)) --end;
  std::string out;
  for (size_t i = 0; i < end; ++i) out += utf8_of_cp437(uint8_t(bytes[i]));
  return out;
}

std::string ScreenCapture::text() const {
  std::string out;
  for (int r = 1; r <= SCREEN_ROWS; ++r) out += row_text(r) + "\n";
  return out;
}

std::optional<ScreenCapture::Found> ScreenCapture::find(const std::string& cp437_text) const {
  for (int r = 1; r <= SCREEN_ROWS; ++r) {
    const std::string bytes = row_bytes(r);
    const size_t at = bytes.find(cp437_text);
    if (at != std::string::npos) return Found{r, int(at) + 1, cell(r, int(at) + 1).attribute};
  }
  return std::nullopt;
}

}  // namespace sim
