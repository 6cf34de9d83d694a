#include "sim/trace.h"

#include <cinttypes>

namespace sim {

std::string format_trace_event(const TraceEvent& e) {
  char buf[96];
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
      std::snprintf(buf, sizeof buf, "%14.3f us  int   %02X ax=%02X%02X", us, unsigned(e.address), e.value,
                    e.extra);
      break;
  }
  return buf;
}

void Trace::write_line(const TraceEvent& e) {
  std::string line = format_trace_event(e);
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), file_);
}

}  // namespace sim
