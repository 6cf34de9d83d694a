// The emulated runner's loop shortcuts: the pass interpreter on small pieces of code, and a
// whole emulated update on every family run with the shortcuts and without them, which must
// make the same bus cycles at the same moments and take passes only with them.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "sim/board.h"
#include "sim/keyboard.h"
#include "tools/datafile/datafile.h"
#include "tools/runner/emulated.h"
#include "tools/runner/loop_pass.h"
#include "tools/runner/session.h"
#include "tests/support/scenario.h"

namespace {

using runner::LoopPass;
using runner::PassEvent;

constexpr uint32_t CS_BASE = 0x10000;  // code segment 1000h
constexpr uint32_t SS_BASE = 0x20000;  // stack segment 2000h
enum { EAX, ECX, EDX, EBX, ESP, EBP, ESI, EDI };

// 192 KiB of plain RAM with code and stack segments, and registers.
class PollRig : public runner::PassMachine {
 public:
  PollRig() : ram(0x30000, 0xF4), pages(ram.size() >> 12, 1) {
    memory.ram = ram.data();
    memory.plain_page = pages.data();
    memory.limit = uint32_t(ram.size());
  }
  uint32_t initial_register(int n) override { return regs[n]; }
  uint32_t segment_base(int s) override { return s == 1 ? CS_BASE : s == 2 ? SS_BASE : 0; }
  void code(uint32_t ip, std::vector<uint8_t> bytes) {
    std::copy(bytes.begin(), bytes.end(), ram.begin() + CS_BASE + ip);
  }
  LoopPass::Result run(uint32_t head_ip, uint16_t port, uint8_t value) {
    return pass.run(*this, memory, CS_BASE + head_ip, port, value, LoopPass::MAX_BLOCKS);
  }

  std::vector<uint8_t> ram, pages;
  runner::PassMemory memory;
  std::array<uint32_t, 9> regs{};
  LoopPass pass;
};

// A refresh wait as the program's compiler makes it: the toggle bit against CL, EDX counting
// the reads down.
void refresh_wait(PollRig& r) {
  r.code(0x100, {0xE4, 0x61,                // in al,61h
                 0x66, 0x83, 0xE0, 0x10,    // and eax,10h
                 0x38, 0xC1,                // cmp cl,al
                 0x75, 0x06,                // jne 0110h
                 0x66, 0x4A,                // dec edx
                 0x75, 0xF2});              // jne 0100h
}

TEST(LoopPass, RefreshWaitPassComesBackWithTheCounterDown) {
  PollRig r;
  refresh_wait(r);
  r.regs[EAX] = 0x12345678;
  r.regs[ECX] = 0x10;
  r.regs[EDX] = 5;
  r.regs[8] = 0x0202;
  ASSERT_EQ(r.run(0x100, 0x61, 0x10), LoopPass::Loops);
  const std::vector<PassEvent> blocks = {{PassEvent::Block, CS_BASE + 0x10A, 4}, {PassEvent::Block, CS_BASE + 0x100, 10}};
  EXPECT_EQ(r.pass.events(), blocks);
  EXPECT_EQ(r.pass.reg(EDX), 4u);
  EXPECT_EQ(r.pass.reg(EAX), 0x10u);  // AND cleared the bits above
  EXPECT_FALSE(r.pass.written(ECX));
  EXPECT_TRUE(r.pass.stores().empty());
  EXPECT_TRUE(r.pass.flags_dead_at_head());
  // DEC 5 -> 4: no zero, sign, parity (one bit set) or overflow; CF as CMP 10h,10h left it.
  EXPECT_EQ(r.pass.reg(8) & LoopPass::ARITHMETIC, 0u);

  runner::PollSummary s;
  ASSERT_TRUE(LoopPass::summarize(r.pass.compile(), &s));
  EXPECT_EQ(s.mask, 0x10);
  EXPECT_EQ(s.compare_register, ECX);
  EXPECT_TRUE(s.stays_while_equal);
  EXPECT_EQ(s.counter, EDX);
  EXPECT_EQ(s.counter_size, 4);
  EXPECT_EQ(s.blocks, blocks);
}

TEST(LoopPass, PassesThatLeaveOrCannotBeWorkedOut) {
  struct Case {
    const char* what;
    uint8_t value;
    uint32_t edx;
    uint16_t port;
  };
  for (const Case& c : {Case{"the toggle changed: JNE leaves", 0x00, 5, 0x61},
                        Case{"the count ran out", 0x10, 1, 0x61},
                        Case{"another port's IN", 0x10, 5, 0x60}}) {
    PollRig r;
    refresh_wait(r);
    r.regs[ECX] = 0x10;
    r.regs[EDX] = c.edx;
    EXPECT_EQ(r.run(0x100, c.port, c.value), LoopPass::Leaves) << c.what;
  }
  // A locked exchange in the loop is not modelled, nor a head that does not start with its IN.
  PollRig r;
  r.code(0x100, {0xE4, 0x61, 0x86, 0x07, 0xEB, 0xFA});  // in; xchg [bx],al; jmp 0100h
  EXPECT_EQ(r.run(0x100, 0x61, 0), LoopPass::Leaves);
  EXPECT_EQ(r.run(0x102, 0x61, 0), LoopPass::Leaves);
}

// The seconds-register poll: a call to a routine that selects the register (OUT), pauses,
// reads it (the head) and returns; the caller counts in EDX.
void seconds_poll(PollRig& r) {
  r.code(0x1F9, {0x66, 0x31, 0xC0,          // xor eax,eax
                 0xE6, 0x70,                // out 70h,al
                 0xEB, 0x00,                // jmp $+2
                 0xE4, 0x71,                // 0200h: in al,71h
                 0xEB, 0x00,                // jmp $+2
                 0x66, 0xC3});              // retl
  r.code(0x300, {0x66, 0xE8, 0xF3, 0xFE, 0xFF, 0xFF,  // calll 01F9h
                 0x3C, 0x60,                          // cmp al,60h
                 0x74, 0x04,                          // je 030Eh
                 0x66, 0x42,                          // inc edx
                 0xEB, 0xF2});                        // jmp 0300h
  r.regs[ESP] = 0xFFF0;
  const uint8_t back[4] = {0x06, 0x03, 0x00, 0x00};  // the return address of the call at 0300h
  std::copy(back, back + 4, r.ram.begin() + SS_BASE + 0xFFF0);
}

TEST(LoopPass, CallReturnAndPortWriteInAPass) {
  PollRig r;
  seconds_poll(r);
  r.regs[EDX] = 7;
  ASSERT_EQ(r.run(0x200, 0x71, 0x42), LoopPass::Loops);
  const std::vector<PassEvent> events = {
      {PassEvent::Block, CS_BASE + 0x204, 2}, {PassEvent::Block, CS_BASE + 0x306, 4},
      {PassEvent::Block, CS_BASE + 0x30A, 4}, {PassEvent::Block, CS_BASE + 0x300, 6},
      {PassEvent::Block, CS_BASE + 0x1F9, 7}, {PassEvent::Out, 0x70, 0},
      {PassEvent::Block, CS_BASE + 0x200, 4}};
  EXPECT_EQ(r.pass.events(), events);
  EXPECT_EQ(r.pass.reg(EDX), 8u);
  EXPECT_EQ(r.pass.reg(ESP), 0xFFF0u);  // popped and pushed again
  ASSERT_EQ(r.pass.stores().size(), 4u);
  const uint8_t pushed[4] = {0x06, 0x03, 0x00, 0x00};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(r.pass.stores()[i].linear, SS_BASE + 0xFFF0 + i);
    EXPECT_EQ(r.pass.stores()[i].value, pushed[i]);
  }
  runner::PollSummary s;
  EXPECT_FALSE(LoopPass::summarize(r.pass.compile(), &s));  // not the plainest poll

  // The second equal to 60h leaves; a stack inside the protected range is not stored to.
  EXPECT_EQ(r.run(0x200, 0x71, 0x60), LoopPass::Leaves);
  r.memory.no_store_begin = SS_BASE;
  r.memory.no_store_end = SS_BASE + 0x10000;
  EXPECT_EQ(r.run(0x200, 0x71, 0x42), LoopPass::Leaves);
}

// cmos_delay's shape: the same routine, the caller counting in a stack word and down in DX,
// with a branch on the value read that skips a load and store of the word.
void counted_seconds_poll(PollRig& r) {
  seconds_poll(r);
  r.code(0x306, {0x3C, 0x60,                          // cmp al,60h
                 0x75, 0x0A,                          // jne 0314h
                 0x67, 0x66, 0x8B, 0x04, 0x24,        // mov eax,[esp]
                 0x67, 0x66, 0x89, 0x04, 0x24,        // mov [esp],eax
                 0x67, 0x66, 0x8B, 0x04, 0x24,        // 0314h: mov eax,[esp]
                 0x66, 0x40,                          // inc eax
                 0x67, 0x66, 0x89, 0x04, 0x24,        // mov [esp],eax
                 0x4A,                                // dec dx
                 0x75, 0xDD});                        // jne 0300h
  const uint8_t count[4] = {0xFE, 0xFF, 0x00, 0x00};  // the stack word counted up: carries
  std::copy(count, count + 4, r.ram.begin() + SS_BASE + 0xFFF4);
}

// A kept pass reduced to data against the interpreter, pass after pass and value after value:
// the same passes taken and left (another way through, a counter run out), and after each
// the same registers, flags and memory.
TEST(ReducedPass, MakesThePassesTheInterpreterWorksOut) {
  struct Case {
    const char* what;
    void (*code)(PollRig&);
    uint32_t edx;
    std::vector<uint8_t> values;
  };
  for (const Case& c : {Case{"seconds poll, EDX counting up", seconds_poll, 0xFFFE, {0x42, 0x42, 0x43, 0x60, 0x42}},
                        Case{"counted poll, DX down to 0", counted_seconds_poll, 0x12340004, {0x42, 0x42, 0x43, 0x60, 0x44, 0x42, 0x42}}}) {
    PollRig r;
    c.code(r);
    r.regs[EDX] = c.edx;
    r.regs[8] = 0x0246;
    ASSERT_EQ(r.run(0x200, 0x71, c.values[0]), LoopPass::Loops) << c.what;
    const runner::CompiledPass kept = r.pass.compile();
    runner::ReducedPass reduced;
    ASSERT_TRUE(LoopPass::reduce(kept, 0x71, &reduced)) << c.what;
    std::vector<uint8_t> ram = r.ram;  // the evaluator's memory
    const uint32_t segments[6] = {0, CS_BASE, SS_BASE, 0, 0, 0};
    uint32_t start[9];
    std::copy(r.regs.begin(), r.regs.end(), start);
    runner::PassEvaluator ev;
    ASSERT_TRUE(ev.start(reduced, start, segments, r.memory)) << c.what;
    int taken = 0;
    for (size_t i = 0; i < c.values.size(); ++i) {
      const uint8_t v = c.values[i];
      const bool loops = r.run(0x200, 0x71, v) == LoopPass::Loops && r.pass.path() == kept.path;
      ASSERT_EQ(ev.step(v, ram.data()), loops) << c.what << ", pass " << i;
      if (!loops) continue;  // the processor would run it: the state stays
      ++taken;
      for (int n = 0; n < 8; ++n)
        if (r.pass.written(n)) r.regs[n] = r.pass.reg(n);
      const uint32_t set = r.pass.written(8) ? r.pass.flags_set() : 0;
      r.regs[8] = (r.regs[8] & ~set) | (r.pass.reg(8) & set);
      for (const runner::PassStore& st : r.pass.stores()) r.ram[st.linear] = st.value;
      for (int n = 0; n < 9; ++n) EXPECT_EQ(ev.reg(n), r.regs[n]) << c.what << ", pass " << i << ", register " << n;
      EXPECT_TRUE(ram == r.ram) << c.what << ", pass " << i;
    }
    EXPECT_GE(taken, 3) << c.what;
  }
}

TEST(ReducedPass, RefusedWhereItsDataCannotSayWhatThePassDoes) {
  // A port write of a byte loaded from memory: not a constant of the pass.
  PollRig r;
  r.code(0x100, {0xE4, 0x61,              // in al,61h
                 0x8A, 0x07,              // mov al,[bx]
                 0xE6, 0x80,              // out 80h,al
                 0xEB, 0xF8});            // jmp 0100h
  ASSERT_EQ(r.run(0x100, 0x61, 0), LoopPass::Loops);
  runner::ReducedPass reduced;
  EXPECT_FALSE(LoopPass::reduce(r.pass.compile(), 0x61, &reduced));
  // A pass that reduces is still refused by a state that puts a word it stores where stores
  // are refused (the program image).
  PollRig s;
  counted_seconds_poll(s);
  s.regs[EDX] = 5;
  ASSERT_EQ(s.run(0x200, 0x71, 0x42), LoopPass::Loops);
  ASSERT_TRUE(LoopPass::reduce(s.pass.compile(), 0x71, &reduced));
  const uint32_t segments[6] = {0, CS_BASE, SS_BASE, 0, 0, 0};
  uint32_t regs[9] = {};
  std::copy(s.regs.begin(), s.regs.end(), regs);
  runner::PassEvaluator ev;
  EXPECT_TRUE(ev.start(reduced, regs, segments, s.memory));
  s.memory.no_store_begin = SS_BASE + 0xFFF4;  // the counted word
  s.memory.no_store_end = SS_BASE + 0xFFF8;
  EXPECT_FALSE(ev.start(reduced, regs, segments, s.memory));
}

// ---- Whole emulated updates ----------------------------------------------------------------

struct ShortcutRun {
  uint64_t digest = 0;
  uint64_t events = 0;
  uint64_t machine_ns = 0;
  std::string outcome;
  std::vector<uint8_t> flash;
  runner::ShortcutReport shortcuts;
};

ShortcutRun emulated_update(sim::Family family, runner::EmulatedCpu cpu, bool shortcuts, double refresh_stuck_at_s = -1,
                          bool rtc_stopped = false) {
  const std::vector<uint8_t> image = datafile::make_random(family, 7);
  // A directory of its own: ctest runs the tests side by side, and several update one family.
  const testkit::TempDir dir;
  dir.write_file("NEW.DAT", image);
  sim::MachineConfig config;
  config.board = sim::profile_for(family);
  config.board.faults.refresh_stuck_at_s = refresh_stuck_at_s;
  config.board.faults.rtc_stopped = rtc_stopped;
  config.directory = dir.path();
  runner::Session session(config);
  std::string bad;
  session.set_keys(*sim::parse_key_script("Enter y n", &bad));
  ShortcutRun r;
  session.machine().trace().start([&r](const sim::TraceEvent& e) {
    for (uint64_t v : {e.time_ns, uint64_t(e.address), uint64_t(e.kind), uint64_t(e.value), uint64_t(e.extra)})
      r.digest = (r.digest ^ v) * 1099511628211ull;
    ++r.events;
    return false;
  });
  runner::DosProgram program;
  std::string error;
  EXPECT_TRUE(runner::read_dos_program(ROMFLASH_DOS_PROGRAM, &program, &error)) << error;
  runner::Emulator emulator(session.machine(), 0, cpu);
  emulator.set_shortcuts(shortcuts);
  EXPECT_TRUE(emulator.run(program, {}, &error)) << error;
  r.machine_ns = session.machine().clock().now_ns();
  r.outcome = session.outcome();
  r.flash = session.machine().board().flash_contents();
  r.shortcuts = emulator.shortcuts();
  return r;
}

class EmulatedProgramShortcuts : public ::testing::TestWithParam<sim::Family> {};

constexpr runner::EmulatedCpu UNICORN = runner::EmulatedCpu::Unicorn;
constexpr runner::EmulatedCpu INTERPRETER = runner::EmulatedCpu::Interpreter;

// The same run, as the plain processor (Unicorn without shortcuts) makes it: every bus cycle,
// pause and service call at the same nanosecond, the same flash and the same end.
void expect_same_run(const ShortcutRun& run, const ShortcutRun& plain, const std::string& what) {
  EXPECT_EQ(run.outcome, plain.outcome) << what;
  EXPECT_EQ(run.machine_ns, plain.machine_ns) << what;
  EXPECT_EQ(run.events, plain.events) << what;
  EXPECT_EQ(run.digest, plain.digest) << "the trace differs: " << what;
  EXPECT_TRUE(run.flash == plain.flash) << what;
}

// The passes Unicorn's runner made itself are exactly those the processor would have made,
// and the interpreter's run (its polling loops run in one go) is Unicorn's to the
// nanosecond. Both took shortcuts on every family: one that stops recognising its loop fails
// here.
TEST_P(EmulatedProgramShortcuts, SameRunWithAndWithoutAndPassesTaken) {
  const ShortcutRun with = emulated_update(GetParam(), UNICORN, true);
  const ShortcutRun without = emulated_update(GetParam(), UNICORN, false);
  const ShortcutRun interpreted = emulated_update(GetParam(), INTERPRETER, true);
  expect_same_run(interpreted, without, "the interpreter against Unicorn");
  EXPECT_GT(interpreted.shortcuts.passes(), 0u) << "the interpreter ran no polling loop in one go";
  EXPECT_EQ(with.outcome, GetParam() == sim::Family::ChipsetBlock ? "restarted" : "halted");
  EXPECT_EQ(with.outcome, without.outcome);
  EXPECT_EQ(with.machine_ns, without.machine_ns);
  EXPECT_EQ(with.events, without.events);
  EXPECT_EQ(with.digest, without.digest) << "the trace differs";
  EXPECT_TRUE(with.flash == without.flash);
  EXPECT_EQ(without.shortcuts.passes(), 0u);
  EXPECT_GT(with.shortcuts.passes(), 0u) << "no loop pass was skipped";
  uint64_t replayed = 0;
  for (const runner::LoopShortcut& l : with.shortcuts.loops) {
    EXPECT_GT(l.passes, 0u);
    replayed += l.replayed;
  }
  // The pulse boards' calibration and settling waits poll the RTC's seconds through a call.
  if (GetParam() != sim::Family::ChipsetBlock) {
    EXPECT_GT(replayed, 100000u) << "no seconds poll was replayed";
  }
}

// A refresh toggle that stops: the waits count their reads down to the limit, the shortcut's
// counter with them (at the start, in the check before the write path opens, and in the
// middle of the pre-programming).
TEST(EmulatedProgramShortcutsStuckToggle, CountsDownAsTheProcessorWould) {
  for (double at : {0.0, 8.0}) {
    const ShortcutRun with = emulated_update(sim::Family::Standard, UNICORN, true, at);
    const ShortcutRun without = emulated_update(sim::Family::Standard, UNICORN, false, at);
    const ShortcutRun interpreted = emulated_update(sim::Family::Standard, INTERPRETER, true, at);
    expect_same_run(interpreted, without, "the interpreter, toggle stuck at " + std::to_string(at) + " s");
    EXPECT_GT(interpreted.shortcuts.passes(), 60000u) << at;
    EXPECT_EQ(with.outcome, without.outcome) << at;
    EXPECT_EQ(with.machine_ns, without.machine_ns) << at;
    EXPECT_EQ(with.events, without.events) << at;
    EXPECT_EQ(with.digest, without.digest) << "the trace differs, toggle stuck at " << at << " s";
    EXPECT_GT(with.shortcuts.passes(), 60000u) << at;  // most of a wait of 65,536 reads
  }
}

// A stopped RTC: the calibration's seconds polls run to their pass limit (4 Mi passes each),
// made by the runner up to the last, whose counter test leaves; the replayed passes' calls,
// port writes and pauses land at the same nanoseconds.
TEST(EmulatedProgramShortcutsStoppedRtc, PollsRunToTheirLimitAsTheProcessorWould) {
  const ShortcutRun with = emulated_update(sim::Family::Standard, UNICORN, true, -1, true);
  const ShortcutRun without = emulated_update(sim::Family::Standard, UNICORN, false, -1, true);
  expect_same_run(emulated_update(sim::Family::Standard, INTERPRETER, true, -1, true), without, "the interpreter");
  EXPECT_EQ(with.outcome, without.outcome);
  EXPECT_EQ(with.machine_ns, without.machine_ns);
  EXPECT_EQ(with.events, without.events);
  EXPECT_EQ(with.digest, without.digest) << "the trace differs";
  uint64_t replayed = 0;
  for (const runner::LoopShortcut& l : with.shortcuts.loops) replayed += l.replayed;
  EXPECT_GT(replayed, 8000000u);  // both waits, nearly every pass
}

INSTANTIATE_TEST_SUITE_P(AllFamilies, EmulatedProgramShortcuts,
                         ::testing::Values(sim::Family::ChipsetBlock, sim::Family::ChipsetPulse, sim::Family::PosE0,
                                           sim::Family::Pos72, sim::Family::Standard),
                         [](const auto& info) {
                           std::string n = sim::family_name(info.param);
                           for (char& c : n)
                             if (c == '-') c = '_';
                           return n;
                         });

}  // namespace
