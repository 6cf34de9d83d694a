// The processor time of the emulated run, the same whichever processor model runs the
// program: each block it enters is charged by its size in bytes, at the rate of a 386DX at
// 33 MHz, with the prefetch queue's refill after the branch into it; a recovery pause
// (`jmp $+2`) costs what the machine charges for it, as in the host build.
#pragma once
#include <cstdint>

namespace runner {

// A 386DX at 33 MHz: one clock is 30.3 ns.
constexpr uint64_t CPU_CLOCK_PS = 30303;
// Entering a block means a taken jump, call or return before it: the prefetch queue is
// refilled, about 7 clocks beyond the bytes of the branch itself.
constexpr uint64_t BLOCK_ENTRY_CLOCKS = 7;
// Straight-line code: about 4.4 clocks for an instruction of 3.5 bytes (16-bit code with
// 32-bit operand and address prefixes), 1.25 clocks a byte; kept in quarter clocks.
constexpr uint64_t CODE_BYTE_QUARTER_CLOCKS = 5;
// The recovery pause `jmp $+2` is charged by the machine (Machine::io_delay), not by size.
constexpr uint32_t IO_DELAY_BYTES = 2;
// Processor time is handed to the machine at its next bus cycle, or after this much.
constexpr uint64_t LONGEST_UNCHARGED_PS = 100000000;  // 100 us

// The processor time of a block of `bytes`: its code, and with the refill after the branch
// into it.
constexpr uint64_t code_ps(uint32_t bytes) { return uint64_t(bytes) * CODE_BYTE_QUARTER_CLOCKS * CPU_CLOCK_PS / 4; }
constexpr uint64_t block_ps(uint32_t bytes) {
  return (4 * BLOCK_ENTRY_CLOCKS + uint64_t(bytes) * CODE_BYTE_QUARTER_CLOCKS) * CPU_CLOCK_PS / 4;
}
// The jump of a recovery pause, charged with its block and given back when the pause is made.
constexpr uint64_t PAUSE_JUMP_PS = IO_DELAY_BYTES * CODE_BYTE_QUARTER_CLOCKS * CPU_CLOCK_PS / 4;

}  // namespace runner
