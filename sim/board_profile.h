// A board family as data: the devices its simulated board has, how they are wired, and their
// power-on contents; the port numbers of those devices.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "sim/block_flash_chip.h"
#include "sim/board_faults.h"
#include "sim/families.h"
#include "sim/pulse_flash_chip.h"

namespace sim {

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

// How the board passes the flash its chip select, write enable and 12 V.
enum class FlashWiring {
  // The chipset's ROM decode maps the whole chip at the window; port 94h bit 7 gates its write
  // enable and the port 24h latch its Vpp (and RP#).
  ChipsetDecode,
  // A flash controller in a POS register 2 (window, bank and write bits): one 64 KiB half of
  // the chip at a time; the ROM controller routes reads and strobes writes.
  PosController,
  // The whole chip under the BIOS: port E1h switches ROM writing (and its 12 V converter),
  // the auxiliary register 9Eh passes the write cycles; the ROM controller as above.
  RomWriteControl,
};

// A board family's simulated hardware: which devices it has, how they are wired, and what
// they hold at power-on. The devices act on capabilities, never on the family.
struct BoardProfile {
  Family family = Family::Standard;  // its name, for reports; nothing on the board reads it

  // The flash chip, and how the board reaches it.
  const FlashChipDescriptor* flash_chip = &PulseFlashChip::DESCRIPTOR;
  FlashWiring flash_wiring = FlashWiring::RomWriteControl;
  uint32_t flash_window_base = 0xE0000;
  uint32_t flash_window_size = FLASH_SIZE;
  // PosController: the adapter slot (0..7) of the flash controller, or -1 for the system
  // board's ROM controller register 2.
  int flash_controller_slot = -1;
  // How long the 12 V supply takes to reach its level once switched on (0: at once).
  uint64_t vpp_rise_ns = 0;
  // The Vpp switch also raises the chip's RP# to 12 V (the boot block unlocks with it).
  bool vpp_drives_reset_pin = false;
  // The board's reset line also drives the chip's RP# low: a system reset aborts the chip's
  // write state machine and leaves it reading its array.
  bool reset_drives_reset_pin = false;

  // Ports the board decodes.
  bool has_system_setup = false;     // port 94h
  bool has_slots = false;            // port 96h: adapter slots with POS registers
  bool has_rom_controller = false;   // ports E0h/E4h
  bool has_rom_controller_pos = false;  // port 94h can select the ROM controller's register 2
  bool has_rom_write_control = false;   // port E1h and the auxiliary registers at 54h/55h
  bool has_rom_setup = false;           // port E3h: its bits gate the 12 V switch
  bool has_flash_latch = false;         // port 24h written through the chipset's write decoder
  // The ROM controller register 2's bit 0 is the BIOS's ROM write protect: while it is set the
  // board refuses ROM writing.
  bool rom_write_protect_in_pos2 = false;
  // The ROM controller's write timing register as the BIOS leaves it (its write strobe set or
  // not).
  uint8_t rom_write_timing_reset = 0x54;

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

// The profile of an ordinary board of the family (its record's builder).
inline BoardProfile profile_for(Family f) { return family_record(f).board(); }

}  // namespace sim
