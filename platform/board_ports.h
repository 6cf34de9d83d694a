// The I/O ports of the system boards the programs run on (all 8-bit). Which board answers on
// which is its family's business (board/family_table.cpp); the numbers are the same on every
// board that has the port.
#ifndef ROMFLASH_PLATFORM_BOARD_PORTS_H
#define ROMFLASH_PLATFORM_BOARD_PORTS_H

#include <stdint.h>

// Chipset configuration: a register number, then its contents; port 24h answers once the
// chipset's programmable decoder is set to it (board identification, the flash control latch).
const uint16_t PORT_CHIPSET_INDEX = 0x22;
const uint16_t PORT_CHIPSET_DATA = 0x23;
const uint16_t PORT_CHIPSET_LATCH = 0x24;

// Auxiliary chipset registers (ROM write cycles on the boards with port E1h).
const uint16_t PORT_AUX_INDEX = 0x54;
const uint16_t PORT_AUX_DATA = 0x55;

// POS: bit 7 of port 94h clear puts the system board into setup (F9h: the ROM controller's
// registers); 08h + k at port 96h puts adapter slot k + 1 into setup, 00h ends it. In setup,
// 100h/101h read the POS ID and 102h is POS register 2 of what is in setup.
const uint16_t PORT_SYSTEM_SETUP = 0x94;
const uint16_t PORT_ADAPTER_SETUP = 0x96;
const uint16_t PORT_POS_ID_LOW = 0x100;
const uint16_t PORT_POS_ID_HIGH = 0x101;
const uint16_t PORT_POS_2 = 0x102;

// The ROM controller: a register number at E0h, its contents at E4h; ROM write control at
// E1h, ROM setup (gating the 12 V switch) at E3h.
const uint16_t PORT_ROM_INDEX = 0xE0;
const uint16_t PORT_ROM_CONTROL = 0xE1;
const uint16_t PORT_ROM_SETUP = 0xE3;
const uint16_t PORT_ROM_DATA = 0xE4;

#endif
