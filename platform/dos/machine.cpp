// The machine primitives in real mode that stay out of line: halt, BIOS services, MSR and
// cache instructions. The bus-cycle and flag primitives are inline (primitives.h).
#include "platform/platform.h"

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
