// Board identification: a chipset configuration register that answers through ports
// 22h/23h marks the chipset families, told apart by what port 24h reads while the chipset
// decodes it; otherwise the system board's POS ID decides. What each family answers is its
// row of the family table; the probes walk the rows in their order.
#include "board/family.h"
#include "board/family_table.h"
#include "platform/board_ports.h"
#include "platform/platform.h"
#include "platform/port_sequence.h"

namespace {

const uint16_t PORT_BOARD_ID = PORT_CHIPSET_LATCH;  // decoded by the chipset once programmed below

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

const uint8_t SYSTEM_SETUP_OFF_BIT = 0x80;

// Null until detection has run.
const FamilyRow* detected_row = nullptr;

const FamilyRow& row_at(uint16_t i) { return family_row(BoardFamily(i)); }

// The family of a board that answers no probe.
const FamilyRow* unanswered_row() {
  uint16_t i = 0;
  while (row_at(i).identification.probe != PROBE_NONE) ++i;
  return &row_at(i);
}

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

// The chipset row that claims the board ID, else the one that takes any.
const FamilyRow* row_from_board_id(uint8_t id) {
  const FamilyRow* any = unanswered_row();
  for (uint16_t i = 0; i < BOARD_FAMILY_COUNT; ++i) {
    const Identification& probe = row_at(i).identification;
    if (probe.probe != PROBE_CHIPSET) continue;
    if (probe.board_id == id) return &row_at(i);
    if (probe.board_id == ANY_BOARD_ID) any = &row_at(i);
  }
  return any;
}

// Every POS ID test of every row in turn, each reading the registers afresh; a later match
// overrides an earlier one.
const FamilyRow* row_from_pos_id() {
  const uint8_t setup = port_read(PORT_SYSTEM_SETUP);
  port_write(PORT_SYSTEM_SETUP, uint8_t(setup & ~SYSTEM_SETUP_OFF_BIT));
  const FamilyRow* found = unanswered_row();
  for (uint16_t i = 0; i < BOARD_FAMILY_COUNT; ++i) {
    const Identification& id = row_at(i).identification;
    if (id.probe != PROBE_POS_ID) continue;
    for (uint16_t h = 0; h < id.pos_id_high_count; ++h) {
      if ((port_read(PORT_POS_ID_LOW) & id.pos_id_low_mask) == id.pos_id_low &&
          port_read(PORT_POS_ID_HIGH) == id.pos_id_highs[h])
        found = &row_at(i);
    }
  }
  port_write(PORT_SYSTEM_SETUP, setup);
  return found;
}

}  // namespace

void detect_board_family() {
  detected_row = chipset_answers() ? row_from_board_id(read_board_id_port()) : row_from_pos_id();
}

const FamilyRow& board_row() { return detected_row ? *detected_row : *unanswered_row(); }

BoardFamily board_family() { return board_row().family; }
