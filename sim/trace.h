// A record of the machine's bus activity: port cycles, flash-window cycles, recovery pauses
// and software interrupts, each stamped with the virtual time.
#pragma once
#include <bitset>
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

// Which events a trace file gets: kinds, a range of ports and of memory addresses, the
// interrupt numbers; and whether a run of equal events (a status poll, the refresh toggle
// read over and over) is written as one line with its count.
struct TraceSelection {
  std::bitset<8> kinds = std::bitset<8>().set();  // by TraceKind
  uint32_t port_first = 0, port_last = 0xFFFF;
  uint32_t memory_first = 0, memory_last = 0xFFFFFFFF;
  std::bitset<256> interrupts = std::bitset<256>().set();
  bool compact = false;

  bool wants(const TraceEvent& e) const {
    if (!kinds.test(size_t(e.kind))) return false;
    switch (e.kind) {
      case TraceKind::PortIn:
      case TraceKind::PortOut:
        return e.address >= port_first && e.address <= port_last;
      case TraceKind::MemRead:
      case TraceKind::MemWrite:
      case TraceKind::Exchange:
        return e.address >= memory_first && e.address <= memory_last;
      case TraceKind::Interrupt:
        return interrupts.test(e.address & 0xFF);
      default:
        return true;
    }
  }
};

class Trace {
 public:
  // Events are kept only while recording; a filter, when set, decides which.
  void start(std::function<bool(const TraceEvent&)> filter = {}) {
    recording_ = true;
    active_ = true;
    filter_ = std::move(filter);
  }
  void stop() {
    recording_ = false;
    active_ = file_ != nullptr;
  }
  // Whether an event would be kept or streamed: one flag, read at every bus cycle.
  bool recording() const { return active_; }

  // Also (or instead) stream the events the selection wants as text lines into a file;
  // finish_stream() writes what a compact trace still holds back, and stops streaming.
  void stream_to(std::FILE* file, const TraceSelection& selection = {}) {
    file_ = file;
    active_ = recording_ || file_ != nullptr;
    selection_ = selection;
    held_count_ = 0;
  }
  void finish_stream();

  void record(const TraceEvent& e) {
    if (recording_ && (!filter_ || filter_(e))) events_.push_back(e);
    if (file_ && selection_.wants(e)) stream(e);
  }

  const std::vector<TraceEvent>& events() const { return events_; }
  void clear() { events_.clear(); }

 private:
  void stream(const TraceEvent& e);
  void write_line(const TraceEvent& e, uint64_t count);

  bool recording_ = false;
  bool active_ = false;  // recording_ or a file to stream to
  std::function<bool(const TraceEvent&)> filter_;
  std::vector<TraceEvent> events_;
  std::FILE* file_ = nullptr;
  TraceSelection selection_;
  TraceEvent held_{};         // compact: the first of a run of equal events
  uint64_t held_count_ = 0;   // and how many there were
  uint64_t held_last_ns_ = 0;
};

}  // namespace sim
