// The system board of each family: which chipset configuration registers answer, its
// Programmable Option Select (POS) identity and adapter slots, the real-time clock and the
// refresh toggle, its ROM control ports and the flash device behind them, with the board
// logic that decides from those ports whether the flash is seen, written and read back.
#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sim/block_flash_chip.h"
#include "sim/clock.h"
#include "sim/pulse_flash_chip.h"
#include "sim/refresh.h"
#include "sim/rtc.h"

namespace sim {

class Machine;

enum class Family { ChipsetBlock, ChipsetPulse, PosE0, Pos72, Standard };

constexpr Family ALL_FAMILIES[] = {Family::ChipsetBlock, Family::ChipsetPulse, Family::PosE0, Family::Pos72,
                                   Family::Standard};

// The names the front-end and the tools use: chipset-block, chipset-pulse, pos-e0, pos-72,
// standard.
const char* family_name(Family f);
std::optional<Family> parse_family(const std::string& name);

constexpr uint32_t FLASH_SIZE = 0x20000;  // 128 KiB on every family

// Ports of the board (all 8-bit).
constexpr uint16_t PORT_CHIPSET_INDEX = 0x22;    // chipset configuration register number
constexpr uint16_t PORT_CHIPSET_DATA = 0x23;     // the selected configuration register
constexpr uint16_t PORT_CHIPSET_ID = 0x24;       // board identification / flash control latch
constexpr uint16_t PORT_AUX_INDEX = 0x54;        // auxiliary chipset register number
constexpr uint16_t PORT_AUX_DATA = 0x55;         // the selected auxiliary register
constexpr uint16_t PORT_SYSTEM_CONTROL_B = 0x61; // speaker, refresh toggle (bit 4)
constexpr uint16_t PORT_RTC_INDEX = 0x70;        // CMOS register number, bit 7 NMI mask
constexpr uint16_t PORT_RTC_DATA = 0x71;         // the selected CMOS register
constexpr uint16_t PORT_SYSTEM_CONTROL_A = 0x92; // bit 0 fast reset, bit 1 A20 gate
constexpr uint16_t PORT_SYSTEM_SETUP = 0x94;     // bit 7 = 0 puts the system board into setup
constexpr uint16_t PORT_ADAPTER_SETUP = 0x96;    // 08h+k puts slot k+1 into setup, 00h ends it
constexpr uint16_t PORT_POS_0 = 0x100;           // POS ID low byte
constexpr uint16_t PORT_POS_1 = 0x101;           // POS ID high byte
constexpr uint16_t PORT_POS_2 = 0x102;           // POS register 2 (bit 0 card enable)
constexpr uint16_t PORT_ROM_INDEX = 0xE0;        // ROM controller register number
constexpr uint16_t PORT_ROM_CONTROL = 0xE1;      // ROM write control
constexpr uint16_t PORT_ROM_SETUP = 0xE3;        // ROM setup
constexpr uint16_t PORT_ROM_DATA = 0xE4;         // the selected ROM controller register

constexpr int ADAPTER_SLOTS = 8;
// Option ROMs of adapter cards: 16 KiB each, answering while the card is enabled.
constexpr uint32_t ADAPTER_ROM_SIZE = 0x4000;

// Faults a test or the front-end can build into a board. Addresses are flash chip addresses,
// which are data file offsets (00000h to 1FFFFh).
struct BoardFaults {
  // Bytes that never take a program (block chip: the program step reports 10h).
  std::vector<uint32_t> unprogrammable_bytes;
  // Pulse chip: bytes that need this many adequate program pulses before they take,
  // counted afresh after every erase (a slow cell does not remember pulses across an erase).
  std::vector<std::pair<uint32_t, unsigned>> slow_bytes;
  // Block chip: the blocks (BlockFlashChip::Block) that will not erase (status 20h).
  std::vector<unsigned> unerasable_blocks;
  bool chip_erase_fails = false;    // pulse chip: no cell ever reaches FFh
  unsigned failing_first_erases = 0;  // pulse chip: this many erase sequences fail, then it erases
  bool status_never_ready = false;  // block chip: the write state machine never finishes
  bool vpp_missing = false;         // the board's 12 V programming supply is dead
  bool rtc_stopped = false;         // the RTC's oscillator has stopped
  bool rtc_absent = false;          // no clock chip answers: ports 70h/71h float, reads give FFh
  double rtc_rate = 1.0;            // the RTC's time base runs this many times too fast
  // Machine time in seconds at which port 61h bit 4 stops toggling (negative: never).
  double refresh_stuck_at_s = -1;
  // Machine time in seconds at which the board's 12 V programming supply fails for good.
  double vpp_drop_at_s = -1;
  bool rom_write_refused = false;   // standard / pos-72: port E1h bit 5 reads 0, no ROM writing
  // A weak cell: the byte at this flash address changes (bit 0 turns over) right after it is
  // first read, so two reads of the whole flash do not agree.
  std::optional<uint32_t> unstable_byte;
};

struct BoardProfile {
  Family family = Family::Standard;

  // Chipset configuration registers behind ports 22h/23h: the indexes first..last answer
  // (read back their contents); every other index reads FFh, as on a board without one.
  bool has_chipset = false;
  uint8_t chipset_first_index = 0x80;
  uint8_t chipset_last_index = 0x8F;
  std::array<uint8_t, 256> chipset_reset{};  // power-on contents of the registers
  // What port 24h reads while its decode is enabled (registers 83h/84h programmed and
  // register 80h bit 4 set); FFh where nothing drives the bus.
  uint8_t port24_id = 0xFF;

  // POS: the system board's identification (ports 100h/101h while in setup) and the
  // adapters' POS register 2 (slots 1..8).
  bool has_pos = false;
  uint8_t pos_id_low = 0xFF;
  uint8_t pos_id_high = 0xFF;
  uint8_t system_pos2_reset = 0x00;
  // POS boards: the ROM controller's register 2, at port 102h while port 94h selects ROM setup.
  uint8_t rom_pos2_reset = 0x00;
  std::array<uint8_t, ADAPTER_SLOTS> adapter_pos2_reset{};
  std::array<bool, ADAPTER_SLOTS> adapter_present{};
  // Where each card's option ROM answers while the card is enabled (0: the card has none).
  std::array<uint32_t, ADAPTER_SLOTS> adapter_rom_base{};

  // BIOS system services: does INT 15h C8h turn the cache off, and the processor type code
  // that C9h returns in CH.
  bool cache_service_supported = true;
  uint8_t cpu_type_code = 0x30;

  BoardFaults faults;
};

// The profile of an ordinary board of the family.
BoardProfile profile_for(Family f);

class Board {
 public:
  Board(Machine& machine, const BoardProfile& profile);
  ~Board();

  const BoardProfile& profile() const { return profile_; }

  // I/O cycles: the most frequent ports are served first.
  uint8_t port_read(uint16_t port) {
    if (port == PORT_SYSTEM_CONTROL_B) {
      // The refresh waits poll this port; between two flips it reads the same.
      if (machine_clock_.now_ns() < port61_valid_until_ns_) return port61_value_;
      return read_system_control_b();
    }
    return port_read_other(port);
  }
  void port_write(uint16_t port, uint8_t value);

  // What the flash chip holds, for loading and saving the image of the chip: the array as a
  // normal read would see it at this instant, cells left part-way by an erase or a program in
  // progress included. Loading stands for the power-on with that BIOS (a fresh chip of the
  // board's specimen holding those bytes): the shadow RAM gets the same copy.
  std::vector<uint8_t> flash_contents();
  void load_flash(const std::vector<uint8_t>& bytes);

  // The devices, for tests and faults. The board carries one flash chip: a boot-block chip on
  // the chipset-block board, a pulse chip on every other.
  Rtc& rtc() { return rtc_; }
  BlockFlashChip* block_flash() { return block_chip_.get(); }
  PulseFlashChip* pulse_flash() { return pulse_chip_.get(); }

  // What the flash is going through, judged from the chip's state and the latest flash cycle:
  // "erasing 40%", "programming 12%", "verifying 75%" (the block method's blank checks and
  // compares), "zeroing 3%" (the pulse method driving bytes to 00h), with "retry: " once the
  // pulse method's second attempt has begun; "" while the flash is left alone.
  std::string flash_activity() const;

  // The flash path as the board has set it up now.
  bool flash_window_open() const { return window_size_ != 0; }        // the flash is decoded
  uint32_t flash_window_base() const { return window_base_; }
  uint32_t flash_window_chip_base() const { return window_chip_base_; }  // chip address at the base
  bool flash_reads_from_chip() const { return reads_chip_; }   // not the shadow RAM or the bus
  bool flash_writes_reach_chip() const { return writes_chip_; }
  bool flash_vpp_on();                                         // 12 V at the chip's Vpp pin
  // The supply fails: the Vpp line to the chip falls at once (the rest of the board stops
  // with the machine). The chip keeps what its cells hold at this instant.
  void power_off();
  unsigned blocked_flash_writes() const { return blocked_writes_; }  // window writes the board dropped
  unsigned vpp_raises() const { return vpp_raises_; }  // times the board switched 12 V on

  // Board registers as they stand, for tests of what the program left behind.
  uint8_t chipset_register(uint8_t index) const { return chipset_[index]; }
  uint8_t chipset_index() const { return chipset_index_; }
  uint8_t system_setup() const { return system_setup_; }
  uint8_t adapter_setup() const { return adapter_setup_; }
  uint8_t adapter_pos2(int slot) const { return adapter_pos2_[slot]; }
  uint8_t system_pos2() const { return system_pos2_; }
  uint8_t rom_pos2() const { return rom_pos2_; }
  uint8_t rom_controller_register(uint8_t index) const { return rom_regs_[index]; }
  uint8_t aux_register(uint8_t index) const { return aux_regs_[index]; }
  uint8_t rom_control() const { return rom_control_; }
  uint8_t rom_setup() const { return rom_setup_; }
  // The last byte written to any port, for ports the board gives no behaviour of their own.
  uint8_t last_written(uint16_t port) const { return latch_[port]; }

  // Memory cycles in C0000h-FFFFFh (the flash window, the shadow RAM, adapter ROMs).
  uint8_t upper_memory_read(uint32_t physical);
  void upper_memory_write(uint32_t physical, uint8_t value);

 private:
  uint8_t port_read_other(uint16_t port);
  uint8_t read_system_control_b();
  bool port24_decoded() const;
  bool port24_write_decoded() const;
  bool has_system_setup() const { return profile_.has_pos || profile_.family == Family::ChipsetBlock; }
  bool system_board_in_setup() const { return profile_.has_pos && (system_setup_ & 0x80) == 0; }
  bool rom_controller_in_setup() const;
  int adapter_in_setup() const;  // slot index 0..7, or -1
  bool has_slots() const { return profile_.has_pos || profile_.has_chipset; }
  bool has_rom_controller() const { return profile_.family != Family::ChipsetBlock; }
  bool has_rom_control_port() const {
    return profile_.family == Family::Standard || profile_.family == Family::Pos72;
  }
  bool rom_write_refused() const;
  uint8_t rom_control_read() const;
  void write_aux_data(uint8_t value);
  // Recomputes the flash path from the registers after any write that can change it.
  void update_flash_path();
  // Which adapters' option ROMs answer: recomputed when a card enable bit changes.
  void update_adapter_roms();
  void set_chip_vpp(bool on);
  void drop_vpp();
  void settle_vpp() {
    if (vpp_rising_ && machine_clock_.now_ns() >= vpp_ready_ns_) set_chip_vpp(true);
  }
  uint8_t chip_read(uint32_t addr) {
    last_chip_address_ = addr;
    last_chip_access_was_write_ = false;
    return block_chip_ ? block_chip_->read(addr) : pulse_chip_->read(addr);
  }
  void chip_write(uint32_t addr, uint8_t value) {
    last_chip_address_ = addr;
    last_chip_access_was_write_ = true;
    if (block_chip_) {
      block_chip_->write(addr, value);
      return;
    }
    if (pulse_chip_->awaiting_program_data()) note_program_pulse(addr, value);
    pulse_chip_->write(addr, value);
  }
  void note_program_pulse(uint32_t addr, uint8_t value);
  uint8_t adapter_rom_byte(int slot, uint32_t offset) const;

  Machine& machine_;
  const Clock& machine_clock_;
  uint8_t unstable_read(uint32_t addr, uint8_t value);
  bool unstable_byte_upset_ = false;
  uint32_t last_chip_address_ = 0;
  bool last_chip_access_was_write_ = false;
  // Program pulses as a live view tells the passes apart: a run of 00h bytes drives the
  // cells to zero; 26 00h pulses on one byte after an erase, twice, are the retry's zeroing.
  uint32_t last_pulse_address_ = ~0u;
  uint32_t zero_pulse_run_ = 0;
  uint32_t same_address_zero_run_ = 0;
  uint32_t forced_bytes_ = 0;
  bool retrying_ = false;
  BoardProfile profile_;
  std::array<uint8_t, 256> chipset_{};
  uint8_t chipset_index_ = 0;
  uint8_t system_setup_ = 0xFF;
  uint8_t adapter_setup_ = 0x00;
  uint8_t system_pos2_ = 0;
  uint8_t rom_pos2_ = 0;
  std::array<uint8_t, ADAPTER_SLOTS> adapter_pos2_{};
  uint8_t system_control_a_ = 0x02;
  std::vector<uint8_t> latch_;

  SystemControlPort refresh_;
  bool speaker_gate_ = false;  // port 61h bit 0 as last written
  uint8_t port61_value_ = 0;
  uint64_t port61_valid_until_ns_ = 0;
  uint64_t refresh_stuck_ns_ = UINT64_MAX;  // the toggle holds its state from then on
  Rtc rtc_;

  // Flash control registers.
  uint8_t flash_latch_ = 0x00;  // port 24h as written through the chipset's write decoder
  uint8_t aux_index_ = 0;
  std::array<uint8_t, 256> aux_regs_{};
  bool aux_armed_ = false;  // the first of the two writes that the guarded register needs
  uint8_t aux_armed_index_ = 0;
  uint8_t aux_armed_value_ = 0;
  uint8_t rom_index_ = 0;
  std::array<uint8_t, 256> rom_regs_{};
  uint8_t rom_control_ = 0xFF;  // port E1h
  uint8_t rom_setup_ = 0xFF;    // port E3h

  // The flash and the copy of the BIOS the board made at power-on.
  std::unique_ptr<BlockFlashChip> block_chip_;
  std::unique_ptr<PulseFlashChip> pulse_chip_;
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
