#include "tests/support/scenario.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/host/host_run.h"

namespace testkit {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "romflash-test-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) std::abort();
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

void TempDir::write_file(const std::string& name, const std::vector<uint8_t>& bytes) const {
  std::ofstream out(path_ + "/" + name, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

void TempDir::write_file(const std::string& name, const std::string& text) const {
  write_file(name, std::vector<uint8_t>(text.begin(), text.end()));
}

void TempDir::remove_file(const std::string& name) const { std::filesystem::remove(path_ + "/" + name); }

std::vector<uint8_t> TempDir::read_file(const std::string& name) const {
  std::ifstream in(path_ + "/" + name, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

RunMode default_run_mode() {
  const char* mode = std::getenv("ROMFLASH_RUN_MODE");
  if (!mode || std::string(mode) == "native" || *mode == 0) return RunMode::Native;
  if (std::string(mode) == "emulated") return RunMode::Emulated;
  std::fprintf(stderr, "ROMFLASH_RUN_MODE is '%s', not 'native' or 'emulated'\n", mode);
  std::abort();
}

runner::EmulatedCpu default_emulated_cpu() {
  const char* name = std::getenv("ROMFLASH_EMULATED_CPU");
#ifdef ROMFLASH_SCENARIO_CPU_UNICORN
  runner::EmulatedCpu cpu = runner::EmulatedCpu::Unicorn;  // the sanitizer tree (tests/CMakeLists.txt)
#else
  runner::EmulatedCpu cpu = runner::DEFAULT_EMULATED_CPU;
#endif
  if (!name || *name == 0 || runner::parse_emulated_cpu(name, &cpu)) return cpu;
  std::fprintf(stderr, "ROMFLASH_EMULATED_CPU is '%s', not 'interpreter' or 'unicorn'\n", name);
  std::abort();
}

const char* run_mode_name(RunMode mode) { return mode == RunMode::Native ? "native" : "emulated"; }

std::string dos_program_file(host::Program program) {
  // ROMSAVE.EXE is built beside ROMFLASH.EXE.
  const std::string update = ROMFLASH_DOS_PROGRAM;
  if (program != host::Program::Save) return update;
  const size_t slash = update.rfind('/');
  return (slash == std::string::npos ? std::string() : update.substr(0, slash + 1)) + "ROMSAVE.EXE";
}

runner::Session& Scenario::session() {
  if (!session_) {
    sim::MachineConfig config;
    config.board = board;
    config.directory = dir.path();
    config.dos_memory_kib = memory_kib;
    config.time_limit_s = time_limit_s;
    config.dir_readonly = dir_readonly;
    config.disk_free_bytes = disk_free_bytes;
    runner::DosProgram program;
    std::string error;
    if (mode == RunMode::Emulated) {
      if (runner::read_dos_program(dos_program_file(this->program), &program, &error)) {
        constexpr uint32_t PARAGRAPHS_PER_KIB = 64;
        const uint32_t beyond_host = program.minimum_paragraphs() - std::min<uint32_t>(program.minimum_paragraphs(),
                                                                                       host::PROCESS_PARAGRAPHS);
        config.dos_memory_kib += (beyond_host + PARAGRAPHS_PER_KIB - 1) / PARAGRAPHS_PER_KIB;
      } else {
        ADD_FAILURE() << error;
      }
    }
    session_ = std::make_unique<runner::Session>(config);
    if (mode == RunMode::Emulated && !session_->use_program_file(dos_program_file(this->program), &error))
      ADD_FAILURE() << error;
    session_->set_host_program(this->program);
    session_->set_cpu(cpu);
  }
  return *session_;
}

void Scenario::run(const std::string& keys, const std::vector<std::string>& args) {
  std::string bad;
  auto parsed = sim::parse_key_script(keys, &bad);
  if (!parsed) {
    ADD_FAILURE() << "bad key name in script: " << bad;
    return;
  }
  session().set_keys(*parsed);
  session().run(args);
  if (!session().run_error().empty())  ADD_FAILURE() << "the DOS program under emulation: " << session().run_error();
}

std::vector<std::string> port_log(const std::vector<sim::TraceEvent>& events) {
  std::vector<std::string> out;
  char buf[32];
  for (const sim::TraceEvent& e : events) {
    if (e.kind == sim::TraceKind::PortIn) {
      std::snprintf(buf, sizeof buf, "in %x %02x", unsigned(e.address), e.value);
    } else if (e.kind == sim::TraceKind::PortOut) {
      std::snprintf(buf, sizeof buf, "out %x %02x", unsigned(e.address), e.value);
    } else if (e.kind == sim::TraceKind::IoDelay) {
      std::snprintf(buf, sizeof buf, "pause");
    } else {
      continue;
    }
    out.push_back(buf);
  }
  return out;
}

}  // namespace testkit
