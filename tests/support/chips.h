// The board's flash chip as its own model, for tests of the model's counters: null when the
// board carries the other kind.
#pragma once
#include "sim/block_flash_chip.h"
#include "sim/board.h"
#include "sim/pulse_flash_chip.h"

namespace test_support {

inline sim::PulseFlashChip* pulse_flash(sim::Board& board) {
  return dynamic_cast<sim::PulseFlashChip*>(&board.flash_chip());
}
inline sim::BlockFlashChip* block_flash(sim::Board& board) {
  return dynamic_cast<sim::BlockFlashChip*>(&board.flash_chip());
}

}  // namespace test_support
