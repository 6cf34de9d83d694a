// One power-on of a simulated board with the program run on it: what the front-end, the
// tests and the benchmarks share.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "sim/keyboard.h"
#include "sim/machine.h"
#include "platform/host/host_run.h"
#include "tools/runner/emulated.h"

namespace runner {

class Session {
 public:
  explicit Session(const sim::MachineConfig& config);
  ~Session();

  sim::Machine& machine() { return *machine_; }
  const sim::Machine& machine() const { return *machine_; }

  // Keys for a headless run; once they are used up, a wait for a key ends the run.
  void set_keys(std::vector<sim::Keystroke> keys);
  // Or any other source of keys (the terminal).
  void set_key_source(sim::KeySource* source);

  // The flash chip's contents from a regular file of exactly 131,072 bytes; false with
  // "PATH: reason".
  bool load_flash(const std::string& path, std::string* error);
  // The chip's contents into the file, replaced in one step (toolkit::replace_file): the one
  // way a run writes its flash file, at its end or at any other moment it is saved.
  bool save_flash(const std::string& path, std::string* error);

  // The board's factory image (runner/factory_image.h) in its flash: what a fresh board holds.
  void load_factory_image();

  // Keep track of the result the program showed, for result(): every key the program asks
  // for passes through here, and the screen is read then and at the end; on the block board,
  // which restarts without a result window, the flash cycles are followed too.
  void watch_result();
  // The program's last result as a person reads it: "updated" ("System BIOS is updated."),
  // "failed" ("BIOS update failed."), "not changed" ("BIOS ROM not changed.", "BIOS
  // updating is not allowed."), "saved" and "not saved" (ROMSAVE); "" when it showed none.
  // On the block board without such a window, once the program has restarted the machine:
  // "updated" when it read back, after programming, every byte it programmed and found each
  // as it had programmed it, "failed" when it erased or programmed the flash and did not;
  // none when it left the flash alone, or when the run was cut short before the restart.
  std::string result() const;

  // Which program of the code base the host build runs: the update (the default) or ROMSAVE.
  void set_host_program(host::Program program) { host_program_ = program; }

  // Runs the program with these arguments (after the program name): the host build, or the
  // DOS program file given to use_program_file.
  void run(const std::vector<std::string>& args);

  // Makes run() load a real-mode DOS program (an MZ .EXE or a .COM) and run it under x86
  // emulation; false with a message when the file is not one DOS could load.
  bool use_program_file(const std::string& path, std::string* error);
  // Runs that file once with these arguments; false when the emulated processor faulted
  // (run_error() says where), the machine then being still "running".
  bool run_exe(const std::string& path, const std::vector<std::string>& args);
  bool emulated() const { return program_ != nullptr; }
  const std::string& run_error() const { return run_error_; }
  // What the emulated processor's loop shortcuts did in the last run (none natively).
  const ShortcutReport& shortcuts() const { return shortcuts_; }
  // The processor model of the emulated runs.
  void set_cpu(EmulatedCpu cpu) { cpu_ = cpu; }
  EmulatedCpu cpu() const { return cpu_; }

  // "exit N", "halted", "restarted", "waiting for key", "time limit".
  std::string outcome() const { return sim::outcome_text(*machine_); }
  double machine_seconds() const { return double(machine_->clock().now_ns()) / 1e9; }

 private:
  std::unique_ptr<sim::Machine> machine_;
  std::unique_ptr<sim::ScriptKeySource> script_;
  class ResultWatch;
  std::unique_ptr<ResultWatch> watch_;
  std::unique_ptr<DosProgram> program_;
  std::string run_error_;
  ShortcutReport shortcuts_;
  EmulatedCpu cpu_ = DEFAULT_EMULATED_CPU;
  host::Program host_program_ = host::Program::Update;
};

}  // namespace runner
