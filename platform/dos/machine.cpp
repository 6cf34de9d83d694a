// The machine primitives in real mode: each one is the instruction itself. Far memory is
// reached through FS with 16-bit addressing (BX), so DS and ES, which the compiler assumes to
// be the data group, are never touched, and an offset can never exceed FFFFh.
#include "platform/platform.h"

uint8_t port_read(uint16_t port) {
  uint8_t value;
  asm volatile("inb %w1, %b0" : "=a"(value) : "Nd"(port) : "memory");
  return value;
}

void port_write(uint16_t port, uint8_t value) {
  asm volatile("outb %b0, %w1" : : "a"(value), "Nd"(port) : "memory");
}

uint8_t mem_read(uint16_t segment, uint16_t offset) {
  uint8_t value;
  asm volatile("movw %w1, %%fs\n\t"
               "movb %%fs:(%%bx), %b0"
               : "=q"(value)
               : "r"(segment), "b"(offset)
               : "memory");
  return value;
}

uint16_t mem_read16(uint16_t segment, uint16_t offset) {
  uint16_t value;
  asm volatile("movw %w1, %%fs\n\t"
               "movw %%fs:(%%bx), %w0"
               : "=r"(value)
               : "r"(segment), "b"(offset)
               : "memory");
  return value;
}

void mem_write(uint16_t segment, uint16_t offset, uint8_t value) {
  asm volatile("movw %w0, %%fs\n\t"
               "movb %b2, %%fs:(%%bx)"
               :
               : "r"(segment), "b"(offset), "q"(value)
               : "memory");
}

void mem_write16(uint16_t segment, uint16_t offset, uint16_t value) {
  asm volatile("movw %w0, %%fs\n\t"
               "movw %w2, %%fs:(%%bx)"
               :
               : "r"(segment), "b"(offset), "r"(value)
               : "memory");
}

void mem_write32(uint16_t segment, uint16_t offset, uint32_t value) {
  asm volatile("movw %w0, %%fs\n\t"
               "movl %2, %%fs:(%%bx)"
               :
               : "r"(segment), "b"(offset), "r"(value)
               : "memory");
}

void io_delay() {
  // A short jump to the next instruction: it flushes the prefetch queue and costs a few
  // clocks without a bus cycle of its own.
  asm volatile("jmp 1f\n1:" : : : "memory");
}

void exchange_byte(uint16_t segment, uint16_t offset, uint8_t value) {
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

CpuFlags flags_save() {
  CpuFlags flags;
  asm volatile("pushfw\n\t"
               "popw %w0"
               : "=r"(flags)
               :
               : "memory");
  return flags;
}

void flags_restore(CpuFlags flags) {
  asm volatile("pushw %w0\n\t"
               "popfw"
               :
               : "r"(flags)
               : "memory", "cc");
}

void interrupts_off() { asm volatile("cli" : : : "memory"); }

void interrupts_on() { asm volatile("sti" : : : "memory"); }

void halt_processor() { asm volatile("hlt" : : : "memory"); }

// One BIOS software interrupt with the register image in AX..DX. BIOS code is free to change
// BP, SI, DI, DS and ES (several video BIOSes do on scrolls, INT 15h C0h returns a pointer in
// ES), so all of them are kept here. Keyboard and system services return through RETF 2 with
// flags of their own, interrupt flag included: the caller's flags are put back afterwards, so
// only the image reports what the service returned.
template <uint8_t VECTOR>
static void call_bios(BiosRegs& regs) {
  uint16_t ax = regs.ax, bx = regs.bx, cx = regs.cx, dx = regs.dx;
  uint16_t flags;
  asm volatile("pushfw\n\t"
               "pushw %%bp\n\t"
               "pushw %%ds\n\t"
               "pushw %%es\n\t"
               "int %[vector]\n\t"
               "popw %%es\n\t"
               "popw %%ds\n\t"
               "popw %%bp\n\t"
               "pushfw\n\t"
               "popw %w[flags]\n\t"
               "popfw"
               : "+a"(ax), "+b"(bx), "+c"(cx), "+d"(dx), [flags] "=S"(flags)
               : [vector] "i"(VECTOR)
               : "di", "memory", "cc");
  regs.ax = ax;
  regs.bx = bx;
  regs.cx = cx;
  regs.dx = dx;
  regs.flags = flags;
}

void bios_video(BiosRegs& regs) { call_bios<0x10>(regs); }

void bios_keyboard(BiosRegs& regs) { call_bios<0x16>(regs); }

void bios_system(BiosRegs& regs) { call_bios<0x15>(regs); }

MsrValue msr_read(uint32_t index) {
  MsrValue value;
  asm volatile("rdmsr" : "=a"(value.low), "=d"(value.high) : "c"(index) : "memory");
  return value;
}

void msr_write(uint32_t index, MsrValue value) {
  asm volatile("wrmsr" : : "c"(index), "a"(value.low), "d"(value.high) : "memory");
}

void cache_invalidate() { asm volatile("invd" : : : "memory"); }
