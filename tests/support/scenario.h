// Test fixture: a simulated board with a scratch DOS directory, a key script and the
// program run on it.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "sim/board.h"
#include "sim/machine.h"
#include "sim/screen.h"
#include "platform/host/host_run.h"
#include "tools/runner/session.h"

namespace sim {
// Board families print by name in test output.
inline void PrintTo(Family f, std::ostream* os) { *os << family_name(f); }
}  // namespace sim

namespace testkit {

// A fresh, empty directory under the system's temporary directory, removed afterwards.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  void write_file(const std::string& name, const std::vector<uint8_t>& bytes) const;
  void write_file(const std::string& name, const std::string& text) const;
  void remove_file(const std::string& name) const;
  std::vector<uint8_t> read_file(const std::string& name) const;

 private:
  std::string path_;
};

// How a scenario runs the program: the host build (native), or the real-mode ROMFLASH.EXE of
// the same build under x86 emulation. The environment variable ROMFLASH_RUN_MODE
// ("native" or "emulated") chooses for every scenario of a test run; native by default.
enum class RunMode { Native, Emulated };
RunMode default_run_mode();
const char* run_mode_name(RunMode mode);
// The processor model of the emulated scenarios: the environment variable
// ROMFLASH_EMULATED_CPU ("interpreter" or "unicorn"); otherwise romflash-sim's default, or
// Unicorn in the sanitizer tree (tests/CMakeLists.txt says why).
runner::EmulatedCpu default_emulated_cpu();
// The real-mode program the emulated runs load: this build's ROMFLASH.EXE (or ROMSAVE.EXE
// beside it), or the one a host-only build was given (ROMFLASH_DOS_PROGRAM).
std::string dos_program_file(host::Program program = host::Program::Update);

struct Scenario {
  explicit Scenario(sim::Family family) : board(sim::profile_for(family)) {}
  explicit Scenario(const sim::BoardProfile& profile) : board(profile) {}

  sim::BoardProfile board;
  TempDir dir;
  // Conventional memory, as the host build sees it: its process block takes 1 KiB of it.
  // Under emulation the real program's own block (PSP, code, data and stack) is added, rounded
  // up to a whole KiB, so that both runs have the same room for what they allocate.
  uint32_t memory_kib = 580;
  double time_limit_s = 3600.0;
  RunMode mode = default_run_mode();
  runner::EmulatedCpu cpu = default_emulated_cpu();
  // The program run: the update (ROMFLASH) or the save (ROMSAVE).
  host::Program program = host::Program::Update;
  // The drive: write-protected, and its free space (default: a 1.44 MB diskette's).
  bool dir_readonly = false;
  std::optional<uint32_t> disk_free_bytes;

  // Builds the machine (once) so a test can adjust it before running.
  runner::Session& session();
  sim::Machine& machine() { return session().machine(); }

  // Runs the program with the key script (space-separated key names) and arguments.
  void run(const std::string& keys, const std::vector<std::string>& args = {});

  std::string outcome() { return session().outcome(); }
  sim::ScreenCapture screen() { return sim::ScreenCapture(machine()); }
  const std::string& standard_output() { return machine().dos().standard_output(); }
  int bells() {
    int n = 0;
    for (char c : standard_output()) n += c == '\a';
    return n;
  }

 private:
  std::unique_ptr<runner::Session> session_;
};

// The events of a trace that are port cycles, as "out 22 80" / "in 23 ff" strings, for
// comparing access orders.
std::vector<std::string> port_log(const std::vector<sim::TraceEvent>& events);

}  // namespace testkit
