/*
 * Turns key names, characters and whole scripts into scan code and character pairs, and hands them
 * out through a buffer in front of a key source. A script is split into words, each looked up
 * first as a single character or else as a name. The buffer is shared by looking and taking: both
 * fill it from the source only when it is empty, so keys pushed directly are delivered before the
 * source is asked again.
 */
#include "sim/keyboard.h"

#include <cctype>
#include <sstream>

namespace sim {

namespace {

// Names here must be lower case, because the lookup lowers its input before comparing.
struct NamedKey {
  const char* name;
  uint8_t scan;
  uint8_t ch;
};

// Scan codes of the AT keyboard as the BIOS reports them (set 1).
constexpr NamedKey NAMED_KEYS[] = {
    {"enter", 0x1C, 0x0D}, {"esc", 0x01, 0x1B},  {"escape", 0x01, 0x1B}, {"space", 0x39, 0x20},
    {"tab", 0x0F, 0x09},   {"backspace", 0x0E, 0x08}, {"up", 0x48, 0},   {"down", 0x50, 0},
    {"left", 0x4B, 0},     {"right", 0x4D, 0},   {"pgup", 0x49, 0},      {"pgdn", 0x51, 0},
    {"pageup", 0x49, 0},   {"pagedown", 0x51, 0}, {"home", 0x47, 0},     {"end", 0x4F, 0},
    {"ins", 0x52, 0},      {"insert", 0x52, 0},  {"del", 0x53, 0},       {"delete", 0x53, 0},
    {"f1", 0x3B, 0},       {"f2", 0x3C, 0},      {"f3", 0x3D, 0},        {"f4", 0x3E, 0},
    {"f5", 0x3F, 0},       {"f6", 0x40, 0},      {"f7", 0x41, 0},        {"f8", 0x42, 0},
    {"f9", 0x43, 0},       {"f10", 0x44, 0},
};

// Unshifted and shifted characters of the US layout, by scan code.
struct KeyCap {
  uint8_t scan;
  char plain;
  char shifted;
};
constexpr KeyCap KEY_CAPS[] = {
    {0x02, '1', '!'}, {0x03, '2', '@'}, {0x04, '3', '#'}, {0x05, '4', '$'}, {0x06, '5', '%'},
    {0x07, '6', '^'}, {0x08, '7', '&'}, {0x09, '8', '*'}, {0x0A, '9', '('}, {0x0B, '0', ')'},
    {0x0C, '-', '_'}, {0x0D, '=', '+'}, {0x10, 'q', 'Q'}, {0x11, 'w', 'W'}, {0x12, 'e', 'E'},
    {0x13, 'r', 'R'}, {0x14, 't', 'T'}, {0x15, 'y', 'Y'}, {0x16, 'u', 'U'}, {0x17, 'i', 'I'},
    {0x18, 'o', 'O'}, {0x19, 'p', 'P'}, {0x1A, '[', '{'}, {0x1B, ']', '}'}, {0x1E, 'a', 'A'},
    {0x1F, 's', 'S'}, {0x20, 'd', 'D'}, {0x21, 'f', 'F'}, {0x22, 'g', 'G'}, {0x23, 'h', 'H'},
    {0x24, 'j', 'J'}, {0x25, 'k', 'K'}, {0x26, 'l', 'L'}, {0x27, ';', ':'}, {0x28, '\'', '"'},
    {0x29, '`', '~'}, {0x2B, '\\', '|'}, {0x2C, 'z', 'Z'}, {0x2D, 'x', 'X'}, {0x2E, 'c', 'C'},
    {0x2F, 'v', 'V'}, {0x30, 'b', 'B'}, {0x31, 'n', 'N'}, {0x32, 'm', 'M'}, {0x33, ',', '<'},
    {0x34, '.', '>'}, {0x35, '/', '?'}, {0x39, ' ', ' '},
};

}  // namespace

std::optional<Keystroke> keystroke_for_char(uint8_t ch) {
  if (ch == 0x0D) return Keystroke{0x1C, 0x0D};
  if (ch == 0x1B) return Keystroke{0x01, 0x1B};
  if (ch == 0x09) return Keystroke{0x0F, 0x09};
  if (ch == 0x08) return Keystroke{0x0E, 0x08};
  for (const KeyCap& cap : KEY_CAPS) {
    // The character asked for is kept, not the cap's plain one: 'A' matches the cap 0x1E and gives
    // BIOS word 0x1E41, 'a' gives 0x1E61.
    if (uint8_t(cap.plain) == ch || uint8_t(cap.shifted) == ch) return Keystroke{cap.scan, ch};
  }
  return std::nullopt;
}

std::optional<Keystroke> parse_key_name(const std::string& name) {
  // Must come before the lowering below, or "A" would lose its shift.
  if (name.size() == 1) return keystroke_for_char(uint8_t(name[0]));
  std::string lower;
  // The cast matters: tolower is undefined for a negative char.
  for (char c : name) lower.push_back(char(std::tolower(uint8_t(c))));
  for (const NamedKey& k : NAMED_KEYS) {
    if (lower == k.name) return Keystroke{k.scan, k.ch};
  }
  return std::nullopt;
}

// All or nothing: one bad word discards the keys already parsed. An empty script gives an empty
// list, not nullopt.
std::optional<std::vector<Keystroke>> parse_key_script(const std::string& script, std::string* error) {
  std::istringstream in(script);
  std::vector<Keystroke> keys;
  std::string word;
  while (in >> word) {
    auto k = parse_key_name(word);
    if (!k) {
      if (error) *error = word;
      return std::nullopt;
    }
    keys.push_back(*k);
  }
  return keys;
}

std::optional<Keystroke> Keyboard::peek() {
  if (buffer_.empty() && source_) {
    // The pulled key stays in the buffer, so repeated peeks see the same key and the source does
    // not advance.
    if (auto k = source_->next_key()) buffer_.push_back(*k);
  }
  if (buffer_.empty()) return std::nullopt;
  return buffer_.front();
}

std::optional<Keystroke> Keyboard::take() {
  auto k = peek();
  // Only a delivered key is counted.
  if (k) {
    buffer_.pop_front();
    ++taken_;
  }
  return k;
}

}  // namespace sim
