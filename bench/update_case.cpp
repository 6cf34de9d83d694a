#include "bench/update_case.h"

#include <stdlib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "flash/block.h"
#include "platform/host/host_run.h"
#include "sim/board.h"
#include "sim/screen.h"
#include "tools/datafile/datafile.h"
#include "tools/runner/session.h"

namespace romflash_bench {

namespace {

constexpr uint32_t PARAGRAPHS_PER_KIB = 64;
const char* const UPDATE_KEYS = "Enter y n";  // the only file, yes, do not cancel

// The last byte the program writes whose image value needs a program pulse (not FFh): a
// fault there lets the first attempt run to its very end before it fails.
uint32_t last_programmed_byte(const std::vector<uint8_t>& image) {
  for (uint32_t a = uint32_t(image.size()); a-- > 0;)
    if (image[a] != 0xFF) return a;
  return 0;
}

// What a run of the case is given: the board with the case's fault, the drive, the memory.
struct Setup {
  std::vector<uint8_t> image, old_bios;
  uint32_t bad_byte = 0;
  sim::MachineConfig config;
  std::vector<std::string> args;
};

Setup setup_for(sim::Family family, Case kase, const std::string& drive) {
  Setup s;
  s.image = datafile::make_random(family, 7);
  s.old_bios = datafile::make_random(family, 99);
  s.bad_byte = last_programmed_byte(s.image);
  s.config.board = sim::profile_for(family);
  s.config.directory = drive;
  if (kase == Case::Worst) {
    s.config.board.faults.unprogrammable_bytes = {s.bad_byte};
    if (!is_pulse(family)) s.args = {"/B"};
  }
  return s;
}

// What the run left against what the case promises: the first difference, or "".
std::string check_result(runner::Session& session, sim::Family family, Case kase, const Setup& s,
                         const std::string& outcome) {
  const std::vector<uint8_t> flash = session.machine().board().flash_contents();
  const sim::ScreenCapture screen(session.machine());
  const sim::FlashChip& chip = session.machine().board().flash_chip();
  std::string problem;
  auto require = [&](bool condition, const std::string& what) {
    if (!condition && problem.empty()) problem = what;
  };
  if (is_pulse(family)) {
    require(outcome == "halted", "outcome " + outcome + ", not halted");
    if (kase == Case::Good) {
      require(bool(screen.find("System BIOS is updated.")), "no \"System BIOS is updated.\"");
      require(flash == s.image, "the flash does not hold the image");
    } else {
      require(bool(screen.find("BIOS update failed.")), "no \"BIOS update failed.\"");
      require(chip.chip_erases() == 2, "not two erase sequences");
    }
  } else {
    require(outcome == "restarted", "outcome " + outcome + ", not restarted");
    if (kase == Case::Good) {
      require(std::equal(s.image.begin(), s.image.begin() + BOOT_BLOCK, flash.begin()),
              "the flash below the boot block does not hold the image");
      require(std::equal(s.old_bios.begin() + BOOT_BLOCK, s.old_bios.end(), flash.begin() + BOOT_BLOCK),
              "the boot block changed without /B");
    } else {
      require(chip.programs_at(s.bad_byte) == MAX_BLOCK_ATTEMPTS, "the failing row was not tried every time");
    }
  }
  return problem;
}

}  // namespace

const char* program_name(Program p) { return p == Program::Native ? "native" : "emulated"; }
const char* case_name(Case c) { return c == Case::Good ? "good" : "worst"; }
bool is_pulse(sim::Family f) { return sim::family_hardware(f) & sim::HW_PULSE_FLASH; }

ScratchDir::ScratchDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "romflash-bench-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error(tmpl + ": cannot create a scratch folder (" + std::strerror(errno) + ")");
  path_ = tmpl;
}

ScratchDir::~ScratchDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

void ScratchDir::write(const std::string& name, const std::vector<uint8_t>& bytes) const {
  std::ofstream out(path_ + "/" + name, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

uint32_t emulated_extra_kib(const runner::DosProgram& program) {
  const uint32_t beyond = program.minimum_paragraphs() -
                          std::min<uint32_t>(program.minimum_paragraphs(), host::PROCESS_PARAGRAPHS);
  return (beyond + PARAGRAPHS_PER_KIB - 1) / PARAGRAPHS_PER_KIB;
}

namespace {
runner::EmulatedCpu emulated_cpu = runner::DEFAULT_EMULATED_CPU;
}  // namespace

void set_emulated_cpu(runner::EmulatedCpu cpu) { emulated_cpu = cpu; }

Measurement run_update(const std::string& exe_path, sim::Family family, Program program, Case kase,
                       std::optional<uint32_t> memory_kib, const CycleObserver& observer) {
  ScratchDir dir;
  Setup s = setup_for(family, kase, dir.path());
  dir.write("NEW.DAT", s.image);
  runner::DosProgram exe;
  Measurement m;
  std::string error;
  if (program == Program::Emulated && !runner::read_dos_program(exe_path, &exe, &error)) {
    m.problem = error;
    return m;
  }
  s.config.dos_memory_kib = memory_kib ? *memory_kib
                                       : DEFAULT_MEMORY_KIB + (program == Program::Emulated ? emulated_extra_kib(exe) : 0);

  runner::Session session(s.config);
  session.set_cpu(emulated_cpu);
  if (program == Program::Emulated && !session.use_program_file(exe_path, &error)) {
    m.problem = error;
    return m;
  }
  session.machine().board().load_flash(s.old_bios);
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
  session.run(s.args);
  const auto end = std::chrono::steady_clock::now();

  m.wall_s = std::chrono::duration<double>(end - start).count();
  m.machine_s = session.machine_seconds();
  m.port_cycles = session.machine().port_cycles();
  m.shortcuts = session.shortcuts();
  m.outcome = session.outcome();
  if (!session.run_error().empty()) {
    m.problem = "emulation: " + session.run_error();
    return m;
  }
  m.problem = check_result(session, family, kase, s, m.outcome);
  return m;
}

}  // namespace romflash_bench
