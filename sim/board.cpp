/*
 * Wires one board together from its profile: I/O ports go to device models, and memory at
 * C0000h-FFFFFh goes to the flash chip, the shadowed BIOS or adapter ROMs. Device registers decide
 * the flash path, so when one of them changes, BoardWiring calls back here and update_flash_path
 * recomputes the window, the read and write enables and Vpp. The memory handlers then use those
 * cached results on each access instead of asking the devices again. A Vpp rise may take time, so
 * code that touches the chip calls settle_vpp first.
 */
#include "sim/board.h"

#include <algorithm>

#include "sim/machine.h"

namespace sim {

namespace {

// ---- Flash controller in POS register 2 (pos-e0 ROM controller, chipset-pulse slot 5) -----
// Bit 2 drives flash address line A16: which 64 KiB half the window shows. Bit 4 decodes the
// flash in the window; bit 5 turns Vpp on and passes write cycles to it.
constexpr uint8_t POS2_FLASH_BANK = 0x04;
constexpr uint8_t POS2_FLASH_WINDOW = 0x10;
constexpr uint8_t POS2_FLASH_WRITE = 0x20;

// ---- Memory map -------------------------------------------------------------------------------
constexpr uint32_t UPPER_MEMORY_BASE = 0xC0000;  // adapter ROM area, then the BIOS
constexpr uint32_t UPPER_MEMORY_LAST = 0xFFFFF;
constexpr uint32_t BIOS_BASE = 0xE0000;  // the top 128 KiB: the shadowed BIOS

// The board's decode of C0000h-FFFFFh, served by the board.
class UpperMemory : public MemoryDevice {
 public:
  // Keeps a reference, so the board must stay at one address for as long as the machine can call
  // this device.
  explicit UpperMemory(Board& board) : board_(board) {}
  uint8_t read(uint32_t physical) override { return board_.upper_memory_read(physical); }
  void write(uint32_t physical, uint8_t value) override { board_.upper_memory_write(physical, value); }

 private:
  Board& board_;
};

}  // namespace

Board::Board(Machine& machine, const BoardProfile& profile)
    : machine_clock_(machine.clock()),
      profile_(profile),
      latch_(0x10000, 0xFF),
      rtc_(machine.clock()),
      refresh_(machine.clock(), profile_.faults),
      rtc_ports_(rtc_),
      system_control_a_(machine),
      chipset_(profile_, wiring_),
      pos_(profile_, wiring_),
      rom_controller_(profile_, wiring_),
      aux_(wiring_),
      rom_write_control_(profile_, pos_, wiring_),
      rom_setup_(profile_, wiring_),
      shadow_(FLASH_SIZE, 0xFF) {
  // Splits seconds since midnight into hours, minutes and seconds: 45296 gives 12:34:56. Hours
  // wrap at 24, so 90000 gives 01:00:00.
  const uint32_t t = machine.config().rtc_start_seconds;
  rtc_.set_time(t / 3600 % 24, t / 60 % 60, t % 60);
  const BoardFaults& f = profile_.faults;
  if (f.rtc_stopped) rtc_.stop();
  if (f.rtc_rate != 1.0) rtc_.set_rate(f.rtc_rate);
  // A negative time means no drop. The figure is in seconds and the clock in nanoseconds, so 1.5
  // schedules the drop at 1500000000.
  if (f.vpp_drop_at_s >= 0) machine.at_time(uint64_t(f.vpp_drop_at_s * 1e9), [this] { drop_vpp(); });

  // The chip has to exist before update_flash_path runs, because a profile whose path starts with
  // Vpp on reaches set_chip_vpp, which uses chip_.
  chip_ = profile_.flash_chip->make(machine.clock(), machine.config().chip_seed, f);
  attach_devices();
  update_flash_path();
  update_adapter_roms();
  upper_memory_ = std::make_unique<UpperMemory>(*this);
  // The machine gets a plain pointer; upper_memory_ keeps ownership.
  machine.map_device(UPPER_MEMORY_BASE, UPPER_MEMORY_LAST, upper_memory_.get());
}

Board::~Board() = default;

// Every board has the refresh toggle (served before the map), port 92h and a clock chip,
// which may be missing: its ports then float. A port no device claims keeps the last byte
// written to it.
void Board::attach_devices() {
  const BoardProfile& p = profile_;
  using D = PortDeviceId;
  constexpr auto R = PortMap::READ, W = PortMap::WRITE, RW = PortMap::READ_WRITE;
  ports_.attach(PORT_SYSTEM_CONTROL_B, D::REFRESH, W);
  ports_.attach(PORT_SYSTEM_CONTROL_A, D::SYSTEM_CONTROL_A, RW);
  if (p.faults.rtc_absent) {
    // With the clock missing, only reads of the data port are claimed. Neither clock port has a
    // writer, so device_write does nothing for them.
    ports_.attach(PORT_RTC_DATA, D::OPEN_BUS, R);
  } else {
    ports_.attach(PORT_RTC_INDEX, D::RTC, W);
    ports_.attach(PORT_RTC_DATA, D::RTC, RW);
  }
  const D chipset = p.has_chipset ? D::CHIPSET : D::OPEN_BUS;
  for (uint16_t port : {PORT_CHIPSET_INDEX, PORT_CHIPSET_DATA, PORT_CHIPSET_ID}) ports_.attach(port, chipset, RW);
  ports_.attach(PORT_SYSTEM_SETUP, p.has_system_setup ? D::POS : D::OPEN_BUS, RW);
  ports_.attach(PORT_ADAPTER_SETUP, p.has_slots ? D::POS : D::OPEN_BUS, RW);
  ports_.attach(PORT_POS_0, D::POS, R);
  ports_.attach(PORT_POS_1, D::POS, R);
  ports_.attach(PORT_POS_2, D::POS, RW);
  if (p.has_rom_controller) {
    ports_.attach(PORT_ROM_INDEX, D::ROM_CONTROLLER, W);
    ports_.attach(PORT_ROM_DATA, D::ROM_CONTROLLER, RW);
  }
  if (p.has_rom_write_control) {
    ports_.attach(PORT_ROM_CONTROL, D::ROM_WRITE_CONTROL, RW);
    ports_.attach(PORT_AUX_INDEX, D::AUX, W);
    ports_.attach(PORT_AUX_DATA, D::AUX, RW);
  }
  if (p.has_rom_setup) ports_.attach(PORT_ROM_SETUP, D::ROM_SETUP, RW);
}

uint8_t Board::device_read(uint16_t port) {
  switch (ports_.reader(port)) {
    case PortDeviceId::NONE: break;
    case PortDeviceId::OPEN_BUS: return OPEN_BUS;
    case PortDeviceId::REFRESH: return refresh_.read_now();
    case PortDeviceId::RTC: return rtc_ports_.read(port);
    case PortDeviceId::SYSTEM_CONTROL_A: return system_control_a_.read(port);
    case PortDeviceId::CHIPSET: return chipset_.read(port);
    case PortDeviceId::POS: return pos_.read(port);
    case PortDeviceId::ROM_CONTROLLER: return rom_controller_.read(port);
    case PortDeviceId::AUX: return aux_.read(port);
    case PortDeviceId::ROM_WRITE_CONTROL: return rom_write_control_.read(port);
    case PortDeviceId::ROM_SETUP: return rom_setup_.read(port);
  }
  // Reached when no device reads this port. latch_ has an entry for each 16-bit port number and
  // starts filled with FFh, so the index needs no check.
  return latch_[port];
}

void Board::device_write(uint16_t port, uint8_t value) {
  switch (ports_.writer(port)) {
    case PortDeviceId::NONE:
    case PortDeviceId::OPEN_BUS: break;
    case PortDeviceId::REFRESH: refresh_.write(port, value); break;
    case PortDeviceId::RTC: rtc_ports_.write(port, value); break;
    case PortDeviceId::SYSTEM_CONTROL_A: system_control_a_.write(port, value); break;
    case PortDeviceId::CHIPSET: chipset_.write(port, value); break;
    case PortDeviceId::POS: pos_.write(port, value); break;
    case PortDeviceId::ROM_CONTROLLER: rom_controller_.write(port, value); break;
    case PortDeviceId::AUX: aux_.write(port, value); break;
    case PortDeviceId::ROM_WRITE_CONTROL: rom_write_control_.write(port, value); break;
    case PortDeviceId::ROM_SETUP: rom_setup_.write(port, value); break;
  }
}

void BoardWiring::flash_path_changed() { board_.update_flash_path(); }
void BoardWiring::card_enables_changed() { board_.update_adapter_roms(); }

std::vector<uint8_t> Board::flash_contents() { return chip_->array_now(); }

void Board::load_flash(const std::vector<uint8_t>& bytes) {
  // A longer image is cut at the chip size. A shorter one replaces only the start of the shadow,
  // whose remaining bytes keep their old values.
  const size_t n = std::min<size_t>(bytes.size(), FLASH_SIZE);
  chip_->load(bytes.data(), n);
  std::copy_n(bytes.begin(), n, shadow_.begin());
}

Board::FlashPath Board::chipset_decode_path() const {
  FlashPath f;
  const bool decoders = chipset_.decoders_enabled();
  if (decoders && chipset_.rom_decode_c0000() && !pos_.adapter_in_setup_mode()) {
    f.base = profile_.flash_window_base;
    f.size = profile_.flash_window_size;
    f.reads = true;
    f.writes = pos_.setup_bit_low();
  }
  // Vpp does not depend on the window being decoded: it can stay on while the adapter is in setup
  // mode and the chip is out of the map.
  f.vpp = decoders && chipset_.vpp_switch_on();
  return f;
}

Board::FlashPath Board::pos_controller_path() const {
  FlashPath f;
  // A negative slot number selects the ROM's own POS register 2 instead of an adapter's.
  const uint8_t pos2 = profile_.flash_controller_slot >= 0 ? pos_.adapter_pos2(profile_.flash_controller_slot) : pos_.rom_pos2();
  if (pos2 & POS2_FLASH_WINDOW) {
    f.base = profile_.flash_window_base;
    f.size = profile_.flash_window_size;
    // For example, POS 2 = 34h opens the window, turns on the write enable and, with a 64 KiB
    // window, maps its first byte to chip address 10000h.
    f.chip_base = (pos2 & POS2_FLASH_BANK) ? profile_.flash_window_size : 0;
  }
  bool enabled = (pos2 & POS2_FLASH_WRITE) != 0;
  if (profile_.has_rom_setup) enabled = enabled && rom_setup_.vpp_allowed();
  f.reads = rom_controller_.reads_from_flash();
  f.writes = enabled && rom_controller_.write_strobe();
  f.vpp = enabled;
  return f;
}

Board::FlashPath Board::rom_write_control_path() const {
  FlashPath f;
  f.base = profile_.flash_window_base;
  f.size = profile_.flash_window_size;
  const bool rom_write = rom_write_control_.rom_write();
  f.reads = rom_controller_.reads_from_flash();
  // A shadow write turns chip writes off, so upper_memory_write falls through to the shadow and
  // one bus write never changes both.
  f.writes = rom_write && !rom_write_control_.shadow_write() && aux_.rom_write_cycles() && rom_controller_.write_strobe();
  f.vpp = rom_write;
  return f;
}

void Board::update_flash_path() {
  FlashPath f;
  switch (profile_.flash_wiring) {
    case FlashWiring::ChipsetDecode: f = chipset_decode_path(); break;
    case FlashWiring::PosController: f = pos_controller_path(); break;
    case FlashWiring::RomWriteControl: f = rom_write_control_path(); break;
  }
  // Faults mask the request here, after the wiring is decoded, so they hold for all three kinds of
  // wiring.
  const bool vpp = f.vpp && !profile_.faults.vpp_missing && !vpp_failed_;

  window_base_ = f.base;
  window_size_ = f.size;
  window_chip_base_ = f.chip_base;
  reads_chip_ = f.reads;
  writes_chip_ = f.writes;
  // Acts only on a change of the wanted level. A register write that repeats the request during a
  // rise therefore neither restarts the delay nor counts as another raise.
  if (vpp != vpp_wanted_) {
    vpp_wanted_ = vpp;
    if (vpp) ++vpp_raises_;
    if (!vpp) {
      set_chip_vpp(false);
    } else if (profile_.vpp_rise_ns != 0) {
      vpp_rising_ = true;
      // The chip still sees Vpp off at this point. With a 1000 ns rise requested at 5000, it is
      // due at 6000.
      vpp_ready_ns_ = machine_clock_.now_ns() + profile_.vpp_rise_ns;
    } else {
      set_chip_vpp(true);
    }
  }
}

void Board::update_adapter_roms() {
  active_rom_count_ = 0;
  if (profile_.has_slots) {
    for (int s = 0; s < ADAPTER_SLOTS; ++s)
      if (profile_.adapter_present[s] && profile_.adapter_rom_base[s] != 0 && pos_.card_enabled(s))
        active_roms_[active_rom_count_++] = s;
  }
}

void Board::set_chip_vpp(bool on) {
  // Cancels a rise still pending, so switching Vpp off early cannot be undone by a later settle.
  vpp_rising_ = false;
  chip_->set_vpp(on);
  if (profile_.vpp_drives_reset_pin) chip_->set_reset_high_voltage(on);
}

void Board::drop_vpp() {
  // While this flag is set, update_flash_path keeps Vpp off whatever the registers request.
  vpp_failed_ = true;
  update_flash_path();
}

void Board::power_off() { drop_vpp(); }

void Board::system_reset() {
  // RP# follows the reset line at once; the 12 V switch's output takes longer to fall, so
  // the chip sees its reset before it sees Vpp go.
  if (profile_.reset_drives_reset_pin) chip_->set_reset_low(true);
  drop_vpp();
}

bool Board::flash_vpp_on() {
  // Needed first, since a rise whose time has passed may not have been passed on to the chip yet.
  settle_vpp();
  return chip_->vpp();
}

uint8_t Board::adapter_rom_byte(int slot, uint32_t offset) const {
  // An option ROM header (55h AAh, size in 512-byte units), then code.
  if (offset == 0) return 0x55;
  if (offset == 1) return 0xAA;
  if (offset == 2) return uint8_t(ADAPTER_ROM_SIZE / 512);
  // A fixed pattern that differs by slot and wraps at 256: slot 1, offset 3 gives 39 + 29 + 7 =
  // 75, or 4Bh.
  return uint8_t(offset * 13 + slot * 29 + 7);
}

uint8_t Board::upper_memory_read(uint32_t physical) {
  uint8_t v;
  // The unsigned subtraction checks both ends at once: C0000h with a base of E0000h wraps to
  // FFFE0000h, far beyond the window. A window of size 0 matches nothing.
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
    // An address below the ROM's base wraps to a large offset and fails this test. Where drivers
    // overlap, 55h and F0h read as 50h.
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
    // Counts writes that hit the window while the chip's write path is closed, including those the
    // shadow then takes below.
    ++blocked_writes_;
  }
  if (profile_.has_rom_write_control && rom_write_control_.shadow_write() && physical >= BIOS_BASE)
    shadow_[physical - BIOS_BASE] = value;
}

uint8_t Board::unstable_read(uint32_t addr, uint8_t value) {
  // A marginal cell: the first read senses it one way, every later read the other.
  if ((addr & (FLASH_SIZE - 1)) != *profile_.faults.unstable_byte) return value;
  if (!unstable_byte_upset_) {
    unstable_byte_upset_ = true;
    return value;
  }
  // Only bit 0 flips, so 55h reads as 54h from the second read on.
  return value ^ 0x01;
}

}  // namespace sim
