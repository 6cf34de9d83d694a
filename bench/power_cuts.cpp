// romflash-bench --power-cuts: a rehearsal of power failures. For every family (the block
// board with and without /B) a good update is run once to learn when its flash changes phase;
// then the same update is run again and again, each time with the power cut at another
// moment: every half second of the run, and just before and after each phase change. What
// the flash holds after each cut is classified, and whether the board would still start:
// its top 8 KiB (the reset vector and the boot code; the locked boot block on the block
// board) equal to the old BIOS's or the new image's. Cuts run in parallel, one process each.
#include "bench/power_cuts.h"

#include "bench/options.h"

#include <poll.h>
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
enum class Starts : uint8_t { Old, New, No };
const char* starts_name(Starts s) {
  switch (s) {
    case Starts::Old: return "yes (old top 8 KiB)";
    case Starts::New: return "yes (new top 8 KiB)";
    case Starts::No: return "**no**";
  }
  return "?";
}

struct Cut {
  size_t config;
  uint64_t at_ns;
  std::string why;  // "" for the half-second grid, else the phase it brackets
};

struct CutResult {
  uint32_t index;
  Holds holds;
  Starts starts;
  uint8_t powered_off;  // 0: the run had ended before the cut
};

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

// One update on the config's board, cut at `cut_ns` (0: not cut); the flash it leaves.
std::vector<uint8_t> run_once(const Config& c, const Reference& ref, uint64_t cut_ns, sim::StopReason* reason,
                              std::vector<runner::FlashPhase>* phases = nullptr, uint64_t* end_ns = nullptr,
                              std::string* outcome = nullptr) {
  Drive drive(ref.image);
  sim::MachineConfig config;
  config.board = sim::profile_for(c.family);
  config.directory = drive.path;
  runner::Session session(config);
  session.machine().board().load_flash(ref.old_bios);
  if (cut_ns) session.machine().power_off_at(cut_ns);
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
  return session.machine().board().flash_contents();
}

// A boot-block flash board keeps its boot block unless /B asks for it.
bool has_boot_block(sim::Family f) { return sim::family_hardware(f) & sim::HW_BOOT_BLOCK_FLASH; }

bool all_of_value(const std::vector<uint8_t>& f, uint32_t end, uint8_t v) {
  return std::all_of(f.begin(), f.begin() + end, [v](uint8_t b) { return b == v; });
}

CutResult classify(uint32_t index, const Config& c, const Reference& ref, const std::vector<uint8_t>& flash,
                   bool powered_off) {
  CutResult r{index, Holds::Partial, Starts::No, uint8_t(powered_off)};
  // Without /B the block board never touches its boot block: erased and zeroed are judged
  // on what the run may change.
  const uint32_t changeable = has_boot_block(c.family) && !c.boot_block_switch ? BOOT_BLOCK : sim::FLASH_SIZE;
  if (flash == ref.old_bios) r.holds = Holds::Old;
  else if (flash == ref.final_flash) r.holds = Holds::New;
  else if (all_of_value(flash, changeable, 0xFF)) r.holds = Holds::Erased;
  else if (all_of_value(flash, changeable, 0x00)) r.holds = Holds::Zeroed;
  const auto top_equals = [&](const std::vector<uint8_t>& ref_bytes) {
    return std::equal(ref_bytes.begin() + BOOT_BLOCK, ref_bytes.end(), flash.begin() + BOOT_BLOCK);
  };
  if (top_equals(ref.old_bios)) r.starts = Starts::Old;
  else if (top_equals(ref.image)) r.starts = Starts::New;
  return r;
}

std::string seconds(uint64_t ns) {
  char s[32];
  std::snprintf(s, sizeof s, "%.3f", double(ns) / 1e9);
  return s;
}

void print_usage() {
  std::printf(
      "Usage: romflash-bench --power-cuts [--family NAME]... [--step S] [--jobs N] [--list]\n\n"
      "Cuts the power during good updates: for every family (boot-block boards with and without /B)\n"
      "at every S seconds of machine time (default 0.5) and 1 ms before and after each phase\n"
      "change the flash shows (write path opened, pre-programming, erase started, boot block\n"
      "reached, first image byte programmed, the image reaching the boot block, write path\n"
      "closed). Prints, per family, the phases\n"
      "and a table of what the flash holds after a cut (old image, new image, erased, zeroed,\n"
      "partial) and whether the board still starts (its top 8 KiB, 1E000h-1FFFFh, equal to the\n"
      "old or the new image's), then the windows in which a cut leaves a board that will not\n"
      "start. --list also prints every cut. N processes run the cuts (default: one per core).\n\n"
      "Exit status: 0 when every cut came back, 1 when a worker failed, 2 for a usage error.\n");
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
    ref.final_flash = run_once(configs[k], ref, 0, &reason, &ref.phases, &ref.end_ns, &ref.outcome);
    const uint64_t step_ns = uint64_t(step_s * 1e9);
    for (uint64_t t = step_ns; t < ref.end_ns; t += step_ns) cuts.push_back({k, t, ""});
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
    const std::vector<uint8_t> flash = run_once(configs[cut.config], refs[cut.config], cut.at_ns, &reason);
    const CutResult r =
        classify(uint32_t(i), configs[cut.config], refs[cut.config], flash, reason == sim::StopReason::PowerOff);
    if (write(fd, &r, sizeof r) != ssize_t(sizeof r)) _exit(1);
  }
  _exit(0);
}

// Reads the workers' results until every pipe is closed; returns how many came back.
size_t collect_results(const std::vector<int>& fds, std::vector<CutResult>* results) {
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
      } else {
        close(pf.fd);
        pf.fd = -1;
        --open_pipes;
      }
    }
  }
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
  std::printf("\n\n| cut at (s) | flash holds | board starts |\n|---|---|---|\n");
  for (size_t a = 0; a < c.mine.size();) {
    size_t b = a;
    const CutResult& first = c.result(a);
    while (b + 1 < c.mine.size() && c.result(b + 1).holds == first.holds && c.result(b + 1).starts == first.starts &&
           c.result(b + 1).powered_off == first.powered_off)
      ++b;
    const std::string from = c.at(a), to = c.at(b);
    std::printf("| %s | %s%s | %s |\n", a == b ? from.c_str() : (from + " - " + to).c_str(),
                first.powered_off ? "" : "run ended first: ", holds_name(first.holds), starts_name(first.starts));
    a = b + 1;
  }
}

// The window in which a cut leaves a board that will not start: from the last cut before it
// to the first cut after it that does.
void print_no_start_windows(const FamilyCuts& c, uint64_t end_ns) {
  bool any = false;
  for (size_t a = 0; a < c.mine.size(); ++a) {
    if (c.result(a).starts != Starts::No) continue;
    size_t b = a;
    while (b + 1 < c.mine.size() && c.result(b + 1).starts == Starts::No) ++b;
    const std::string before = a > 0 ? c.at(a - 1) : "0";
    const std::string after = b + 1 < c.mine.size() ? c.at(b + 1) : seconds(end_ns);
    std::printf("%sWill not start after a cut between %s and %s s (cuts at %s to %s s)", any ? "; " : "\n",
                before.c_str(), after.c_str(), c.at(a).c_str(), c.at(b).c_str());
    any = true;
    a = b;
  }
  std::printf(any ? ".\n" : "\nStarts after a cut at any moment.\n");
}

void print_config_report(size_t k, const Config& config, const Reference& ref, const std::vector<Cut>& cuts,
                         const std::vector<CutResult>& results, bool list) {
  std::printf("\n### %s\n\nGood update: %s at %s s. Phases:", config.name().c_str(), ref.outcome.c_str(),
              seconds(ref.end_ns).c_str());
  for (const runner::FlashPhase& p : ref.phases) std::printf(" %s %s s;", p.name.c_str(), seconds(p.at_ns).c_str());
  FamilyCuts c{{}, cuts, results};
  for (size_t i = 0; i < cuts.size(); ++i)
    if (cuts[i].config == k) c.mine.push_back(i);
  print_state_runs(c);
  print_no_start_windows(c, ref.end_ns);
  if (!list) return;
  std::printf("\n| cut at (s) | why | flash holds | board starts |\n|---|---|---|---|\n");
  for (size_t i : c.mine)
    std::printf("| %s | %s | %s | %s |\n", seconds(cuts[i].at_ns).c_str(), cuts[i].why.empty() ? "grid" : cuts[i].why.c_str(),
                holds_name(results[i].holds), starts_name(results[i].starts));
}

}  // namespace

int power_cuts_main(int argc, char** argv) {
  const romflash_bench::PowerCutOptions o = romflash_bench::parse_power_cut_options(argc, argv);
  if (o.help) {
    print_usage();
    return 0;
  }
  const std::vector<Config> configs = configs_for(o.families);
  const auto started = std::chrono::steady_clock::now();
  std::vector<Reference> refs;
  const std::vector<Cut> cuts = plan_cuts(configs, o.step_s, &refs);
  const unsigned jobs =
      std::min<unsigned>(o.jobs ? o.jobs : std::max(1u, std::thread::hardware_concurrency()), unsigned(cuts.size()));
  std::vector<CutResult> results;
  if (!run_cuts(configs, refs, cuts, jobs, &results)) return 1;
  const double wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

  std::printf("Power cuts during a good update (%zu cuts, every %.3g s and 1 ms around each phase change; %u processes, "
              "%.1f s wall)\n",
              cuts.size(), o.step_s, jobs, wall_s);
  for (size_t k = 0; k < configs.size(); ++k) print_config_report(k, configs[k], refs[k], cuts, results, o.list);
  return 0;
}
