// One power-on of a simulated board with the program run on it: what the front-end, the
// tests and the benchmarks share.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "sim/keyboard.h"
#include "sim/machine.h"

namespace runner {

class Session {
 public:
  explicit Session(const sim::MachineConfig& config);

  sim::Machine& machine() { return *machine_; }
  const sim::Machine& machine() const { return *machine_; }

  // Keys for a headless run; once they are used up, a wait for a key ends the run.
  void set_keys(std::vector<sim::Keystroke> keys);
  // Or any other source of keys (the terminal).
  void set_key_source(sim::KeySource* source) { machine_->keyboard().set_source(source); }

  // The flash chip's contents from a file of exactly 131,072 bytes; false with a message.
  bool load_flash(const std::string& path, std::string* error);
  bool save_flash(const std::string& path, std::string* error);

  // Runs the host build of the program with these arguments (after the program name).
  void run(const std::vector<std::string>& args);

  // "exit N", "halted", "restarted", "waiting for key", "time limit".
  std::string outcome() const { return sim::outcome_text(*machine_); }
  double machine_seconds() const { return double(machine_->clock().now_ns()) / 1e9; }

 private:
  std::unique_ptr<sim::Machine> machine_;
  std::unique_ptr<sim::ScriptKeySource> script_;
};

}  // namespace runner
