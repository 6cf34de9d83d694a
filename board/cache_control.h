// The processor cache's controls: while the cache is on, reads of the flash can be answered
// from copies of what it held before, and the pulse boards' delay loops run at the cache's
// speed. The BIOS is asked first (INT 15h C8h); a BIOS that refuses is asked for the processor
// type (C9h, in CH), and a processor with the cache control register has its enable bit
// cleared there and its cache emptied.
#ifndef ROMFLASH_BOARD_CACHE_CONTROL_H
#define ROMFLASH_BOARD_CACHE_CONTROL_H

#include <stdint.h>

const uint8_t BIOS_CACHE_CONTROL = 0xC8;  // INT 15h: AL 00h off, 01h on
const uint8_t BIOS_CACHE_OFF = 0x00;
const uint8_t BIOS_CACHE_ON = 0x01;
const uint8_t BIOS_PROCESSOR_TYPE = 0xC9;  // INT 15h: type code in CH
const uint8_t PROCESSOR_TYPE_MASK = 0xD0;
const uint8_t PROCESSOR_TYPE_MSR_CACHE = 0x80;  // a processor with the cache control MSR
const uint32_t MSR_CACHE_CONTROL = 0x1000;
const uint32_t MSR_CACHE_ENABLE = 0x80;  // bit 7 of the lowest byte

#endif
