// Port accesses followed by the recovery pause that slow ISA devices need before the next
// access, as the board's register sequences are written.
#ifndef ROMFLASH_PLATFORM_PORT_SEQUENCE_H
#define ROMFLASH_PLATFORM_PORT_SEQUENCE_H

#include "platform/platform.h"

inline void io_delay_twice() {
  io_delay();
  io_delay();
}

inline void write_paused(uint16_t port, uint8_t value) {
  port_write(port, value);
  io_delay();
}

inline uint8_t read_paused(uint16_t port) {
  const uint8_t v = port_read(port);
  io_delay();
  return v;
}

#endif
