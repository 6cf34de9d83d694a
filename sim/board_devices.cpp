/*
 * Carries out the port cycles of the board's I/O devices. A write first changes the device's own
 * state; where that state bears on the flash, the device then calls the board through BoardWiring,
 * so the store must come before the call for the new path to follow from the new values. The
 * devices also depend on one another: the ROM write control takes its write protect from POS
 * register 2, so a POS write can change what port E1h reads.
 */
#include "sim/board_devices.h"

#include "sim/machine.h"

namespace sim {

// ---- Chipset configuration -------------------------------------------------------------------

ChipsetConfig::ChipsetConfig(const BoardProfile& p, BoardWiring& wiring)
    : wiring_(wiring),
      first_(p.chipset_first_index),
      last_(p.chipset_last_index),
      id_(p.port24_id),
      has_latch_(p.has_flash_latch),
      regs_(p.chipset_reset) {}

bool ChipsetConfig::id_read_decoded() const {
  return regs_[REG_READ_DECODE_ADDRESS] == PORT_CHIPSET_ID && (regs_[REG_READ_DECODE_CONTROL] & DECODE_ENABLE_BIT) != 0 &&
         decoders_enabled();
}

// Unlike the ID read, this decoder has no switch of its own: the address and the common enable are
// enough.
bool ChipsetConfig::latch_write_decoded() const {
  return regs_[REG_WRITE_DECODE_ADDRESS] == PORT_CHIPSET_ID && decoders_enabled();
}

uint8_t ChipsetConfig::read(uint16_t port) {
  switch (port) {
    case PORT_CHIPSET_INDEX: return index_;
    // The index register takes any value, but a register outside first_ to last_ reads as open bus
    // and drops writes.
    case PORT_CHIPSET_DATA: return selected() ? regs_[index_] : OPEN_BUS;
    default: return id_read_decoded() ? id_ : OPEN_BUS;  // port 24h
  }
}

void ChipsetConfig::write(uint16_t port, uint8_t value) {
  switch (port) {
    case PORT_CHIPSET_INDEX:
      index_ = value;
      break;
    case PORT_CHIPSET_DATA:
      if (selected()) {
        regs_[index_] = value;
        wiring_.flash_path_changed();
      }
      break;
    default:  // port 24h
      // Switching the decoder off later leaves the latch as it is, so vpp_switch_on still reports
      // the last value taken.
      if (has_latch_ && latch_write_decoded()) {
        flash_latch_ = value;
        wiring_.flash_path_changed();
      }
      break;
  }
}

// ---- Refresh toggle ---------------------------------------------------------------------------

RefreshToggle::RefreshToggle(const Clock& clock, const BoardFaults& faults) : clock_(clock), port_(clock) {
  // A negative time means no fault and leaves stuck_ns_ at its maximum; 0.5 s becomes 500,000,000
  // ns.
  if (faults.refresh_stuck_at_s >= 0) stuck_ns_ = uint64_t(faults.refresh_stuck_at_s * 1e9);
}

// The slow path of read_now, taken when the cached value has expired and cannot simply be stepped
// by one flip. With the speaker gate high nothing is cached, so each read comes here.
uint8_t RefreshToggle::read_fresh() {
  const uint64_t now = clock_.now_ns();
  if (now >= stuck_ns_) {
    // No more refresh requests: the toggle keeps the state of its last flip.
    const uint8_t held = SystemControlPort::refresh_toggles(stuck_ns_) & 1 ? SystemControlPort::BIT_REFRESH : 0;
    // The held bit is the parity of the flips counted up to the fault: after 7 flips it stays 1,
    // after 8 it stays 0.
    const uint8_t v = uint8_t((port_.read() & ~SystemControlPort::BIT_REFRESH) | held);
    stepping_ = false;
    if (!speaker_gate_) {
      value_ = v;
      valid_until_ns_ = UINT64_MAX;
    }
    return v;
  }
  const uint8_t v = port_.read();
  // With the speaker gate low only the refresh bit moves: the value holds until its next
  // flip, the first time at which refresh_toggles counts one more.
  if (!speaker_gate_) {
    value_ = v;
    // With 3 flips counted, the value holds until flip 4. A stuck time before that flip needs no
    // check here, since the bit does not move in between.
    next_flip_.set(SystemControlPort::refresh_toggles(now) + 1);
    valid_until_ns_ = next_flip_.ns();
    stepping_ = true;
  }
  return v;
}

void RefreshToggle::write(uint16_t, uint8_t value) {
  port_.write(value);
  speaker_gate_ = (value & SystemControlPort::BIT_SPEAKER_GATE) != 0;
  // Both must be cleared: with stepping_ left on, read_now would take time 0 for the last flip
  // and, early in the run, toggle a stale value.
  valid_until_ns_ = 0;
  stepping_ = false;
}

// ---- RTC, system control port A ----------------------------------------------------------------

void RtcPorts::write(uint16_t port, uint8_t value) {
  if (port == PORT_RTC_INDEX) rtc_.write_index(value);
  else rtc_.write_data(value);
}

void SystemControlA::write(uint16_t, uint8_t value) {
  // Only a 0 to 1 change resets: 02h then 03h stops the machine, a second 03h does not.
  const bool rising = (value_ & FAST_RESET_BIT) == 0 && (value & FAST_RESET_BIT) != 0;
  value_ = value;
  if (rising) machine_.stop(StopReason::Restarted);
}

// ---- POS registers ------------------------------------------------------------------------------

PosRegisters::PosRegisters(const BoardProfile& p, BoardWiring& wiring)
    : wiring_(wiring),
      profile_(p),
      system_pos2_(p.system_pos2_reset),
      rom_pos2_(p.rom_pos2_reset),
      adapter_pos2_(p.adapter_pos2_reset) {}

bool PosRegisters::system_board_in_setup() const { return profile_.has_pos && setup_bit_low(); }

bool PosRegisters::rom_controller_in_setup() const {
  // F9h qualifies, with bit 7 at 1 and bits 1 and 2 at 0. Needing bit 7 high keeps this from
  // overlapping the system board's setup.
  return profile_.has_rom_controller_pos && (system_setup_ & SYSTEM_SETUP_OFF_BIT) &&
         (system_setup_ & ROM_SETUP_SELECT_BITS) == 0;
}

int PosRegisters::adapter_in_setup() const {
  if (!adapter_in_setup_mode()) return -1;
  // 0Bh selects slot 3; an empty slot gives -1, so its reads float and its writes are lost.
  const int slot = adapter_setup_ & ADAPTER_SLOT_MASK;
  return profile_.adapter_present[slot] ? slot : -1;
}

uint8_t PosRegisters::read(uint16_t port) {
  switch (port) {
    case PORT_SYSTEM_SETUP: return system_setup_;
    case PORT_ADAPTER_SETUP: return adapter_setup_;
    case PORT_POS_0:
    case PORT_POS_1:
      // The order settles who answers when several are in setup: system board, ROM controller,
      // then adapter.
      if (system_board_in_setup()) return port == PORT_POS_0 ? profile_.pos_id_low : profile_.pos_id_high;
      if (rom_controller_in_setup()) return OPEN_BUS;
      return adapter_in_setup() >= 0 ? 0x00 : OPEN_BUS;
    default: {  // port 102h
      if (system_board_in_setup()) return system_pos2_;
      if (rom_controller_in_setup()) return rom_pos2_;
      const int slot = adapter_in_setup();
      return slot >= 0 ? adapter_pos2_[slot] : OPEN_BUS;
    }
  }
}

void PosRegisters::write_pos2(uint8_t value) {
  if (system_board_in_setup()) {
    system_pos2_ = value;
  } else if (rom_controller_in_setup()) {
    rom_pos2_ = value;
  } else {
    const int slot = adapter_in_setup();
    if (slot >= 0) {
      // 01h to 03h leaves the option ROMs alone; 01h to 00h changes which ones answer.
      const bool enable_changed = ((adapter_pos2_[slot] ^ value) & POS2_CARD_ENABLE) != 0;
      adapter_pos2_[slot] = value;
      if (enable_changed) wiring_.card_enables_changed();
    }
  }
}

void PosRegisters::write(uint16_t port, uint8_t value) {
  switch (port) {
    case PORT_SYSTEM_SETUP: system_setup_ = value; break;
    case PORT_ADAPTER_SETUP: adapter_setup_ = value; break;
    default: write_pos2(value); break;  // port 102h
  }
  wiring_.flash_path_changed();
}

// ---- ROM controller, auxiliary registers -----------------------------------------------------

RomController::RomController(const BoardProfile& p, BoardWiring& wiring) : wiring_(wiring) {
  // Bit 1 is 0 in this value, so flash window reads start out not routed to the flash.
  regs_[ROMC_READ_ROUTING] = ROMC_READ_POWER_ON;
  regs_[ROMC_WRITE_TIMING] = p.rom_write_timing_reset;
}

void RomController::write(uint16_t port, uint8_t value) {
  if (port == PORT_ROM_INDEX) {
    index_ = value;
    return;
  }
  regs_[index_] = value;
  wiring_.flash_path_changed();
}

// For the guarded register, 01h, 01h stores on the second write, while 01h, 00h, 00h stores 00h on
// the third, because a differing value arms afresh. A data write to another register disarms;
// merely changing the index does not.
void AuxChipset::write_data(uint8_t value) {
  if (index_ != AUX_ROM_WRITE_CYCLES) {
    regs_[index_] = value;
    armed_ = false;
    return;
  }
  if (armed_ && armed_index_ == index_ && armed_value_ == value) {
    regs_[index_] = value;
    armed_ = false;
    return;
  }
  armed_ = true;
  armed_index_ = index_;
  armed_value_ = value;
}

void AuxChipset::write(uint16_t port, uint8_t value) {
  if (port == PORT_AUX_INDEX) {
    index_ = value;
    return;
  }
  write_data(value);
  wiring_.flash_path_changed();
}

// ---- ROM write control (E1h), ROM setup (E3h) --------------------------------------------------

RomWriteControl::RomWriteControl(const BoardProfile& p, const PosRegisters& pos, BoardWiring& wiring)
    : pos_(pos),
      wiring_(wiring),
      fault_refused_(p.faults.rom_write_refused),
      protect_in_pos2_(p.rom_write_protect_in_pos2),
      value_(p.has_rom_write_control ? E1_POWER_ON : 0xFF) {}

// The refusal masks only what is read: 7Eh written reads back as 5Eh, and bit 5 shows again once
// the refusal ends, without a new write.
uint8_t RomWriteControl::read(uint16_t) { return refused() ? uint8_t(value_ & ~E1_ROM_WRITE) : value_; }

void RomWriteControl::write(uint16_t, uint8_t value) {
  value_ = value;
  wiring_.flash_path_changed();
}

RomSetup::RomSetup(const BoardProfile& p, BoardWiring& wiring)
    : wiring_(wiring), value_(p.has_rom_setup ? E3_POWER_ON : 0xFF) {}

void RomSetup::write(uint16_t, uint8_t value) {
  // The old lock bit is ORed in: with 80h held, writing 04h stores 84h, and vpp_allowed stays
  // false.
  value_ = uint8_t(value | (value_ & E3_WRITE_LOCK));
  wiring_.flash_path_changed();
}

}  // namespace sim
