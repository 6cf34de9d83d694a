#include "sim/board.h"

#include <algorithm>

#include "sim/machine.h"

namespace sim {

namespace {

constexpr const char* FAMILY_NAMES[] = {"chipset-block", "chipset-pulse", "pos-e0", "pos-72", "standard"};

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

// ---- Flash controller in POS register 2 (pos-e0 ROM controller, chipset-pulse slot 5) -----
// Bit 2 drives flash address line A16: which 64 KiB half the window shows. Bit 4 decodes the
// flash in the window; bit 5 turns Vpp on and passes write cycles to it.
constexpr uint8_t POS2_FLASH_BANK = 0x04;
constexpr uint8_t POS2_FLASH_WINDOW = 0x10;
constexpr uint8_t POS2_FLASH_WRITE = 0x20;
// The chipset-pulse board's flash controller sits in adapter slot 5 (setup with 0Ch).
constexpr int FLASH_CONTROLLER_SLOT = 4;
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
// The 12 V converter behind E1h bit 5 reaches its level this long after it is switched on.
constexpr uint64_t VPP_RISE_NS = 5000000;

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
// The BIOS of the POS and chipset pulse boards programs the write timing at boot; on the
// standard boards it leaves the strobe off for the update utility to set.
constexpr uint8_t ROMC_WRITE_TIMING_BIOS = 0x54;
constexpr uint8_t ROMC_WRITE_TIMING_POWER_ON = 0x14;

// ---- Memory map -------------------------------------------------------------------------------
constexpr uint32_t UPPER_MEMORY_BASE = 0xC0000;  // adapter ROM area, then the BIOS
constexpr uint32_t UPPER_MEMORY_LAST = 0xFFFFF;
constexpr uint32_t BIOS_BASE = 0xE0000;  // the top 128 KiB: the shadowed BIOS
constexpr uint32_t BLOCK_WINDOW_BASE = 0xC0000;
constexpr uint32_t CHIPSET_PULSE_WINDOW_BASE = 0xD0000;
constexpr uint32_t POS_E0_WINDOW_BASE = 0xE0000;
constexpr uint32_t BANK_SIZE = 0x10000;
constexpr uint8_t OPEN_BUS = 0xFF;

// The board's decode of C0000h-FFFFFh, served by the board.
class UpperMemory : public MemoryDevice {
 public:
  explicit UpperMemory(Board& board) : board_(board) {}
  uint8_t read(uint32_t physical) override { return board_.upper_memory_read(physical); }
  void write(uint32_t physical, uint8_t value) override { board_.upper_memory_write(physical, value); }

 private:
  Board& board_;
};

}  // namespace

const char* family_name(Family f) { return FAMILY_NAMES[int(f)]; }

std::optional<Family> parse_family(const std::string& name) {
  for (Family f : ALL_FAMILIES)
    if (name == family_name(f)) return f;
  return std::nullopt;
}

BoardProfile profile_for(Family f) {
  BoardProfile p;
  p.family = f;
  switch (f) {
    case Family::ChipsetBlock:
    case Family::ChipsetPulse:
      p.has_chipset = true;
      p.chipset_first_index = 0x80;
      p.chipset_last_index = 0x8F;
      p.chipset_reset[0x80] = 0x01;
      p.chipset_reset[0x81] = 0x00;
      p.chipset_reset[0x82] = 0x00;
      p.port24_id = f == Family::ChipsetPulse ? 0xFD : 0xFF;
      // Adapter slots with cards enabled: the option-select registers that the adapters'
      // ROMs and the flash controller of the pulse board answer through.
      p.has_pos = f == Family::ChipsetPulse;
      for (int s = 0; s < 5; ++s) {
        p.adapter_present[s] = true;
        p.adapter_pos2_reset[s] = uint8_t(0x01 | (s << 1));
      }
      p.adapter_pos2_reset[2] = 0x00;  // a card that is installed but disabled
      // Option ROMs inside the flash windows: a disk controller at C8000h, a network boot
      // ROM at D0000h, and the disabled card's at D4000h.
      p.adapter_rom_base[0] = 0xC8000;
      p.adapter_rom_base[1] = 0xD0000;
      p.adapter_rom_base[2] = 0xD4000;
      p.cpu_type_code = 0x30;
      break;
    case Family::PosE0:
      p.has_pos = true;
      p.pos_id_low = 0xFE;
      p.pos_id_high = 0xE0;
      p.system_pos2_reset = 0x01;
      p.rom_pos2_reset = 0x01;
      p.cpu_type_code = 0x80;
      break;
    case Family::Pos72:
      p.has_pos = true;
      p.pos_id_low = 0xCC;
      p.pos_id_high = 0x72;
      p.system_pos2_reset = 0x01;
      p.rom_pos2_reset = 0x01;  // ROM write protect on
      p.cpu_type_code = 0x30;
      break;
    case Family::Standard:
      break;
  }
  return p;
}

Board::Board(Machine& machine, const BoardProfile& profile)
    : machine_(machine),
      machine_clock_(machine.clock()),
      profile_(profile),
      latch_(0x10000, 0xFF),
      refresh_(machine.clock()),
      rtc_(machine.clock()),
      shadow_(FLASH_SIZE, 0xFF) {
  chipset_ = profile_.chipset_reset;
  system_pos2_ = profile_.system_pos2_reset;
  rom_pos2_ = profile_.rom_pos2_reset;
  adapter_pos2_ = profile_.adapter_pos2_reset;

  const uint32_t t = machine.config().rtc_start_seconds;
  rtc_.set_time(t / 3600 % 24, t / 60 % 60, t % 60);
  const BoardFaults& f = profile_.faults;
  if (f.rtc_stopped) rtc_.stop();
  if (f.rtc_rate != 1.0) rtc_.set_rate(f.rtc_rate);
  if (f.refresh_stuck_at_s >= 0) refresh_stuck_ns_ = uint64_t(f.refresh_stuck_at_s * 1e9);
  if (f.vpp_drop_at_s >= 0) machine.at_time(uint64_t(f.vpp_drop_at_s * 1e9), [this] { drop_vpp(); });

  rom_regs_[ROMC_READ_ROUTING] = ROMC_READ_POWER_ON;
  rom_regs_[ROMC_WRITE_TIMING] = has_rom_control_port() ? ROMC_WRITE_TIMING_POWER_ON : ROMC_WRITE_TIMING_BIOS;
  if (has_rom_control_port()) rom_control_ = E1_POWER_ON;
  if (profile_.family == Family::PosE0) rom_setup_ = E3_POWER_ON;

  if (profile_.family == Family::ChipsetBlock) {
    block_chip_ = std::make_unique<BlockFlashChip>(machine.clock(), machine.config().chip_seed);
    for (uint32_t a : f.unprogrammable_bytes) block_chip_->fail_program(a, BlockFlashChip::FaultReport::STATUS_ERROR);
    for (unsigned b : f.unerasable_blocks)
      if (b < BlockFlashChip::BLOCK_COUNT) block_chip_->fail_erase(b, BlockFlashChip::FaultReport::STATUS_ERROR);
    block_chip_->set_stuck_busy(f.status_never_ready);
  } else {
    pulse_chip_ = std::make_unique<PulseFlashChip>(machine.clock(), machine.config().chip_seed);
    for (uint32_t a : f.unprogrammable_bytes) pulse_chip_->fail_program(a);
    for (const auto& s : f.slow_bytes) pulse_chip_->set_pulses_needed(s.first, s.second);
    pulse_chip_->fail_erase(f.chip_erase_fails);
    pulse_chip_->fail_first_erases(f.failing_first_erases);
  }

  update_flash_path();
  update_adapter_roms();
  upper_memory_ = std::make_unique<UpperMemory>(*this);
  machine.map_device(UPPER_MEMORY_BASE, UPPER_MEMORY_LAST, upper_memory_.get());
}

Board::~Board() = default;

std::vector<uint8_t> Board::flash_contents() {
  if (block_chip_) {
    const auto& a = block_chip_->contents();
    return std::vector<uint8_t>(a.begin(), a.end());
  }
  const auto& a = pulse_chip_->contents();
  return std::vector<uint8_t>(a.begin(), a.end());
}

void Board::load_flash(const std::vector<uint8_t>& bytes) {
  const size_t n = std::min<size_t>(bytes.size(), FLASH_SIZE);
  if (block_chip_) block_chip_->load(bytes.data(), n);
  else pulse_chip_->load(bytes.data(), n);
  std::copy_n(bytes.begin(), n, shadow_.begin());
}

bool Board::port24_decoded() const {
  return chipset_[REG_READ_DECODE_ADDRESS] == PORT_CHIPSET_ID &&
         (chipset_[REG_READ_DECODE_CONTROL] & DECODE_ENABLE_BIT) != 0 &&
         (chipset_[REG_DECODE_ENABLE] & DECODE_ENABLE_BIT) != 0;
}

bool Board::port24_write_decoded() const {
  return chipset_[REG_WRITE_DECODE_ADDRESS] == PORT_CHIPSET_ID && (chipset_[REG_DECODE_ENABLE] & DECODE_ENABLE_BIT) != 0;
}

bool Board::rom_controller_in_setup() const {
  const bool pos_board = profile_.family == Family::PosE0 || profile_.family == Family::Pos72;
  return pos_board && (system_setup_ & SYSTEM_SETUP_OFF_BIT) && (system_setup_ & ROM_SETUP_SELECT_BITS) == 0;
}

int Board::adapter_in_setup() const {
  if ((adapter_setup_ & ADAPTER_SETUP_ENABLE) == 0) return -1;
  return adapter_setup_ & ADAPTER_SLOT_MASK;
}

bool Board::rom_write_refused() const {
  if (profile_.faults.rom_write_refused) return true;
  return profile_.family == Family::Pos72 && (rom_pos2_ & POS72_ROM_WRITE_PROTECT) != 0;
}

uint8_t Board::rom_control_read() const {
  return rom_write_refused() ? uint8_t(rom_control_ & ~E1_ROM_WRITE) : rom_control_;
}

uint8_t Board::read_system_control_b() {
  if (machine_clock_.now_ns() >= refresh_stuck_ns_) {
    // No more refresh requests: the toggle keeps the state of its last flip.
    const uint8_t held = SystemControlPort::refresh_toggles(refresh_stuck_ns_) & 1 ? SystemControlPort::BIT_REFRESH : 0;
    const uint8_t v = uint8_t((refresh_.read() & ~SystemControlPort::BIT_REFRESH) | held);
    if (!speaker_gate_) {
      port61_value_ = v;
      port61_valid_until_ns_ = UINT64_MAX;
    }
    return v;
  }
  const uint8_t v = refresh_.read();
  // With the speaker gate low only the refresh bit moves: the value holds until its next
  // flip, the first time at which refresh_toggles counts one more (the ceiling of the
  // flip's PIT clock count in nanoseconds).
  if (!speaker_gate_) {
    const uint64_t clocks =
        (SystemControlPort::refresh_toggles(machine_clock_.now_ns()) + 1) * SystemControlPort::REFRESH_DIVISOR;
    constexpr uint64_t hz = SystemControlPort::PIT_HZ;
    port61_value_ = v;
    port61_valid_until_ns_ = clocks / hz * 1000000000ull + (clocks % hz * 1000000000ull + hz - 1) / hz;
  }
  return v;
}

uint8_t Board::port_read_other(uint16_t port) {
  switch (port) {
    case PORT_CHIPSET_INDEX:
      return profile_.has_chipset ? chipset_index_ : 0xFF;
    case PORT_CHIPSET_DATA:
      if (profile_.has_chipset && chipset_index_ >= profile_.chipset_first_index &&
          chipset_index_ <= profile_.chipset_last_index)
        return chipset_[chipset_index_];
      return 0xFF;
    case PORT_CHIPSET_ID:
      return profile_.has_chipset && port24_decoded() ? profile_.port24_id : 0xFF;
    case PORT_RTC_DATA:
      return profile_.faults.rtc_absent ? OPEN_BUS : rtc_.read_data();
    case PORT_AUX_DATA:
      return has_rom_control_port() ? aux_regs_[aux_index_] : latch_[port];
    case PORT_SYSTEM_CONTROL_A:
      return system_control_a_;
    case PORT_SYSTEM_SETUP:
      return has_system_setup() ? system_setup_ : 0xFF;
    case PORT_ADAPTER_SETUP:
      return has_slots() ? adapter_setup_ : 0xFF;
    case PORT_POS_0:
    case PORT_POS_1: {
      if (system_board_in_setup()) return port == PORT_POS_0 ? profile_.pos_id_low : profile_.pos_id_high;
      if (rom_controller_in_setup()) return 0xFF;
      const int slot = adapter_in_setup();
      if (has_slots() && slot >= 0 && profile_.adapter_present[slot]) return 0x00;
      return 0xFF;
    }
    case PORT_POS_2: {
      if (system_board_in_setup()) return system_pos2_;
      if (rom_controller_in_setup()) return rom_pos2_;
      const int slot = adapter_in_setup();
      if (slot >= 0 && has_slots() && profile_.adapter_present[slot]) return adapter_pos2_[slot];
      return 0xFF;
    }
    case PORT_ROM_CONTROL:
      return has_rom_control_port() ? rom_control_read() : latch_[port];
    case PORT_ROM_SETUP:
      return profile_.family == Family::PosE0 ? rom_setup_ : latch_[port];
    case PORT_ROM_DATA:
      return has_rom_controller() ? rom_regs_[rom_index_] : latch_[port];
    default:
      return latch_[port];
  }
}

void Board::write_aux_data(uint8_t value) {
  if (aux_index_ != AUX_ROM_WRITE_CYCLES) {
    aux_regs_[aux_index_] = value;
    aux_armed_ = false;
    return;
  }
  if (aux_armed_ && aux_armed_index_ == aux_index_ && aux_armed_value_ == value) {
    aux_regs_[aux_index_] = value;
    aux_armed_ = false;
    return;
  }
  aux_armed_ = true;
  aux_armed_index_ = aux_index_;
  aux_armed_value_ = value;
}

void Board::port_write(uint16_t port, uint8_t value) {
  switch (port) {
    case PORT_SYSTEM_CONTROL_B:
      refresh_.write(value);
      speaker_gate_ = (value & SystemControlPort::BIT_SPEAKER_GATE) != 0;
      port61_valid_until_ns_ = 0;
      break;
    case PORT_RTC_INDEX:
      if (!profile_.faults.rtc_absent) rtc_.write_index(value);
      break;
    case PORT_RTC_DATA:
      if (!profile_.faults.rtc_absent) rtc_.write_data(value);
      break;
    case PORT_CHIPSET_INDEX:
      chipset_index_ = value;
      break;
    case PORT_CHIPSET_DATA:
      if (profile_.has_chipset && chipset_index_ >= profile_.chipset_first_index &&
          chipset_index_ <= profile_.chipset_last_index) {
        chipset_[chipset_index_] = value;
        update_flash_path();
      }
      break;
    case PORT_CHIPSET_ID:
      if (block_chip_ && port24_write_decoded()) {
        flash_latch_ = value;
        update_flash_path();
      }
      break;
    case PORT_AUX_INDEX:
      if (has_rom_control_port()) aux_index_ = value;
      break;
    case PORT_AUX_DATA:
      if (has_rom_control_port()) {
        write_aux_data(value);
        update_flash_path();
      }
      break;
    case PORT_SYSTEM_CONTROL_A: {
      const bool rising = (system_control_a_ & FAST_RESET_BIT) == 0 && (value & FAST_RESET_BIT) != 0;
      system_control_a_ = value;
      if (rising) machine_.stop(StopReason::Restarted);
      break;
    }
    case PORT_SYSTEM_SETUP:
      if (has_system_setup()) {
        system_setup_ = value;
        update_flash_path();
      }
      break;
    case PORT_ADAPTER_SETUP:
      if (has_slots()) {
        adapter_setup_ = value;
        update_flash_path();
      }
      break;
    case PORT_POS_2: {
      if (system_board_in_setup()) {
        system_pos2_ = value;
      } else if (rom_controller_in_setup()) {
        rom_pos2_ = value;
      } else {
        const int slot = adapter_in_setup();
        if (slot >= 0 && has_slots() && profile_.adapter_present[slot]) {
          const bool enable_changed = ((adapter_pos2_[slot] ^ value) & POS2_CARD_ENABLE) != 0;
          adapter_pos2_[slot] = value;
          if (enable_changed) update_adapter_roms();
        }
      }
      update_flash_path();
      break;
    }
    case PORT_ROM_INDEX:
      if (has_rom_controller()) rom_index_ = value;
      break;
    case PORT_ROM_DATA:
      if (has_rom_controller()) {
        rom_regs_[rom_index_] = value;
        update_flash_path();
      }
      break;
    case PORT_ROM_CONTROL:
      if (has_rom_control_port()) {
        rom_control_ = value;
        update_flash_path();
      }
      break;
    case PORT_ROM_SETUP:
      if (profile_.family == Family::PosE0) {
        rom_setup_ = uint8_t(value | (rom_setup_ & E3_WRITE_LOCK));
        update_flash_path();
      }
      break;
    default:
      break;
  }
  latch_[port] = value;
}

void Board::update_flash_path() {
  uint32_t base = 0, size = 0, chip_base = 0;
  bool reads = false, writes = false, vpp = false;
  const bool strobe = (rom_regs_[ROMC_WRITE_TIMING] & ROMC_WRITE_STROBE) != 0;
  const bool read_flash = (rom_regs_[ROMC_READ_ROUTING] & ROMC_READ_FROM_FLASH) != 0;
  switch (profile_.family) {
    case Family::ChipsetBlock: {
      const bool decoders = (chipset_[REG_DECODE_ENABLE] & DECODE_ENABLE_BIT) != 0;
      if (decoders && (chipset_[REG_ROM_DECODE] & ROM_DECODE_C0000_DFFFF) &&
          (adapter_setup_ & ADAPTER_SETUP_ENABLE) == 0) {
        base = BLOCK_WINDOW_BASE;
        size = FLASH_SIZE;
        reads = true;
        writes = (system_setup_ & SYSTEM_SETUP_OFF_BIT) == 0;
      }
      vpp = decoders && (flash_latch_ & FLASH_LATCH_VPP);
      break;
    }
    case Family::ChipsetPulse:
    case Family::PosE0: {
      const bool chipset = profile_.family == Family::ChipsetPulse;
      const uint8_t pos2 = chipset ? adapter_pos2_[FLASH_CONTROLLER_SLOT] : rom_pos2_;
      if (pos2 & POS2_FLASH_WINDOW) {
        base = chipset ? CHIPSET_PULSE_WINDOW_BASE : POS_E0_WINDOW_BASE;
        size = BANK_SIZE;
        chip_base = (pos2 & POS2_FLASH_BANK) ? BANK_SIZE : 0;
      }
      bool enabled = (pos2 & POS2_FLASH_WRITE) != 0;
      if (!chipset) enabled = enabled && (rom_setup_ & E3_VPP_ENABLE) && !(rom_setup_ & E3_WRITE_LOCK);
      reads = read_flash;
      writes = enabled && strobe;
      vpp = enabled;
      break;
    }
    case Family::Pos72:
    case Family::Standard: {
      base = BIOS_BASE;
      size = FLASH_SIZE;
      const bool rom_write = (rom_control_read() & E1_ROM_WRITE) != 0;
      reads = read_flash;
      writes = rom_write && !(rom_control_ & E1_SHADOW_WRITE) && (aux_regs_[AUX_ROM_WRITE_CYCLES] & AUX_ROM_WRITE_ON) &&
               strobe;
      vpp = rom_write;
      break;
    }
  }
  if (profile_.faults.vpp_missing || vpp_failed_) vpp = false;

  window_base_ = base;
  window_size_ = size;
  window_chip_base_ = chip_base;
  reads_chip_ = reads;
  writes_chip_ = writes;
  if (vpp != vpp_wanted_) {
    vpp_wanted_ = vpp;
    if (vpp) ++vpp_raises_;
    if (!vpp) {
      set_chip_vpp(false);
    } else if (has_rom_control_port()) {
      vpp_rising_ = true;
      vpp_ready_ns_ = machine_clock_.now_ns() + VPP_RISE_NS;
    } else {
      set_chip_vpp(true);
    }
  }
}

void Board::update_adapter_roms() {
  active_rom_count_ = 0;
  if (has_slots()) {
    for (int s = 0; s < ADAPTER_SLOTS; ++s)
      if (profile_.adapter_present[s] && profile_.adapter_rom_base[s] != 0 && (adapter_pos2_[s] & POS2_CARD_ENABLE))
        active_roms_[active_rom_count_++] = s;
  }
}

void Board::set_chip_vpp(bool on) {
  vpp_rising_ = false;
  if (block_chip_) {
    block_chip_->set_vpp(on);
    block_chip_->set_boot_block_unlocked(on);
  } else {
    pulse_chip_->set_vpp(on);
  }
}

void Board::drop_vpp() {
  vpp_failed_ = true;
  update_flash_path();
}

void Board::power_off() { drop_vpp(); }

bool Board::flash_vpp_on() {
  settle_vpp();
  return block_chip_ ? block_chip_->vpp() : pulse_chip_->vpp();
}

uint8_t Board::adapter_rom_byte(int slot, uint32_t offset) const {
  // An option ROM header (55h AAh, size in 512-byte units), then code.
  if (offset == 0) return 0x55;
  if (offset == 1) return 0xAA;
  if (offset == 2) return uint8_t(ADAPTER_ROM_SIZE / 512);
  return uint8_t(offset * 13 + slot * 29 + 7);
}

uint8_t Board::upper_memory_read(uint32_t physical) {
  uint8_t v;
  if (physical - window_base_ < window_size_ && reads_chip_) {
    settle_vpp();
    const uint32_t addr = window_chip_base_ + (physical - window_base_);
    v = chip_read(addr);
    if (profile_.faults.unstable_byte) v = unstable_read(addr, v);
  } else {
    v = physical >= BIOS_BASE ? shadow_[physical - BIOS_BASE] : OPEN_BUS;
  }
  // Two drivers on the data bus: the low bits win.
  for (int i = 0; i < active_rom_count_; ++i) {
    const int s = active_roms_[i];
    const uint32_t offset = physical - profile_.adapter_rom_base[s];
    if (offset < ADAPTER_ROM_SIZE) v &= adapter_rom_byte(s, offset);
  }
  return v;
}

void Board::upper_memory_write(uint32_t physical, uint8_t value) {
  if (physical - window_base_ < window_size_) {
    if (writes_chip_) {
      settle_vpp();
      chip_write(window_chip_base_ + (physical - window_base_), value);
      return;
    }
    ++blocked_writes_;
  }
  if (has_rom_control_port() && (rom_control_ & E1_SHADOW_WRITE) && physical >= BIOS_BASE)
    shadow_[physical - BIOS_BASE] = value;
}

uint8_t Board::unstable_read(uint32_t addr, uint8_t value) {
  // A marginal cell: the first read senses it one way, every later read the other.
  if ((addr & (FLASH_SIZE - 1)) != *profile_.faults.unstable_byte) return value;
  if (!unstable_byte_upset_) {
    unstable_byte_upset_ = true;
    return value;
  }
  return value ^ 0x01;
}

void Board::note_program_pulse(uint32_t addr, uint8_t value) {
  zero_pulse_run_ = value == 0x00 ? zero_pulse_run_ + 1 : 0;
  // A slow byte may take a few 00h pulses while the image is programmed; the retry's zeroing
  // gives every byte 26 of them.
  constexpr uint32_t FORCED_PULSES = 26;
  same_address_zero_run_ = value != 0x00 ? 0 : addr == last_pulse_address_ ? same_address_zero_run_ + 1 : 1;
  if (same_address_zero_run_ == FORCED_PULSES && pulse_chip_->erase_sequences() >= 1 && ++forced_bytes_ >= 2)
    retrying_ = true;
  last_pulse_address_ = addr;
}

std::string Board::flash_activity() const {
  constexpr uint32_t ZEROING_RUN = 64;  // 00h bytes in a row that make a zeroing pass
  const auto percent = [](uint32_t chip_address) {
    return " " + std::to_string((chip_address % FLASH_SIZE) * 100 / FLASH_SIZE) + "%";
  };
  if (block_chip_) {
    if (block_chip_->erasing()) return "erasing" + percent(block_chip_->operation_address());
    if (block_chip_->programming()) return "programming" + percent(block_chip_->operation_address());
    if (!block_chip_->vpp()) return "";
    if (block_chip_->in_array_mode() && !last_chip_access_was_write_) return "verifying" + percent(last_chip_address_);
    return "programming" + percent(block_chip_->operation_address());
  }
  if (!pulse_chip_->vpp()) return "";
  const std::string retry = retrying_ || pulse_chip_->erase_sequences() >= 2 ? "retry: " : "";
  if (pulse_chip_->in_erase_mode()) return retry + "erasing" + percent(last_chip_address_);
  if (pulse_chip_->in_program_mode()) {
    const char* pass = zero_pulse_run_ >= ZEROING_RUN ? "zeroing" : "programming";
    return retry + pass + percent(pulse_chip_->program_address());
  }
  return "";  // between passes; the pulse method verifies each byte within its pulse cycle
}

}  // namespace sim
