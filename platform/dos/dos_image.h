// What the start-up code and the linker script tell the rest of the real-mode build about the
// loaded program: where its PSP is and where its data group ends.
#ifndef ROMFLASH_PLATFORM_DOS_DOS_IMAGE_H
#define ROMFLASH_PLATFORM_DOS_DOS_IMAGE_H

#include <stdint.h>

extern "C" {
// Segment of the Program Segment Prefix, stored by the start-up code.
extern uint16_t dos_psp_segment;
// End of the stack, the last byte the program owns in its data group (set by the linker).
extern char __stack_top[];
// Entered from the start-up code with DS = ES = SS = data group.
[[noreturn]] void dos_start();
}

#endif
