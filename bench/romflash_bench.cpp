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
#include <vector>

#include "bench/options.h"
#include "bench/power_cuts.h"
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

// What the README promises: machine time over wall time, the worst case's wall time, and
// one machine time for both builds of the same update.
constexpr double NATIVE_RATIO_TARGET = 100.0;
constexpr double EMULATED_RATIO_TARGET = 20.0;
constexpr double NATIVE_WORST_WALL_TARGET_S = 3.0;
constexpr double MACHINE_TIME_AGREEMENT = 0.10;

constexpr uint32_t DEFAULT_MEMORY_KIB = 580;  // what romflash-sim and the tests give by default
constexpr uint32_t BOOT_BLOCK = 0x1E000;      // the block board writes the top 8 KiB only with /B
constexpr uint32_t PARAGRAPHS_PER_KIB = 64;
const char* const UPDATE_KEYS = "Enter y n";  // the only file, yes, do not cancel

enum class Program { Native, Emulated };
enum class Case { Good, Worst };

const char* program_name(Program p) { return p == Program::Native ? "native" : "emulated"; }
const char* case_name(Case c) { return c == Case::Good ? "good" : "worst"; }

bool is_pulse(sim::Family f) { return f != sim::Family::ChipsetBlock; }


// A fresh directory for the simulated drive, removed afterwards.
class ScratchDir {
 public:
  ScratchDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "romflash-bench-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error(tmpl + ": cannot create a scratch folder (" + std::strerror(errno) + ")");
    path_ = tmpl;
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  void write(const std::string& name, const std::vector<uint8_t>& bytes) const {
    std::ofstream out(path_ + "/" + name, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  }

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
uint32_t emulated_extra_kib(const runner::DosProgram& program) {
  const uint32_t beyond = program.minimum_paragraphs() -
                          std::min<uint32_t>(program.minimum_paragraphs(), host::PROCESS_PARAGRAPHS);
  return (beyond + PARAGRAPHS_PER_KIB - 1) / PARAGRAPHS_PER_KIB;
}

// The last byte the program writes whose image value needs a program pulse (not FFh): a
// fault there lets the first attempt run to its very end before it fails.
uint32_t last_programmed_byte(const std::vector<uint8_t>& image) {
  for (uint32_t a = uint32_t(image.size()); a-- > 0;)
    if (image[a] != 0xFF) return a;
  return 0;
}

// One whole update, from the first key to the halt or restart.
//  good:  a valid image, every byte takes.
//  worst: pulse boards: the last byte never programs, so the first attempt fails at its end,
//         every byte is forced to 00h with the full count of pulses, and the second erase
//         and programming fail again: "BIOS update failed.". Block board: /B (every block)
//         with the last byte unprogrammable: the last row is tried MAX_BLOCK_ATTEMPTS times.
// Sees every bus cycle of a run (through the trace, recording nothing).
using CycleObserver = std::function<void(const sim::Machine&, const sim::TraceEvent&)>;

Measurement run_update(const Options& options, sim::Family family, Program program, Case kase,
                       std::optional<uint32_t> memory_kib = std::nullopt, const CycleObserver& observer = {}) {
  const std::vector<uint8_t> image = datafile::make_random(family, 7);
  const std::vector<uint8_t> old_bios = datafile::make_random(family, 99);
  ScratchDir dir;
  dir.write("NEW.DAT", image);

  sim::MachineConfig config;
  config.board = sim::profile_for(family);
  config.directory = dir.path();
  std::vector<std::string> args;
  const uint32_t bad_byte = last_programmed_byte(image);
  if (kase == Case::Worst) {
    config.board.faults.unprogrammable_bytes = {bad_byte};
    if (!is_pulse(family)) args = {"/B"};
  }
  runner::DosProgram exe;
  Measurement m;
  if (program == Program::Emulated) {
    std::string error;
    if (!runner::read_dos_program(options.exe, &exe, &error)) {
      m.problem = error;
      return m;
    }
  }
  config.dos_memory_kib = memory_kib ? *memory_kib
                                     : DEFAULT_MEMORY_KIB + (program == Program::Emulated ? emulated_extra_kib(exe) : 0);

  runner::Session session(config);
  if (program == Program::Emulated) {
    std::string error;
    if (!session.use_program_file(options.exe, &error)) {
      m.problem = error;
      return m;
    }
  }
  session.machine().board().load_flash(old_bios);
  std::string bad;
  session.set_keys(*sim::parse_key_script(UPDATE_KEYS, &bad));
  if (observer) {
    const sim::Machine& machine = session.machine();
    session.machine().trace().start([&observer, &machine](const sim::TraceEvent& e) {
      observer(machine, e);
      return false;
    });
  }

  const auto start = std::chrono::steady_clock::now();
  session.run(args);
  const auto end = std::chrono::steady_clock::now();

  m.wall_s = std::chrono::duration<double>(end - start).count();
  m.machine_s = session.machine_seconds();
  m.port_cycles = session.machine().port_cycles();
  m.outcome = session.outcome();
  m.shortcuts = session.shortcuts();
  if (!session.run_error().empty()) {
    m.problem = "emulation: " + session.run_error();
    return m;
  }

  const std::vector<uint8_t> flash = session.machine().board().flash_contents();
  const sim::ScreenCapture screen(session.machine());
  auto require = [&](bool condition, const std::string& what) {
    if (!condition && m.problem.empty()) m.problem = what;
  };
  if (is_pulse(family)) {
    require(m.outcome == "halted", "outcome " + m.outcome + ", not halted");
    if (kase == Case::Good) {
      require(bool(screen.find("System BIOS is updated.")), "no \"System BIOS is updated.\"");
      require(flash == image, "the flash does not hold the image");
    } else {
      require(bool(screen.find("BIOS update failed.")), "no \"BIOS update failed.\"");
      require(session.machine().board().pulse_flash()->erase_sequences() == 2, "not two erase sequences");
    }
  } else {
    require(m.outcome == "restarted", "outcome " + m.outcome + ", not restarted");
    if (kase == Case::Good) {
      require(std::equal(image.begin(), image.begin() + BOOT_BLOCK, flash.begin()),
              "the flash below the boot block does not hold the image");
      require(std::equal(old_bios.begin() + BOOT_BLOCK, old_bios.end(), flash.begin() + BOOT_BLOCK),
              "the boot block changed without /B");
    } else {
      require(session.machine().board().block_flash()->program_count_at(bad_byte) == MAX_BLOCK_ATTEMPTS,
              "the failing row was not tried every time");
    }
  }
  return m;
}

// The run with the median wall time of several.
Measurement median_of(const std::vector<Measurement>& runs) {
  std::vector<Measurement> sorted = runs;
  std::sort(sorted.begin(), sorted.end(), [](const Measurement& a, const Measurement& b) { return a.wall_s < b.wall_s; });
  return sorted[sorted.size() / 2];
}

struct Row {
  sim::Family family;
  Program program;
  Case kase;
  int runs;
  Measurement median;
  double min_wall_s, max_wall_s;
  bool deterministic;  // every run simulated the same machine time
};

std::string human_count(double v) {
  char buf[32];
  if (v >= 1e9) std::snprintf(buf, sizeof buf, "%.2f G", v / 1e9);
  else if (v >= 1e6) std::snprintf(buf, sizeof buf, "%.1f M", v / 1e6);
  else if (v >= 1e3) std::snprintf(buf, sizeof buf, "%.1f k", v / 1e3);
  else std::snprintf(buf, sizeof buf, "%.0f", v);
  return buf;
}

void print_header() {
  std::printf("%-14s %-9s %-6s %4s %10s %12s %8s %14s %14s  %s\n", "family", "program", "case", "runs", "wall s",
              "machine s", "ratio", "port cycles", "port cycles/s", "result");
}

void print_row(const Row& r) {
  const Measurement& m = r.median;
  const double ratio = m.wall_s > 0 ? m.machine_s / m.wall_s : 0;
  std::string result = m.ok() ? "ok (" + m.outcome + ")" : "FAILED: " + m.problem;
  if (!r.deterministic) result += " [machine time differed between runs]";
  std::printf("%-14s %-9s %-6s %4d %10.3f %12.3f %7.1fx %14s %14s  %s\n", sim::family_name(r.family),
              program_name(r.program), case_name(r.kase), r.runs, m.wall_s, m.machine_s, ratio,
              human_count(double(m.port_cycles)).c_str(),
              human_count(m.wall_s > 0 ? double(m.port_cycles) / m.wall_s : 0).c_str(), result.c_str());
  std::fflush(stdout);
}

// ---- The DOS program's size ----

std::map<std::string, uint64_t> elf_symbols(const std::string& elf) {
  std::map<std::string, uint64_t> out;
  if (!std::filesystem::exists(elf)) return out;
  const std::string command = std::string(ROMFLASH_NM) + " -P '" + elf + "' 2>/dev/null";
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  char line[512];
  while (std::fgets(line, sizeof line, p)) {
    char name[256], type[8], value[32];
    if (std::sscanf(line, "%255s %7s %31s", name, type, value) == 3) out[name] = std::strtoull(value, nullptr, 16);
  }
  pclose(p);
  return out;
}

void print_program_size(const Options& options) {
  runner::DosProgram exe;
  std::string error;
  if (!runner::read_dos_program(options.exe, &exe, &error)) {
    std::printf("DOS program: %s\n", error.c_str());
    return;
  }
  std::printf("DOS program %s: file %ju bytes, load image %zu bytes, %u KiB of memory to load (PSP, image, "
              "bss and stack)\n",
              options.exe.c_str(), uintmax_t(std::filesystem::file_size(options.exe)), exe.image.size(),
              unsigned((exe.minimum_paragraphs() * 16 + 1023) / 1024));
  const std::filesystem::path elf = std::filesystem::path(options.exe).parent_path() / "platform/dos/ROMFLASH.elf";
  const auto sym = elf_symbols(elf.string());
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
  uint32_t ceiling = DEFAULT_MEMORY_KIB;
  if (program == Program::Emulated) {
    runner::DosProgram exe;
    std::string error;
    if (!runner::read_dos_program(options.exe, &exe, &error)) return 0;
    ceiling += emulated_extra_kib(exe);
  }
  constexpr uint32_t HINT_MARGIN_KIB = 4;
  uint32_t works = ceiling, fails = 0;
  int probes = 0;
  std::string fails_outcome = "-";
  auto good = [&](uint32_t kib) {
    ++probes;
    const Measurement m = run_update(options, family, program, Case::Good, kib);
    if (!m.ok() && kib < works) fails_outcome = m.outcome;
    return m.ok();
  };
  if (hint > HINT_MARGIN_KIB && hint + HINT_MARGIN_KIB < ceiling && good(hint + HINT_MARGIN_KIB)) {
    works = hint + HINT_MARGIN_KIB;
    if (!good(hint - HINT_MARGIN_KIB)) fails = hint - HINT_MARGIN_KIB;
    else works = hint - HINT_MARGIN_KIB;
  } else if (!good(works)) {
    std::printf("%-14s %-9s no good update even with %u KiB\n", sim::family_name(family), program_name(program), works);
    return 0;
  }
  while (works - fails > 1) {
    const uint32_t mid = fails + (works - fails) / 2;
    if (good(mid)) works = mid;
    else fails = mid;
  }
  std::printf("%-14s %-9s --memory %u KiB (with %u KiB: %s; %d runs)\n", sim::family_name(family),
              program_name(program), works, fails, fails_outcome.c_str(), probes);
  std::fflush(stdout);
  return works;
}

// ---- The program's own work between bus cycles ----

// The processor time ROMFLASH.EXE under emulation spends between two consecutive bus cycles,
// averaged by pair of cycles over a good update and the worst case of every family: the
// table the host build charges (platform/host/platform_host.cpp, WORK_COSTS), printed in its
// form. A cycle is its kind and port; an RTC index write also its register, an interrupt
// its number.
void print_work_costs(Options options) {
  struct Cycle {
    std::string name;
    bool operator<(const Cycle& o) const { return name < o.name; }
  };
  auto cycle_of = [](const sim::TraceEvent& e) {
    char buf[48];
    switch (e.kind) {
      case sim::TraceKind::PortIn: std::snprintf(buf, sizeof buf, "PORT_IN, 0x%X", unsigned(e.address)); break;
      case sim::TraceKind::PortOut:
        if (e.address == 0x70) std::snprintf(buf, sizeof buf, "PORT_OUT, rtc_index(0x%02X)", unsigned(e.value));
        else std::snprintf(buf, sizeof buf, "PORT_OUT, 0x%X", unsigned(e.address));
        break;
      case sim::TraceKind::MemRead: std::snprintf(buf, sizeof buf, "DEVICE_READ, 0"); break;
      case sim::TraceKind::MemWrite: std::snprintf(buf, sizeof buf, "DEVICE_WRITE, 0"); break;
      case sim::TraceKind::Exchange: std::snprintf(buf, sizeof buf, "EXCHANGE, 0"); break;
      case sim::TraceKind::IoDelay: std::snprintf(buf, sizeof buf, "PAUSE, 0"); break;
      case sim::TraceKind::Interrupt: std::snprintf(buf, sizeof buf, "INTERRUPT, 0x%X", unsigned(e.address)); break;
    }
    return std::string(buf);
  };
  struct Sum {
    uint64_t count = 0, ns = 0;
  };
  std::map<std::pair<std::string, std::string>, Sum> sums;
  for (sim::Family family : options.families) {
    for (Case kase : {Case::Good, Case::Worst}) {
      std::string previous = "START, 0";
      uint64_t cpu_before = 0;
      const Measurement m = run_update(options, family, Program::Emulated, kase, std::nullopt,
                                       [&](const sim::Machine& machine, const sim::TraceEvent& e) {
                                         const std::string c = cycle_of(e);
                                         Sum& sum = sums[{previous, c}];
                                         ++sum.count;
                                         sum.ns += machine.cpu_ns() - cpu_before;
                                         cpu_before = machine.cpu_ns();
                                         previous = c;
                                       });
      std::fprintf(stderr, "%s %s: %s\n", sim::family_name(family), case_name(kase),
                   m.ok() ? "ok" : m.problem.c_str());
      if (!m.ok()) std::exit(1);
    }
  }
  std::printf("// romflash-bench --work-costs: {previous cycle, cycle, ns}, pairs of cycles\n"
              "// ROMFLASH.EXE under emulation makes with some processor work between them.\n");
  for (const auto& [pair, sum] : sums) {
    const uint64_t ns = (sum.ns + sum.count / 2) / sum.count;
    if (ns > 0) std::printf("    {%s, %s, %ju},\n", pair.first.c_str(), pair.second.c_str(), uintmax_t(ns));
  }
}

constexpr size_t HELP_COLUMN = 26;

void print_usage() {
  std::printf(
      "Usage: romflash-bench [--runs N] [--emulated-worst-runs N] [--family NAME]... [--native-only]\n"
      "                      [--emulated-only] [--no-worst] [--no-memory] [--exe PROGRAM]\n"
      "       romflash-bench --work-costs [--family NAME]... [--exe PROGRAM]\n\n"
      "Times whole updates on the simulated boards. For each family and for the host build\n"
      "(native) and ROMFLASH.EXE under emulation: a good update, and the worst case (pulse\n"
      "boards: the last byte never programs, so the first attempt fails at its end, the retry\n"
      "forces every byte to 00h with 26 pulses and erases and programs again; block board: /B\n"
      "with the last byte unprogrammable, its row tried three times). Columns: median wall\n"
      "time of N runs, the machine time simulated, their ratio, port cycles and port cycles per\n"
      "wall second; under each emulated row, \"shortcuts:\" and the loop passes the emulated\n"
      "runner made itself, per loop. Then the DOS program's size and, by bisection, the least\n"
      "--memory with which a good update completes. Targets: native at least 100x, emulated\n"
      "at least 20x, native and emulated machine times of each update within 10%% of each\n"
      "other.\n\n"
      "%s\n"
      "Exit status: 0 when every run ended as its case promises, 1 when some did not, 2 for a\n"
      "usage error, 3 when a file given cannot be used.\n",
      romflash_bench::options_help(HELP_COLUMN).c_str());
}

const toolkit::ToolConventions TOOL{"romflash-bench", 2, 3, 3};

int run(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--power-cuts") == 0) return power_cuts_main(argc, argv);
  bool help = false;
  Options options = romflash_bench::parse_options(argc, argv, &help);
  if (help) {
    print_usage();
    return 0;
  }
  if (options.emulated && options.exe_given) {
    const std::string why = toolkit::check_input_file(options.exe);
    if (!why.empty()) return toolkit::input_error(TOOL, "--exe", options.exe, why);
  }
  if (options.work_costs) {
    print_work_costs(options);
    return 0;
  }
  if (options.emulated && !std::filesystem::exists(options.exe)) {
    std::printf("%s not found: the emulated rows are left out\n", options.exe.c_str());
    options.emulated = false;
  }
  std::vector<Program> programs;
  if (options.native) programs.push_back(Program::Native);
  if (options.emulated) programs.push_back(Program::Emulated);
  std::vector<Case> cases{Case::Good};
  if (options.worst) cases.push_back(Case::Worst);

  print_header();
  std::vector<Row> rows;
  bool all_ok = true;
  for (Case kase : cases) {
    for (Program program : programs) {
      const int runs = program == Program::Emulated && kase == Case::Worst ? options.emulated_worst_runs : options.runs;
      if (runs == 0) continue;
      for (sim::Family family : options.families) {
        std::vector<Measurement> ms;
        for (int i = 0; i < runs; ++i) ms.push_back(run_update(options, family, program, kase));
        Row row{family, program, kase, runs, median_of(ms), 1e9, 0, true};
        for (const Measurement& m : ms) {
          row.min_wall_s = std::min(row.min_wall_s, m.wall_s);
          row.max_wall_s = std::max(row.max_wall_s, m.wall_s);
          row.deterministic = row.deterministic && m.machine_s == ms.front().machine_s;
          all_ok = all_ok && m.ok();
        }
        print_row(row);
        if (program == Program::Emulated) std::printf("%s\n", romflash_bench::shortcut_line(row.median.shortcuts).c_str());
        rows.push_back(row);
      }
    }
  }

  std::printf("\nTargets:\n");
  // For each target, the least favourable row decides.
  auto report = [&](Program program, Case kase, const char* what, bool is_ratio, double target) {
    const Row* worst = nullptr;
    double worst_value = 0;
    for (const Row& r : rows) {
      if (r.program != program || r.kase != kase) continue;
      const Measurement& m = r.median;
      const double v = is_ratio ? (m.wall_s > 0 ? m.machine_s / m.wall_s : 0) : m.wall_s;
      if (!worst || (is_ratio ? v < worst_value : v > worst_value)) {
        worst = &r;
        worst_value = v;
      }
    }
    if (!worst) return;
    const bool met = is_ratio ? worst_value >= target : worst_value < target;
    std::printf("  %-42s %-8s least favourable: %s, %.2f%s\n", what, met ? "met" : "NOT MET",
                sim::family_name(worst->family), worst_value, is_ratio ? "x" : " s");
  };
  report(Program::Native, Case::Good, "native good update >= 100x machine time", true, NATIVE_RATIO_TARGET);
  report(Program::Native, Case::Worst, "native worst case >= 100x machine time", true, NATIVE_RATIO_TARGET);
  report(Program::Native, Case::Worst, "native worst case under 3 s wall", false, NATIVE_WORST_WALL_TARGET_S);
  report(Program::Emulated, Case::Good, "emulated good update >= 20x machine time", true, EMULATED_RATIO_TARGET);
  report(Program::Emulated, Case::Worst, "emulated worst case >= 20x machine time", true, EMULATED_RATIO_TARGET);
  // One machine time: the same update, natively and emulated.
  for (Case kase : cases) {
    const Row* worst = nullptr;
    double worst_diff = -1;
    for (const Row& n : rows) {
      if (n.program != Program::Native || n.kase != kase) continue;
      for (const Row& e : rows) {
        if (e.program != Program::Emulated || e.kase != kase || e.family != n.family) continue;
        const double diff = std::abs(n.median.machine_s - e.median.machine_s) / e.median.machine_s;
        if (diff > worst_diff) {
          worst_diff = diff;
          worst = &n;
        }
      }
    }
    if (!worst) continue;
    const std::string what = std::string("machine time native vs emulated (") + case_name(kase) + ") within 10%";
    std::printf("  %-42s %-8s least favourable: %s, %.2f%%\n", what.c_str(),
                worst_diff <= MACHINE_TIME_AGREEMENT ? "met" : "NOT MET", sim::family_name(worst->family),
                100 * worst_diff);
  }

  std::printf("\n");
  print_program_size(options);

  if (options.memory) {
    std::printf("\nLeast memory for a good update (romflash-sim --memory):\n");
    runner::DosProgram exe;
    std::string error;
    const bool have_exe = options.emulated && runner::read_dos_program(options.exe, &exe, &error);
    for (sim::Family family : options.families) {
      uint32_t native = 0;
      if (options.native) native = least_memory(options, family, Program::Native);
      if (have_exe) {
        const uint32_t hint = native ? native - 1 + uint32_t((exe.minimum_paragraphs() + 63) / 64) : 0;
        least_memory(options, family, Program::Emulated, hint);
      }
    }
  }
  if (!all_ok) {
    std::printf("\nSome runs did not end as the case promises.\n");
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  return toolkit::guarded_main(TOOL, [&] { return run(argc, argv); });
}
