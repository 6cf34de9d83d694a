#include "tools/runner/session.h"


#include "platform/host/host_run.h"
#include "tools/common/files.h"

namespace runner {

Session::Session(const sim::MachineConfig& config) : machine_(std::make_unique<sim::Machine>(config)) {}

void Session::set_keys(std::vector<sim::Keystroke> keys) {
  script_ = std::make_unique<sim::ScriptKeySource>(std::move(keys));
  machine_->keyboard().set_source(script_.get());
}

bool Session::load_flash(const std::string& path, std::string* error) {
  std::vector<uint8_t> bytes;
  // One byte more than the chip holds is enough to tell a wrong size.
  if (!toolkit::read_regular_file(path, sim::FLASH_SIZE, &bytes, error)) return false;
  if (bytes.size() != sim::FLASH_SIZE) {
    *error = path + ": holds " + std::to_string(bytes.size()) + " bytes, not 131072";
    return false;
  }
  machine_->board().load_flash(bytes);
  return true;
}

bool Session::save_flash(const std::string& path, std::string* error) {
  return toolkit::replace_file(path, machine_->board().flash_contents(), error);
}

void Session::run(const std::vector<std::string>& args) {
  shortcuts_ = ShortcutReport{};
  if (!program_) {
    host::run_program(*machine_, args, host_program_);
    return;
  }
  run_error_.clear();
  if (!run_emulated(*machine_, *program_, args, &run_error_, &shortcuts_) && run_error_.empty())
    run_error_ = "emulation failed";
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
