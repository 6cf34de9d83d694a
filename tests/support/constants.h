// Figures many test files write alike: machine time in the simulated PC's unit (the
// nanosecond), the flash offset of the block board's boot block, the keys of a plain update.
#pragma once
#include <cstdint>

namespace testkit {

constexpr uint64_t US = 1000;
constexpr uint64_t MS = 1000 * US;
constexpr uint32_t BOOT_BLOCK = 0x1E000;      // the top 8 KiB: reset vector and boot code
const char* const UPDATE_KEYS = "Enter y n";  // the first file, yes, do not cancel

}  // namespace testkit
