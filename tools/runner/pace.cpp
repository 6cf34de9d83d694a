#include "tools/runner/pace.h"

#include <thread>

namespace runner {

namespace {

constexpr auto SLEEP_SLICE = std::chrono::milliseconds(20);  // how long a sleep goes without a look at `stop`
constexpr auto FALLEN_BEHIND = std::chrono::milliseconds(250);

}  // namespace

void Pacer::restart(uint64_t machine_ns) {
  anchor_machine_ns_ = machine_ns;
  anchor_wall_ = std::chrono::steady_clock::now();
}

std::chrono::steady_clock::time_point Pacer::due(uint64_t machine_ns) const {
  const double wall_ns = double(machine_ns - anchor_machine_ns_) / pace_;
  return anchor_wall_ + std::chrono::nanoseconds(int64_t(wall_ns));
}

void Pacer::keep_pace(uint64_t machine_ns, const std::function<bool()>& stop) {
  if (!active()) return;
  if (machine_ns < anchor_machine_ns_) {
    restart(machine_ns);
    return;
  }
  const auto target = due(machine_ns);
  auto now = std::chrono::steady_clock::now();
  if (now > target + FALLEN_BEHIND) {
    restart(machine_ns);
    return;
  }
  while (now < target) {
    if (stop && stop()) return;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(target - now, SLEEP_SLICE));
    now = std::chrono::steady_clock::now();
  }
}

}  // namespace runner
