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

// A kind's bit in the masks of kinds Trace::start takes.
constexpr uint8_t trace_kind_bit(TraceKind kind) { return uint8_t(1u << unsigned(kind)); }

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
  // Events are kept only while recording; only those of the given kinds (trace_kind_bit)
  // are looked at, and a filter, when set, decides which of them.
  void start(std::function<bool(const TraceEvent&)> filter = {}, uint8_t kinds = ALL_KINDS) {
    recording_ = true;
    filter_ = std::move(filter);
    recorded_kinds_ = kinds;
    update_active();
  }
  void stop() {
    recording_ = false;
    update_active();
  }
  // Whether an event of this kind would be kept or streamed: one mask, read at every bus
  // cycle, so that a watcher of the flash cycles costs the port cycles nothing.
  bool recording(TraceKind kind) const { return (active_kinds_ & trace_kind_bit(kind)) != 0; }
  // Whether any event would be.
  bool recording() const { return active_kinds_ != 0; }

  // Also (or instead) stream the events the selection wants as text lines into a file;
  // finish_stream() writes what a compact trace still holds back, and stops streaming.
  void stream_to(std::FILE* file, const TraceSelection& selection = {}) {
    file_ = file;
    selection_ = selection;
    held_count_ = 0;
    update_active();
  }
  void finish_stream();

  void record(const TraceEvent& e) {
    if (recording_ && (recorded_kinds_ & trace_kind_bit(e.kind)) && (!filter_ || filter_(e))) events_.push_back(e);
    if (file_ && selection_.wants(e)) stream(e);
  }

  const std::vector<TraceEvent>& events() const { return events_; }
  void clear() { events_.clear(); }

 private:
  void stream(const TraceEvent& e);
  void write_line(const TraceEvent& e, uint64_t count);

  static constexpr uint8_t ALL_KINDS = 0xFF;
  void update_active() {
    active_kinds_ = uint8_t((recording_ ? recorded_kinds_ : 0) |
                            (file_ ? uint8_t(selection_.kinds.to_ulong()) : 0));
  }

  bool recording_ = false;
  uint8_t recorded_kinds_ = ALL_KINDS;
  uint8_t active_kinds_ = 0;  // the kinds recorded or streamed
  std::function<bool(const TraceEvent&)> filter_;
  std::vector<TraceEvent> events_;
  std::FILE* file_ = nullptr;
  TraceSelection selection_;
  TraceEvent held_{};         // compact: the first of a run of equal events
  uint64_t held_count_ = 0;   // and how many there were
  uint64_t held_last_ns_ = 0;
};

}  // namespace sim
