#include "tools/runner/session.h"

#include <fstream>
#include <iterator>

#include "platform/host/host_run.h"

namespace runner {

Session::Session(const sim::MachineConfig& config) : machine_(std::make_unique<sim::Machine>(config)) {}

void Session::set_keys(std::vector<sim::Keystroke> keys) {
  script_ = std::make_unique<sim::ScriptKeySource>(std::move(keys));
  machine_->keyboard().set_source(script_.get());
}

bool Session::load_flash(const std::string& path, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *error = "cannot read flash file " + path;
    return false;
  }
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (bytes.size() != sim::FLASH_SIZE) {
    *error = "flash file " + path + " holds " + std::to_string(bytes.size()) + " bytes, not 131072";
    return false;
  }
  machine_->board().load_flash(bytes);
  return true;
}

bool Session::save_flash(const std::string& path, std::string* error) {
  const std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    const std::vector<uint8_t> bytes = machine_->board().flash_contents();
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    if (!out) {
      *error = "cannot write flash file " + path;
      return false;
    }
  }
  if (std::rename(tmp.c_str(), path.c_str()) != 0) {
    *error = "cannot replace flash file " + path;
    return false;
  }
  return true;
}

void Session::run(const std::vector<std::string>& args) {
  if (!program_) {
    host::run_program(*machine_, args, host_program_);
    return;
  }
  run_error_.clear();
  if (!run_emulated(*machine_, *program_, args, &run_error_) && run_error_.empty()) run_error_ = "emulation failed";
}

bool Session::use_program_file(const std::string& path, std::string* error) {
  auto program = std::make_unique<DosProgram>();
  if (!read_dos_program(path, program.get(), error)) return false;
  program_ = std::move(program);
  return true;
}

bool Session::run_exe(const std::string& path, const std::vector<std::string>& args) {
  std::string error;
  if (!use_program_file(path, &error)) {
    run_error_ = error;
    return false;
  }
  run(args);
  return run_error_.empty();
}

}  // namespace runner
