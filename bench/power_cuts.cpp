// romflash-bench --power-cuts: a rehearsal of power failures. For every family (the block
// board with and without /B) a good update is run once to learn when its flash changes phase;
// then the same update is run again and again, each time with the power cut at another
// moment: every half second of the run, and just before and after each phase change. What
// the flash holds after each cut is classified, and whether the board would still start:
// `old` or `new` when the whole flash is that image with every cell at margin, `boot block` when
// the block board's boot block (its top 8 KiB) is one image's with every cell there at margin,
// else `dead`. Where the board can run ROMFLASH again, the same update is run once more on the
// chip exactly as the cut left it, and must end with the new image at margin. Power cuts fall
// on the grid and around each phase change; resets on a sample of the grid. Cuts run in
// parallel, one process each.
#include "bench/power_cuts.h"

#include "bench/options.h"

#include <poll.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "sim/board.h"
#include "sim/machine.h"
#include "tools/common/cli.h"
#include "tools/common/files.h"
#include "tools/datafile/datafile.h"
#include "tools/runner/flash_phases.h"
#include "tools/runner/session.h"

namespace {

constexpr uint32_t BOOT_BLOCK = 0x1E000;
constexpr uint64_t NS_PER_S = 1000000000ull;
constexpr uint64_t AROUND_PHASE_NS = 1000000;  // "just before" and "just after": 1 ms
const char* const UPDATE_KEYS = "Enter y n";

struct Config {
  sim::Family family;
  bool boot_block_switch;
  std::string name() const {
    return std::string(sim::family_name(family)) + (boot_block_switch ? " /B" : "");
  }
};

enum class Holds : uint8_t { Old, New, Erased, Zeroed, Partial };
const char* holds_name(Holds h) {
  switch (h) {
    case Holds::Old: return "old image";
    case Holds::New: return "new image";
    case Holds::Erased: return "erased (FFh)";
    case Holds::Zeroed: return "zeroed (00h)";
    case Holds::Partial: return "partial";
  }
  return "?";
}
// What the board does at the next power-on. Cells without margin are damage: they read as
// chance has it, and the BIOS's own check (or its code) sits on them.
enum class Boots : uint8_t { Old, New, BootBlock, Dead };
const char* boots_name(Boots b) {
  switch (b) {
    case Boots::Old: return "old";
    case Boots::New: return "new";
    case Boots::BootBlock: return "boot block";
    case Boots::Dead: return "dead";
  }
  return "?";
}
const char* boots_cell(Boots b) { return b == Boots::Dead ? "**dead**" : boots_name(b); }
// Whether ROMFLASH can be run again on that board: from its own BIOS or from the boot block's
// diskette start.
bool can_retry(Boots b) { return b != Boots::Dead; }

enum class Retry : uint8_t { NotTried, Recovered, Failed };
const char* retry_name(Retry r) {
  switch (r) {
    case Retry::NotTried: return "not tried";
    case Retry::Recovered: return "recovered";
    case Retry::Failed: return "failed";
  }
  return "?";
}

// Double: a power cut, then a second one during the retry, at second_ns of the retry's own
// machine time.
enum class Kind : uint8_t { Power, Reset, Double };
const char* kind_name(Kind k) { return k == Kind::Power ? "power" : k == Kind::Reset ? "reset" : "double"; }

struct Cut {
  size_t config;
  uint64_t at_ns;
  std::string why;  // "" for the half-second grid, else the phase it brackets
  Kind kind = Kind::Power;
  uint64_t second_ns = 0;  // Double: the second cut, in the retry's machine time
};

struct CutResult {
  uint32_t index;
  Holds holds;
  Boots boots;
  uint8_t powered_off;  // 0: the run had ended before the cut
  Retry retry;
  uint8_t second_cut = 0;  // a double cut whose retry was cut too (not when the first left a dead board)
};

// The chip as a run left it: its array bytes and the cells between the rails.
struct ChipLeft {
  std::vector<uint8_t> flash;
  sim::ChipCells cells;
  bool at_margin = false;  // every cell erased or programmed with margin, none depleted
};

// A cell between the rails: neither erased (0 or below) nor programmed with margin.
bool between_rails(int32_t level) { return level > 0 && level < sim::CELL_FULL_CHARGE; }

struct Reference {
  std::vector<uint8_t> old_bios, image, final_flash;
  std::vector<runner::FlashPhase> phases;
  uint64_t end_ns = 0;
  std::string outcome;
};

// A fresh directory for the simulated drive, removed afterwards.
struct Drive {
  std::string path;
  explicit Drive(const std::vector<uint8_t>& image) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "romflash-cuts-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) {
      std::perror("mkdtemp");
      std::exit(2);
    }
    path = tmpl;
    std::ofstream out(path + "/NEW.DAT", std::ios::binary);
    out.write(reinterpret_cast<const char*>(image.data()), std::streamsize(image.size()));
  }
  ~Drive() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

// One update on the config's board, cut (power or reset) at `cut_ns` (0: not cut), on a chip
// that starts as `start` left it (null: the old BIOS, every cell at a rail); the chip it leaves.
ChipLeft run_once(const Config& c, const Reference& ref, uint64_t cut_ns, Kind kind, sim::StopReason* reason,
                  const ChipLeft* start = nullptr, std::vector<runner::FlashPhase>* phases = nullptr,
                  uint64_t* end_ns = nullptr, std::string* outcome = nullptr) {
  Drive drive(ref.image);
  sim::MachineConfig config;
  config.board = sim::profile_for(c.family);
  config.directory = drive.path;
  runner::Session session(config);
  if (start) {
    session.machine().board().load_flash(start->flash);
    std::string why;
    if (!session.machine().board().flash_chip().restore_cells(start->flash.data(), start->flash.size(), start->cells, &why)) {
      std::fprintf(stderr, "romflash-bench: the chip a cut left does not restore: %s\n", why.c_str());
      _exit(1);
    }
  } else {
    session.machine().board().load_flash(ref.old_bios);
  }
  if (cut_ns && kind != Kind::Reset) session.machine().power_off_at(cut_ns);
  if (cut_ns && kind == Kind::Reset) session.machine().reset_at(cut_ns);
  session.set_keys(*sim::parse_key_script(UPDATE_KEYS, nullptr));
  std::vector<std::string> args;
  if (c.boot_block_switch) args.push_back("/B");
  {
    std::unique_ptr<runner::FlashPhaseWatch> watch;
    if (phases) watch = std::make_unique<runner::FlashPhaseWatch>(session.machine());
    session.run(args);
    if (phases) *phases = watch->phases();
  }
  *reason = session.machine().stop_reason();
  if (end_ns) *end_ns = session.machine().clock().now_ns();
  if (outcome) *outcome = session.outcome();
  ChipLeft left;
  left.flash = session.machine().board().flash_contents();
  sim::FlashChip& chip = session.machine().board().flash_chip();
  left.cells = chip.save_cells();
  left.at_margin = chip.partial_cells() == 0 && chip.depleted_cells() == 0;
  return left;
}

// A boot-block flash board keeps its boot block unless /B asks for it.
bool has_boot_block(sim::Family f) { return sim::family_hardware(f) & sim::HW_BOOT_BLOCK_FLASH; }

bool all_of_value(const std::vector<uint8_t>& f, uint32_t end, uint8_t v) {
  return std::all_of(f.begin(), f.begin() + end, [v](uint8_t b) { return b == v; });
}

CutResult classify(uint32_t index, const Config& c, const Reference& ref, const ChipLeft& left, bool powered_off) {
  const std::vector<uint8_t>& flash = left.flash;
  CutResult r{index, Holds::Partial, Boots::Dead, uint8_t(powered_off), Retry::NotTried};
  // Without /B the block board never touches its boot block: erased and zeroed are judged
  // on what the run may change.
  const uint32_t changeable = has_boot_block(c.family) && !c.boot_block_switch ? BOOT_BLOCK : sim::FLASH_SIZE;
  if (flash == ref.old_bios) r.holds = Holds::Old;
  else if (flash == ref.final_flash) r.holds = Holds::New;
  else if (all_of_value(flash, changeable, 0xFF)) r.holds = Holds::Erased;
  else if (all_of_value(flash, changeable, 0x00)) r.holds = Holds::Zeroed;
  const bool all_at_margin = left.at_margin;
  if (all_at_margin && r.holds == Holds::Old) r.boots = Boots::Old;
  else if (all_at_margin && r.holds == Holds::New) r.boots = Boots::New;
  else if (has_boot_block(c.family)) {
    // The boot block starts the board when it is one image's whole, every cell there at margin.
    bool boot_margin = true;
    for (const auto& cell : left.cells.levels)
      if (cell.first / 8 >= BOOT_BLOCK && between_rails(cell.second)) boot_margin = false;
    const auto top_equals = [&](const std::vector<uint8_t>& ref_bytes) {
      return std::equal(ref_bytes.begin() + BOOT_BLOCK, ref_bytes.end(), flash.begin() + BOOT_BLOCK);
    };
    if (boot_margin && (top_equals(ref.old_bios) || top_equals(ref.image))) r.boots = Boots::BootBlock;
  }
  return r;
}

// The owner's next step where the board can take it: the same update again, on the chip as
// the cut left it. It must end with the flash a good update leaves and every cell at margin.
Retry retry_from(const Config& c, const Reference& ref, const ChipLeft& left) {
  sim::StopReason reason;
  const ChipLeft after = run_once(c, ref, 0, Kind::Power, &reason, &left);
  return after.flash == ref.final_flash && after.at_margin ? Retry::Recovered : Retry::Failed;
}

std::string seconds(uint64_t ns) {
  char s[32];
  std::snprintf(s, sizeof s, "%.3f", double(ns) / 1e9);
  return s;
}

void print_usage() {
  std::printf(
      "Usage: romflash-bench --power-cuts [--family NAME]... [--step S] [--jobs N] [--list]\n"
      "                     [--csv FILE]\n\n"
      "Cuts the power during good updates: for every family (boot-block boards with and without /B)\n"
      "at every S seconds of machine time (default 0.5) and 1 ms before and after each phase\n"
      "change the flash shows (write path opened, pre-programming, erase started, boot block\n"
      "reached, first image byte programmed, the image reaching the boot block, write path\n"
      "closed). Prints, per family, the phases\n"
      "and a table of what the flash holds after a cut (old image, new image, erased, zeroed,\n"
      "partial) and what the board does at the next power-on: old or new (the whole flash that\n"
      "image, every cell at margin), boot block (the block board's 1E000h-1FFFFh one image's,\n"
      "at margin: it starts from there and ROMFLASH runs again) or dead; then the windows in\n"
      "which a cut leaves a dead board. Resets (romflash-sim --reset-at) are cut on every third\n"
      "step. After each cut that leaves a board able to run ROMFLASH, the same update runs\n"
      "again on the chip as the cut left it and must end with the new image at margin. Last, a\n"
      "line per board: 'power cuts NAME: N cuts, old N, new N, boot block N, dead N; retries N,\n"
      "recovered N'. --list also prints every cut; --csv FILE writes one row per cut\n"
      "(family,boot_block_switch,chip_seed,cut_ns,kind,second_cut_ns,holds,boots,retry; a\n"
      "double cut whose first cut left a dead board is a power row). FILE is checked before\n"
      "the sweep (its folder writable, not a read-only file) and replaced in one step.\n"
      "N processes run the cuts (default: one per processor the process may use, its CPU\n"
      "affinity); on a terminal the count of cuts done so far is shown on standard error.\n\n"
      "Exit status: 0 when every cut came back and every retry recovered, 1 when a worker\n"
      "failed or a retry did not recover, 2 for a usage error, 3 when the --csv file cannot\n"
      "be written.\n");
}

}  // namespace

namespace {

// Every family, the boot-block boards both with and without /B.
std::vector<Config> configs_for(std::vector<sim::Family> families) {
  if (families.empty()) families.assign(std::begin(sim::ALL_FAMILIES), std::end(sim::ALL_FAMILIES));
  std::vector<Config> configs;
  for (sim::Family f : families) {
    configs.push_back({f, false});
    if (has_boot_block(f)) configs.push_back({f, true});
  }
  return configs;
}

// The good runs (phases, end, and the flash a good update leaves), and the cuts: every step
// and around each phase, in the order of their configuration and time.
std::vector<Cut> plan_cuts(const std::vector<Config>& configs, double step_s, std::vector<Reference>* refs) {
  refs->assign(configs.size(), Reference{});
  std::vector<Cut> cuts;
  for (size_t k = 0; k < configs.size(); ++k) {
    Reference& ref = (*refs)[k];
    ref.image = datafile::make_random(configs[k].family, 7);
    ref.old_bios = datafile::make_random(configs[k].family, 99);
    sim::StopReason reason;
    ref.final_flash = run_once(configs[k], ref, 0, Kind::Power, &reason, nullptr, &ref.phases, &ref.end_ns, &ref.outcome).flash;
    const uint64_t step_ns = uint64_t(step_s * 1e9);
    unsigned n = 0;
    for (uint64_t t = step_ns; t < ref.end_ns; t += step_ns, ++n) {
      cuts.push_back({k, t, ""});
      // Resets, sampled: every third step, a quarter step later.
      if (n % 3 == 1) cuts.push_back({k, t + step_ns / 4, "", Kind::Reset});
      // Double cuts, sampled: every fourth step, the retry cut a third or two thirds into
      // the flash work of the good run.
      if (n % 4 == 2 && !ref.phases.empty()) {
        const uint64_t open = ref.phases.front().at_ns, work = ref.end_ns - open;
        cuts.push_back({k, t, "", Kind::Double, open + work * ((n / 4) % 2 + 1) / 3});
      }
    }
    for (const runner::FlashPhase& p : ref.phases) {
      if (p.at_ns > AROUND_PHASE_NS) cuts.push_back({k, p.at_ns - AROUND_PHASE_NS, "just before " + p.name});
      cuts.push_back({k, p.at_ns + AROUND_PHASE_NS, "just after " + p.name});
    }
  }
  std::stable_sort(cuts.begin(), cuts.end(),
                   [](const Cut& a, const Cut& b) { return a.config != b.config ? a.config < b.config : a.at_ns < b.at_ns; });
  return cuts;
}

// A worker: every `jobs`-th cut of `order` from its own, each result written to `fd`.
[[noreturn]] void cut_worker(unsigned w, unsigned jobs, const std::vector<size_t>& order, const std::vector<Cut>& cuts,
                             const std::vector<Config>& configs, const std::vector<Reference>& refs, int fd) {
  for (size_t n = w; n < order.size(); n += jobs) {
    const size_t i = order[n];
    const Cut& cut = cuts[i];
    sim::StopReason reason;
    const Config& config = configs[cut.config];
    const Reference& ref = refs[cut.config];
    const ChipLeft left = run_once(config, ref, cut.at_ns, cut.kind, &reason);
    const bool cut_came = reason == sim::StopReason::PowerOff || reason == sim::StopReason::Reset;
    CutResult r = classify(uint32_t(i), config, ref, left, cut_came);
    if (cut.kind == Kind::Double && cut_came && can_retry(r.boots)) {
      // The retry cut too: its row tells the class after the second cut and one more retry.
      const ChipLeft second = run_once(config, ref, cut.second_ns, Kind::Power, &reason, &left);
      const bool second_came = reason == sim::StopReason::PowerOff;
      r = classify(uint32_t(i), config, ref, second, cut_came);
      r.second_cut = second_came ? 1 : 0;
      if (second_came && can_retry(r.boots)) r.retry = retry_from(config, ref, second);
      else if (!second_came && r.boots != Boots::New) r.retry = Retry::Failed;  // the retry itself ended wrong
    } else if (cut_came && can_retry(r.boots)) {
      r.retry = retry_from(config, ref, left);
    }
    if (write(fd, &r, sizeof r) != ssize_t(sizeof r)) _exit(1);
  }
  _exit(0);
}

// The processors this process may run on (its affinity, which a container or taskset narrows),
// not the machine's count.
unsigned usable_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return unsigned(CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

// Reads the workers' results until every pipe is closed; returns how many came back. On a
// terminal, the count so far on standard error.
size_t collect_results(const std::vector<int>& fds, std::vector<CutResult>* results) {
  const bool progress = isatty(STDERR_FILENO);
  size_t received = 0;
  std::vector<pollfd> polls;
  for (int fd : fds) polls.push_back({fd, POLLIN, 0});
  size_t open_pipes = polls.size();
  while (open_pipes > 0) {
    if (poll(polls.data(), polls.size(), -1) < 0) continue;
    for (pollfd& pf : polls) {
      if (pf.fd < 0 || !(pf.revents & (POLLIN | POLLHUP))) continue;
      CutResult r;
      const ssize_t n = read(pf.fd, &r, sizeof r);
      if (n == ssize_t(sizeof r) && r.index < results->size()) {
        (*results)[r.index] = r;
        ++received;
        if (progress) std::fprintf(stderr, "\r%zu of %zu cuts", received, results->size());
      } else {
        close(pf.fd);
        pf.fd = -1;
        --open_pipes;
      }
    }
  }
  if (progress) std::fprintf(stderr, "\n");
  return received;
}

// The cuts, spread over worker processes; each sends its results back through a pipe. A cut
// costs about its machine time, so they are dealt out longest first, in turn. False when a
// worker could not start or some cut did not come back.
bool run_cuts(const std::vector<Config>& configs, const std::vector<Reference>& refs, const std::vector<Cut>& cuts,
              unsigned jobs, std::vector<CutResult>* results) {
  std::vector<size_t> order(cuts.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return cuts[a].at_ns > cuts[b].at_ns; });
  results->assign(cuts.size(), CutResult{});
  std::vector<pid_t> pids;
  std::vector<int> fds;
  for (unsigned w = 0; w < jobs; ++w) {
    int p[2];
    if (pipe(p) != 0) {
      std::perror("pipe");
      return false;
    }
    const pid_t pid = fork();
    if (pid < 0) {
      std::perror("fork");
      return false;
    }
    if (pid == 0) {
      close(p[0]);
      cut_worker(w, jobs, order, cuts, configs, refs, p[1]);
    }
    close(p[1]);
    pids.push_back(pid);
    fds.push_back(p[0]);
  }
  const size_t received = collect_results(fds, results);
  bool workers_ok = true;
  for (pid_t pid : pids) {
    int status = 0;
    waitpid(pid, &status, 0);
    workers_ok = workers_ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  if (!workers_ok || received != cuts.size()) {
    std::fprintf(stderr, "romflash-bench: %zu of %zu cuts came back\n", received, cuts.size());
    return false;
  }
  return true;
}

// One configuration's cuts: their indexes in `cuts`, and the results and times they index.
struct FamilyCuts {
  std::vector<size_t> mine;
  const std::vector<Cut>& cuts;
  const std::vector<CutResult>& results;
  const CutResult& result(size_t a) const { return results[mine[a]]; }
  std::string at(size_t a) const { return seconds(cuts[mine[a]].at_ns); }
};

// Runs of cuts that leave the same state, from the first cut of a run to its last.
void print_state_runs(const FamilyCuts& c) {
  std::printf("\n\n| cut at (s) | flash holds | next power-on |\n|---|---|---|\n");
  for (size_t a = 0; a < c.mine.size();) {
    size_t b = a;
    const CutResult& first = c.result(a);
    while (b + 1 < c.mine.size() && c.result(b + 1).holds == first.holds && c.result(b + 1).boots == first.boots &&
           c.result(b + 1).powered_off == first.powered_off)
      ++b;
    const std::string from = c.at(a), to = c.at(b);
    std::printf("| %s | %s%s | %s |\n", a == b ? from.c_str() : (from + " - " + to).c_str(),
                first.powered_off ? "" : "run ended first: ", holds_name(first.holds), boots_cell(first.boots));
    a = b + 1;
  }
}

// The window in which a cut leaves a board that will not start: from the last cut before it
// to the first cut after it that does.
void print_no_start_windows(const FamilyCuts& c, uint64_t end_ns) {
  bool any = false;
  for (size_t a = 0; a < c.mine.size(); ++a) {
    if (c.result(a).boots != Boots::Dead) continue;
    size_t b = a;
    while (b + 1 < c.mine.size() && c.result(b + 1).boots == Boots::Dead) ++b;
    const std::string before = a > 0 ? c.at(a - 1) : "0";
    const std::string after = b + 1 < c.mine.size() ? c.at(b + 1) : seconds(end_ns);
    std::printf("%sDead (will not start) after a cut between %s and %s s (cuts at %s to %s s)", any ? "; " : "\n",
                before.c_str(), after.c_str(), c.at(a).c_str(), c.at(b).c_str());
    any = true;
    a = b;
  }
  std::printf(any ? ".\n" : "\nNo cut leaves a dead board.\n");
}

void print_config_report(size_t k, const Config& config, const Reference& ref, const std::vector<Cut>& cuts,
                         const std::vector<CutResult>& results, bool list) {
  std::printf("\n### %s\n\nGood update: %s at %s s. Phases:", config.name().c_str(), ref.outcome.c_str(),
              seconds(ref.end_ns).c_str());
  for (const runner::FlashPhase& p : ref.phases) std::printf(" %s %s s;", p.name.c_str(), seconds(p.at_ns).c_str());
  FamilyCuts c{{}, cuts, results};
  for (size_t i = 0; i < cuts.size(); ++i)
    if (cuts[i].config == k && cuts[i].kind != Kind::Double) c.mine.push_back(i);
  print_state_runs(c);
  print_no_start_windows(c, ref.end_ns);
  if (!list) return;
  std::printf("\n| cut at (s) | kind | why | flash holds | next power-on | retry |\n|---|---|---|---|---|---|\n");
  for (size_t i : c.mine)
    std::printf("| %s | %s | %s | %s | %s | %s |\n", seconds(cuts[i].at_ns).c_str(), kind_name(cuts[i].kind),
                cuts[i].why.empty() ? "grid" : cuts[i].why.c_str(), holds_name(results[i].holds),
                boots_cell(results[i].boots), retry_name(results[i].retry));
}

const char* holds_word(Holds h) {
  switch (h) {
    case Holds::Old: return "old";
    case Holds::New: return "new";
    case Holds::Erased: return "erased";
    case Holds::Zeroed: return "zeroed";
    case Holds::Partial: return "partial";
  }
  return "?";
}

// One row per cut; false with the reason when the file cannot be written.
bool write_csv(const std::string& path, const std::vector<Config>& configs, const std::vector<Cut>& cuts,
               const std::vector<CutResult>& results, std::string* error) {
  std::string out = "family,boot_block_switch,chip_seed,cut_ns,kind,second_cut_ns,holds,boots,retry\n";
  for (size_t i = 0; i < cuts.size(); ++i) {
    const Config& c = configs[cuts[i].config];
    const CutResult& r = results[i];
    out += std::string(sim::family_name(c.family)) + "," + (c.boot_block_switch ? "1" : "0") + "," +
           std::to_string(sim::PulseFlashChip::DEFAULT_SEED) + "," + std::to_string(cuts[i].at_ns) + "," +
           // A double cut whose first cut left nothing to retry is a plain power cut.
           kind_name(cuts[i].kind == Kind::Double && !r.second_cut ? Kind::Power : cuts[i].kind) + "," +
           (r.second_cut ? std::to_string(cuts[i].second_ns) : "") +
           "," + holds_word(r.holds) + "," + boots_name(r.boots) + "," +
           retry_name(r.retry) + "\n";
  }
  // A special file (a FIFO, /dev/null) is written in place; a regular one is replaced in one
  // step, so a reader never sees half a table.
  struct stat st{};
  if (stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    std::ofstream f(path, std::ios::binary);
    f << out;
    f.close();
    if (!f) {
      *error = path + ": cannot write";
      return false;
    }
    return true;
  }
  return toolkit::replace_file(path, reinterpret_cast<const uint8_t*>(out.data()), out.size(), error);
  return true;
}

// The last line for a configuration; false when one of its retries failed.
bool print_summary(size_t k, const Config& config, const std::vector<Cut>& cuts, const std::vector<CutResult>& results) {
  size_t n = 0, retries = 0, recovered = 0, failed = 0;
  size_t by_class[4] = {};
  for (size_t i = 0; i < cuts.size(); ++i) {
    if (cuts[i].config != k) continue;
    ++n;
    ++by_class[size_t(results[i].boots)];
    if (results[i].retry != Retry::NotTried) ++retries;
    if (results[i].retry == Retry::Recovered) ++recovered;
    if (results[i].retry == Retry::Failed) ++failed;
  }
  std::printf("power cuts %s: %zu cuts, old %zu, new %zu, boot block %zu, dead %zu; retries %zu, recovered %zu\n",
              config.name().c_str(), n, by_class[size_t(Boots::Old)], by_class[size_t(Boots::New)],
              by_class[size_t(Boots::BootBlock)], by_class[size_t(Boots::Dead)], retries, recovered);
  return failed == 0;
}

}  // namespace

// The benchmark's conventions: usage error 2, a path that cannot be used 3.
const toolkit::ToolConventions POWER_CUTS_TOOL{"romflash-bench", 2, 3, 3};

int power_cuts_main(int argc, char** argv) {
  const romflash_bench::PowerCutOptions o = romflash_bench::parse_power_cut_options(argc, argv);
  if (o.help) {
    print_usage();
    return 0;
  }
  if (!o.csv_file.empty()) {
    // Checked before a sweep of minutes, so that it never ends in a refusal.
    std::string why = toolkit::check_output_file(o.csv_file);
    struct stat st{};
    if (why.empty() && stat(o.csv_file.c_str(), &st) == 0 && S_ISREG(st.st_mode))
      why = toolkit::check_writable_file(o.csv_file);
    if (!why.empty()) return toolkit::input_error(POWER_CUTS_TOOL, "--csv", o.csv_file, why);
  }
  const std::vector<Config> configs = configs_for(o.families);
  const auto started = std::chrono::steady_clock::now();
  std::vector<Reference> refs;
  const std::vector<Cut> cuts = plan_cuts(configs, o.step_s, &refs);
  const unsigned jobs =
      std::min<unsigned>(o.jobs ? o.jobs : usable_cpus(), unsigned(cuts.size()));
  std::vector<CutResult> results;
  if (!run_cuts(configs, refs, cuts, jobs, &results)) return 1;
  const double wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

  std::printf("Power cuts during a good update (%zu cuts, every %.3g s and 1 ms around each phase change; %u processes, "
              "%.1f s wall)\n",
              cuts.size(), o.step_s, jobs, wall_s);
  for (size_t k = 0; k < configs.size(); ++k) print_config_report(k, configs[k], refs[k], cuts, results, o.list);
  std::printf("\n");
  bool as_promised = true;
  for (size_t k = 0; k < configs.size(); ++k) as_promised = print_summary(k, configs[k], cuts, results) && as_promised;
  if (!o.csv_file.empty()) {
    std::string error;
    if (!write_csv(o.csv_file, configs, cuts, results, &error)) {
      std::fprintf(stderr, "romflash-bench: --csv %s\n", error.c_str());
      return 3;
    }
  }
  if (!as_promised) std::fprintf(stderr, "romflash-bench: a retry after a cut did not end with the new image\n");
  return as_promised ? 0 : 1;
}
