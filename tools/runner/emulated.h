// A real-mode DOS program file (an MZ .EXE or a .COM) run on the simulated PC under x86
// emulation: the machine's memory is the processor's memory, its I/O instructions are the
// machine's port cycles, the pages where devices answer are memory-mapped into them, and the
// software interrupts are served by the simulated BIOS and DOS.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sim/machine.h"

namespace runner {

// What DOS needs from a program file to load it.
struct DosProgram {
  bool exe = false;                // MZ header; otherwise a .COM image loaded at PSP:0100h
  std::vector<uint8_t> image;      // the load module (the file after the EXE header)
  uint16_t min_extra = 0;          // EXE: paragraphs needed beyond the image, at least
  uint16_t max_extra = 0;          //      and at most
  uint16_t initial_cs = 0, initial_ip = 0, initial_ss = 0, initial_sp = 0;  // relative to the load segment
  std::vector<std::pair<uint16_t, uint16_t>> relocations;  // offset, segment of each word to fix up

  // Paragraphs of the image in memory.
  uint32_t image_paragraphs() const;
  // The smallest process block DOS will load it into: PSP, image and the EXE's minimum.
  uint32_t minimum_paragraphs() const;
};

// Reads a program file; false with a message when it is not one DOS could load.
bool read_dos_program(const std::string& path, DosProgram* program, std::string* error);
// The same over the file's contents; the messages name the file as `path`.
bool parse_dos_program(const std::vector<uint8_t>& file, const std::string& path, DosProgram* program,
                       std::string* error);

struct LoadedProcess;
class Emulation;
class Interpretation;

// The processor model that runs the program: the project's own real-mode 386
// (tools/runner/x86_cpu.*), or Unicorn's. Both charge the same time block by block and make
// the same bus cycles. Both take loop shortcuts (below): Unicorn's runner skips the passes of
// proven polling loops, the interpreter runs two-block polling loops pass by pass in one go.
enum class EmulatedCpu { Interpreter, Unicorn };
constexpr EmulatedCpu DEFAULT_EMULATED_CPU = EmulatedCpu::Interpreter;
// "interpreter" or "unicorn", and back; false for another name.
const char* emulated_cpu_name(EmulatedCpu cpu);
bool parse_emulated_cpu(const std::string& name, EmulatedCpu* cpu);

// A device-polling loop the emulated processor did not have to run pass by pass: the block
// that starts with its IN (linear address), the port, and the passes the runner made itself,
// exactly as the processor would have (bus cycles, processor time, registers, stack).
struct LoopShortcut {
  uint32_t head = 0;
  uint16_t port = 0;
  uint64_t passes = 0;
  // Of them, the passes made by replaying the pass's decoded instructions (loops with a call,
  // port writes, pauses or stack stores in each pass); the others were made in closed form.
  uint64_t replayed = 0;
};
// What a run's shortcuts did: each loop that took passes, in the order first met.
struct ShortcutReport {
  std::vector<LoopShortcut> loops;
  uint64_t passes() const;
};

// Loads the program as DOS does (a process block from the largest free one, the PSP with
// the command tail " arg1 arg2 ...", relocations, CS:IP and SS:SP from the header) and runs
// it until the machine stops: exit, halt with interrupts masked, restart, a wait for a key
// that will not come, or the time limit. False with a message when the processor faulted
// (an exception, an instruction the emulator cannot run): the machine is then still running.
bool run_emulated(sim::Machine& machine, const DosProgram& program, const std::vector<std::string>& args,
                  std::string* error);
// The same, and what its shortcuts did.
bool run_emulated(sim::Machine& machine, const DosProgram& program, const std::vector<std::string>& args,
                  std::string* error, ShortcutReport* shortcuts, EmulatedCpu cpu = DEFAULT_EMULATED_CPU);

// The emulated processor of one machine, for one run after another (run_emulated makes one
// for its run). The engine is opened and the memory mapped at the first run, which is then
// exactly run_emulated's; each later run resets the processor and drops the code translated
// before, so that it starts as the first did. The machine's device pages must stay where
// they were at the first run. A harness that runs many short programs gives a small
// translation buffer (Unicorn's own is 1 GiB), which makes each reset's flush cheap.
class Emulator {
 public:
  explicit Emulator(sim::Machine& machine, uint32_t translation_buffer_bytes = 0,
                    EmulatedCpu cpu = DEFAULT_EMULATED_CPU);
  ~Emulator();
  Emulator(const Emulator&) = delete;
  Emulator& operator=(const Emulator&) = delete;

  // As run_emulated.
  bool run(const DosProgram& program, const std::vector<std::string>& args, std::string* error);
  // Runs a program load_dos_program has just placed, from the registers it gave it; ends
  // and fails as run_emulated.
  bool run_loaded(const DosProgram& program, const LoadedProcess& process, std::string* error);

  // The loop shortcuts are on unless turned off here (for comparing a run with and without
  // them); a change applies from the next run.
  void set_shortcuts(bool on);
  // What the last run's shortcuts did.
  ShortcutReport shortcuts() const;

 private:
  sim::Machine& machine_;
  std::unique_ptr<Emulation> emulation_;          // Unicorn
  std::unique_ptr<Interpretation> interpretation_;  // or the interpreter
};

}  // namespace runner
