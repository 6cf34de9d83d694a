// The simulated PC's virtual clock: nanoseconds since power-on. Every bus access and every
// service the machine performs charges its cost here; devices read it to decide their state.
#pragma once
#include <cstdint>

namespace sim {

class Clock {
 public:
  uint64_t now_ns() const { return now_; }
  void advance(uint64_t ns) { now_ += ns; }
  void reset() { now_ = 0; }

 private:
  uint64_t now_ = 0;
};

// Costs of the machine's bus cycles and services, for a 386/486 board with an 8 MHz ISA bus.
// An ISA I/O cycle with its wait states takes about a microsecond.
constexpr uint64_t PORT_ACCESS_NS = 1000;
// `jmp $+2` flushes the prefetch queue: roughly eight clocks on a 33 MHz 386.
constexpr uint64_t IO_DELAY_NS = 250;
// A RAM cycle through the memory controller (text buffer included).
constexpr uint64_t MEM_ACCESS_NS = 100;
// An 8-bit ROM or flash cycle on the expansion-bus side.
constexpr uint64_t ROM_ACCESS_NS = 300;
// Entering and leaving a BIOS or DOS software interrupt.
constexpr uint64_t SERVICE_CALL_NS = 20000;
// Reading a byte from the diskette: about 45 KB/s at 300 rpm.
constexpr uint64_t DISK_BYTE_NS = 22000;

}  // namespace sim
