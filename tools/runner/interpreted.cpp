// The real-mode program on the project's own processor model (tools/runner/x86_cpu.*): the
// processor sees the machine's RAM directly, every other address is a memory cycle of the
// machine, IN and OUT its port cycles, INT 10h/15h/16h/21h its BIOS and DOS. It charges time
// exactly as the run under Unicorn does (its blocks are Unicorn's translation blocks), so
// both give the same bus cycles at the same moments; this one calls the machine directly
// instead of through an emulator's hooks.
#include "tools/runner/interpreted.h"

#include "tools/runner/cpu_time.h"
#include "tools/runner/dos_loader.h"

#include <algorithm>
#include <cstdio>

namespace runner {

namespace {

constexpr uint8_t OP_TWO_BYTE = 0x0F;
constexpr uint8_t OP2_MOV_TO_DEBUG = 0x23;
constexpr uint8_t OP_JMP_SHORT = 0xEB;
constexpr uint32_t INITIAL_EFLAGS = 0x0202;  // bit 1 always set; DOS starts programs with interrupts on
constexpr uint32_t DEVICE_AREA_BASE = 0xC0000;
constexpr uint32_t HIGH_AREA_END = sim::MEMORY_SIZE + 0x10000;
constexpr uint8_t INVALID_OPCODE_VECTOR = 6;
constexpr uint32_t TAG_WRITES_DR7 = 1;

}  // namespace

Interpretation::Interpretation(sim::Machine& machine)
    : m_(machine),
      plain_(DEVICE_AREA_BASE >> sim::PAGE_SHIFT, 0),
      cpu_(machine.ram(), plain_.data(), DEVICE_AREA_BASE, *this),
      service_calls_(machine) {}

void Interpretation::set_up(uint16_t cs, uint16_t ip, uint16_t ss, uint16_t sp, uint16_t ds, uint16_t es,
                            uint32_t image_base, size_t image_size) {
  for (uint32_t p = 0; p < plain_.size(); ++p) plain_[p] = !m_.device_mapped(p << sim::PAGE_SHIFT);
  cpu_.reset();
  std::fill(std::begin(cpu_.reg), std::end(cpu_.reg), 0);
  cpu_.seg[X86Cpu::CS] = cs;
  cpu_.eip = ip;
  cpu_.seg[X86Cpu::SS] = ss;
  cpu_.reg[X86Cpu::ESP] = sp;
  cpu_.seg[X86Cpu::DS] = ds;
  cpu_.seg[X86Cpu::ES] = es;
  cpu_.seg[X86Cpu::FS] = cpu_.seg[X86Cpu::GS] = 0;
  cpu_.eflags = INITIAL_EFLAGS;
  // Each `jmp $+2` of the image: a block that ends in one is a recovery pause.
  pause_at_.assign(HIGH_AREA_END, 0);
  const uint8_t* ram = m_.ram();
  for (size_t i = 0; i + 1 < image_size && image_base + i + 1 < sim::MEMORY_SIZE; ++i)
    if (ram[image_base + i] == OP_JMP_SHORT && ram[image_base + i + 1] == 0) pause_at_[image_base + i] = 1;
  cpu_.pending_cost = 0;
  cpu_.cost_limit = LONGEST_UNCHARGED_PS;
  fault_.clear();
  service_calls_.reset();
  redirected_ = false;
}

bool Interpretation::run_loaded(const DosProgram& program, const LoadedProcess& process, std::string* error) {
  set_up(process.cs, process.ip, process.ss, process.sp, process.ds, process.es, process.image_base,
         program.image.size());
  m_.set_interrupt_flag(true);
  // A machine that stopped before the run runs nothing of it.
  while (!m_.stopped()) {
    const X86Cpu::End end = cpu_.run();
    switch (end) {
      case X86Cpu::End::Exception: fault("processor exception " + std::to_string(cpu_.vector())); break;
      case X86Cpu::End::Invalid: fault("processor exception " + std::to_string(INVALID_OPCODE_VECTOR)); break;
      case X86Cpu::End::FetchFault: fault("emulator: code fetched from memory that is not RAM"); break;
      case X86Cpu::End::ReadFault: fault("emulator: a read beyond the memory a real-mode processor reaches"); break;
      case X86Cpu::End::WriteFault: fault("emulator: a write beyond the memory a real-mode processor reaches"); break;
      case X86Cpu::End::Stopped: case X86Cpu::End::Halted: break;
    }
    if (!fault_.empty() || m_.stopped()) break;
    if (redirected_) {
      redirected_ = false;
      continue;
    }
    if (end != X86Cpu::End::Halted) {
      fault("emulation ended for no known reason");
      break;
    }
    charge_cpu_time();
    sync_interrupt_flag();
    m_.halt();
    if (m_.stopped()) break;
  }
  if (!m_.stopped()) charge_cpu_time();
  sync_interrupt_flag();
  // A machine that has stopped stopped first: the time charged last was spent before the
  // instruction that faulted. The run then ends as the machine says.
  if (!fault_.empty() && !m_.stopped()) {
    *error = fault_;
    return false;
  }
  return true;
}

void Interpretation::fault(const std::string& what) {
  if (!fault_.empty()) return;
  char where[32];
  std::snprintf(where, sizeof where, " at %04X:%04X", cpu_.seg[X86Cpu::CS], cpu_.eip & 0xFFFF);
  fault_ = what + where;
  cpu_.stop();
}

ShortcutReport Interpretation::shortcuts() const {
  ShortcutReport r;
  for (const X86Cpu::PollLoop& p : cpu_.polls())
    if (p.passes != 0) r.loops.push_back(LoopShortcut{p.head, p.port, p.passes, 0});
  return r;
}

// ---- The bus -----------------------------------------------------------------------------

// What a block's entry needs to know of its bytes: its processor time after a branch and
// after a pause (whose refill is the pause's), whether it ends in a `jmp $+2` of the program
// image (a recovery pause, made when the block after it is entered) and whether it ends in a
// write to DR7. A block that writes DR7 is refused before it runs, as under Unicorn (which
// cannot run an armed instruction breakpoint): the translator ends a block after a write to
// a debug register, so such a write is a block's last three bytes.
void Interpretation::describe_block(uint32_t address, uint32_t size, BlockInfo* info) {
  info->cost = block_ps(size);
  info->cost_after_pause = code_ps(size);
  const uint32_t end = address + size;
  info->pause = size >= IO_DELAY_BYTES && end < pause_at_.size() && pause_at_[end - IO_DELAY_BYTES];
  info->tag = 0;
  if (size >= 3 && end <= sim::MEMORY_SIZE) {
    const uint8_t* last = m_.ram() + end - 3;
    if (last[0] == OP_TWO_BYTE && last[1] == OP2_MOV_TO_DEBUG && ((last[2] >> 3) & 5) == 5)
      info->tag = TAG_WRITES_DR7;
  }
}

// A block the processor could not enter by itself: one that writes DR7, or one that takes
// the uncharged time to its limit. (A block entered after the machine stopped never comes:
// every call that can stop the machine stops the processor.)
void Interpretation::block(uint32_t, uint32_t, uint32_t tag, uint64_t cost) {
  if (tag & TAG_WRITES_DR7) {
    fault("emulator: a block that writes debug register DR7 (breakpoints are not emulated)");
    return;
  }
  cpu_.pending_cost += cost;
  // Code that makes no bus cycle for a long time still meets the time limit.
  if (cpu_.pending_cost >= LONGEST_UNCHARGED_PS) {
    charge_cpu_time();
    stop_if_stopped();
  }
}

// A `jmp $+2` has just been made: its bytes were charged with its block, and the pause costs
// what the machine says.
void Interpretation::pause() {
  cpu_.pending_cost -= std::min(cpu_.pending_cost, PAUSE_JUMP_PS);
  charge_cpu_time();
  m_.io_delay();
  stop_if_stopped();
}

uint32_t Interpretation::port_in(uint16_t port, int size) {
  if (m_.stopped()) return ~0u;
  charge_cpu_time();
  const uint32_t v = size == 1 ? m_.port_read(port) : port_in_wide(port, size);
  stop_if_stopped();
  return v;
}

// A 16- or 32-bit input from 8-bit ports: consecutive byte cycles.
uint32_t Interpretation::port_in_wide(uint16_t port, int size) {
  uint32_t v = 0;
  for (int i = 0; i < size; ++i) v |= uint32_t(m_.port_read(uint16_t(port + i))) << (8 * i);
  return v;
}

void Interpretation::port_out(uint16_t port, int size, uint32_t value) {
  if (m_.stopped()) return;
  charge_cpu_time();
  if (size == 1) m_.port_write(port, uint8_t(value));
  else port_out_wide(port, size, value);
  stop_if_stopped();
}

void Interpretation::port_out_wide(uint16_t port, int size, uint32_t value) {
  for (int i = 0; i < size; ++i) {
    m_.port_write(uint16_t(port + i), uint8_t(value >> (8 * i)));
    if (m_.stopped()) break;
  }
}

uint64_t Interpretation::memory_read(uint32_t linear, unsigned size) {
  if (m_.stopped()) return ~uint64_t(0);
  charge_cpu_time();
  const uint64_t v = size == 1 ? m_.mem_read(linear) : memory_read_wide(linear, size);
  stop_if_stopped();
  return v;
}

// A wider access is a run of byte cycles from the lowest address up, as the bus sizes it.
uint64_t Interpretation::memory_read_wide(uint32_t linear, unsigned size) {
  uint64_t v = 0;
  for (unsigned i = 0; i < size; ++i) v |= uint64_t(m_.mem_read(linear + i)) << (8 * i);
  return v;
}

void Interpretation::memory_write(uint32_t linear, unsigned size, uint64_t value) {
  if (m_.stopped()) return;
  charge_cpu_time();
  if (size == 1) m_.mem_write(linear, uint8_t(value));
  else memory_write_wide(linear, size, value);
  stop_if_stopped();
}

void Interpretation::memory_write_wide(uint32_t linear, unsigned size, uint64_t value) {
  for (unsigned i = 0; i < size; ++i) m_.mem_write(linear + i, uint8_t(value >> (8 * i)));
}

uint8_t Interpretation::exchange(uint32_t linear, uint8_t value) {
  if (m_.stopped()) return 0xFF;
  charge_cpu_time();
  uint8_t v;
  if (m_.device_mapped(linear & (sim::MEMORY_SIZE - 1))) {
    v = m_.exchange_byte(linear, value);
  } else {  // above 1 MiB with the A20 gate off, the exchange wraps to RAM
    v = m_.mem_read(linear);
    if (!m_.stopped()) m_.mem_write(linear, value);
  }
  stop_if_stopped();
  return v;
}

uint64_t Interpretation::msr_read(uint32_t index) {
  if (m_.stopped()) return 0;
  charge_cpu_time();
  const uint64_t v = m_.msr_read(index);
  stop_if_stopped();
  return v;
}

void Interpretation::msr_write(uint32_t index, uint64_t value) {
  if (m_.stopped()) return;
  charge_cpu_time();
  m_.msr_write(index, value);
  stop_if_stopped();
}

void Interpretation::cache_invalidate() {
  if (m_.stopped()) return;
  charge_cpu_time();
  m_.cache_invalidate();
  stop_if_stopped();
}

// The processor as the service calls see it.
class Interpretation::Services final : public ServiceCpu {
 public:
  explicit Services(Interpretation& i) : i_(i) {}
  uint32_t reg(Reg r) override { return i_.cpu_.reg[r]; }
  void set_reg(Reg r, uint32_t value) override { i_.cpu_.reg[r] = value; }
  uint16_t seg(Seg s) override { return i_.cpu_.seg[s]; }
  void set_seg(Seg s, uint16_t value) override { i_.cpu_.seg[s] = value; }
  uint32_t eip() override { return i_.cpu_.eip; }
  uint32_t eflags() override { return i_.cpu_.eflags; }
  void set_eflags(uint32_t value) override { i_.cpu_.eflags = value; }
  void go_on_at(uint16_t cs, uint16_t ip) override { i_.redirect(cs, ip); }
  void stop() override { i_.cpu_.stop(); }

 private:
  Interpretation& i_;
};

void Interpretation::interrupt(uint8_t number) {
  if (m_.stopped()) {
    cpu_.stop();
    return;
  }
  charge_cpu_time();
  Services services(*this);
  service_calls_.serve(number, services);
}

}  // namespace runner
