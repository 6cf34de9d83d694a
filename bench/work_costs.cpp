#include "bench/work_costs.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <unordered_map>

#include "bench/update_case.h"
#include "platform/host/work_costs.h"

namespace romflash_bench {

namespace {

// A cycle as the run sees it, packed into one word: its kind, its port or interrupt number,
// and for an RTC index write the register. The run makes millions of cycles and a few hundred
// kinds of pair, so each event only indexes a table by two such words; the names are made once
// per pair, for the report.
using CycleKey = uint32_t;
constexpr CycleKey START_KEY = 0xFFFFFFFFu;

CycleKey key_of(const sim::TraceEvent& e) {
  uint32_t address = 0, reg = 0;
  switch (e.kind) {
    case sim::TraceKind::PortIn: address = e.address; break;
    case sim::TraceKind::PortOut:
      address = e.address;
      if (e.address == host_work::RTC_INDEX_PORT) reg = e.value;
      break;
    case sim::TraceKind::Interrupt: address = e.address; break;
    default: break;
  }
  return uint32_t(e.kind) << 24 | (address & 0xFFFF) << 8 | reg;
}

// A cycle as the table names it: its kind and port; an RTC index write also its register, an
// interrupt its number.
std::string cycle_name(CycleKey key) {
  if (key == START_KEY) return "START, 0";
  const auto kind = sim::TraceKind(key >> 24);
  const unsigned address = (key >> 8) & 0xFFFF, reg = key & 0xFF;
  char buf[48];
  switch (kind) {
    case sim::TraceKind::PortIn: std::snprintf(buf, sizeof buf, "PORT_IN, 0x%X", address); break;
    case sim::TraceKind::PortOut:
      if (address == host_work::RTC_INDEX_PORT)
        std::snprintf(buf, sizeof buf, "PORT_OUT, rtc_index(0x%02X)", reg);
      else
        std::snprintf(buf, sizeof buf, "PORT_OUT, 0x%X", address);
      break;
    case sim::TraceKind::MemRead: std::snprintf(buf, sizeof buf, "DEVICE_READ, 0"); break;
    case sim::TraceKind::MemWrite: std::snprintf(buf, sizeof buf, "DEVICE_WRITE, 0"); break;
    case sim::TraceKind::Exchange: std::snprintf(buf, sizeof buf, "EXCHANGE, 0"); break;
    case sim::TraceKind::IoDelay: std::snprintf(buf, sizeof buf, "PAUSE, 0"); break;
    case sim::TraceKind::Interrupt: std::snprintf(buf, sizeof buf, "INTERRUPT, 0x%X", address); break;
    default: std::snprintf(buf, sizeof buf, "UNKNOWN, 0x%X", unsigned(key)); break;
  }
  return buf;
}

struct Sum {
  uint64_t count = 0, ns = 0;
};
using Sums = std::map<std::pair<std::string, std::string>, Sum>;

// One run's sums, or its problem.
std::string measure_run(const std::string& exe, sim::Family family, Case kase, Sums* sums) {
  std::unordered_map<uint64_t, Sum> by_key;
  by_key.reserve(1024);
  CycleKey previous = START_KEY;
  // Most cycles repeat the pair before them (a poll reads one port over and over): that pair's
  // sum is kept at hand.
  uint64_t last_pair = ~uint64_t(0);
  Sum* last_sum = nullptr;
  uint64_t cpu_before = 0;
  const Measurement m = run_update(exe, family, Program::Emulated, kase, std::nullopt,
                                   [&](const sim::Machine& machine, const sim::TraceEvent& e) {
                                     const CycleKey c = key_of(e);
                                     const uint64_t pair = uint64_t(previous) << 32 | c;
                                     if (pair != last_pair) {
                                       last_sum = &by_key[pair];
                                       last_pair = pair;
                                     }
                                     ++last_sum->count;
                                     last_sum->ns += machine.cpu_ns() - cpu_before;
                                     cpu_before = machine.cpu_ns();
                                     previous = c;
                                   });
  for (const auto& [pair, sum] : by_key) {
    Sum& named = (*sums)[{cycle_name(CycleKey(pair >> 32)), cycle_name(CycleKey(pair))}];
    named.count += sum.count;
    named.ns += sum.ns;
  }
  return m.ok() ? "" : std::string(sim::family_name(family)) + " " + case_name(kase) + ": " + m.problem;
}

// A child's report: "ok" or "problem REASON", then one line per pair: count, ns, the two cycles.
void write_report(const std::string& path, const std::string& problem, const Sums& sums) {
  std::ofstream out(path);
  if (!problem.empty()) {
    out << "problem " << problem << "\n";
    return;
  }
  out << "ok\n";
  for (const auto& [pair, sum] : sums) out << sum.count << '\t' << sum.ns << '\t' << pair.first << '\t' << pair.second << '\n';
}

std::string read_report(const std::string& path, Sums* sums) {
  std::ifstream in(path);
  std::string line;
  if (!std::getline(in, line)) return path + ": the measuring process left no report";
  if (line != "ok") return line.rfind("problem ", 0) == 0 ? line.substr(8) : path + ": not a report";
  while (std::getline(in, line)) {
    const size_t t1 = line.find('\t'), t2 = line.find('\t', t1 + 1), t3 = line.find('\t', t2 + 1);
    if (t3 == std::string::npos) return path + ": a line of the report is cut short";
    Sum& sum = (*sums)[{line.substr(t2 + 1, t3 - t2 - 1), line.substr(t3 + 1)}];
    sum.count += std::strtoull(line.c_str(), nullptr, 10);
    sum.ns += std::strtoull(line.c_str() + t1 + 1, nullptr, 10);
  }
  return "";
}

struct Job {
  sim::Family family;
  Case kase;
  std::string report;
};

// Each job in a process of its own, at most `jobs` at once; false when one did not finish.
bool run_jobs(const std::string& exe, const std::vector<Job>& all, unsigned jobs, std::string* problem) {
  size_t next = 0, running = 0;
  bool ok = true;
  while (next < all.size() || running > 0) {
    if (next < all.size() && running < jobs) {
      const Job& job = all[next++];
      std::fflush(nullptr);
      const pid_t pid = fork();
      if (pid < 0) {
        *problem = "cannot start a measuring process";
        return false;
      }
      if (pid == 0) {
        Sums sums;
        write_report(job.report, measure_run(exe, job.family, job.kase, &sums), sums);
        std::_Exit(0);
      }
      ++running;
      continue;
    }
    int status = 0;
    if (wait(&status) < 0) break;
    --running;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      *problem = "a measuring process ended abnormally";
      ok = false;
    }
  }
  return ok;
}

}  // namespace

bool measure_work_costs(const std::string& exe, const std::vector<sim::Family>& families, unsigned jobs,
                        std::vector<WorkCostRow>* rows, std::string* problem) {
  ScratchDir reports;
  std::vector<Job> all;
  for (sim::Family family : families)
    for (Case kase : {Case::Good, Case::Worst})
      all.push_back({family, kase, reports.path() + "/" + std::to_string(all.size())});
  if (!run_jobs(exe, all, jobs ? jobs : 1, problem)) return false;
  // Sums add up whatever order the runs took, so the table does not depend on the jobs.
  Sums sums;
  for (const Job& job : all) {
    *problem = read_report(job.report, &sums);
    if (!problem->empty()) return false;
  }
  rows->clear();
  std::set<std::string> cycles;
  for (const auto& [pair, sum] : sums) {
    const uint64_t ns = (sum.ns + sum.count / 2) / sum.count;
    if (ns == 0) continue;
    rows->push_back({pair.first, pair.second, ns});
    cycles.insert(pair.first);
    cycles.insert(pair.second);
  }
  if (cycles.size() > size_t(host_work::MAX_CYCLE_CLASSES)) {
    *problem = "the program's work falls between " + std::to_string(cycles.size()) +
               " kinds of cycle; the host build's model holds " + std::to_string(host_work::MAX_CYCLE_CLASSES);
    return false;
  }
  return true;
}

std::string work_cost_lines(const std::vector<WorkCostRow>& rows) {
  std::string out;
  for (const WorkCostRow& r : rows)
    out += "    {" + r.previous + ", " + r.cycle + ", " + std::to_string(r.ns) + "},\n";
  return out;
}

std::string file_fingerprint(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "";
  uint64_t h = 0xcbf29ce484222325ull;
  for (std::istreambuf_iterator<char> it(in), end; it != end; ++it) h = (h ^ uint8_t(*it)) * 0x100000001b3ull;
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h));
  return buf;
}

}  // namespace romflash_bench
