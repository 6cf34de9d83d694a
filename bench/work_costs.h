// The processor-time table of the host build, measured: ROMFLASH.EXE under emulation runs a
// good update and the worst case on every family, and the processor time between each pair
// of consecutive bus cycles is averaged by pair. The runs go side by side, one process each.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "sim/families.h"

namespace romflash_bench {

// One row: the two cycles as the table names them ("PORT_IN, 0x61", "PORT_OUT,
// rtc_index(0x0A)", "INTERRUPT, 0x21", "START, 0") and the average time between them.
struct WorkCostRow {
  std::string previous, cycle;
  uint64_t ns;
};

// Runs the measurement with up to `jobs` processes; false with the reason when a run failed
// or the table would name more cycles than the host build's model holds.
bool measure_work_costs(const std::string& exe, const std::vector<sim::Family>& families, unsigned jobs,
                        std::vector<WorkCostRow>* rows, std::string* problem);

// The rows as the lines of the table's initialiser, "    {PORT_IN, 0x61, PORT_IN, 0x61, 1234},".
std::string work_cost_lines(const std::vector<WorkCostRow>& rows);

// A fingerprint of a file's bytes (FNV-1a, 64 bits) as 16 hexadecimal digits; "" when the
// file cannot be read.
std::string file_fingerprint(const std::string& path);

}  // namespace romflash_bench
