#include "tools/runner/session.h"

#include "platform/host/host_run.h"
#include "sim/screen.h"
#include "tools/common/files.h"
#include "tools/runner/factory_image.h"

namespace runner {

namespace {

// A screen row as a person reads it: runs of blanks are one space.
std::string spoken(const std::string& row) {
  std::string out;
  for (char c : row) {
    if (c == ' ' && (out.empty() || out.back() == ' ')) continue;
    out += c;
  }
  return out;
}

bool has(const std::string& row, const char* text) { return row.find(text) != std::string::npos; }

// The result window on the screen now, if there is one.
std::string result_on_screen(const sim::Machine& m) {
  const std::string text = sim::ScreenCapture(m).text();
  std::string previous;
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find('\n', start);
    const std::string row = spoken(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    start = end == std::string::npos ? text.size() : end + 1;
    if (has(row, "System BIOS is updated.")) return "updated";
    if (has(row, "BIOS update failed.")) return "failed";
    if (has(row, "BIOS ROM not changed.")) return "not changed";
    // "BIOS   updating" over "is  not allowed." (one blank row between them)
    if (has(row, "is not allowed.") && has(previous, "BIOS updating")) return "not changed";
    if (has(row, "BIOS saved in ")) return "saved";
    if (has(row, "BIOS not saved.")) return "not saved";
    if (!row.empty() && row.find_first_not_of(" \xE2\x95\x91\xBA") != std::string::npos) previous = row;
  }
  return "";
}

// Boot-block flash commands as the program writes them (the chip's command set).
constexpr uint8_t CMD_PROGRAM = 0x40, CMD_PROGRAM_ALT = 0x10, CMD_ERASE = 0x20, CMD_CONFIRM = 0xD0,
                  CMD_STATUS = 0x70, CMD_READ_ARRAY = 0xFF, CMD_CLEAR_STATUS = 0x50;

}  // namespace

// Reads the screen whenever the program asks for a key, and follows the program's side of the
// boot-block flash's command protocol: which bytes it programmed, with what, and what its
// array reads gave back afterwards.
class Session::ResultWatch : public sim::KeySource {
 public:
  explicit ResultWatch(sim::Machine& m) : machine_(m), wanted_(sim::FLASH_SIZE, -1), read_back_(sim::FLASH_SIZE, 0) {}

  void set_inner(sim::KeySource* inner) { inner_ = inner; }
  std::optional<sim::Keystroke> next_key() override {
    look();
    return inner_ ? inner_->next_key() : std::nullopt;
  }
  void look() {
    const std::string now = result_on_screen(machine_);
    if (!now.empty()) shown_ = now;
  }

  void follow_flash() {
    constexpr uint8_t FLASH_CYCLES = sim::trace_kind_bit(sim::TraceKind::MemRead) | sim::trace_kind_bit(sim::TraceKind::MemWrite);
    machine_.trace().start(
        [this](const sim::TraceEvent& e) {
          on_cycle(e);
          return false;  // nothing is kept
        },
        FLASH_CYCLES);
  }

  bool shown() const { return !shown_.empty(); }
  std::string result() const {
    if (!shown_.empty()) return shown_;
    if (!touched_) return "";
    if (programmed_ == 0) return "failed";
    return confirmed_ == programmed_ ? "updated" : "failed";
  }

 private:
  enum class Mode { Array, Status, ProgramData };

  void on_cycle(const sim::TraceEvent& e) {
    const sim::Board& b = machine_.board();
    if (!b.flash_window_open() || e.address < b.flash_window_base() ||
        e.address - b.flash_window_base() >= sim::FLASH_SIZE)
      return;
    const uint32_t at = b.flash_window_chip_base() + (e.address - b.flash_window_base());
    if (at >= sim::FLASH_SIZE) return;
    if (e.kind == sim::TraceKind::MemRead) {
      if (mode_ != Mode::Array || wanted_[at] < 0) return;
      const bool good = e.value == uint8_t(wanted_[at]);
      if (good != bool(read_back_[at])) confirmed_ += good ? 1 : -1;
      read_back_[at] = good;
      return;
    }
    if (mode_ == Mode::ProgramData) {
      if (wanted_[at] < 0) ++programmed_;
      if (read_back_[at]) --confirmed_;
      wanted_[at] = e.value;
      read_back_[at] = 0;
      mode_ = Mode::Status;
      return;
    }
    switch (e.value) {
      case CMD_PROGRAM:
      case CMD_PROGRAM_ALT: mode_ = Mode::ProgramData; touched_ = true; break;
      case CMD_ERASE: mode_ = Mode::Status; touched_ = true; break;
      case CMD_CONFIRM:
      case CMD_STATUS: mode_ = Mode::Status; break;
      case CMD_READ_ARRAY: mode_ = Mode::Array; break;
      case CMD_CLEAR_STATUS: break;
      default: mode_ = Mode::Status; break;  // identifier or an unknown command: no array reads
    }
  }

  sim::Machine& machine_;
  sim::KeySource* inner_ = nullptr;
  std::string shown_;
  Mode mode_ = Mode::Array;
  bool touched_ = false;
  std::vector<int16_t> wanted_;     // the byte last programmed at each address, -1: none
  std::vector<uint8_t> read_back_;  // whether an array read since gave that byte
  long programmed_ = 0, confirmed_ = 0;
};

Session::Session(const sim::MachineConfig& config) : machine_(std::make_unique<sim::Machine>(config)) {}
Session::~Session() = default;

void Session::set_keys(std::vector<sim::Keystroke> keys) {
  script_ = std::make_unique<sim::ScriptKeySource>(std::move(keys));
  set_key_source(script_.get());
}

void Session::set_key_source(sim::KeySource* source) {
  if (watch_) {
    watch_->set_inner(source);
    machine_->keyboard().set_source(source ? watch_.get() : nullptr);
  } else {
    machine_->keyboard().set_source(source);
  }
}

void Session::watch_result() {
  if (watch_) return;
  watch_ = std::make_unique<ResultWatch>(*machine_);
  // The boot-block chip's board restarts without a result window: its result is the read-back.
  if (machine_->board().flash_chip().descriptor().kind == sim::FlashChipKind::BOOT_BLOCK) watch_->follow_flash();
  if (script_) set_key_source(script_.get());
}

std::string Session::result() const {
  if (!watch_) return "";
  watch_->look();
  const std::string r = watch_->result();
  // The block board's read-back counts only once the program ended its run and restarted the
  // machine: a run cut short (time limit, power cut) has not finished its compare.
  if (!watch_->shown() && machine_->stop_reason() != sim::StopReason::Restarted) return "";
  return r;
}

void Session::load_factory_image() {
  machine_->board().load_flash(factory_image(machine_->config().board.family));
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
  if (!run_emulated(*machine_, *program_, args, &run_error_, &shortcuts_, cpu_) && run_error_.empty())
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
