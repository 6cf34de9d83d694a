// One whole update on a simulated board, as the benchmarks and the processor-time measurement
// run it: a good update or the worst case, by the host build or ROMFLASH.EXE under emulation,
// checked against what the case promises.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "sim/families.h"
#include "sim/machine.h"
#include "tools/runner/emulated.h"

namespace romflash_bench {

constexpr uint32_t DEFAULT_MEMORY_KIB = 580;  // what romflash-sim and the tests give by default
constexpr uint32_t BOOT_BLOCK = 0x1E000;      // the block board writes the top 8 KiB only with /B

enum class Program { Native, Emulated };
enum class Case { Good, Worst };

const char* program_name(Program p);
const char* case_name(Case c);
bool is_pulse(sim::Family f);

// A fresh folder in the temporary directory, removed afterwards.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& path() const { return path_; }
  void write(const std::string& name, const std::vector<uint8_t>& bytes) const;

 private:
  std::string path_;
};

struct Measurement {
  double wall_s = 0;
  double machine_s = 0;
  uint64_t port_cycles = 0;
  std::string outcome;
  std::string problem;  // empty when the run ended as the case promises
  runner::ShortcutReport shortcuts;  // emulated: the loop passes the runner made itself
  bool ok() const { return problem.empty(); }
};

// The emulated program's own process block beyond the host build's, in whole KiB: added to
// the default memory so that both programs have the same room for what they allocate.
uint32_t emulated_extra_kib(const runner::DosProgram& program);

// Sees every bus cycle of a run (through the trace, recording nothing).
using CycleObserver = std::function<void(const sim::Machine&, const sim::TraceEvent&)>;

// One whole update, from the first key to the halt or restart.
//  good:  a valid image, every byte takes.
//  worst: pulse boards: the last byte never programs, so the first attempt fails at its end,
//         every byte is forced to 00h with the full count of pulses, and the second erase
//         and programming fail again: "BIOS update failed.". Block board: /B (every block)
//         with the last byte unprogrammable: the last row is tried MAX_BLOCK_ATTEMPTS times.
// `exe` is the program file of the emulated runs, which run on the processor model set here
// (the interpreter unless set otherwise).
void set_emulated_cpu(runner::EmulatedCpu cpu);
Measurement run_update(const std::string& exe, sim::Family family, Program program, Case kase,
                       std::optional<uint32_t> memory_kib = std::nullopt, const CycleObserver& observer = {});

}  // namespace romflash_bench
