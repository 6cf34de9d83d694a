// The flash chip's state file beside a flash file (FILE.cells, format in sim/chip_state.h): read
// and checked before a run, applied at power-on, written or removed with the flash file at the
// end, and described for romflash-dat info.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "sim/board_profile.h"
#include "sim/chip_state.h"
#include "sim/machine.h"

namespace runner {

class Session;

std::string chip_state_path(const std::string& flash_path);

// What the state file beside a flash file means for the run about to start.
struct ChipStateStart {
  bool continue_chip = false;  // the state belongs to the flash file: the chip goes on from it
  sim::ChipState state;
  std::string note;  // one line for the user when a state file is ignored, else ""
};

// Checks the state file beside flash_path, if there is one, before the run: one that cannot
// be read or names another chip kind than the board's throws toolkit::InputError; a seed given
// on the command line (seed_given) that differs from the state's throws toolkit::UsageError
// naming both. Without a given seed, *seed becomes the state's.
ChipStateStart check_chip_state(const std::string& flash_path, const sim::BoardProfile& board, bool seed_given,
                                uint64_t* seed);
// After the flash file is loaded: the chip continues the state (throws toolkit::InputError when
// the state does not fit the specimen the seed builds).
void apply_chip_state(Session& session, const ChipStateStart& start, const std::string& flash_path);

// When the kept chip was left by a power cut or a reset, the line that says so before the run
// ("flash: left by a power cut at S s: ...") and what that board does at its next power-on
// with this flash; else "". flash is the flash file's bytes.
std::string left_by_line(const ChipStateStart& start, const sim::BoardProfile& board,
                         const std::vector<uint8_t>& flash);

// What ended the run, for the state file.
sim::StateCause state_cause(const sim::Machine& machine);
// The end of a run with a flash file: when the chip is not all digital, or the run ended by a
// power cut or a reset, the state file is written and then the flash file (each replaced in
// one step); otherwise the flash file is written and a state file beside it removed. A run
// that went on from a kept chip (start) and interrupted nothing keeps what that state said
// interrupted it. False with "PATH: reason".
bool save_flash_with_state(Session& session, const std::string& flash_path, std::string* error,
                           const ChipStateStart* start = nullptr);

// romflash-dat info: lines describing the state file beside path, each starting with two
// spaces ("  chip state:  none").
std::string describe_chip_state(const std::string& flash_path, const std::vector<uint8_t>& flash_bytes);

}  // namespace runner
