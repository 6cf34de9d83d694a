// Command lines of romflash-bench: the benchmark's own and that of its power-cut rehearsal.
#pragma once
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

#include "tools/runner/emulated.h"

#include "sim/board.h"

namespace romflash_bench {

struct Options {
  int runs = 3;
  int emulated_worst_runs = 1;
  std::vector<sim::Family> families{std::begin(sim::ALL_FAMILIES), std::end(sim::ALL_FAMILIES)};
  bool native = true;
  bool emulated = true;
  bool worst = true;
  bool memory = true;
  bool work_costs = false;
  std::string exe = std::string(ROMFLASH_BUILD_DIR) + "/ROMFLASH.EXE";
  bool exe_given = false;
  runner::EmulatedCpu cpu = runner::DEFAULT_EMULATED_CPU;
};

// Throws toolkit::UsageError on a wrong command line; sets `help` for --help.
Options parse_options(int argc, char** argv, bool* help);
// The options' --help lines, their help text from `column`.
std::string options_help(size_t column);

// romflash-bench --power-cuts ...
struct PowerCutOptions {
  std::vector<sim::Family> families;  // empty: every family
  double step_s = 0.1;  // the grid of plain cuts between the flash's changes
  unsigned jobs = 0;  // 0: one per core
  std::string csv_file;  // --csv FILE: one row per cut
  std::vector<uint64_t> seeds;  // --seed N...: these chip specimens instead of the named set
  unsigned retries = 100;       // --retries N: at least this many per configuration
  unsigned replays = 4;         // --replays N: real cuts checked per specimen's observed run
  unsigned resets = 2;          // --resets N: reset runs per specimen
  bool specimens_only = false;  // --specimens: print the specimen set and stop
  bool list = false;  // --list: the default seed's cuts a real run followed, one row each
  bool help = false;  // --help was met (the arguments after it are not read)
};
// Throws toolkit::UsageError on a wrong command line.
PowerCutOptions parse_power_cut_options(int argc, char** argv);

}  // namespace romflash_bench
