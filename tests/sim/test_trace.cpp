// The machine's trace: a watcher of some kinds of event and a trace file with its own
// selection, side by side. The machine asks per kind whether to make an event at all.
#include "sim/trace.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

using sim::TraceKind;

// What the machine does at each bus cycle: make the event only when some reader wants it.
void cycle(sim::Trace& t, TraceKind kind, uint64_t time_ns) {
  if (t.recording(kind)) t.record({time_ns, 0x71, kind, 0x5A, 0});
}

std::string contents(std::FILE* f) {
  std::string s;
  std::rewind(f);
  for (int c; (c = std::fgetc(f)) != EOF;) s.push_back(char(c));
  return s;
}

TEST(Trace, AWatcherSeesOnlyItsKindsAndATraceFileStillGetsWhatItsSelectionWants) {
  const TraceKind all[] = {TraceKind::PortIn, TraceKind::PortOut, TraceKind::MemRead, TraceKind::MemWrite,
                           TraceKind::Exchange, TraceKind::IoDelay, TraceKind::Interrupt};
  sim::Trace t;
  EXPECT_FALSE(t.recording());
  std::vector<TraceKind> seen;
  t.start(
      [&seen](const sim::TraceEvent& e) {
        seen.push_back(e.kind);
        return e.kind == TraceKind::MemWrite;  // keeps the writes only
      },
      sim::trace_kind_bit(TraceKind::MemRead) | sim::trace_kind_bit(TraceKind::MemWrite));
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  sim::TraceSelection ports_in;
  ports_in.kinds.reset();
  ports_in.kinds.set(size_t(TraceKind::PortIn));
  t.stream_to(file, ports_in);
  for (TraceKind k : all)
    EXPECT_EQ(t.recording(k), k == TraceKind::PortIn || k == TraceKind::MemRead || k == TraceKind::MemWrite)
        << int(k);

  uint64_t now = 1000;
  for (TraceKind k : all) cycle(t, k, now += 1000);
  t.finish_stream();
  // The file is done: the port reads are no longer made, the watcher's kinds still are.
  EXPECT_FALSE(t.recording(TraceKind::PortIn));
  EXPECT_TRUE(t.recording(TraceKind::MemRead));
  cycle(t, TraceKind::PortIn, now += 1000);
  cycle(t, TraceKind::MemWrite, now += 1000);

  EXPECT_EQ(seen, (std::vector<TraceKind>{TraceKind::MemRead, TraceKind::MemWrite, TraceKind::MemWrite}));
  ASSERT_EQ(t.events().size(), 2u);
  EXPECT_EQ(t.events()[0].time_ns, 5000u);
  EXPECT_EQ(t.events()[1].time_ns, 10000u);
  EXPECT_EQ(contents(file), sim::format_trace_event({2000, 0x71, TraceKind::PortIn, 0x5A, 0}) + "\n");
  std::fclose(file);

  t.stop();
  EXPECT_FALSE(t.recording());
}

}  // namespace
