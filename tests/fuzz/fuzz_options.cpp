// Arbitrary command lines through the parse step of the host tools: romflash-sim, romflash-dat
// and romflash-bench (its own options and those of --power-cuts). Only the parse runs, never
// the command, so no file is read or written and thousands of command lines a second are
// judged.
//
// Input: the first byte picks the tool; the rest is the argument vector, arguments separated
// by NUL bytes (so an argument can hold any other byte, newlines and all).
//
// Checks on every input: the parse either accepts the command line or refuses it with a
// reason that is one line, not empty; the only exception a parser may throw is
// toolkit::UsageError, which the tools' guarded_main turns into the usage status, and its
// message obeys the same rule. An accepted command line is a configuration the command can
// run with: the values lie in the ranges --help gives.
#include <stdio.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include "bench/options.h"
#include "sim/board.h"
#include "tests/fuzz/fuzz_support.h"
#include "tools/common/cli.h"
#include "tools/romflash_dat/options.h"
#include "tools/romflash_sim/options.h"

namespace {

using fuzzkit::require;

// The reason must not be empty, and the tool's usage message printed from it must be its two
// lines: "NAME: REASON" (one line, whatever bytes the arguments it quotes hold) and the
// pointer to --help. The message is printed into memory by the tools' own usage_error.
void check_reason(const char* tool, const std::string& reason) {
  require(!reason.empty(), std::string(tool) + ": a usage error without a reason");
  char* text = nullptr;
  size_t length = 0;
  FILE* memory = open_memstream(&text, &length);
  if (!memory) fuzzkit::fail("open_memstream failed");
  FILE* const saved = stderr;
  stderr = memory;
  const toolkit::ToolConventions conventions{tool, 2, 3, 4};
  toolkit::usage_error(conventions, reason);
  stderr = saved;
  std::fclose(memory);
  const std::string printed(text, length);
  std::free(text);
  const std::string head = std::string(tool) + ": ";
  const std::string tail = std::string("\nTry '") + tool + " --help'.\n";
  require(printed.size() > head.size() + tail.size() && printed.compare(0, head.size(), head) == 0 &&
              printed.compare(printed.size() - tail.size(), tail.size(), tail) == 0,
          std::string(tool) + ": a usage message not of its two lines: " + printed);
  const std::string line = printed.substr(head.size(), printed.size() - head.size() - tail.size());
  require(fuzzkit::one_clean_line(line), std::string(tool) + ": a usage message's reason breaks its line: " + reason);
}

bool known_family(sim::Family f) {
  for (sim::Family g : sim::ALL_FAMILIES)
    if (f == g) return true;
  return false;
}

void parse_sim(std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  romflash_sim::Options opt;
  std::string error;
  if (!romflash_sim::parse_options(int(argv.size() - 1), argv.data(), &opt, &error)) {
    check_reason("romflash-sim", error);
    return;
  }
  require(error.empty(), "romflash-sim: accepted with a reason set: " + error);
  require(known_family(opt.config.board.family), "romflash-sim: accepted an unknown board family");
  require(!opt.power_off || opt.power_off_at_ns <= uint64_t(1000000) * 1000000000u,
          "romflash-sim: a power cut beyond the longest run");
  require(!opt.have_keys || opt.keys.size() < 1000000, "romflash-sim: an unbounded key script");
}

void parse_dat(const std::vector<std::string>& args) {
  romflash_dat::Command c;
  std::string error;
  if (!romflash_dat::parse_command_line(std::vector<std::string>(args.begin() + 1, args.end()), &c, &error)) {
    check_reason("romflash-dat", error);
    return;
  }
  require(error.empty(), "romflash-dat: accepted with a reason set: " + error);
  if (c.kind == romflash_dat::Command::Info) require(!c.args.empty(), "romflash-dat: info accepted without a FILE");
  if (c.kind == romflash_dat::Command::Stamp || c.kind == romflash_dat::Command::Make) {
    const romflash_dat::Options& o = c.options;
    require(o.family && known_family(*o.family), "romflash-dat: stamp or make accepted without a family");
    require(o.files.size() == 1, "romflash-dat: stamp or make accepted without exactly one file");
    require(!(o.fill && o.seed), "romflash-dat: --fill and --random both accepted");
    require(!o.size || *o.size <= 0x1000000, "romflash-dat: a --size over 16 MiB accepted");
  }
}

void parse_bench(std::vector<std::string>& args, bool power_cuts) {
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const int argc = int(argv.size() - 1);
  try {
    if (power_cuts) {
      const romflash_bench::PowerCutOptions o = romflash_bench::parse_power_cut_options(argc, argv.data());
      if (!o.help) {
        require(o.step_s >= 0.01 && o.step_s <= 60, "romflash-bench --power-cuts: a step out of range accepted");
        require(o.jobs <= 1024, "romflash-bench --power-cuts: more than 1024 jobs accepted");
        for (sim::Family f : o.families) require(known_family(f), "romflash-bench: an unknown family accepted");
      }
    } else {
      bool help = false;
      const romflash_bench::Options o = romflash_bench::parse_options(argc, argv.data(), &help);
      require(o.runs >= 1 && o.runs <= 1000, "romflash-bench: --runs out of range accepted");
      require(o.emulated_worst_runs >= 0 && o.emulated_worst_runs <= 1000,
              "romflash-bench: --emulated-worst-runs out of range accepted");
      require(!o.families.empty(), "romflash-bench: no family left");
      for (sim::Family f : o.families) require(known_family(f), "romflash-bench: an unknown family accepted");
    }
  } catch (const toolkit::UsageError& e) {
    check_reason("romflash-bench", e.what());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 4096) return -1;
  const unsigned tool = data[0] % 4;
  std::vector<std::string> args{tool == 0 ? "romflash-sim" : tool == 1 ? "romflash-dat" : "romflash-bench"};
  if (tool == 3) args.push_back("--power-cuts");
  if (size > 1) {
    args.emplace_back();
    for (size_t i = 1; i < size; ++i) {
      if (data[i] == 0)
        args.emplace_back();
      else
        args.back().push_back(char(data[i]));
    }
  }
  try {
    switch (tool) {
      case 0: parse_sim(args); break;
      case 1: parse_dat(args); break;
      default: parse_bench(args, tool == 3); break;
    }
  } catch (const toolkit::UsageError& e) {
    check_reason(args[0].c_str(), e.what());
  } catch (const std::exception& e) {
    fuzzkit::fail(args[0] + ": an exception escaped the parse: " + e.what());
  }
  return 0;
}
