// Test rig for the flash operations: a simulated board, the image loaded into the program's
// FlashImage, the operations run as the program on the board, and the trace as evidence.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "flash/pulse.h"
#include "tests/support/chips.h"
#include "sim/board.h"
#include "sim/machine.h"

namespace flashtest {

constexpr uint32_t IMAGE_SIZE = 0x20000;
constexpr uint32_t SECOND_NS = 1000000000ull;

// A 128 KiB image with every byte value, no run of equal bytes and a non-FFh first byte of
// every piece; `seed` makes images differ.
std::vector<uint8_t> make_image(uint32_t seed);

struct RigOptions {
  double time_limit_s = 600.0;
  bool boot_block_switch = false;
  uint64_t chip_seed = sim::PulseFlashChip::DEFAULT_SEED;  // the board's flash specimen
};

class Rig {
 public:
  explicit Rig(const sim::BoardProfile& profile, RigOptions options = {});
  explicit Rig(sim::Family family, RigOptions options = {}) : Rig(sim::profile_for(family), options) {}

  sim::Machine& machine() { return *machine_; }
  sim::Board& board() { return machine_->board(); }
  sim::BlockFlashChip& block_chip() { return *test_support::block_flash(board()); }
  sim::PulseFlashChip& pulse_chip() { return *test_support::pulse_flash(board()); }
  double seconds() const { return double(machine_->clock().now_ns()) / 1e9; }

  // The board boots with `old_bios` in its flash (and so in its shadow RAM).
  void power_on_with(const std::vector<uint8_t>& old_bios) { board().load_flash(old_bios); }
  // The chip erased to FFh behind the board's back; the shadow keeps the old BIOS.
  void blank_chip();
  std::vector<uint8_t> chip() { return board().flash_contents(); }

  // The image the run loads into FlashImage before the body.
  void set_image(std::vector<uint8_t> image) { image_ = std::move(image); }
  // An update's start: the board booted the old BIOS (make_image(1)), the run loads the new
  // image (make_image(2)); with `blank`, the chip erased behind the board's back.
  Rig& with_update_images(bool blank = false);
  const std::vector<uint8_t>& image() const { return image_; }

  // Runs body as the program: detection first, the image in FlashImage, and interrupts
  // masked as the reprogramming run has them. Returns false when the machine stopped before
  // the body returned (time limit, restart).
  bool run(const std::function<void()>& body);
  // The /B switch as the run passes it to the block method.
  int16_t boot_block() const { return options_.boot_block_switch ? 1 : 0; }

  // Stops the machine (as at its time limit) at the first check, every `every_ns` of machine
  // time, at which `done` holds: a test watches the start of a long operation.
  void stop_when(std::function<bool()> done, uint64_t every_ns = 20000);

  // Records trace events that pass `keep` from now on.
  void record(std::function<bool(const sim::TraceEvent&)> keep) { machine_->trace().start(std::move(keep)); }
  const std::vector<sim::TraceEvent>& events() { return machine_->trace().events(); }

 private:
  RigOptions options_;
  std::unique_ptr<sim::Machine> machine_;
  std::vector<uint8_t> image_;
};

// Trace filters.
bool is_port_or_pause(const sim::TraceEvent& e);
bool is_flash_cycle(const sim::TraceEvent& e);  // memory cycles in C0000h-FFFFFh
// Port cycles and pauses, except the RTC and refresh ports that the timing loops hammer.
bool is_board_port(const sim::TraceEvent& e);

// Memory cycles as "rd d0000 ff", "wr c0000 70", "xchg e0000 40".
std::vector<std::string> memory_log(const std::vector<sim::TraceEvent>& events);
// Writes and exchanges of `value` into the window, counted.
int count_writes(const std::vector<sim::TraceEvent>& events, uint32_t physical, uint8_t value);

// Inside Rig::run: the detected family's write path (board/write_paths.h), opened and closed
// as the reprogramming run does, through its row of the family table; `family` is the board
// the test meant, checked against the one identified. open_rom_writing returns non-zero when
// the board refuses ROM writing.
int16_t open_rom_writing(sim::Family family);
void close_rom_writing(sim::Family family);
// Inside Rig::run: where the detected board shows its pulse flash.
const PulseWindow& window();

}  // namespace flashtest
