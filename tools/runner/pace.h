// Runs a simulated machine at a chosen pace against the wall clock: a 28 s update at pace 1
// takes 28 s, so that its phases can be watched. The machine itself knows nothing of it: the
// front-end asks now and then, and the pacer sleeps until the wall clock has caught up with
// the machine time scaled by the pace.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>

namespace runner {

class Pacer {
 public:
  // Machine seconds per wall second; 0 or less: no pacing, keep_pace() returns at once.
  explicit Pacer(double pace) : pace_(pace) {}
  bool active() const { return pace_ > 0; }

  // Anchors the pace at this machine time and now (at the start, and after a wait for the
  // user, whose time is not the machine's).
  void restart(uint64_t machine_ns);
  // Sleeps until the wall clock reaches the moment `machine_ns` is due, in short slices, and
  // returns early when `stop` says so. A host that falls far behind (a slow stretch, a pause
  // the machine did not see) re-anchors instead of racing to catch up.
  void keep_pace(uint64_t machine_ns, const std::function<bool()>& stop = nullptr);

  // Wall time the machine time since the anchor is due at, for benchmarks and tests.
  std::chrono::steady_clock::time_point due(uint64_t machine_ns) const;

 private:
  double pace_;
  uint64_t anchor_machine_ns_ = 0;
  std::chrono::steady_clock::time_point anchor_wall_{};
};

}  // namespace runner
