// The keyboard as the BIOS sees it: keystrokes with a scan code and a character byte, queued
// until the program takes them. Keys come from a KeySource: a script for headless runs, the
// terminal for interactive ones.
#pragma once
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

namespace sim {

struct Keystroke {
  uint8_t scan;
  uint8_t ch;  // 0 for function and cursor keys
  uint16_t bios_word() const { return uint16_t(scan << 8 | ch); }
};

// Parses one key name of a key script: a single character stands for itself; names such as
// Enter, Esc, Up, Down, Left, Right, F1..F10, PgUp, PgDn, Home, End, Ins, Del, Space, Tab,
// Backspace stand for those keys. Case-insensitive for names. nullopt for an unknown name.
std::optional<Keystroke> parse_key_name(const std::string& name);
// A whole script: names separated by white space. Sets `error` to the first bad name.
std::optional<std::vector<Keystroke>> parse_key_script(const std::string& script, std::string* error);

// The keystroke a US keyboard produces for a character, if any.
std::optional<Keystroke> keystroke_for_char(uint8_t ch);

class KeySource {
 public:
  virtual ~KeySource() = default;
  // Delivers the next keystroke, waiting for one if the source is interactive; nullopt when
  // the source has no more keys to give.
  virtual std::optional<Keystroke> next_key() = 0;
};

class ScriptKeySource : public KeySource {
 public:
  explicit ScriptKeySource(std::vector<Keystroke> keys) : keys_(keys.begin(), keys.end()) {}
  std::optional<Keystroke> next_key() override {
    if (keys_.empty()) return std::nullopt;
    Keystroke k = keys_.front();
    keys_.pop_front();
    return k;
  }
  size_t remaining() const { return keys_.size(); }

 private:
  std::deque<Keystroke> keys_;
};

class Keyboard {
 public:
  void set_source(KeySource* source) { source_ = source; }
  // Type a key into the buffer directly (tests of the keyboard itself).
  void push(Keystroke k) { buffer_.push_back(k); }

  // The next keystroke without taking it; pulls from the source when the buffer is empty.
  // nullopt when no key will ever come.
  std::optional<Keystroke> peek();
  std::optional<Keystroke> take();
  uint64_t keys_taken() const { return taken_; }

 private:
  std::deque<Keystroke> buffer_;
  KeySource* source_ = nullptr;
  uint64_t taken_ = 0;
};

}  // namespace sim
