// The reference processor's work between two bus cycles of the program, as the host build
// charges it: one row per pair of cycles the program makes with processor work between them.
// The build measures the rows on ROMFLASH.EXE under emulation (romflash-work-costs) and
// compiles them as WORK_COSTS; a program that measures them links an empty table instead.
#pragma once
#include <cstddef>
#include <cstdint>

namespace host_work {

enum CycleKind : uint8_t { PORT_IN, PORT_OUT, DEVICE_READ, DEVICE_WRITE, EXCHANGE, PAUSE, INTERRUPT, START };

// The RTC index write is told apart by the register it selects: the status and the seconds
// reads run different code.
constexpr uint32_t RTC_INDEX_PORT = 0x70;
constexpr uint32_t rtc_index(uint32_t index) { return RTC_INDEX_PORT | index << 16; }

struct WorkCost {
  CycleKind prev_kind;
  uint32_t prev_selector;  // port, rtc_index(register), interrupt number, or 0
  CycleKind kind;
  uint32_t selector;
  uint32_t ns;  // the reference processor's time between the two cycles
};

// Distinct cycles (kind and selector) a table may name, START included.
constexpr int MAX_CYCLE_CLASSES = 63;

extern const WorkCost WORK_COSTS[];
extern const size_t WORK_COST_COUNT;

}  // namespace host_work
