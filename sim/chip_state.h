// The state file of a flash chip: what a chip holds beyond its flash file's bytes, kept beside
// that file (FILE.cells) so that the next power-on continues the same chip.
//
// Format (version 1; little-endian integers):
//   offset  size  field
//        0     8  magic "ROMCELLS"
//        8     2  version, 1
//       10     1  chip kind: 1 the pulse-programmed 28F010, 2 the boot-block 28F001BX-T
//       11     1  what was interrupted (ChipInterruption: 0 nothing, 1 erase pulse, 2 program
//                 pulse, 3 erase sequence between pulses, 4 block erase, 5 byte program,
//                 6 suspended block erase)
//       12     1  by what (0 nothing: the run ended with cells off the rails, 1 power cut,
//                 2 reset, 3 time limit)
//       13     1  m, the count of specimen figures
//       14     2  0
//       16     8  chip seed
//       24     8  read count of the marginal-read generator
//       32     8  machine time of the interruption (or of the run's end), ns; a run that
//                 continued a kept chip and interrupted nothing keeps these three fields
//       40    32  SHA-256 of the flash file the state belongs to
//       72   8*m  the specimen's figures as the seed draws them (28F010: chip erase time in ns
//                 and a digest of its bytes' figures; 28F001BX-T: the four blocks' erase times
//                 and program times in ns)
//   72+8m      4  n, the count of cells kept
//              .  n cells in ascending order, each two unsigned LEB128 numbers: the cell's
//                 distance from the previous one (cell = address * 8 + bit; the first counted
//                 from -1), and its level's difference from the previous cell's (the first
//                 from 0) zigzag-coded (0, -1, 1, -2, ... as 0, 1, 2, 3, ...); levels are in
//                 units of CELL_FULL_CHARGE (65,536: a bit programmed with margin)
//              4  CRC-32 (IEEE 802.3) of every byte before it
// Cells not listed stand where their bit in the flash file puts them: 0 bits at full charge,
// 1 bits at 0.
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "sim/flash_chip.h"

namespace sim {

enum class ChipKind : uint8_t { PULSE_28F010 = 1, BLOCK_28F001BX = 2 };
enum class StateCause : uint8_t { NONE = 0, POWER_CUT = 1, RESET = 2, TIME_LIMIT = 3 };

using Sha256 = std::array<uint8_t, 32>;
Sha256 sha256(const uint8_t* data, size_t size);
inline Sha256 sha256(const std::vector<uint8_t>& bytes) { return sha256(bytes.data(), bytes.size()); }
std::string hex(const Sha256& digest);

struct ChipState {
  static constexpr char MAGIC[9] = "ROMCELLS";
  static constexpr uint16_t VERSION = 1;

  ChipKind kind = ChipKind::PULSE_28F010;
  ChipInterruption interrupted = ChipInterruption::NONE;
  StateCause cause = StateCause::NONE;
  uint64_t seed = 0;
  uint64_t machine_time_ns = 0;
  Sha256 flash_sha256{};
  std::vector<uint64_t> specimen;
  ChipCells cells;
};

// The kind of a chip, by its descriptor; false for a chip this format does not know.
bool chip_kind_of(const FlashChipDescriptor& descriptor, ChipKind* kind);
const char* chip_kind_name(ChipKind kind);  // "28F010", "28F001BX-T"
const char* cause_name(StateCause cause);

std::vector<uint8_t> encode_chip_state(const ChipState& state);
// False with the reason, worded to follow "PATH: " ("is truncated", ...).
bool decode_chip_state(const std::vector<uint8_t>& bytes, ChipState* state, std::string* why);

// The chip as a state file would keep it, at the end of a run.
ChipState capture_chip_state(FlashChip& chip, uint64_t seed, StateCause cause, uint64_t now_ns,
                             const std::vector<uint8_t>& flash_bytes);
// Whether the state belongs to this chip: its kind and specimen; "" when it does, else why not.
std::string state_mismatch(const ChipState& state, const FlashChip& chip);

}  // namespace sim
