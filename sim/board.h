// The system board of each family, built from its profile: the port devices the profile
// names (chipset configuration registers, POS registers, ROM controller and ROM write ports,
// the real-time clock and the refresh toggle) on a port map, the flash chip behind them, and
// the board logic that decides from the devices' state whether the flash is seen, written and
// read back.
#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sim/board_devices.h"
#include "sim/board_profile.h"
#include "sim/clock.h"
#include "sim/flash_chip.h"
#include "sim/rtc.h"

namespace sim {

class Machine;

class Board final {
 public:
  Board(Machine& machine, const BoardProfile& profile);
  ~Board();

  const BoardProfile& profile() const { return profile_; }

  // I/O cycles. The refresh waits poll port 61h: it is served first, without a lookup.
  [[gnu::always_inline]] uint8_t port_read(uint16_t port) {
    if (port == PORT_SYSTEM_CONTROL_B) return refresh_.read_now();
    return device_read(port);
  }
  [[gnu::always_inline]] void port_write(uint16_t port, uint8_t value) {
    if (ports_.writer(port) != PortDeviceId::NONE) device_write(port, value);
    latch_[port] = value;
  }

  // What the flash chip holds, for loading and saving the image of the chip: the array as a
  // normal read would see it at this instant, cells left part-way by an erase or a program in
  // progress included. Loading stands for the power-on with that BIOS (a fresh chip of the
  // board's specimen holding those bytes): the shadow RAM gets the same copy.
  std::vector<uint8_t> flash_contents();
  void load_flash(const std::vector<uint8_t>& bytes);

  // The devices, for tests and faults. The board carries the one flash chip its profile names.
  Rtc& rtc() { return rtc_; }
  FlashChip& flash_chip() { return *chip_; }
  const FlashChip& flash_chip() const { return *chip_; }
  // The latest flash cycle the board passed the chip: its chip address, and whether it was a
  // write (a chip's phase depends on it: verify reads follow a verify command).
  uint32_t last_flash_address() const { return last_chip_address_; }
  bool last_flash_cycle_was_write() const { return last_chip_access_was_write_; }
  // A probe on the chip's write cycles, as a logic analyser would clip on: each write the
  // board passes the chip, and whether the chip took it as a program command's data. One
  // observer at a time; an empty function removes it.
  using FlashWriteObserver = std::function<void(uint32_t addr, uint8_t value, bool program_data)>;
  void observe_flash_writes(FlashWriteObserver observer) { write_observer_ = std::move(observer); }

  // The flash path as the board has set it up now.
  bool flash_window_open() const { return window_size_ != 0; }        // the flash is decoded
  uint32_t flash_window_base() const { return window_base_; }
  uint32_t flash_window_chip_base() const { return window_chip_base_; }  // chip address at the base
  bool flash_reads_from_chip() const { return reads_chip_; }   // not the shadow RAM or the bus
  bool flash_writes_reach_chip() const { return writes_chip_; }
  bool flash_vpp_on();                                         // 12 V at the chip's Vpp pin
  bool flash_vpp_switched_on() const { return vpp_wanted_; }   // the board drives it (or it rises)
  // The supply fails: the Vpp line to the chip falls at once (the rest of the board stops
  // with the machine). The chip keeps what its cells hold at this instant.
  void power_off();
  // The reset line is asserted: the board's latches clear, so the flash window's write enable
  // and the 12 V switch fall; where the reset line drives the chip's RP#, the chip is held in
  // reset (an operation under way is aborted). The rest of the board stops with the machine.
  void system_reset();
  unsigned blocked_flash_writes() const { return blocked_writes_; }  // window writes the board dropped
  unsigned vpp_raises() const { return vpp_raises_; }  // times the board switched 12 V on

  // Board registers as they stand, for tests of what the program left behind.
  uint8_t chipset_register(uint8_t index) const { return chipset_.reg(index); }
  uint8_t chipset_index() const { return chipset_.index(); }
  uint8_t system_setup() const { return pos_.system_setup(); }
  uint8_t adapter_setup() const { return pos_.adapter_setup(); }
  uint8_t adapter_pos2(int slot) const { return pos_.adapter_pos2(slot); }
  uint8_t system_pos2() const { return pos_.system_pos2(); }
  uint8_t rom_pos2() const { return pos_.rom_pos2(); }
  uint8_t rom_controller_register(uint8_t index) const { return rom_controller_.reg(index); }
  uint8_t aux_register(uint8_t index) const { return aux_.reg(index); }
  uint8_t rom_control() const { return rom_write_control_.value(); }
  uint8_t rom_setup() const { return rom_setup_.value(); }
  // The last byte written to any port, for ports the board gives no behaviour of their own.
  uint8_t last_written(uint16_t port) const { return latch_[port]; }

  // Memory cycles in C0000h-FFFFFh (the flash window, the shadow RAM, adapter ROMs).
  uint8_t upper_memory_read(uint32_t physical);
  void upper_memory_write(uint32_t physical, uint8_t value);

 private:
  // The devices tell the board through the wiring: recompute the flash path, or which option
  // ROMs answer.
  friend class BoardWiring;
  void attach_devices();
  uint8_t device_read(uint16_t port);
  void device_write(uint16_t port, uint8_t value);
  void update_flash_path();
  // The three ways a board wires its flash: each sets the window, reads, writes and Vpp.
  struct FlashPath {
    uint32_t base = 0, size = 0, chip_base = 0;
    bool reads = false, writes = false, vpp = false;
  };
  FlashPath chipset_decode_path() const;
  FlashPath pos_controller_path() const;
  FlashPath rom_write_control_path() const;
  void update_adapter_roms();
  void set_chip_vpp(bool on);
  void drop_vpp();
  void settle_vpp() {
    if (vpp_rising_ && machine_clock_.now_ns() >= vpp_ready_ns_) set_chip_vpp(true);
  }
  uint8_t chip_read(uint32_t addr) {
    last_chip_address_ = addr;
    last_chip_access_was_write_ = false;
    return chip_->read(addr);
  }
  void chip_write(uint32_t addr, uint8_t value) {
    last_chip_address_ = addr;
    last_chip_access_was_write_ = true;
    if (write_observer_) write_observer_(addr, value, chip_->next_write_is_program_data());
    chip_->write(addr, value);
  }
  uint8_t adapter_rom_byte(int slot, uint32_t offset) const;
  uint8_t unstable_read(uint32_t addr, uint8_t value);

  const Clock& machine_clock_;
  BoardProfile profile_;
  std::vector<uint8_t> latch_;
  bool unstable_byte_upset_ = false;
  uint32_t last_chip_address_ = 0;
  bool last_chip_access_was_write_ = false;
  FlashWriteObserver write_observer_;

  // The port devices; the port map reaches the ones the profile has.
  BoardWiring wiring_{*this};
  Rtc rtc_;
  RefreshToggle refresh_;
  RtcPorts rtc_ports_;
  SystemControlA system_control_a_;
  ChipsetConfig chipset_;
  PosRegisters pos_;
  RomController rom_controller_;
  AuxChipset aux_;
  RomWriteControl rom_write_control_;
  RomSetup rom_setup_;
  PortMap ports_;

  // The flash and the copy of the BIOS the board made at power-on.
  std::unique_ptr<FlashChip> chip_;
  std::vector<uint8_t> shadow_;

  // The flash path, as update_flash_path last found it.
  uint32_t window_base_ = 0;
  uint32_t window_size_ = 0;  // 0: the flash is not decoded anywhere
  uint32_t window_chip_base_ = 0;
  bool reads_chip_ = false;
  bool writes_chip_ = false;
  bool vpp_wanted_ = false;
  bool vpp_failed_ = false;  // the programming supply has failed (vpp-drop, power off)
  bool vpp_rising_ = false;
  uint64_t vpp_ready_ns_ = 0;
  unsigned blocked_writes_ = 0;
  unsigned vpp_raises_ = 0;
  std::array<int, ADAPTER_SLOTS> active_roms_{};  // slots whose option ROM answers now
  int active_rom_count_ = 0;

  std::unique_ptr<class MemoryDevice> upper_memory_;
};

}  // namespace sim
