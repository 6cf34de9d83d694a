// The bus-cycle and flag primitives of the real-mode build, inline: each one is the
// instruction itself. Far memory is reached through FS with 16-bit addressing (BX), so DS and
// ES, which the compiler assumes to be the data group, are never touched, and an offset can
// never exceed FFFFh. Included by platform/platform.h in the real-mode build only.
#ifndef ROMFLASH_PLATFORM_DOS_PRIMITIVES_H
#define ROMFLASH_PLATFORM_DOS_PRIMITIVES_H

inline uint8_t port_read(uint16_t port) {
  uint8_t value;
  asm volatile("inb %w1, %b0" : "=a"(value) : "Nd"(port) : "memory");
  return value;
}

inline void port_write(uint16_t port, uint8_t value) {
  asm volatile("outb %b0, %w1" : : "a"(value), "Nd"(port) : "memory");
}

inline uint8_t mem_read(uint16_t segment, uint16_t offset) {
  uint8_t value;
  asm volatile("movw %w1, %%fs\n\t"
               "movb %%fs:(%%bx), %b0"
               : "=q"(value)
               : "r"(segment), "b"(offset)
               : "memory");
  return value;
}

inline uint16_t mem_read16(uint16_t segment, uint16_t offset) {
  uint16_t value;
  asm volatile("movw %w1, %%fs\n\t"
               "movw %%fs:(%%bx), %w0"
               : "=r"(value)
               : "r"(segment), "b"(offset)
               : "memory");
  return value;
}

inline void mem_write(uint16_t segment, uint16_t offset, uint8_t value) {
  asm volatile("movw %w0, %%fs\n\t"
               "movb %b2, %%fs:(%%bx)"
               :
               : "r"(segment), "b"(offset), "q"(value)
               : "memory");
}

inline void mem_write16(uint16_t segment, uint16_t offset, uint16_t value) {
  asm volatile("movw %w0, %%fs\n\t"
               "movw %w2, %%fs:(%%bx)"
               :
               : "r"(segment), "b"(offset), "r"(value)
               : "memory");
}

inline void mem_write32(uint16_t segment, uint16_t offset, uint32_t value) {
  asm volatile("movw %w0, %%fs\n\t"
               "movl %2, %%fs:(%%bx)"
               :
               : "r"(segment), "b"(offset), "r"(value)
               : "memory");
}

inline void io_delay() {
  // A short jump to the next instruction: it flushes the prefetch queue and costs a few
  // clocks without a bus cycle of its own.
  asm volatile("jmp 1f\n1:" : : : "memory");
}

inline void exchange_byte(uint16_t segment, uint16_t offset, uint8_t value) {
  // The LOCK byte is emitted ahead of the FS override by hand: the assembler would put the
  // segment prefix first, and some emulators (DOSBox 0.74) then lose the override and
  // exchange through DS. XCHG with memory locks the bus on its own anyway.
  asm volatile("movw %w1, %%fs\n\t"
               ".byte 0xF0\n\t"
               "xchgb %b0, %%fs:(%%bx)"
               : "+q"(value)
               : "r"(segment), "b"(offset)
               : "memory");
}

inline CpuFlags flags_save() {
  CpuFlags flags;
  asm volatile("pushfw\n\t"
               "popw %w0"
               : "=r"(flags)
               :
               : "memory");
  return flags;
}

inline void flags_restore(CpuFlags flags) {
  asm volatile("pushw %w0\n\t"
               "popfw"
               :
               : "r"(flags)
               : "memory", "cc");
}

inline void interrupts_off() { asm volatile("cli" : : : "memory"); }

inline void interrupts_on() { asm volatile("sti" : : : "memory"); }

#endif
