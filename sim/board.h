// The system board of each family: which chipset configuration registers answer, its
// Programmable Option Select (POS) identity and adapter slots, its ROM control ports and
// the flash device behind them.
#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/clock.h"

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
constexpr uint16_t PORT_CHIPSET_ID = 0x24;       // board identification / flash control
constexpr uint16_t PORT_AUX_INDEX = 0x54;        // auxiliary chipset register number
constexpr uint16_t PORT_AUX_DATA = 0x55;         // the selected auxiliary register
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
  std::array<uint8_t, ADAPTER_SLOTS> adapter_pos2_reset{};
  std::array<bool, ADAPTER_SLOTS> adapter_present{};

  // BIOS system services: does INT 15h C8h turn the cache off, and the processor type code
  // that C9h returns in CH.
  bool cache_service_supported = true;
  uint8_t cpu_type_code = 0x30;
};

// The profile of an ordinary board of the family.
BoardProfile profile_for(Family f);

class Board {
 public:
  Board(Machine& machine, const BoardProfile& profile);
  ~Board();

  const BoardProfile& profile() const { return profile_; }

  uint8_t port_read(uint16_t port);
  void port_write(uint16_t port, uint8_t value);

  // What the flash device holds, for loading and saving the image of the chip.
  std::vector<uint8_t>& flash_contents() { return flash_; }

  // Board registers as they stand, for tests of what the program left behind.
  uint8_t chipset_register(uint8_t index) const { return chipset_[index]; }
  uint8_t chipset_index() const { return chipset_index_; }
  uint8_t system_setup() const { return system_setup_; }
  uint8_t adapter_setup() const { return adapter_setup_; }
  uint8_t adapter_pos2(int slot) const { return adapter_pos2_[slot]; }
  uint8_t system_pos2() const { return system_pos2_; }
  // The last byte written to any port, for ports the board gives no behaviour of their own.
  uint8_t last_written(uint16_t port) const { return latch_[port]; }

 private:
  bool port24_decoded() const;
  bool system_board_in_setup() const { return profile_.has_pos && (system_setup_ & 0x80) == 0; }
  int adapter_in_setup() const;  // slot index 0..7, or -1
  bool has_slots() const { return profile_.has_pos || profile_.has_chipset; }

  Machine& machine_;
  BoardProfile profile_;
  std::array<uint8_t, 256> chipset_{};
  uint8_t chipset_index_ = 0;
  uint8_t system_setup_ = 0xFF;
  uint8_t adapter_setup_ = 0x00;
  uint8_t system_pos2_ = 0;
  std::array<uint8_t, ADAPTER_SLOTS> adapter_pos2_{};
  uint8_t system_control_a_ = 0x02;
  std::vector<uint8_t> latch_;
  std::vector<uint8_t> flash_;
  std::unique_ptr<class MemoryDevice> rom_window_;
};

}  // namespace sim
