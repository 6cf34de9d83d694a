// A record of the machine's bus activity: port cycles, flash-window cycles, recovery pauses
// and software interrupts, each stamped with the virtual time.
#pragma once
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace sim {

enum class TraceKind : uint8_t {
  PortIn,      // address = port, value = byte read
  PortOut,     // address = port, value = byte written
  MemRead,     // address = physical address, value = byte read
  MemWrite,    // address = physical address, value = byte written
  Exchange,    // locked exchange: value = byte written, extra = byte read
  IoDelay,     // recovery pause
  Interrupt,   // address = interrupt number, value = AH, extra = AL
};

struct TraceEvent {
  uint64_t time_ns;
  uint32_t address;
  TraceKind kind;
  uint8_t value;
  uint8_t extra;
};

std::string format_trace_event(const TraceEvent& e);

class Trace {
 public:
  // Events are kept only while recording; a filter, when set, decides which.
  void start(std::function<bool(const TraceEvent&)> filter = {}) {
    recording_ = true;
    filter_ = std::move(filter);
  }
  void stop() { recording_ = false; }
  bool recording() const { return recording_ || file_ != nullptr; }

  // Also (or instead) stream every event as a text line into a file.
  void stream_to(std::FILE* file) { file_ = file; }

  void record(const TraceEvent& e) {
    if (recording_ && (!filter_ || filter_(e))) events_.push_back(e);
    if (file_) write_line(e);
  }

  const std::vector<TraceEvent>& events() const { return events_; }
  void clear() { events_.clear(); }

 private:
  void write_line(const TraceEvent& e);

  bool recording_ = false;
  std::function<bool(const TraceEvent&)> filter_;
  std::vector<TraceEvent> events_;
  std::FILE* file_ = nullptr;
};

}  // namespace sim
