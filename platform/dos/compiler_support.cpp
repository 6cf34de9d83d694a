// The few library functions the compiler calls by itself (structure copies and clears, and
// the slot of a pure virtual function). String instructions use CX, SI and DI with ES = DS,
// which the real-mode build always keeps.
#include <stddef.h>

#include "platform/platform.h"

extern "C" {

void* memcpy(void* destination, const void* source, size_t count) {
  void* d = destination;
  asm volatile("rep movsb" : "+D"(d), "+S"(source), "+c"(count) : : "memory");
  return destination;
}

void* memmove(void* destination, const void* source, size_t count) {
  const char* s = static_cast<const char*>(source);
  char* d = static_cast<char*>(destination);
  if (d <= s || d >= s + count) return memcpy(destination, source, count);
  // Overlapping with the destination above the source: copy from the last byte down.
  s += count - 1;
  d += count - 1;
  asm volatile("std\n\t"
               "rep movsb\n\t"
               "cld"
               : "+D"(d), "+S"(s), "+c"(count)
               :
               : "memory");
  return destination;
}

void* memset(void* destination, int value, size_t count) {
  void* d = destination;
  asm volatile("rep stosb" : "+D"(d), "+c"(count) : "a"(value) : "memory");
  return destination;
}

int memcmp(const void* a, const void* b, size_t count) {
  const unsigned char* pa = static_cast<const unsigned char*>(a);
  const unsigned char* pb = static_cast<const unsigned char*>(b);
  for (size_t i = 0; i < count; ++i) {
    if (pa[i] != pb[i]) return pa[i] < pb[i] ? -1 : 1;
  }
  return 0;
}

// Reached only through a broken object; end the process rather than run on.
void __cxa_pure_virtual() { exit_process(0xFF); }

}
