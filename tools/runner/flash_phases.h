// When a run's flash went through the changes that the devices themselves show: the write
// path's programming voltage at the chip, the first program pulse or program command, the
// first erase, the first byte of the image, the boot block. The power-cut rehearsals cut
// around these moments.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sim/machine.h"

namespace runner {

struct FlashPhase {
  std::string name;
  uint64_t at_ns;
};

// Looks at a machine's flash every 10 us of machine time from now on (it takes the machine's
// periodic callback) and notes each phase the first time the flash shows it.
class FlashPhaseWatch {
 public:
  explicit FlashPhaseWatch(sim::Machine& machine);
  ~FlashPhaseWatch();
  FlashPhaseWatch(const FlashPhaseWatch&) = delete;
  FlashPhaseWatch& operator=(const FlashPhaseWatch&) = delete;

  // In the order they happened: "write path opened" (12 V at the chip), "pre-programming
  // started" (pulse chip: the first program pulse, before any erase), "erase started",
  // "boot block reached" (the first erase or program pulse at 1E000h or above, whichever
  // pass), "first image byte programmed", "image reaches boot block", "write path closed".
  // Looks once more first, so that what the end of a run changed (the write path closed
  // just before a restart) is noted too.
  const std::vector<FlashPhase>& phases() {
    observe(machine_.clock().now_ns());
    return phases_;
  }
  // The time of a phase, or 0 when the run never showed it.
  uint64_t at(const std::string& name) const;

 private:
  void observe(uint64_t now_ns);
  void note(const char* name, uint64_t now_ns);
  bool seen(const char* name) const { return at(name) != 0; }

  sim::Machine& machine_;
  std::vector<FlashPhase> phases_;
  unsigned programs_at_erase_ = 0;
};

// What the flash is going through, in the live view's words, judged from the chip's state and
// the flash cycles the board passed it: "erasing 40%", "programming 12%", "verifying 75%" (a
// chip's verify reads with Vpp on), "zeroing 3%" (a run of 00h program commands), with
// "retry: " once the chip has begun a second whole-chip erase, or a zeroing pass after an
// erase; "" while the flash is left alone. It takes the board's flash write probe from its
// making on; it may outlive the board, and the board it.
class FlashActivityLabel {
 public:
  explicit FlashActivityLabel(sim::Board& board);
  std::string now(const sim::Board& board) const;

 private:
  // The passes as the program data written shows them.
  struct Passes {
    uint32_t zero_run = 0;
    bool zeroed_after_erase = false;
  };
  std::shared_ptr<Passes> passes_;
};

}  // namespace runner
