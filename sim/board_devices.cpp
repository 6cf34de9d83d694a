#include "sim/board_devices.h"

#include "sim/machine.h"

namespace sim {

namespace {

// ---- Chipset configuration registers (ports 22h/23h) ---------------------------------------
// The programmable decoders: register 80h bit 4 enables them as a whole. The read decoder
// takes its port address from 84h and is switched on by 83h bit 4 (the board ID at port
// 24h); the write decoder takes its address from 82h (the flash control latch at port 24h on
// the block board). Register 81h bit 3 routes C0000h-DFFFFh to the BIOS flash chip select
// instead of the expansion bus.
constexpr uint8_t REG_DECODE_ENABLE = 0x80;
constexpr uint8_t REG_ROM_DECODE = 0x81;
constexpr uint8_t REG_WRITE_DECODE_ADDRESS = 0x82;
constexpr uint8_t REG_READ_DECODE_CONTROL = 0x83;
constexpr uint8_t REG_READ_DECODE_ADDRESS = 0x84;
constexpr uint8_t DECODE_ENABLE_BIT = 0x10;
constexpr uint8_t ROM_DECODE_C0000_DFFFF = 0x08;

// Port 24h as the block board's flash control latch: bit 0 switches 12 V onto the flash's
// Vpp pin and, through the same switch, onto RP#, which unlocks the boot block.
constexpr uint8_t FLASH_LATCH_VPP = 0x01;

// Port 94h bit 7: 1 = system board not in setup. On the block board the same bit gates the
// flash's write enable: memory writes reach the flash only while it is 0.
constexpr uint8_t SYSTEM_SETUP_OFF_BIT = 0x80;
// Port 94h bits 1 and 2 both 0 (with bit 7 at 1) put the POS boards' ROM controller into
// setup: port 102h is then its register 2.
constexpr uint8_t ROM_SETUP_SELECT_BITS = 0x06;
// Port 96h bit 3 (08h + slot) puts an adapter into setup; while one is, the block board's
// ROM decode is held off the bus.
constexpr uint8_t ADAPTER_SETUP_ENABLE = 0x08;
constexpr uint8_t ADAPTER_SLOT_MASK = 0x07;
constexpr uint8_t POS2_CARD_ENABLE = 0x01;  // POS register 2 bit 0: the card answers
constexpr uint8_t FAST_RESET_BIT = 0x01;    // port 92h bit 0

// pos-72 ROM controller register 2 bit 0: the BIOS's ROM write protect; while it is set the
// board refuses ROM writing (port E1h bit 5 reads 0).
constexpr uint8_t POS72_ROM_WRITE_PROTECT = 0x01;

// ---- Port E3h, ROM setup (pos-e0) -----------------------------------------------------------
// Bit 2 lets the 12 V switch turn on; bit 7 locks ROM writing off until the next reset
// (writing 1 sets it, nothing clears it).
constexpr uint8_t E3_VPP_ENABLE = 0x04;
constexpr uint8_t E3_WRITE_LOCK = 0x80;
constexpr uint8_t E3_POWER_ON = 0x00;

// ---- Port E1h, ROM write control (standard, pos-72) -----------------------------------------
// Bit 4: memory writes at E0000h-FFFFFh go to the shadow RAM instead of the ROM. Bit 5: ROM
// writing on (the 12 V converter and the ROM write cycles); it reads 0 while the board
// refuses ROM writing. Bits 1-3 and 6 hold shadow-read settings the board keeps as written.
constexpr uint8_t E1_SHADOW_WRITE = 0x10;
constexpr uint8_t E1_ROM_WRITE = 0x20;
constexpr uint8_t E1_POWER_ON = 0x5E;  // as the BIOS leaves it: shadow write on, ROM write off

// ---- Auxiliary chipset registers (ports 54h/55h, standard and pos-72) -----------------------
// Register 9Eh bit 0 passes memory write cycles at E0000h-FFFFFh out to the ROM chip select.
// It is guarded against stray writes: a value is taken only when the same value is written
// to it twice in a row.
constexpr uint8_t AUX_ROM_WRITE_CYCLES = 0x9E;
constexpr uint8_t AUX_ROM_WRITE_ON = 0x01;

// ---- ROM controller (ports E0h/E4h, the four pulse boards) ----------------------------------
// Register A1h bit 1 routes reads of the flash window to the flash; while it is 0 they are
// served by the shadow RAM (the BIOS as copied at power-on) or, outside E0000h-FFFFFh, by
// the bus. Register BBh bit 6 drives the flash's write strobe on write cycles.
constexpr uint8_t ROMC_READ_ROUTING = 0xA1;
constexpr uint8_t ROMC_READ_FROM_FLASH = 0x02;
constexpr uint8_t ROMC_READ_POWER_ON = 0x78;
constexpr uint8_t ROMC_WRITE_TIMING = 0xBB;
constexpr uint8_t ROMC_WRITE_STROBE = 0x40;

}  // namespace

// ---- Port map ---------------------------------------------------------------------------------

uint8_t PortMap::number_of(PortDevice& device) {
  for (unsigned i = 1; i < count_; ++i)
    if (devices_[i] == &device) return uint8_t(i);
  devices_.at(count_) = &device;
  return uint8_t(count_++);
}

void PortMap::attach(uint16_t port, PortDevice& device, Access access) {
  const uint8_t n = number_of(device);
  if (access & READ) read_[port] = n;
  if (access & WRITE) write_[port] = n;
}

// ---- Chipset configuration -------------------------------------------------------------------

ChipsetConfig::ChipsetConfig(const BoardProfile& p, BoardWiring& wiring)
    : wiring_(wiring),
      first_(p.chipset_first_index),
      last_(p.chipset_last_index),
      id_(p.port24_id),
      has_latch_(p.has_flash_latch),
      regs_(p.chipset_reset) {}

bool ChipsetConfig::decoders_enabled() const { return (regs_[REG_DECODE_ENABLE] & DECODE_ENABLE_BIT) != 0; }
bool ChipsetConfig::rom_decode_c0000() const { return (regs_[REG_ROM_DECODE] & ROM_DECODE_C0000_DFFFF) != 0; }
bool ChipsetConfig::vpp_switch_on() const { return (flash_latch_ & FLASH_LATCH_VPP) != 0; }

bool ChipsetConfig::id_read_decoded() const {
  return regs_[REG_READ_DECODE_ADDRESS] == PORT_CHIPSET_ID && (regs_[REG_READ_DECODE_CONTROL] & DECODE_ENABLE_BIT) != 0 &&
         decoders_enabled();
}

bool ChipsetConfig::latch_write_decoded() const {
  return regs_[REG_WRITE_DECODE_ADDRESS] == PORT_CHIPSET_ID && decoders_enabled();
}

uint8_t ChipsetConfig::read(uint16_t port) {
  switch (port) {
    case PORT_CHIPSET_INDEX: return index_;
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
      if (has_latch_ && latch_write_decoded()) {
        flash_latch_ = value;
        wiring_.flash_path_changed();
      }
      break;
  }
}

// ---- Refresh toggle ---------------------------------------------------------------------------

RefreshToggle::RefreshToggle(const Clock& clock, const BoardFaults& faults) : clock_(clock), port_(clock) {
  if (faults.refresh_stuck_at_s >= 0) stuck_ns_ = uint64_t(faults.refresh_stuck_at_s * 1e9);
}

uint8_t RefreshToggle::read_fresh() {
  if (clock_.now_ns() >= stuck_ns_) {
    // No more refresh requests: the toggle keeps the state of its last flip.
    const uint8_t held = SystemControlPort::refresh_toggles(stuck_ns_) & 1 ? SystemControlPort::BIT_REFRESH : 0;
    const uint8_t v = uint8_t((port_.read() & ~SystemControlPort::BIT_REFRESH) | held);
    if (!speaker_gate_) {
      value_ = v;
      valid_until_ns_ = UINT64_MAX;
    }
    return v;
  }
  const uint8_t v = port_.read();
  // With the speaker gate low only the refresh bit moves: the value holds until its next
  // flip, the first time at which refresh_toggles counts one more (the ceiling of the
  // flip's PIT clock count in nanoseconds).
  if (!speaker_gate_) {
    const uint64_t clocks =
        (SystemControlPort::refresh_toggles(clock_.now_ns()) + 1) * SystemControlPort::REFRESH_DIVISOR;
    constexpr uint64_t hz = SystemControlPort::PIT_HZ;
    value_ = v;
    valid_until_ns_ = clocks / hz * 1000000000ull + (clocks % hz * 1000000000ull + hz - 1) / hz;
  }
  return v;
}

void RefreshToggle::write(uint16_t, uint8_t value) {
  port_.write(value);
  speaker_gate_ = (value & SystemControlPort::BIT_SPEAKER_GATE) != 0;
  valid_until_ns_ = 0;
}

// ---- RTC, system control port A ----------------------------------------------------------------

void RtcPorts::write(uint16_t port, uint8_t value) {
  if (port == PORT_RTC_INDEX) rtc_.write_index(value);
  else rtc_.write_data(value);
}

void SystemControlA::write(uint16_t, uint8_t value) {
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

bool PosRegisters::setup_bit_low() const { return (system_setup_ & SYSTEM_SETUP_OFF_BIT) == 0; }
bool PosRegisters::system_board_in_setup() const { return profile_.has_pos && setup_bit_low(); }

bool PosRegisters::rom_controller_in_setup() const {
  return profile_.has_rom_controller_pos && (system_setup_ & SYSTEM_SETUP_OFF_BIT) &&
         (system_setup_ & ROM_SETUP_SELECT_BITS) == 0;
}

bool PosRegisters::adapter_in_setup_mode() const { return (adapter_setup_ & ADAPTER_SETUP_ENABLE) != 0; }

int PosRegisters::adapter_in_setup() const {
  if (!adapter_in_setup_mode()) return -1;
  const int slot = adapter_setup_ & ADAPTER_SLOT_MASK;
  return profile_.adapter_present[slot] ? slot : -1;
}

bool PosRegisters::card_enabled(int slot) const { return (adapter_pos2_[slot] & POS2_CARD_ENABLE) != 0; }

uint8_t PosRegisters::read(uint16_t port) {
  switch (port) {
    case PORT_SYSTEM_SETUP: return system_setup_;
    case PORT_ADAPTER_SETUP: return adapter_setup_;
    case PORT_POS_0:
    case PORT_POS_1:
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
  regs_[ROMC_READ_ROUTING] = ROMC_READ_POWER_ON;
  regs_[ROMC_WRITE_TIMING] = p.rom_write_timing_reset;
}

bool RomController::reads_from_flash() const { return (regs_[ROMC_READ_ROUTING] & ROMC_READ_FROM_FLASH) != 0; }
bool RomController::write_strobe() const { return (regs_[ROMC_WRITE_TIMING] & ROMC_WRITE_STROBE) != 0; }

void RomController::write(uint16_t port, uint8_t value) {
  if (port == PORT_ROM_INDEX) {
    index_ = value;
    return;
  }
  regs_[index_] = value;
  wiring_.flash_path_changed();
}

bool AuxChipset::rom_write_cycles() const { return (regs_[AUX_ROM_WRITE_CYCLES] & AUX_ROM_WRITE_ON) != 0; }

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

bool RomWriteControl::refused() const {
  if (fault_refused_) return true;
  return protect_in_pos2_ && (pos_.rom_pos2() & POS72_ROM_WRITE_PROTECT) != 0;
}

uint8_t RomWriteControl::read(uint16_t) { return refused() ? uint8_t(value_ & ~E1_ROM_WRITE) : value_; }

bool RomWriteControl::rom_write() const { return !refused() && (value_ & E1_ROM_WRITE) != 0; }
bool RomWriteControl::shadow_write() const { return (value_ & E1_SHADOW_WRITE) != 0; }

void RomWriteControl::write(uint16_t, uint8_t value) {
  value_ = value;
  wiring_.flash_path_changed();
}

RomSetup::RomSetup(const BoardProfile& p, BoardWiring& wiring)
    : wiring_(wiring), value_(p.has_rom_setup ? E3_POWER_ON : 0xFF) {}

bool RomSetup::vpp_allowed() const { return (value_ & E3_VPP_ENABLE) && !(value_ & E3_WRITE_LOCK); }

void RomSetup::write(uint16_t, uint8_t value) {
  value_ = uint8_t(value | (value_ & E3_WRITE_LOCK));
  wiring_.flash_path_changed();
}

}  // namespace sim
