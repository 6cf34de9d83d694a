// romflash-work-costs --exe ROMFLASH.EXE --out FILE [--jobs N]: measures the host build's
// processor-time table on the program file and writes it as the C++ source the host build
// compiles. The build runs it whenever ROMFLASH.EXE is made; a file already measured on a
// program of the same bytes is left as it is. It links an empty table itself, so that what
// it measures never depends on what it made before.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "bench/work_costs.h"
#include "tools/common/cli.h"
#include "tools/common/files.h"

namespace {

const toolkit::ToolConventions TOOL{"romflash-work-costs", 2, 3, 3};

std::string first_line(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

std::string source_text(const std::string& fingerprint, const std::vector<romflash_bench::WorkCostRow>& rows) {
  return "// Made by romflash-work-costs from ROMFLASH.EXE " + fingerprint +
         "; remade whenever the program is.\n"
         "// {previous cycle, cycle, ns}: the pairs of bus cycles ROMFLASH.EXE under emulation makes\n"
         "// with processor work between them, averaged over a good update and the worst case of\n"
         "// every family.\n"
         "#include \"platform/host/work_costs.h\"\n\n"
         "namespace host_work {\n\n"
         "const WorkCost WORK_COSTS[] = {\n" +
         romflash_bench::work_cost_lines(rows) +
         "};\n"
         "const size_t WORK_COST_COUNT = sizeof WORK_COSTS / sizeof WORK_COSTS[0];\n\n"
         "}  // namespace host_work\n";
}

const char* const USAGE =
    "Usage: romflash-work-costs --exe PROGRAM --out FILE [--jobs N]\n\n"
    "Runs a good update and the worst case of every board family with PROGRAM (ROMFLASH.EXE)\n"
    "under emulation, N at a time (default: one per processor the process may use, its CPU\n"
    "affinity), averages the processor time between each pair of consecutive bus cycles and\n"
    "writes the host build's table as C++ source to FILE, through a temporary file.\n"
    "A FILE already measured on a program of the same bytes is left as it is.\n\n"
    "Exit status: 0 when FILE holds the table, 1 when a run did not end as its case promises,\n"
    "2 for a usage error, 3 when PROGRAM or FILE cannot be used.\n";

int run(int argc, char** argv) {
  std::string exe, out;
  unsigned jobs = toolkit::usable_processors();
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      std::fputs(USAGE, stdout);
      return 0;
    }
    if (i + 1 >= argc) return toolkit::usage_error(TOOL, a == "--exe" || a == "--out" || a == "--jobs"
                                                             ? "option " + a + " needs a value"
                                                             : "unknown option '" + a + "'");
    const std::string v = argv[++i];
    if (a == "--exe") {
      exe = v;
    } else if (a == "--out") {
      out = v;
    } else if (a == "--jobs") {
      char* end = nullptr;
      const long n = std::strtol(v.c_str(), &end, 10);
      if (v.empty() || *end != 0 || n < 1 || n > 1024)
        return toolkit::usage_error(TOOL, "--jobs takes a whole number from 1 to 1024, not '" + v + "'");
      jobs = unsigned(n);
    } else {
      return toolkit::usage_error(TOOL, "unknown option '" + a + "'");
    }
  }
  if (exe.empty() || out.empty()) return toolkit::usage_error(TOOL, "--exe PROGRAM and --out FILE are both needed");
  const std::string why = toolkit::check_input_file(exe);
  if (!why.empty()) return toolkit::input_error(TOOL, "--exe", exe, why);
  const std::string fingerprint = romflash_bench::file_fingerprint(exe);
  if (first_line(out).find(" " + fingerprint + ";") != std::string::npos) return 0;  // measured on these bytes

  std::vector<romflash_bench::WorkCostRow> rows;
  std::string problem;
  const std::vector<sim::Family> families(sim::ALL_FAMILIES.begin(), sim::ALL_FAMILIES.end());
  if (!romflash_bench::measure_work_costs(exe, families, jobs, &rows, &problem)) {
    toolkit::report(TOOL, problem);
    return 1;
  }
  const std::string text = source_text(fingerprint, rows);
  std::string error;
  if (!toolkit::replace_file(out, std::vector<uint8_t>(text.begin(), text.end()), &error)) {
    toolkit::report(TOOL, error);
    return 3;
  }
  std::printf("romflash-work-costs: %zu pairs of cycles measured on %s\n", rows.size(), exe.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  return toolkit::guarded_main(TOOL, [&] { return run(argc, argv); });
}
