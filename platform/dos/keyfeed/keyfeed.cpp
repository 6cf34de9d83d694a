// KEYFEED.EXE: puts keystrokes into the BIOS keyboard buffer, so that the next program run in
// an unattended DOS session (a DOSBox batch file) reads them through INT 16h or DOS input.
//
//   KEYFEED key...
//
// A key is one character (sent with its US keyboard scan code), a key name (ENTER, ESC, TAB,
// BKSP, SPACE, UP, DOWN, LEFT, RIGHT, HOME, END, PGUP, PGDN, INS, DEL, F1 to F10), or #hhhh,
// the BIOS key word itself (scan code in the high byte, character in the low byte). Keys
// already waiting are replaced. The buffer holds 15 keys at most.
#include "platform/platform.h"

namespace {

// BIOS data area: the keyboard ring buffer and its head (next key to read) and tail (next
// free slot), both offsets from segment 0040h. AT BIOSes keep the ring's bounds at 80h/82h.
const uint16_t BDA_SEGMENT = 0x0040;
const uint16_t BDA_KEYBOARD_HEAD = 0x001A;
const uint16_t BDA_KEYBOARD_TAIL = 0x001C;
const uint16_t BDA_KEYBOARD_START = 0x0080;
const uint16_t BDA_KEYBOARD_END = 0x0082;
const uint16_t DEFAULT_BUFFER_START = 0x001E;
const uint16_t DEFAULT_BUFFER_END = 0x003E;

struct NamedKey {
  const char* name;
  uint16_t word;  // scan code << 8 | character
};
const NamedKey NAMED_KEYS[] = {
    {"ENTER", 0x1C0D}, {"ESC", 0x011B},  {"TAB", 0x0F09},   {"BKSP", 0x0E08}, {"SPACE", 0x3920},
    {"UP", 0x4800},    {"DOWN", 0x5000}, {"LEFT", 0x4B00},  {"RIGHT", 0x4D00}, {"HOME", 0x4700},
    {"END", 0x4F00},   {"PGUP", 0x4900}, {"PGDN", 0x5100},  {"INS", 0x5200},  {"DEL", 0x5300},
    {"F1", 0x3B00},    {"F2", 0x3C00},   {"F3", 0x3D00},    {"F4", 0x3E00},   {"F5", 0x3F00},
    {"F6", 0x4000},    {"F7", 0x4100},   {"F8", 0x4200},    {"F9", 0x4300},   {"F10", 0x4400},
};

// US layout: each character with its scan code; shifted characters share the key's code.
struct KeyRow {
  const char* characters;
  uint8_t first_scan_code;
};
const KeyRow KEY_ROWS[] = {
    {"1234567890-=", 0x02}, {"!@#$%^&*()_+", 0x02}, {"qwertyuiop[]", 0x10}, {"QWERTYUIOP{}", 0x10},
    {"asdfghjkl;'`", 0x1E}, {"ASDFGHJKL:\"~", 0x1E}, {"\\zxcvbnm,./", 0x2B}, {"|ZXCVBNM<>?", 0x2B},
    {" ", 0x39},
};

int16_t hex_digit(char ch) {
  if (ch >= '0' && ch <= '9') return int16_t(ch - '0');
  ch = to_upper(ch);
  if (ch >= 'A' && ch <= 'F') return int16_t(ch - 'A' + 10);
  return -1;
}

// The key word for one argument; false when it names no key.
bool key_word(const char* argument, uint16_t& word) {
  uint16_t length = str_length(argument);
  if (length == 1) {
    for (const KeyRow& row : KEY_ROWS) {
      for (uint16_t i = 0; row.characters[i] != 0; ++i) {
        if (row.characters[i] == argument[0]) {
          word = uint16_t((row.first_scan_code + i) << 8 | uint8_t(argument[0]));
          return true;
        }
      }
    }
    return false;
  }
  if (length == 5 && argument[0] == '#') {
    word = 0;
    for (uint16_t i = 1; i < 5; ++i) {
      int16_t digit = hex_digit(argument[i]);
      if (digit < 0) return false;
      word = uint16_t(word << 4 | digit);
    }
    return true;
  }
  for (const NamedKey& key : NAMED_KEYS) {
    if (str_length(key.name) == length && str_compare_n_nocase(argument, key.name, length) == 0) {
      word = key.word;
      return true;
    }
  }
  return false;
}

}  // namespace

extern "C" int program_main(int argc, const char* const* argv) {
  uint16_t start = mem_read16(BDA_SEGMENT, BDA_KEYBOARD_START);
  uint16_t end = mem_read16(BDA_SEGMENT, BDA_KEYBOARD_END);
  if (start < DEFAULT_BUFFER_START || end <= start || end > 0x0100 || (end - start) % 2 != 0) {
    start = DEFAULT_BUFFER_START;
    end = DEFAULT_BUFFER_END;
  }
  // One slot always stays empty: head == tail means no key waiting.
  uint16_t capacity = uint16_t((end - start) / 2 - 1);

  uint16_t words[64];
  uint16_t count = 0;
  for (int i = 1; i < argc; ++i) {
    if (count == capacity) {
      write_text("KEYFEED: too many keys\r\n");
      return 1;
    }
    if (!key_word(argv[i], words[count++])) {
      write_text("KEYFEED: unknown key ");
      write_text(argv[i]);
      write_text("\r\n");
      return 1;
    }
  }

  CpuFlags flags = flags_save();
  interrupts_off();  // the keyboard interrupt handler writes the same ring
  for (uint16_t i = 0; i < count; ++i) mem_write16(BDA_SEGMENT, uint16_t(start + 2 * i), words[i]);
  mem_write16(BDA_SEGMENT, BDA_KEYBOARD_HEAD, start);
  mem_write16(BDA_SEGMENT, BDA_KEYBOARD_TAIL, uint16_t(start + 2 * count));
  flags_restore(flags);
  return 0;
}
