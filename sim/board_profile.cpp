// The families' boards, one builder each (the registry in sim/families.h names them). The
// board itself is built from what a profile says and never asks for its family.
#include "sim/board_profile.h"

namespace sim {

namespace {

// The BIOS of the POS and chipset pulse boards programs the ROM controller's write timing at
// boot (strobe on); on the standard boards it leaves the strobe off for the update utility.
constexpr uint8_t ROMC_WRITE_TIMING_BIOS = 0x54;
constexpr uint8_t ROMC_WRITE_TIMING_POWER_ON = 0x14;
// The 12 V converter behind port E1h bit 5 reaches its level this long after it is switched on.
constexpr uint64_t E1_VPP_RISE_NS = 5000000;
// The chipset-pulse board's flash controller sits in adapter slot 5 (setup with 0Ch).
constexpr int CHIPSET_PULSE_FLASH_CONTROLLER_SLOT = 4;

void chipset_board(BoardProfile& p, bool pulse) {
  p.has_chipset = true;
  p.has_slots = true;
  p.chipset_first_index = 0x80;
  p.chipset_last_index = 0x8F;
  p.chipset_reset[0x80] = 0x01;
  p.chipset_reset[0x81] = 0x00;
  p.chipset_reset[0x82] = 0x00;
  p.port24_id = pulse ? 0xFD : 0xFF;
  // Adapter slots with cards enabled: the option-select registers that the adapters' ROMs and
  // the flash controller of the pulse board answer through.
  p.has_pos = pulse;
  for (int s = 0; s < 5; ++s) {
    p.adapter_present[s] = true;
    p.adapter_pos2_reset[s] = uint8_t(0x01 | (s << 1));
  }
  p.adapter_pos2_reset[2] = 0x00;  // a card that is installed but disabled
  // Option ROMs inside the flash windows: a disk controller at C8000h, a network boot ROM at
  // D0000h, and the disabled card's at D4000h.
  p.adapter_rom_base[0] = 0xC8000;
  p.adapter_rom_base[1] = 0xD0000;
  p.adapter_rom_base[2] = 0xD4000;
  p.cpu_type_code = 0x30;
  if (pulse) {
    p.flash_wiring = FlashWiring::PosController;
    p.flash_controller_slot = CHIPSET_PULSE_FLASH_CONTROLLER_SLOT;
    p.flash_window_base = 0xD0000;
    p.flash_window_size = 0x10000;
    p.has_system_setup = true;
    p.has_rom_controller = true;
  } else {
    // The boot-block flash, its decode and write enable in the chipset and port 94h.
    p.flash_chip = &BlockFlashChip::DESCRIPTOR;
    p.flash_wiring = FlashWiring::ChipsetDecode;
    p.flash_window_base = 0xC0000;
    p.has_system_setup = true;
    p.has_flash_latch = true;
    p.vpp_drives_reset_pin = true;
    p.reset_drives_reset_pin = true;
  }
}

void pos_board(BoardProfile& p, uint8_t id_low, uint8_t id_high) {
  p.has_pos = true;
  p.has_system_setup = true;
  p.has_slots = true;
  p.has_rom_controller = true;
  p.has_rom_controller_pos = true;
  p.pos_id_low = id_low;
  p.pos_id_high = id_high;
  p.system_pos2_reset = 0x01;
  p.rom_pos2_reset = 0x01;
}

// ROM writing through port E1h, the auxiliary registers and the 12 V converter.
void rom_write_control(BoardProfile& p) {
  p.flash_wiring = FlashWiring::RomWriteControl;
  p.has_rom_controller = true;
  p.has_rom_write_control = true;
  p.vpp_rise_ns = E1_VPP_RISE_NS;
  p.rom_write_timing_reset = ROMC_WRITE_TIMING_POWER_ON;
}

// An ordinary board: the BIOS has set the ROM controller's write timing.
BoardProfile base_board(Family f) {
  BoardProfile p;
  p.family = f;
  p.rom_write_timing_reset = ROMC_WRITE_TIMING_BIOS;
  return p;
}

}  // namespace

BoardProfile chipset_block_board() {
  BoardProfile p = base_board(Family::ChipsetBlock);
  chipset_board(p, false);
  return p;
}

BoardProfile chipset_pulse_board() {
  BoardProfile p = base_board(Family::ChipsetPulse);
  chipset_board(p, true);
  return p;
}

BoardProfile pos_e0_board() {
  BoardProfile p = base_board(Family::PosE0);
  pos_board(p, 0xFE, 0xE0);
  p.cpu_type_code = 0x80;
  // The flash controller is the ROM controller's register 2; port E3h gates its 12 V.
  p.flash_wiring = FlashWiring::PosController;
  p.flash_controller_slot = -1;
  p.flash_window_base = 0xE0000;
  p.flash_window_size = 0x10000;
  p.has_rom_setup = true;
  return p;
}

BoardProfile pos_72_board() {
  BoardProfile p = base_board(Family::Pos72);
  pos_board(p, 0xCC, 0x72);  // ROM controller register 2 power-on: ROM write protect on
  p.cpu_type_code = 0x30;
  rom_write_control(p);
  p.rom_write_protect_in_pos2 = true;
  return p;
}

BoardProfile standard_board() {
  BoardProfile p = base_board(Family::Standard);
  rom_write_control(p);
  return p;
}

}  // namespace sim
