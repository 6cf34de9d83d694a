#include "tools/runner/flash_phases.h"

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
  if (const sim::PulseFlashChip* chip = board.pulse_flash()) {
    if (chip->program_pulses() > 0 && chip->erase_pulses() == 0) note("pre-programming started", now_ns);
    if (chip->erase_pulses() > 0 && !seen("erase started")) {
      note("erase started", now_ns);
      program_pulses_at_erase_ = chip->program_pulses();
    }
    const bool top = chip->in_program_mode() && chip->program_address() >= BOOT_BLOCK && chip->program_pulses() > 0;
    if (top) note("boot block reached", now_ns);
    if (seen("erase started") && chip->program_pulses() > program_pulses_at_erase_) {
      note("first image byte programmed", now_ns);
      if (top) note("image reaches boot block", now_ns);
    }
    return;
  }
  const sim::BlockFlashChip* chip = board.block_flash();
  if (chip->erasing()) note("erase started", now_ns);
  if (chip->program_count() > 0) note("first image byte programmed", now_ns);
  if ((chip->erasing() || chip->programming()) && chip->operation_address() >= BOOT_BLOCK)
    note("boot block reached", now_ns);
  if (chip->programming() && chip->operation_address() >= BOOT_BLOCK) note("image reaches boot block", now_ns);
}

}  // namespace runner
