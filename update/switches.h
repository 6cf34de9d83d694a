// The command-line switches: /B lets the block-erase method rewrite the boot block, /P adds
// the diskette prompts.
#ifndef ROMFLASH_UPDATE_SWITCHES_H
#define ROMFLASH_UPDATE_SWITCHES_H

#include <stdint.h>

extern int16_t boot_block_switch;
extern int16_t prompt_switch;

#endif
