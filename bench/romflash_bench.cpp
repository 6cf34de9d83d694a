// romflash-bench: how fast the simulated PC runs whole updates. For each board family, the
// host build and ROMFLASH.EXE under x86 emulation run a good update and the worst case; each
// is timed on the wall clock against the machine time it simulates. Then the DOS program's
// size, and the least conventional memory with which a good update still completes.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <cmath>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/options.h"
#include "bench/power_cuts.h"
#include "bench/update_case.h"
#include "bench/work_costs.h"
#include "bench/shortcut_lines.h"
#include "flash/block.h"
#include "platform/host/host_run.h"
#include "sim/board.h"
#include "sim/machine.h"
#include "sim/screen.h"
#include "tools/common/cli.h"
#include "tools/common/files.h"
#include "tools/common/options.h"
#include "tools/datafile/datafile.h"
#include "tools/runner/emulated.h"
#include "tools/runner/session.h"

namespace {

using romflash_bench::Options;
using namespace romflash_bench;

// What the README promises: machine time over wall time, the worst case's wall time, and
// one machine time for both builds of the same update.
constexpr double NATIVE_RATIO_TARGET = 100.0;
// Judges the emulated worst case only; the good update has its own, higher figure below. The
// target figures are also written out in the texts of report_targets and print_usage, so a changed
// constant needs those texts changed with it.
constexpr double EMULATED_RATIO_TARGET = 20.0;
constexpr double EMULATED_GOOD_RATIO_TARGET = 30.0;
constexpr double NATIVE_WORST_WALL_TARGET_S = 3.0;
// A fraction of the emulated machine time, and a difference of exactly this much still passes.
constexpr double MACHINE_TIME_AGREEMENT = 0.10;

// The run with the median wall time of several.
Measurement median_of(const std::vector<Measurement>& runs) {
  // Sorting works on a copy, so the caller's runs keep their order and measure_rows can still
  // compare each with the first.
  std::vector<Measurement> sorted = runs;
  std::sort(sorted.begin(), sorted.end(), [](const Measurement& a, const Measurement& b) { return a.wall_s < b.wall_s; });
  // Needs at least one run, which measure_rows ensures by skipping a count of zero. With an even
  // count this is the slower of the two middle runs: of 4 runs, index 2, the third fastest.
  return sorted[sorted.size() / 2];
}

// One printed line of the table. The median is one whole run rather than an average of fields, so
// its wall time, machine time, port cycles and outcome belong together.
struct Row {
  sim::Family family;
  Program program;
  Case kase;
  int runs;
  Measurement median;
  double min_wall_s, max_wall_s;
  bool deterministic;  // every run simulated the same machine time
};

// Scales by powers of 1000, not 1024, and picks the unit from the unrounded value: 2,500,000 gives
// "2.5 M", and 999 stays "999" without a unit.
std::string human_count(double v) {
  char buf[32];
  if (v >= 1e9) std::snprintf(buf, sizeof buf, "%.2f G", v / 1e9);
  else if (v >= 1e6) std::snprintf(buf, sizeof buf, "%.1f M", v / 1e6);
  else if (v >= 1e3) std::snprintf(buf, sizeof buf, "%.1f k", v / 1e3);
  else std::snprintf(buf, sizeof buf, "%.0f", v);
  return buf;
}

void print_header() {
  // The column widths repeat those in print_row and must change together; the ratio's 8 columns
  // are 7 for the number and one for its "x".
  std::printf("%-14s %-9s %-6s %4s %10s %12s %8s %14s %14s  %s\n", "family", "program", "case", "runs", "wall s",
              "machine s", "ratio", "port cycles", "port cycles/s", "result");
}

void print_row(const Row& r) {
  const Measurement& m = r.median;
  // A wall time of zero gives a ratio of 0 instead of a division by zero.
  const double ratio = m.wall_s > 0 ? m.machine_s / m.wall_s : 0;
  std::string result = m.ok() ? "ok (" + m.outcome + ")" : "FAILED: " + m.problem;
  if (!r.deterministic) result += " [machine time differed between runs]";
  std::printf("%-14s %-9s %-6s %4d %10.3f %12.3f %7.1fx %14s %14s  %s\n", sim::family_name(r.family),
              program_name(r.program), case_name(r.kase), r.runs, m.wall_s, m.machine_s, ratio,
              human_count(double(m.port_cycles)).c_str(),
              human_count(m.wall_s > 0 ? double(m.port_cycles) / m.wall_s : 0).c_str(), result.c_str());
  // A run can take long, so each row is pushed out at once even when the output goes to a pipe or
  // a file, where stdout is normally buffered in blocks.
  std::fflush(stdout);
}

// ---- The DOS program's size ----

std::map<std::string, uint64_t> elf_symbols(const std::string& elf) {
  // Stays empty when the file is missing or nm cannot be started, so callers test for each name
  // before they use it.
  std::map<std::string, uint64_t> out;
  if (!std::filesystem::exists(elf)) return out;
  const std::string command = std::string(ROMFLASH_NM) + " -P '" + elf + "' 2>/dev/null";
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  char line[512];
  while (std::fgets(line, sizeof line, p)) {
    char name[256], type[8], value[32];
    // The portable format of nm puts name, type and hexadecimal value first on the line. Undefined
    // symbols have no value, yield fewer than three fields and are skipped. The widths leave room
    // in each buffer for the terminating null.
    if (std::sscanf(line, "%255s %7s %31s", name, type, value) == 3) out[name] = std::strtoull(value, nullptr, 16);
  }
  pclose(p);
  return out;
}

void print_program_size(const Options& options) {
  runner::DosProgram exe;
  std::string error;
  // An unreadable program is reported as a line of the output and leaves the exit status alone.
  if (!runner::read_dos_program(options.exe, &exe, &error)) {
    std::printf("DOS program: %s\n", error.c_str());
    return;
  }
  // A paragraph is 16 bytes, and the sum rounds up to whole KiB: 65 paragraphs are 1040 bytes, and
  // (1040 + 1023) / 1024 gives 2.
  std::printf("DOS program %s: file %ju bytes, load image %zu bytes, %u KiB of memory to load (PSP, image, "
              "bss and stack)\n",
              options.exe.c_str(), uintmax_t(std::filesystem::file_size(options.exe)), exe.image.size(),
              unsigned((exe.minimum_paragraphs() * 16 + 1023) / 1024));
  const std::filesystem::path elf = std::filesystem::path(options.exe).parent_path() / "platform/dos/ROMFLASH.elf";
  const auto sym = elf_symbols(elf.string());
  // The sizes are the values of these symbols themselves, not addresses. The line is printed only
  // when all four are there, since at() would throw for a missing one.
  if (sym.count("__code_size") && sym.count("__data_size") && sym.count("__bss_size") && sym.count("__stack_size"))
    std::printf("  segments: code %ju, data %ju, bss %ju, stack %ju bytes\n", uintmax_t(sym.at("__code_size")),
                uintmax_t(sym.at("__data_size")), uintmax_t(sym.at("__bss_size")), uintmax_t(sym.at("__stack_size")));
}

// ---- Least memory ----

// The smallest dos_memory_kib (romflash-sim --memory) with which a good update completes,
// by bisection between a size that fails and one that works. `hint` narrows the first
// bracket (the emulated program needs about the host figure plus its own block); a bracket
// that does not hold is widened to the whole range. Returns 0 when no size works.
uint32_t least_memory(const Options& options, sim::Family family, Program program, uint32_t hint = 0) {
  // The upper end of the search. The emulated program gets an extra allowance on top, computed
  // from its own header data, so its range is wider than the host build's.
  uint32_t ceiling = DEFAULT_MEMORY_KIB;
  if (program == Program::Emulated) {
    runner::DosProgram exe;
    std::string error;
    if (!runner::read_dos_program(options.exe, &exe, &error)) return 0;
    ceiling += emulated_extra_kib(exe);
  }
  constexpr uint32_t HINT_MARGIN_KIB = 4;
  // The bisection keeps one rule: a good update completes with `works` and does not with `fails`.
  // Zero is taken as failing without a run, and the ceiling is only assumed to work until a probe
  // below confirms it.
  uint32_t works = ceiling, fails = 0;
  int probes = 0;
  std::string fails_outcome = "-";
  // Every probe is a whole good update. The outcome kept is that of the latest failure below
  // `works`; as the bisection raises `fails` with each failure, it ends up describing the size
  // printed as failing. A failure at the ceiling itself is not recorded.
  auto good = [&](uint32_t kib) {
    ++probes;
    const Measurement m = run_update(options.exe, family, program, Case::Good, kib);
    if (!m.ok() && kib < works) fails_outcome = m.outcome;
    return m.ok();
  };
  // The first two tests keep hint - 4 from wrapping below zero and hint + 4 under the ceiling, and
  // come first because the probe is costly. With a hint of 200, if 204 works and 196 fails, three
  // more runs settle the answer. If 204 fails, the ceiling is tried next and the search covers the
  // whole range; if 196 works too, it goes on below 196.
  if (hint > HINT_MARGIN_KIB && hint + HINT_MARGIN_KIB < ceiling && good(hint + HINT_MARGIN_KIB)) {
    works = hint + HINT_MARGIN_KIB;
    if (!good(hint - HINT_MARGIN_KIB)) fails = hint - HINT_MARGIN_KIB;
    else works = hint - HINT_MARGIN_KIB;
  } else if (!good(works)) {
    std::printf("%-14s %-9s no good update even with %u KiB\n", sim::family_name(family), program_name(program), works);
    return 0;
  }
  // Ends when the two sizes are neighbours. While they are more than 1 apart, the midpoint lies
  // strictly between them, so every pass narrows the bracket. This relies on more memory never
  // turning a good update into a failing one.
  while (works - fails > 1) {
    const uint32_t mid = fails + (works - fails) / 2;
    if (good(mid)) works = mid;
    else fails = mid;
  }
  // The outcome shows as "-" when no probe below the answer failed, that is, when 1 KiB already
  // works and the failing size is the assumed 0.
  std::printf("%-14s %-9s --memory %u KiB (with %u KiB: %s; %d runs)\n", sim::family_name(family),
              program_name(program), works, fails, fails_outcome.c_str(), probes);
  std::fflush(stdout);
  return works;
}

// ---- The program's own work between bus cycles ----

// The processor-time table the build compiles into the host build (platform/host/work_costs.h),
// measured again on options.exe and printed as its rows: the build's own copy is
// build/generated/work_costs.cpp.
int print_work_costs(const Options& options) {
  std::vector<romflash_bench::WorkCostRow> rows;
  std::string problem;
  // hardware_concurrency may return 0 when the count is unknown, hence the floor of 1.
  if (!romflash_bench::measure_work_costs(options.exe, options.families,
                                          std::max(1u, std::thread::hardware_concurrency()), &rows, &problem)) {
    // Errors go to stderr, so that stdout carries nothing but the table and can be redirected into
    // a source file.
    std::fprintf(stderr, "romflash-bench: %s\n", problem.c_str());
    return 1;
  }
  std::printf("// romflash-bench --work-costs: {previous cycle, cycle, ns}, pairs of cycles\n"
              "// ROMFLASH.EXE under emulation makes with some processor work between them.\n%s",
              romflash_bench::work_cost_lines(rows).c_str());
  return 0;
}

constexpr size_t HELP_COLUMN = 26;

void print_usage() {
  // This is a printf format, so a literal percent sign must be doubled. The options' help comes in
  // as an argument, and percent signs in it need no such care.
  std::printf(
      "Usage: romflash-bench [--runs N] [--emulated-worst-runs N] [--family NAME]... [--native-only]\n"
      "                      [--emulated-only] [--no-worst] [--no-memory] [--exe PROGRAM]\n"
      "                      [--cpu MODEL]\n"
      "       romflash-bench --work-costs [--family NAME]... [--exe PROGRAM] [--cpu MODEL]\n\n"
      "Times whole updates on the simulated boards. For each family and for the host build\n"
      "(native) and ROMFLASH.EXE under emulation: a good update, and the worst case (pulse\n"
      "boards: the last byte never programs, so the first attempt fails at its end, the retry\n"
      "forces every byte to 00h with 26 pulses and erases and programs again; block board: /B\n"
      "with the last byte unprogrammable, its row tried three times). Columns: median wall\n"
      "time of N runs, the machine time simulated, their ratio, port cycles and port cycles per\n"
      "wall second; under each emulated row, \"shortcuts:\" and the loop passes the emulated\n"
      "processor made in one go (the interpreter) or the runner made itself (unicorn), per\n"
      "loop. Then the DOS program's size and, by bisection, the least\n"
      "--memory with which a good update completes. Targets: native at least 100x, emulated\n"
      "at least 30x (good update) and 20x (worst case), native and emulated machine times of\n"
      "each update within 10%% of each other.\n\n"
      "%s\n"
      "Exit status: 0 when every run ended as its case promises, 1 when some did not, 2 for a\n"
      "usage error, 3 when a file given cannot be used.\n",
      romflash_bench::options_help(HELP_COLUMN).c_str());
}

const toolkit::ToolConventions TOOL{"romflash-bench", 2, 3, 3};

// Every row of the table: each case, program and family, `runs` runs each, printed as it
// is measured. False in *all_ok when some run did not end as its case promises.
std::vector<Row> measure_rows(const Options& options, const std::vector<Program>& programs,
                              const std::vector<Case>& cases, bool* all_ok) {
  print_header();
  std::vector<Row> rows;
  for (Case kase : cases) {
    for (Program program : programs) {
      const int runs = program == Program::Emulated && kase == Case::Worst ? options.emulated_worst_runs : options.runs;
      // A count of zero drops the combination altogether: no row is stored, and the target lines
      // that depend on it are left out as well.
      if (runs == 0) continue;
      for (sim::Family family : options.families) {
        std::vector<Measurement> ms;
        for (int i = 0; i < runs; ++i) ms.push_back(run_update(options.exe, family, program, kase));
        Row row{family, program, kase, runs, median_of(ms), 1e9, 0, true};
        for (const Measurement& m : ms) {
          row.min_wall_s = std::min(row.min_wall_s, m.wall_s);
          row.max_wall_s = std::max(row.max_wall_s, m.wall_s);
          // Compared exactly, without tolerance, because the machine time is simulated and should
          // not depend on the speed of the PC. Every run counts here and for *all_ok, not just the
          // median one. *all_ok is only ever lowered, so the caller must start it as true.
          row.deterministic = row.deterministic && m.machine_s == ms.front().machine_s;
          *all_ok = *all_ok && m.ok();
        }
        print_row(row);
        if (program == Program::Emulated) std::printf("%s\n", romflash_bench::shortcut_line(row.median.shortcuts).c_str());
        rows.push_back(row);
      }
    }
  }
  return rows;
}

// One target line: the least favourable row of the program and case decides.
void report_target(const std::vector<Row>& rows, Program program, Case kase, const char* what, bool is_ratio,
                   double target) {
  const Row* worst = nullptr;
  double worst_value = 0;
  for (const Row& r : rows) {
    if (r.program != program || r.kase != kase) continue;
    const Measurement& m = r.median;
    const double v = is_ratio ? (m.wall_s > 0 ? m.machine_s / m.wall_s : 0) : m.wall_s;
    // For a ratio the lowest value is the least favourable, for a wall time the highest. With
    // ratios of 140 and 95 on two families, 95 decides, and a target of 100 is not met.
    if (!worst || (is_ratio ? v < worst_value : v > worst_value)) {
      worst = &r;
      worst_value = v;
    }
  }
  // Nothing was measured for this program and case, for example with --native-only, so the line is
  // left out rather than shown as not met.
  if (!worst) return;
  // A ratio equal to its target passes, while a wall time must be strictly under it, as the
  // printed text says.
  const bool met = is_ratio ? worst_value >= target : worst_value < target;
  std::printf("  %-42s %-8s least favourable: %s, %.2f%s\n", what, met ? "met" : "NOT MET",
              sim::family_name(worst->family), worst_value, is_ratio ? "x" : " s");
}

// One machine time: the same update, natively and emulated, within the agreement.
void report_agreement(const std::vector<Row>& rows, Case kase) {
  const Row* worst = nullptr;
  // Starts below any possible difference, so that a pair in perfect agreement, with a difference
  // of 0, is still picked and reported.
  double worst_diff = -1;
  for (const Row& n : rows) {
    if (n.program != Program::Native || n.kase != kase) continue;
    for (const Row& e : rows) {
      if (e.program != Program::Emulated || e.kase != kase || e.family != n.family) continue;
      // Relative to the emulated run: 10.5 s native against 10.0 s emulated gives 0.05, printed as
      // 5.00%.
      const double diff = std::abs(n.median.machine_s - e.median.machine_s) / e.median.machine_s;
      if (diff > worst_diff) {
        worst_diff = diff;
        worst = &n;
      }
    }
  }
  if (!worst) return;
  const std::string what = std::string("machine time native vs emulated (") + case_name(kase) + ") within 10%";
  std::printf("  %-42s %-8s least favourable: %s, %.2f%%\n", what.c_str(),
              worst_diff <= MACHINE_TIME_AGREEMENT ? "met" : "NOT MET", sim::family_name(worst->family),
              100 * worst_diff);
}

void report_targets(const std::vector<Row>& rows, const std::vector<Case>& cases) {
  std::printf("\nTargets:\n");
  report_target(rows, Program::Native, Case::Good, "native good update >= 100x machine time", true, NATIVE_RATIO_TARGET);
  report_target(rows, Program::Native, Case::Worst, "native worst case >= 100x machine time", true, NATIVE_RATIO_TARGET);
  report_target(rows, Program::Native, Case::Worst, "native worst case under 3 s wall", false,
                NATIVE_WORST_WALL_TARGET_S);
  report_target(rows, Program::Emulated, Case::Good, "emulated good update >= 30x machine time", true,
                EMULATED_GOOD_RATIO_TARGET);
  report_target(rows, Program::Emulated, Case::Worst, "emulated worst case >= 20x machine time", true,
                EMULATED_RATIO_TARGET);
  for (Case kase : cases) report_agreement(rows, kase);
}

// The least memory of a good update on each family, the emulated search started near the
// host build's figure.
void report_least_memory(const Options& options) {
  std::printf("\nLeast memory for a good update (romflash-sim --memory):\n");
  runner::DosProgram exe;
  std::string error;
  // The error text is not printed here, because run has already called print_program_size, which
  // reports the same unreadable program. The emulated searches are then skipped.
  const bool have_exe = options.emulated && runner::read_dos_program(options.exe, &exe, &error);
  for (sim::Family family : options.families) {
    uint32_t native = 0;
    if (options.native) native = least_memory(options, family, Program::Native);
    if (have_exe) {
      // 64 paragraphs make 1 KiB, and adding 63 rounds up. A native figure of 40 and 6000
      // paragraphs give 39 + 94 = 133, so least_memory probes 137 first. Without a native figure
      // the hint is 0, which means a search of the whole range.
      const uint32_t hint = native ? native - 1 + uint32_t((exe.minimum_paragraphs() + 63) / 64) : 0;
      least_memory(options, family, Program::Emulated, hint);
    }
  }
}

int run(int argc, char** argv) {
  // Looked for anywhere on the command line and before parse_options, because that mode parses the
  // whole command line by its own rules.
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--power-cuts") == 0) return power_cuts_main(argc, argv);
  bool help = false;
  Options options = romflash_bench::parse_options(argc, argv, &help);
  if (help) {
    print_usage();
    return 0;
  }
  // A program named with --exe must be usable, or the run stops here. A missing default program is
  // milder: further down it only switches the emulated rows off.
  if (options.emulated && options.exe_given) {
    const std::string why = toolkit::check_input_file(options.exe);
    if (!why.empty()) return toolkit::input_error(TOOL, "--exe", options.exe, why);
  }
  // Must come before the first emulated run, including those that print_work_costs makes.
  romflash_bench::set_emulated_cpu(options.cpu);
  if (options.work_costs) return print_work_costs(options);
  if (options.emulated && !std::filesystem::exists(options.exe)) {
    std::printf("%s not found: the emulated rows are left out\n", options.exe.c_str());
    // Changing the options themselves, not just the list of programs, also keeps
    // report_least_memory from searching for the emulated program.
    options.emulated = false;
  }
  std::vector<Program> programs;
  if (options.native) programs.push_back(Program::Native);
  if (options.emulated) programs.push_back(Program::Emulated);
  std::vector<Case> cases{Case::Good};
  if (options.worst) cases.push_back(Case::Worst);

  bool all_ok = true;
  const std::vector<Row> rows = measure_rows(options, programs, cases, &all_ok);
  report_targets(rows, cases);
  std::printf("\n");
  print_program_size(options);
  if (options.memory) report_least_memory(options);
  // Only runs that ended wrongly decide the exit status; missed targets and failed memory searches
  // are printed but do not change it.
  if (!all_ok) {
    std::printf("\nSome runs did not end as the case promises.\n");
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Exceptions leave run uncaught and are left to guarded_main, among them the UsageError that
  // power_cuts_main throws for a wrong command line.
  return toolkit::guarded_main(TOOL, [&] { return run(argc, argv); });
}
