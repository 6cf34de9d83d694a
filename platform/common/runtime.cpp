// String and memory facilities of the run-time, shared by both builds.
#include "platform/platform.h"

uint16_t str_length(const char* text) {
  uint16_t n = 0;
  while (text[n] != 0) ++n;
  return n;
}

void str_copy(char* destination, const char* source) {
  uint16_t i = 0;
  do {
    destination[i] = source[i];
  } while (source[i++] != 0);
}

static char to_lower_ascii(char ch) { return (ch >= 'A' && ch <= 'Z') ? char(ch - 'A' + 'a') : ch; }

char to_upper(char ch) { return (ch >= 'a' && ch <= 'z') ? char(ch - 'a' + 'A') : ch; }

int16_t str_compare_n(const char* a, const char* b, uint16_t count) {
  for (uint16_t i = 0; i < count; ++i) {
    uint8_t ca = uint8_t(a[i]), cb = uint8_t(b[i]);
    if (ca != cb) return ca < cb ? -1 : 1;
    if (ca == 0) return 0;
  }
  return 0;
}

int16_t str_compare_n_nocase(const char* a, const char* b, uint16_t count) {
  for (uint16_t i = 0; i < count; ++i) {
    uint8_t ca = uint8_t(to_lower_ascii(a[i])), cb = uint8_t(to_lower_ascii(b[i]));
    if (ca != cb) return ca < cb ? -1 : 1;
    if (ca == 0) return 0;
  }
  return 0;
}

int16_t mem_compare(const void* a, const void* b, uint16_t count) {
  const uint8_t* pa = static_cast<const uint8_t*>(a);
  const uint8_t* pb = static_cast<const uint8_t*>(b);
  for (uint16_t i = 0; i < count; ++i) {
    if (pa[i] != pb[i]) return pa[i] < pb[i] ? -1 : 1;
  }
  return 0;
}
