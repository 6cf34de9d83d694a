// Command line of romflash-sim.
#pragma once
#include <string>
#include <utility>
#include <vector>

#include "sim/keyboard.h"
#include "sim/machine.h"
#include "sim/trace.h"
#include "tools/runner/session.h"

namespace romflash_sim {

struct Options {
  sim::MachineConfig config;
  std::string flash_file;
  std::string trace_file;
  sim::TraceSelection trace_selection;  // --trace-only, --trace-compact
  std::string png_file;
  std::string exe_file;
  runner::EmulatedCpu cpu = runner::DEFAULT_EMULATED_CPU;  // --cpu: the processor model of --exe
  bool save_program = false;  // --program save: the host build runs ROMSAVE  // a real-mode DOS program run under x86 emulation instead of the host build
  bool have_keys = false;
  std::vector<sim::Keystroke> keys;
  bool screen = false;
  bool screen_attrs = false;
  bool help = false;
  bool power_off = false;       // --power-off-at given
  uint64_t power_off_at_ns = 0;
  bool reset = false;  // --reset-at given
  uint64_t reset_at_ns = 0;
  // --pace: machine seconds per wall second (1: real time); 0 runs as fast as the host can.
  double pace = 0;
  // Every path option as given, in order ("--flash", "F"): an empty path, or two outputs
  // naming one file, is refused before the run.
  std::vector<std::pair<std::string, std::string>> paths;
  bool chip_seed_given = false;  // --chip-seed on the command line
  std::vector<std::string> program_args;
};

// False with the reason on a usage error: an unknown or malformed option, or a fault the
// chosen board has no hardware for.
bool parse_options(int argc, char** argv, Options* opt, std::string* error);
std::string usage_text();

// The live terminal view (ncurses); false with a message when the terminal cannot show it.
bool run_interactive(runner::Session& session, const Options& opt, std::string* error);

// Whether a picture can be drawn (the console font is there); false with the reason.
bool screen_png_ready(std::string* error);
// The final screen as a picture.
bool write_screen_png(const sim::Machine& machine, const std::string& path, std::string* error);

}  // namespace romflash_sim
