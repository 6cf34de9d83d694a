#include "tools/runner/flash_phases.h"

#include <memory>

namespace runner {

namespace {
constexpr uint32_t BOOT_BLOCK = 0x1E000;  // the top 8 KiB: the reset vector and the boot code
// How often the flash is looked at: shorter than a pulse cycle or a block program step, so
// that a phase is noted within one byte's programming of its start.
constexpr uint64_t LOOK_EVERY_NS = 10000;
}

FlashPhaseWatch::FlashPhaseWatch(sim::Machine& machine) : machine_(machine) {
  machine.set_periodic(LOOK_EVERY_NS, [this] { observe(machine_.clock().now_ns()); });
}

FlashPhaseWatch::~FlashPhaseWatch() { machine_.set_periodic(0, nullptr); }

uint64_t FlashPhaseWatch::at(const std::string& name) const {
  for (const FlashPhase& p : phases_)
    if (p.name == name) return p.at_ns;
  return 0;
}

void FlashPhaseWatch::note(const char* name, uint64_t now_ns) {
  if (!seen(name)) phases_.push_back({name, now_ns});
}

void FlashPhaseWatch::observe(uint64_t now_ns) {
  sim::Board& board = machine_.board();
  const bool vpp = board.flash_vpp_on();
  if (vpp) note("write path opened", now_ns);
  if (!vpp && seen("write path opened")) note("write path closed", now_ns);
  const sim::FlashActivity a = board.flash_chip().activity();
  // A pulse chip is driven to 00h before its erase; a block chip erases first.
  if (a.programs > 0 && a.erases == 0) note("pre-programming started", now_ns);
  if (a.erases > 0 && !seen("erase started")) {
    note("erase started", now_ns);
    programs_at_erase_ = a.programs;
  }
  const bool top_programming = a.operation == sim::FlashPhase::PROGRAMMING && a.first >= BOOT_BLOCK && a.programs > 0;
  const bool top_erasing = a.operation == sim::FlashPhase::ERASING && a.first >= BOOT_BLOCK;
  if (top_programming || top_erasing) note("boot block reached", now_ns);
  if (seen("erase started") && a.programs > programs_at_erase_) {
    note("first image byte programmed", now_ns);
    if (top_programming) note("image reaches boot block", now_ns);
  }
}

// ---- The live view's words ----

namespace {
// A zeroing pass: this many 00h program commands in a row.
constexpr uint32_t ZEROING_RUN = 64;
}  // namespace

FlashActivityLabel::FlashActivityLabel(sim::Board& board) : passes_(std::make_shared<Passes>()) {
  std::shared_ptr<Passes> passes = passes_;
  const sim::FlashChip& chip = board.flash_chip();
  board.observe_flash_writes([passes, &chip](uint32_t, uint8_t value, bool program_data) {
    if (!program_data) return;
    passes->zero_run = value == 0x00 ? passes->zero_run + 1 : 0;
    // Programming 00h over the chip once it has been erased: the program is trying again.
    if (passes->zero_run >= ZEROING_RUN && chip.chip_erases() >= 1) passes->zeroed_after_erase = true;
  });
}

std::string FlashActivityLabel::now(const sim::Board& board) const {
  const sim::FlashChip& chip = board.flash_chip();
  const sim::FlashPhase phase = chip.phase(board.last_flash_address(), board.last_flash_cycle_was_write());
  const std::string percent = " " + std::to_string((phase.address % sim::FLASH_SIZE) * 100 / sim::FLASH_SIZE) + "%";
  const std::string retry = chip.chip_erases() >= 2 || passes_->zeroed_after_erase ? "retry: " : "";
  switch (phase.kind) {
    case sim::FlashPhase::ERASING: return retry + "erasing" + percent;
    case sim::FlashPhase::VERIFYING: return retry + "verifying" + percent;
    case sim::FlashPhase::PROGRAMMING:
      return retry + (passes_->zero_run >= ZEROING_RUN ? "zeroing" : "programming") + percent;
    case sim::FlashPhase::IDLE: break;
  }
  return "";
}

}  // namespace runner
