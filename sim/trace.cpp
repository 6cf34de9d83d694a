/*
 * Turns bus events into text lines and writes them to the streaming file. A plain stream writes
 * each event as it arrives. A compact one holds an event back until a different one comes, so that
 * one line can carry the run's count and end time. finish_stream() therefore has to run while the
 * file is still open, or the last run is lost.
 */
#include "sim/trace.h"

#include <cinttypes>

namespace sim {

std::string format_trace_event(const TraceEvent& e) {
  char buf[96];
  // Three decimals keep the full nanosecond resolution: 1234567 ns prints as 1234.567 us.
  const double us = double(e.time_ns) / 1000.0;
  switch (e.kind) {
    case TraceKind::PortIn:
      std::snprintf(buf, sizeof buf, "%14.3f us  in    %03X = %02X", us, unsigned(e.address), e.value);
      break;
    case TraceKind::PortOut:
      std::snprintf(buf, sizeof buf, "%14.3f us  out   %03X < %02X", us, unsigned(e.address), e.value);
      break;
    case TraceKind::MemRead:
      std::snprintf(buf, sizeof buf, "%14.3f us  read  %05X = %02X", us, unsigned(e.address), e.value);
      break;
    case TraceKind::MemWrite:
      std::snprintf(buf, sizeof buf, "%14.3f us  write %05X < %02X", us, unsigned(e.address), e.value);
      break;
    case TraceKind::Exchange:
      std::snprintf(buf, sizeof buf, "%14.3f us  xchg  %05X < %02X (was %02X)", us, unsigned(e.address),
                    e.value, e.extra);
      break;
    case TraceKind::IoDelay:
      std::snprintf(buf, sizeof buf, "%14.3f us  pause", us);
      break;
    case TraceKind::Interrupt:
      // AH comes before AL, so value 4Ch and extra 05h read as ax=4C05.
      std::snprintf(buf, sizeof buf, "%14.3f us  int   %02X ax=%02X%02X", us, unsigned(e.address), e.value,
                    e.extra);
      break;
  }
  return buf;
}

void Trace::stream(const TraceEvent& e) {
  if (!selection_.compact) {
    write_line(e, 1);
    return;
  }
  // The time is left out of the comparison, since equal events of a run differ in it.
  if (held_count_ > 0 && e.kind == held_.kind && e.address == held_.address && e.value == held_.value &&
      e.extra == held_.extra) {
    ++held_count_;
    held_last_ns_ = e.time_ns;
    return;
  }
  // The finished run must go out before held_ is overwritten; the count is 0 only at the start of
  // a stream.
  if (held_count_ > 0) write_line(held_, held_count_);
  held_ = e;
  held_count_ = 1;
  held_last_ns_ = e.time_ns;
}

void Trace::finish_stream() {
  // Without compact the count stays 0 and nothing is written here. The file is let go, not closed.
  if (file_ && held_count_ > 0) write_line(held_, held_count_);
  held_count_ = 0;
  file_ = nullptr;
  update_active();
}

void Trace::write_line(const TraceEvent& e, uint64_t count) {
  std::string line = format_trace_event(e);
  if (count > 1) {
    // A run of equal events: how many, and until when.
    char buf[64];
    // Equal events at 1000, 2000 and 5000 ns give one line stamped 1.000 us that ends in "x3 to
    // 5.000 us".
    std::snprintf(buf, sizeof buf, "  x%" PRIu64 " to %.3f us", count, double(held_last_ns_) / 1000.0);
    line += buf;
  }
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), file_);
}

}  // namespace sim
