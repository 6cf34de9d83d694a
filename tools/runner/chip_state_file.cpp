#include "tools/runner/chip_state_file.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "tools/common/cli.h"
#include "tools/common/files.h"
#include "tools/runner/session.h"

namespace runner {

namespace {

// A state file is small beside a chip's million cells at five bytes at most.
constexpr uint64_t MAX_STATE_BYTES = 16u << 20;

bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// The state file's contents, or false with "PATH: reason".
bool read_state(const std::string& path, sim::ChipState* state, std::string* error) {
  std::vector<uint8_t> bytes;
  if (!toolkit::read_regular_file(path, MAX_STATE_BYTES, &bytes, error)) return false;
  if (bytes.size() > MAX_STATE_BYTES) {
    *error = path + ": is larger than any chip state file";
    return false;
  }
  std::string why;
  if (!sim::decode_chip_state(bytes, state, &why)) {
    *error = path + ": " + why;
    return false;
  }
  return true;
}

std::string seconds(uint64_t ns) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.6f s", double(ns) / 1e9);
  return buf;
}

}  // namespace

std::string chip_state_path(const std::string& flash_path) { return flash_path + ".cells"; }

ChipStateStart check_chip_state(const std::string& flash_path, const sim::BoardProfile& board, bool seed_given,
                                uint64_t* seed) {
  ChipStateStart start;
  const std::string path = chip_state_path(flash_path);
  if (flash_path.empty() || !exists(path)) return start;
  std::string error;
  if (!read_state(path, &start.state, &error)) throw toolkit::InputError("--flash " + error);
  sim::ChipKind kind;
  if (!sim::chip_kind_of(*board.flash_chip, &kind))
    throw toolkit::InputError("--flash " + path + ": the board's " + board.flash_chip->part + " keeps no chip state");
  if (kind != start.state.kind)
    throw toolkit::InputError("--flash " + path + ": holds a " + sim::chip_kind_name(start.state.kind) +
                              " chip; the board carries a " + sim::chip_kind_name(kind));
  // A crash between writing the state and the flash file, or a flash file changed since.
  std::vector<uint8_t> flash;
  std::string flash_error;
  if (!exists(flash_path) || !toolkit::read_regular_file(flash_path, sim::FLASH_SIZE, &flash, &flash_error) ||
      sim::sha256(flash) != start.state.flash_sha256) {
    start.note = "note: " + path + ": does not belong to " + flash_path +
                 " (its SHA-256 differs), so it is ignored and the chip starts from the flash file alone";
    return start;
  }
  if (seed_given && *seed != start.state.seed)
    throw toolkit::UsageError("--chip-seed " + std::to_string(*seed) + " differs from the chip seed " +
                              std::to_string(start.state.seed) + " kept in " + path +
                              " (leave --chip-seed out to go on with that chip)");
  *seed = start.state.seed;
  start.continue_chip = true;
  return start;
}

void apply_chip_state(Session& session, const ChipStateStart& start, const std::string& flash_path) {
  if (!start.note.empty()) {
    std::fflush(stdout);
    std::fprintf(stderr, "%s\n", start.note.c_str());
  }
  if (!start.continue_chip) return;
  sim::FlashChip& chip = session.machine().board().flash_chip();
  const std::string path = chip_state_path(flash_path);
  const std::string mismatch = sim::state_mismatch(start.state, chip);
  if (!mismatch.empty()) throw toolkit::InputError("--flash " + path + ": " + mismatch);
  std::vector<uint8_t> flash;
  std::string error;
  if (!toolkit::read_regular_file(flash_path, sim::FLASH_SIZE, &flash, &error)) throw toolkit::InputError("--flash " + error);
  std::string why;
  if (!chip.restore_cells(flash.data(), flash.size(), start.state.cells, &why))
    throw toolkit::InputError("--flash " + path + ": is damaged (" + why + ")");
}

std::string left_by_line(const ChipStateStart& start, const sim::BoardProfile& board,
                         const std::vector<uint8_t>& flash) {
  if (!start.continue_chip) return "";
  const sim::StateCause cause = start.state.cause;
  if (cause != sim::StateCause::POWER_CUT && cause != sim::StateCause::RESET) return "";
  std::string line = std::string("flash: left by ") + (cause == sim::StateCause::RESET ? "a reset" : "a power cut") +
                     " at " + sim::seconds_text(start.state.machine_time_ns) + " s: ";
  const char* elsewhere = "the run rehearses this chip programmed outside the board, or put in a spare board";
  if (board.flash_chip->kind == sim::FlashChipKind::PULSE) {
    // Nothing on these boards starts from part of an image: the BIOS checks itself with code
    // that lies anywhere in the chip.
    return line + "a board without a boot block would not start from this flash unless the cut came before the "
                  "first byte changed; " + elsewhere;
  }
  // The block board starts from its boot block, the chip's top 8 KiB: it must be there with
  // every cell at margin (a cell between the rails reads as chance has it).
  constexpr uint32_t BOOT_FIRST = 0x1E000, BOOT_END = 0x20000;
  bool marginal = false;
  for (const auto& cell : start.state.cells.levels) {
    const uint32_t address = cell.first / 8;
    if (address >= BOOT_FIRST && address < BOOT_END && cell.second > 0 && cell.second < sim::CELL_FULL_CHARGE)
      marginal = true;
  }
  bool blank = flash.size() >= BOOT_END;
  for (uint32_t a = BOOT_FIRST; a < BOOT_END && a < flash.size(); ++a) blank = blank && flash[a] == 0xFF;
  if (marginal || blank)
    return line + "its boot block (1E000h-1FFFFh) is " + (blank ? "erased" : "left with cells without margin") +
           ", so the board would not start; " + elsewhere;
  return line + "its boot block (1E000h-1FFFFh) has every cell at margin, so the board starts from it (if the "
                "block holds one image's boot code whole: with /B a cut between two of its bytes leaves it part "
                "old, part new) and ROMFLASH can run again from a diskette";
}

sim::StateCause state_cause(const sim::Machine& machine) {
  switch (machine.stop_reason()) {
    case sim::StopReason::PowerOff: return sim::StateCause::POWER_CUT;
    case sim::StopReason::TimeLimit: return sim::StateCause::TIME_LIMIT;
    case sim::StopReason::Restarted:
    case sim::StopReason::Reset: return sim::StateCause::RESET;
    default: return sim::StateCause::NONE;
  }
}

bool save_flash_with_state(Session& session, const std::string& flash_path, std::string* error,
                           const ChipStateStart* start) {
  sim::Machine& machine = session.machine();
  sim::FlashChip& chip = machine.board().flash_chip();
  const std::vector<uint8_t> flash = machine.board().flash_contents();
  sim::StateCause cause = state_cause(machine);
  // A restart is the block board's normal end: it counts as a reset of the chip only when it
  // came with an operation under way.
  const bool under_way = chip.operation_under_way() != sim::ChipInterruption::NONE;
  if (machine.stop_reason() == sim::StopReason::Restarted && !under_way) cause = sim::StateCause::NONE;
  const bool keep = cause == sim::StateCause::POWER_CUT || cause == sim::StateCause::RESET || under_way ||
                    !chip.all_digital();
  const std::string state_path = chip_state_path(flash_path);
  if (keep) {
    sim::ChipState state =
        sim::capture_chip_state(chip, machine.config().chip_seed, cause, machine.clock().now_ns(), flash);
    if (start && start->continue_chip && cause == sim::StateCause::NONE &&
        state.interrupted == sim::ChipInterruption::NONE) {
      state.interrupted = start->state.interrupted;
      state.cause = start->state.cause;
      state.machine_time_ns = start->state.machine_time_ns;
    }
    // First the state, then the flash file: a crash between the two leaves a state whose hash
    // does not match the flash file, which the next run ignores.
    if (!toolkit::replace_file(state_path, sim::encode_chip_state(state), error)) return false;
    return toolkit::replace_file(flash_path, flash, error);
  }
  if (!toolkit::replace_file(flash_path, flash, error)) return false;
  if (exists(state_path) && unlink(state_path.c_str()) != 0 && errno != ENOENT) {
    *error = state_path + ": cannot be removed: " + std::strerror(errno);
    return false;
  }
  return true;
}

std::string describe_chip_state(const std::string& flash_path, const std::vector<uint8_t>& flash_bytes) {
  const std::string path = chip_state_path(flash_path);
  if (!exists(path)) return "  chip state:  none (no " + path + ")\n";
  sim::ChipState s;
  std::string error;
  if (!read_state(path, &s, &error)) return "  chip state:  unusable: " + error + "\n";
  std::string out = "  chip state:  " + path + "\n";
  const bool matches = sim::sha256(flash_bytes) == s.flash_sha256;
  out += std::string("    belongs to this file: ") +
         (matches ? "yes (SHA-256 matches)" : "no (SHA-256 differs: a run would ignore it)") + "\n";
  out += std::string("    chip:        ") + sim::chip_kind_name(s.kind) + ", chip seed " + std::to_string(s.seed) + "\n";
  out += std::string("    interrupted: ") + sim::interruption_name(s.interrupted) + ", by " + sim::cause_name(s.cause) +
         ", at machine time " + seconds(s.machine_time_ns) + "\n";
  const int32_t full = sim::CELL_FULL_CHARGE;
  unsigned between = 0, below = 0, depleted = 0;
  for (const auto& c : s.cells.levels) {
    if (c.second > 0 && c.second < full) ++between;
    else if (c.second < -full / 2) ++depleted;
    else if (c.second < 0) ++below;
  }
  out += "    cells kept:  " + std::to_string(s.cells.levels.size()) + " (" + std::to_string(between) +
         " between the rails, " + std::to_string(below) + " erased below 0, " + std::to_string(depleted) +
         " depleted); bus reads answered (the marginal-read count): " + std::to_string(s.cells.read_count) + "\n";
  return out;
}

}  // namespace runner
