// Board identification: a chipset configuration register that answers through ports
// 22h/23h marks the chipset families, told apart by what port 24h reads while the chipset
// decodes it; otherwise the system board's POS ID decides.
#include "board/family.h"
#include "platform/platform.h"
#include "platform/port_sequence.h"

namespace {

const uint16_t PORT_CHIPSET_INDEX = 0x22;  // configuration register number
const uint16_t PORT_CHIPSET_DATA = 0x23;   // selected configuration register
const uint16_t PORT_BOARD_ID = 0x24;       // decoded by the chipset once programmed below
const uint16_t PORT_SYSTEM_SETUP = 0x94;   // bit 7 = 0: system board in setup
const uint16_t PORT_POS_ID_LOW = 0x100;
const uint16_t PORT_POS_ID_HIGH = 0x101;

const uint8_t FIRST_CHIPSET_INDEX = 0x80;
const uint8_t LAST_CHIPSET_INDEX = 0xCE;
const uint8_t NO_ANSWER = 0xFF;  // an undriven data bus

// Programming the chipset's decode of port 24h: register 84h takes the port address,
// register 83h enables the decoder, register 80h bit 4 enables the programmable decoders.
const uint8_t REG_DECODE_ENABLE = 0x80;
const uint8_t REG_DECODE_CONTROL = 0x83;
const uint8_t REG_DECODE_ADDRESS = 0x84;
const uint8_t DECODE_ADDRESS_BOARD_ID = 0x24;
const uint8_t DECODE_CONTROL_ON = 0x10;
const uint8_t DECODE_ENABLE_BIT = 0x10;
const uint8_t BOARD_ID_PULSE = 0xFD;

const uint8_t SYSTEM_SETUP_OFF_BIT = 0x80;
const uint8_t POS_E0_ID_LOW = 0xFE;
const uint8_t POS_E0_ID_HIGHS[] = {0xE0, 0xE1, 0xE3};
const uint8_t POS_72_ID_LOW = 0xCC;
const uint8_t POS_72_ID_LOW_MASK = 0xCF;  // bits 4 and 5 vary between board revisions
const uint8_t POS_72_ID_HIGH = 0x72;

BoardFamily detected_family = FAMILY_STANDARD;

bool chipset_answers() {
  for (uint16_t index = FIRST_CHIPSET_INDEX; index <= LAST_CHIPSET_INDEX; ++index) {
    port_write(PORT_CHIPSET_INDEX, uint8_t(index));
    if (port_read(PORT_CHIPSET_DATA) != NO_ANSWER) return true;
  }
  return false;
}

// Reads the board ID port while the chipset decodes it, then switches the decode off again.
uint8_t read_board_id_port() {
  write_paused(PORT_CHIPSET_INDEX, REG_DECODE_ADDRESS);
  write_paused(PORT_CHIPSET_DATA, DECODE_ADDRESS_BOARD_ID);
  write_paused(PORT_CHIPSET_INDEX, REG_DECODE_CONTROL);
  write_paused(PORT_CHIPSET_DATA, DECODE_CONTROL_ON);
  write_paused(PORT_CHIPSET_INDEX, REG_DECODE_ENABLE);
  const uint8_t v = read_paused(PORT_CHIPSET_DATA);
  write_paused(PORT_CHIPSET_INDEX, REG_DECODE_ENABLE);
  write_paused(PORT_CHIPSET_DATA, uint8_t(v | DECODE_ENABLE_BIT));
  const uint8_t id = read_paused(PORT_BOARD_ID);
  write_paused(PORT_CHIPSET_INDEX, REG_DECODE_ENABLE);
  write_paused(PORT_CHIPSET_DATA, uint8_t((v | DECODE_ENABLE_BIT) & ~DECODE_ENABLE_BIT));
  return id;
}

BoardFamily family_from_pos_id() {
  const uint8_t setup = port_read(PORT_SYSTEM_SETUP);
  port_write(PORT_SYSTEM_SETUP, uint8_t(setup & ~SYSTEM_SETUP_OFF_BIT));
  BoardFamily family = FAMILY_STANDARD;
  for (uint8_t high : POS_E0_ID_HIGHS) {
    if (port_read(PORT_POS_ID_LOW) == POS_E0_ID_LOW && port_read(PORT_POS_ID_HIGH) == high)
      family = FAMILY_POS_E0;
  }
  if ((port_read(PORT_POS_ID_LOW) & POS_72_ID_LOW_MASK) == POS_72_ID_LOW &&
      port_read(PORT_POS_ID_HIGH) == POS_72_ID_HIGH)
    family = FAMILY_POS_72;
  port_write(PORT_SYSTEM_SETUP, setup);
  return family;
}

}  // namespace

void detect_board_family() {
  if (chipset_answers()) {
    detected_family = read_board_id_port() == BOARD_ID_PULSE ? FAMILY_CHIPSET_PULSE : FAMILY_CHIPSET_BLOCK;
    return;
  }
  detected_family = family_from_pos_id();
}

BoardFamily board_family() { return detected_family; }
