// When a run's flash went through the changes that the devices themselves show: the write
// path's programming voltage at the chip, the first program pulse or program command, the
// first erase, the first byte of the image, the boot block. The power-cut rehearsals cut
// around these moments.
#pragma once
#include <cstdint>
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
  unsigned program_pulses_at_erase_ = 0;
};

}  // namespace runner
