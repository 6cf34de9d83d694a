// DOS's program loader for the emulated run: reading an MZ .EXE or a .COM file, what memory it
// needs, and placing it in a process block of the simulated memory. Sizes are 32-bit
// throughout: an EXE header can describe a load module of up to 32 MiB, far more than the
// 640 KiB of conventional memory, and the loader must say so rather than wrap.
#pragma once
#include <cstdint>
#include <string>

#include "sim/machine.h"
#include "tools/runner/emulated.h"

namespace runner {

// Paragraphs the arena can give a program at most: all of conventional memory above DOS,
// less the arena's first memory control block.
uint32_t largest_program_block_paragraphs();

// The least --memory (KiB of conventional memory free for programs) with which DOS can start
// the program: its memory control block, PSP, load image and the header's minimum.
uint32_t memory_needed_kib(const DosProgram& program);
// The same for the host build, whose process block is its PSP and transfer buffer.
uint32_t host_build_memory_needed_kib();

// Where the program was put and the registers it starts with.
struct LoadedProcess {
  uint16_t psp = 0;
  uint16_t cs = 0, ip = 0, ss = 0, sp = 0, ds = 0, es = 0;
  uint32_t image_base = 0;  // physical address of the load module's first byte
};

// Loads the program as DOS does (a process block from the largest free one, the PSP with the
// command tail, relocations, CS:IP and SS:SP from the header); false with the reason when
// the memory is too small.
bool load_dos_program(sim::Machine& machine, const DosProgram& program, const std::string& tail,
                      LoadedProcess* process, std::string* error);

}  // namespace runner
