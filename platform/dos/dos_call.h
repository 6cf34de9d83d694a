// INT 21h from real-mode C++: a register image in AX..DX, the call, and the carry flag that
// the file and memory services set on failure. The program's DOS services and the DOSBox
// helpers make their calls through these. Each program file gets its own copy (internal
// linkage), so that the compiler may call them the cheapest way it finds.
#ifndef ROMFLASH_PLATFORM_DOS_DOS_CALL_H
#define ROMFLASH_PLATFORM_DOS_DOS_CALL_H

#include <stdint.h>

#include "platform/platform.h"

namespace dos_call {

struct DosRegs {
  uint16_t ax;
  uint16_t bx;
  uint16_t cx;
  uint16_t dx;
};

inline uint16_t function(uint8_t ah, uint8_t al = 0) { return uint16_t(ah << 8 | al); }

inline uint16_t near_offset(const void* pointer) { return uint16_t(reinterpret_cast<uintptr_t>(pointer)); }

// INT 21h with the register image in AX..DX; returns the carry flag, which the file and
// memory services set on failure. The caller's flags are put back afterwards: whatever a
// resident program in the INT 21h chain returns with, the interrupt state stays the caller's.
[[gnu::unused]] static bool call_dos(DosRegs& regs) {
  uint16_t flags;
  asm volatile("pushfw\n\t"
               "int $0x21\n\t"
               "pushfw\n\t"
               "popw %w[flags]\n\t"
               "popfw"
               : "+a"(regs.ax), "+b"(regs.bx), "+c"(regs.cx), "+d"(regs.dx), [flags] "=S"(flags)
               :
               : "memory", "cc");
  return (flags & FLAG_CARRY) != 0;
}

// The same with DS = `segment` for the call (a far buffer at DS:DX). Nothing inside reaches
// memory through DS while it holds the other segment.
[[gnu::unused]] static bool call_dos_with_ds(DosRegs& regs, uint16_t segment) {
  uint16_t flags;
  asm volatile("pushfw\n\t"
               "pushw %%ds\n\t"
               "movw %w[segment], %%ds\n\t"
               "int $0x21\n\t"
               "popw %%ds\n\t"
               "pushfw\n\t"
               "popw %w[flags]\n\t"
               "popfw"
               : "+a"(regs.ax), "+b"(regs.bx), "+c"(regs.cx), "+d"(regs.dx), [flags] "=S"(flags)
               : [segment] "D"(segment)
               : "memory", "cc");
  return (flags & FLAG_CARRY) != 0;
}

// The same with ES = `segment` for the call (a memory block).
[[gnu::unused]] static bool call_dos_with_es(DosRegs& regs, uint16_t segment) {
  uint16_t flags;
  asm volatile("pushfw\n\t"
               "pushw %%es\n\t"
               "movw %w[segment], %%es\n\t"
               "int $0x21\n\t"
               "popw %%es\n\t"
               "pushfw\n\t"
               "popw %w[flags]\n\t"
               "popfw"
               : "+a"(regs.ax), "+b"(regs.bx), "+c"(regs.cx), "+d"(regs.dx), [flags] "=S"(flags)
               : [segment] "D"(segment)
               : "memory", "cc");
  return (flags & FLAG_CARRY) != 0;
}

}  // namespace dos_call

#endif
