#include "bench/options.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <optional>

#include "tools/common/cli.h"
#include "tools/common/options.h"

namespace romflash_bench {

namespace {

bool parse_count(const std::string& option, const std::string& text, int least, int* out, std::string* error) {
  char* end = nullptr;
  const long v = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != 0 || v < least || v > 1000) {
    *error = option + " takes a whole number from " + std::to_string(least) + " to 1000, not '" + text + "'";
    return false;
  }
  *out = int(v);
  return true;
}

// An option that takes no value and clears (or sets) a flag.
toolkit::Option switch_option(const char* name, const char* help, bool* flag, bool value) {
  return {name, "", help, [flag, value](const std::string&, std::string*) {
            *flag = value;
            return true;
          }};
}

// Every option, in the order --help lists them; applying one fills `o`.
std::vector<toolkit::Option> option_table(Options* o, bool* family_given, bool* help) {
  std::vector<toolkit::Option> t;
  // run() hands the whole command line to the power-cut rehearsal before the table is read.
  t.push_back({"--power-cuts", "", "rehearse power failures instead (--power-cuts --help)",
               [](const std::string&, std::string*) { return true; }});
  t.push_back({"--runs", "N", "runs per row (default 3); the median is shown",
               [o](const std::string& v, std::string* error) { return parse_count("--runs", v, 1, &o->runs, error); }});
  t.push_back({"--emulated-worst-runs", "N", "runs of the emulated worst case (default 1)",
               [o](const std::string& v, std::string* error) {
                 return parse_count("--emulated-worst-runs", v, 0, &o->emulated_worst_runs, error);
               }});
  t.push_back({"--family", "NAME", "only this family (repeatable)",
               [o, family_given](const std::string& name, std::string* error) {
                 const auto f = sim::parse_family(name);
                 if (!f) {
                   *error = "unknown family '" + name + "' (" + sim::family_names() + ")";
                   return false;
                 }
                 if (!*family_given) o->families.clear();
                 *family_given = true;
                 o->families.push_back(*f);
                 return true;
               },
               "", false, true});
  t.push_back(switch_option("--native-only", "", &o->emulated, false));
  t.push_back(switch_option("--emulated-only", "only the host build, or only ROMFLASH.EXE under emulation", &o->native,
                            false));
  t.push_back(switch_option("--no-worst", "", &o->worst, false));
  t.push_back(switch_option("--no-memory", "leave those parts out", &o->memory, false));
  t.push_back({"--exe", "PROGRAM",
               "the real-mode program (default: this build's ROMFLASH.EXE; when\n"
               "that is not built, the emulated rows are left out)",
               [o](const std::string& v, std::string*) {
                 o->exe = v;
                 o->exe_given = true;
                 return true;
               }});
  t.push_back({"--cpu", "MODEL",
               "the processor model of the emulated rows: interpreter (the default)\n"
               "or unicorn, as romflash-sim --cpu",
               [o](const std::string& v, std::string* error) {
                 if (runner::parse_emulated_cpu(v, &o->cpu)) return true;
                 *error = "--cpu takes interpreter or unicorn, not '" + v + "'";
                 return false;
               }});
  t.push_back(switch_option("--work-costs",
                            "instead: measure the emulated program's processor time between\n"
                            "each pair of consecutive bus cycles (good and worst update of\n"
                            "each family) and print it as the host build's cost table",
                            &o->work_costs, true));
  toolkit::Option h = switch_option("--help", "this text", help, true);
  h.alias = "-h";
  t.push_back(h);
  return t;
}

}  // namespace

// Throws toolkit::UsageError on a wrong command line; sets `help` for --help.
Options parse_options(int argc, char** argv, bool* help) {
  Options o;
  bool family_given = false;
  std::string error;
  if (!toolkit::parse_options(option_table(&o, &family_given, help), std::vector<std::string>(argv + 1, argv + argc),
                              &error))
    throw toolkit::UsageError(error);
  if (!o.native && !o.emulated) throw toolkit::UsageError("--native-only and --emulated-only leave nothing to run: give one");
  return o;
}

std::string options_help(size_t column) {
  Options o;
  bool family_given = false, help = false;
  return toolkit::option_help(option_table(&o, &family_given, &help), column);
}

PowerCutOptions parse_power_cut_options(int argc, char** argv) {
  PowerCutOptions o;
  std::map<std::string, std::string> given;  // --step and --jobs: one value each
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    std::optional<std::string> inline_value;  // --step=0.5
    if (a.compare(0, 2, "--") == 0 && a.find('=') != std::string::npos) {
      inline_value = a.substr(a.find('=') + 1);
      a = a.substr(0, a.find('='));
    }
    const auto value = [&]() -> std::string {
      std::string v;
      if (inline_value) v = *inline_value;
      else if (i + 1 >= argc) throw toolkit::UsageError("option " + a + " needs a value");
      else v = argv[++i];
      if (a != "--family" && a != "--seed") {
        const auto before = given.find(a);
        if (before != given.end() && before->second != v)
          throw toolkit::UsageError(a + " " + v + " contradicts " + a + " " + before->second + " given before it");
        given[a] = v;
      }
      return v;
    };
    const auto count = [&](const char* name, unsigned least, unsigned most) {
      const std::string v = value();
      char* end = nullptr;
      const long n = std::strtol(v.c_str(), &end, 10);
      if (v.empty() || *end != 0 || n < long(least) || n > long(most))
        throw toolkit::UsageError(std::string(name) + " takes a whole number from " + std::to_string(least) + " to " +
                                  std::to_string(most) + ", not '" + v + "'");
      return unsigned(n);
    };
    if (inline_value && a != "--family" && a != "--step" && a != "--jobs" && a != "--csv" && a != "--seed" &&
        a != "--retries" && a != "--replays" && a != "--resets")
      throw toolkit::UsageError("option " + a + " takes no value ('" + argv[i] + "')");
    if (a == "--power-cuts") continue;
    if (a == "--family") {
      const std::string v = value();
      const auto f = sim::parse_family(v);
      if (!f) throw toolkit::UsageError("unknown family '" + v + "' (" + sim::family_names() + ")");
      o.families.push_back(*f);
    } else if (a == "--step") {
      const std::string v = value();
      char* end = nullptr;
      o.step_s = std::strtod(v.c_str(), &end);
      if (v.empty() || *end != 0 || !(o.step_s >= 0.01 && o.step_s <= 60))
        throw toolkit::UsageError("--step takes seconds from 0.01 to 60, not '" + v + "'");
    } else if (a == "--jobs") {
      const std::string v = value();
      char* end = nullptr;
      const long n = std::strtol(v.c_str(), &end, 10);
      if (v.empty() || *end != 0 || n < 1 || n > 1024)
        throw toolkit::UsageError("--jobs takes a whole number from 1 to 1024, not '" + v + "'");
      o.jobs = unsigned(n);
    } else if (a == "--csv") {
      o.csv_file = value();
      if (o.csv_file.empty()) throw toolkit::UsageError("--csv takes a file name, not ''");
    } else if (a == "--seed") {
      const std::string v = value();  // repeatable
      char* end = nullptr;
      const unsigned long long n = std::strtoull(v.c_str(), &end, 10);
      if (v.empty() || *end != 0 || v[0] == '-' || n < 1 || n > 1000000)
        throw toolkit::UsageError("--seed takes a chip seed from 1 to 1000000, not '" + v + "'");
      if (std::find(o.seeds.begin(), o.seeds.end(), n) == o.seeds.end()) o.seeds.push_back(n);
    } else if (a == "--retries") {
      o.retries = count("--retries", 0, 100000);
    } else if (a == "--replays") {
      o.replays = count("--replays", 0, 1000);
    } else if (a == "--resets") {
      o.resets = count("--resets", 0, 1000);
    } else if (a == "--specimens") {
      o.specimens_only = true;
    } else if (a == "--list") {
      o.list = true;
    } else if (a == "--help" || a == "-h") {
      o.help = true;
      return o;
    } else {
      throw toolkit::UsageError("unknown option '" + a + "' with --power-cuts");
    }
  }
  return o;
}

}  // namespace romflash_bench
