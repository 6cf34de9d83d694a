#pragma once
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace sim {

// Faults a test or the front-end can build into a board: its flash chip, its time bases, its
// programming supply and its ROM write control. Addresses are flash chip addresses,
// which are data file offsets (00000h to 1FFFFh).
struct BoardFaults {
  // Bytes that never take a program (block chip: the program step reports 10h).
  std::vector<uint32_t> unprogrammable_bytes;
  // Pulse chip: bytes that need this many adequate program pulses before they take,
  // counted afresh after every erase (a slow cell does not remember pulses across an erase).
  std::vector<std::pair<uint32_t, unsigned>> slow_bytes;
  // Block chip: the blocks (BlockFlashChip::Block) that will not erase (status 20h).
  std::vector<unsigned> unerasable_blocks;
  bool chip_erase_fails = false;    // pulse chip: no cell ever reaches FFh
  unsigned failing_first_erases = 0;  // pulse chip: this many erase sequences fail, then it erases
  bool status_never_ready = false;  // block chip: the write state machine never finishes
  bool vpp_missing = false;         // the board's 12 V programming supply is dead
  bool rtc_stopped = false;         // the RTC's oscillator has stopped
  bool rtc_absent = false;          // no clock chip answers: ports 70h/71h float, reads give FFh
  double rtc_rate = 1.0;            // the RTC's time base runs this many times too fast
  // Machine time in seconds at which port 61h bit 4 stops toggling (negative: never).
  double refresh_stuck_at_s = -1;
  // Machine time in seconds at which the board's 12 V programming supply fails for good.
  double vpp_drop_at_s = -1;
  bool rom_write_refused = false;   // standard / pos-72: port E1h bit 5 reads 0, no ROM writing
  // A weak cell: the byte at this flash address changes (bit 0 turns over) right after it is
  // first read, so two reads of the whole flash do not agree.
  std::optional<uint32_t> unstable_byte;
};

}  // namespace sim
