// romflash-bench-tools: what the host tools cost a user beyond the machine they simulate.
//   --folder: the time to the program's menu with a --dir of 20,000 other files and 51 data
//             files (the simulated DOS reads the folder once per search);
//   --pace:   how closely romflash-sim --pace X holds a run to X times the machine's speed.
// Both run the built romflash-sim as a user would, and print the machine they ran on.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tools/common/cli.h"
#include "tools/datafile/datafile.h"

namespace {

const std::string SIM = std::string(ROMFLASH_BUILD_DIR) + "/tools/romflash-sim";
const toolkit::ToolConventions TOOL{"romflash-bench-tools", 2, 3, 3};

std::string first_line_with(const char* file, const char* key) {
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);)
    if (line.rfind(key, 0) == 0) return line.substr(line.find(':') + 2);
  return "?";
}

void print_machine() {
  std::ifstream load("/proc/loadavg");
  std::string l1, l5, l15;
  load >> l1 >> l5 >> l15;
  std::printf("machine: %s, %ld cores online, load average %s %s %s\n",
              first_line_with("/proc/cpuinfo", "model name").c_str(), sysconf(_SC_NPROCESSORS_ONLN), l1.c_str(),
              l5.c_str(), l15.c_str());
}

struct Run {
  double wall_s;
  double machine_s;
  std::string out;
};

Run run_sim(const std::string& args) {
  const std::string out = std::filesystem::temp_directory_path() / ("romflash-bench-tools-" + std::to_string(getpid()));
  const auto start = std::chrono::steady_clock::now();
  const int raw = std::system(("'" + SIM + "' " + args + " </dev/null >'" + out + "' 2>&1").c_str());
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::ifstream in(out);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::filesystem::remove(out);
  const size_t at = text.find("machine time: ");
  if (!WIFEXITED(raw) || at == std::string::npos) throw std::runtime_error("romflash-sim " + args + " failed: " + text);
  return {wall, std::stod(text.substr(at + 14)), text};
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// 20,000 other files (half with 8.3 names DOS shows, half without) and 51 data files, 17 for
// the board; the menu lists 16 of those.
void bench_folder(int runs) {
  const std::string dir = std::filesystem::temp_directory_path() / ("romflash-big-folder-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  for (int i = 0; i < 20000; ++i) {
    char name[40];
    std::snprintf(name, sizeof name, i % 2 ? "N%07d.TXT" : "a long name %d.txt", i);
    std::ofstream(dir + "/" + name) << "x";
  }
  const sim::Family others[] = {sim::Family::Pos72, sim::Family::ChipsetBlock};
  for (int i = 0; i < 51; ++i) {
    const sim::Family f = i % 3 == 0 ? sim::Family::Standard : others[i % 2];
    const std::vector<uint8_t> bytes = datafile::make_random(f, uint32_t(i));
    std::ofstream(dir + "/D" + std::to_string(i) + ".DAT", std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  }
  std::vector<double> walls;
  Run last{};
  for (int k = 0; k < runs; ++k) {
    last = run_sim("--dir '" + dir + "' --keys ''");
    walls.push_back(last.wall_s);
  }
  std::filesystem::remove_all(dir);
  const bool at_menu = last.out.find("note: the folder holds 51 *.DAT files") != std::string::npos &&
                       last.out.find("outcome: waiting for key") != std::string::npos;
  std::printf("big folder: 20,051 files, 51 *.DAT: to the menu in %.3f s wall (median of %d; %.3f s machine)%s\n",
              median(walls), runs, last.machine_s, at_menu ? "" : "  NOT AT THE MENU");
}

// A run of T machine seconds at pace X should take T / X of wall time, a little more for the
// start and the end.
void bench_pace() {
  const std::string dir = std::filesystem::temp_directory_path() / ("romflash-pace-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::vector<uint8_t> bytes = datafile::make_random(sim::Family::Standard, 1);
  std::ofstream(dir + "/NEW.DAT", std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  std::printf("\n| pace | keys | machine s | wall s | expected s | wall / expected |\n|---|---|---|---|---|---|\n");
  const struct {
    const char* pace;
    const char* keys;
  } cases[] = {{"1", "Esc"}, {"0.25", "Esc"}, {"10", "Enter y n"}, {"20", "Enter y n"}, {"100", "Enter y n"}};
  for (const auto& c : cases) {
    const Run r = run_sim("--dir '" + dir + "' --keys '" + c.keys + "' --pace " + c.pace);
    const double expected = r.machine_s / std::stod(c.pace);
    std::printf("| %s | %s | %.3f | %.3f | %.3f | %.3f |\n", c.pace, c.keys, r.machine_s, r.wall_s, expected,
                r.wall_s / expected);
  }
  std::filesystem::remove_all(dir);
}

}  // namespace

int main(int argc, char** argv) {
  return toolkit::guarded_main(TOOL, [&] {
    bool folder = true, pace = true;
    int runs = 3;
    for (int i = 1; i < argc; ++i) {
      const std::string a = argv[i];
      if (a == "--folder") pace = false;
      else if (a == "--pace") folder = false;
      else if (a == "--runs" && i + 1 < argc) runs = std::max(1, std::atoi(argv[++i]));
      else if (a == "--help" || a == "-h") {
        std::printf("Usage: romflash-bench-tools [--folder | --pace] [--runs N]\n"
                    "  --folder  time to the menu with a --dir of 20,051 files (median of N runs, default 3)\n"
                    "  --pace    wall time of runs at several --pace values against the time due\n");
        return 0;
      } else {
        return toolkit::usage_error(TOOL, "unknown option '" + a + "'");
      }
    }
    print_machine();
    if (folder) bench_folder(runs);
    if (pace) bench_pace();
    return 0;
  });
}
