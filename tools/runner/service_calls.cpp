#include "tools/runner/service_calls.h"

#include "sim/dos.h"

namespace runner {

namespace {
constexpr uint8_t INT_DOS_TERMINATE = 0x20;  // served as INT 21h AH=4Ch, status 0
constexpr uint8_t INT_DOS = 0x21;
constexpr uint16_t DOS_EXIT_STATUS_0 = 0x4C00;
constexpr uint32_t EFLAGS_CARRY = 0x0001;
constexpr uint32_t EFLAGS_ZERO = 0x0040;
constexpr uint32_t EFLAGS_INTERRUPT = 0x0200;
// The flags a service returns; the rest are the caller's, as after the handler's IRET.
constexpr uint32_t RESULT_FLAGS = EFLAGS_CARRY | EFLAGS_ZERO;
}  // namespace

// The 16-bit registers a service sets (their upper halves stay), each only where it changed
// when `before` is given.
void ServiceCalls::set_words(ServiceCpu& cpu, const sim::CpuRegs& r, const sim::CpuRegs* before) {
  const struct {
    ServiceCpu::Reg reg;
    uint16_t sim::CpuRegs::*field;
  } words[] = {{ServiceCpu::EAX, &sim::CpuRegs::ax}, {ServiceCpu::EBX, &sim::CpuRegs::bx},
               {ServiceCpu::ECX, &sim::CpuRegs::cx}, {ServiceCpu::EDX, &sim::CpuRegs::dx},
               {ServiceCpu::ESI, &sim::CpuRegs::si}, {ServiceCpu::EDI, &sim::CpuRegs::di},
               {ServiceCpu::EBP, &sim::CpuRegs::bp}};
  for (const auto& w : words) {
    if (before && before->*w.field == r.*w.field) continue;
    cpu.set_reg(w.reg, (cpu.reg(w.reg) & 0xFFFF0000u) | r.*w.field);
  }
  if (!before || before->ds != r.ds) cpu.set_seg(ServiceCpu::DS, r.ds);
  if (!before || before->es != r.es) cpu.set_seg(ServiceCpu::ES, r.es);
}

void ServiceCalls::serve(uint8_t number, ServiceCpu& cpu) {
  const uint32_t eflags = cpu.eflags();
  m_.set_interrupt_flag((eflags & EFLAGS_INTERRUPT) != 0);
  sim::CpuRegs r;
  r.ax = uint16_t(cpu.reg(ServiceCpu::EAX));
  r.bx = uint16_t(cpu.reg(ServiceCpu::EBX));
  r.cx = uint16_t(cpu.reg(ServiceCpu::ECX));
  r.dx = uint16_t(cpu.reg(ServiceCpu::EDX));
  r.si = uint16_t(cpu.reg(ServiceCpu::ESI));
  r.di = uint16_t(cpu.reg(ServiceCpu::EDI));
  r.bp = uint16_t(cpu.reg(ServiceCpu::EBP));
  r.ds = cpu.seg(ServiceCpu::DS);
  r.es = cpu.seg(ServiceCpu::ES);
  r.flags = uint16_t(eflags);
  const sim::CpuRegs before = r;
  if (number == INT_DOS_TERMINATE) {
    r.ax = DOS_EXIT_STATUS_0;
    number = INT_DOS;
  }
  if (number == sim::DOS_CRITICAL_RETURN_INT && critical_.active) {
    finish_critical_handler(cpu);
    return;
  }
  m_.interrupt(number, r);
  if (number == INT_DOS && m_.dos().critical_error_pending() && !m_.stopped()) {
    critical_.active = true;
    critical_.call = before;
    critical_.cs = cpu.seg(ServiceCpu::CS);
    critical_.ip = uint16_t(cpu.eip());
    critical_.ss = cpu.seg(ServiceCpu::SS);
    critical_.sp = uint16_t(cpu.reg(ServiceCpu::ESP));
    critical_.eflags = eflags;
    start_critical_handler(cpu);
    return;
  }
  // What the service returned, as the processor has it after the handler's IRET.
  set_words(cpu, r, &before);
  cpu.set_eflags((eflags & ~RESULT_FLAGS) | (r.flags & RESULT_FLAGS));
  if (m_.stopped()) cpu.stop();
}

// As DOS calls the handler: AH the kind of error, AL the drive, DI the error code, an IRET
// frame on DOS's stack that returns into DOS, interrupts masked as by INT.
void ServiceCalls::start_critical_handler(ServiceCpu& cpu) {
  const sim::Dos::CriticalError e = m_.dos().critical_error();
  const uint16_t ss = sim::DOS_CODE_SEGMENT;
  uint16_t sp = sim::DOS_CRITICAL_STACK_TOP;
  const uint32_t stack = uint32_t(ss) << 4;
  const auto push = [&](uint16_t v) {
    sp = uint16_t(sp - 2);
    m_.poke16(stack + sp, v);
  };
  push(uint16_t(critical_.eflags));
  push(sim::DOS_CODE_SEGMENT);
  push(sim::DOS_CRITICAL_RETURN_OFFSET);
  cpu.set_seg(ServiceCpu::SS, ss);
  cpu.set_reg(ServiceCpu::ESP, sp);
  cpu.set_reg(ServiceCpu::EAX, uint32_t(e.ah) << 8 | e.drive);
  cpu.set_reg(ServiceCpu::EDI, e.code);
  cpu.set_eflags(critical_.eflags & ~EFLAGS_INTERRUPT);
  m_.set_interrupt_flag(false);
  cpu.go_on_at(m_.peek16(0x24 * 4 + 2), m_.peek16(0x24 * 4));
}

// The handler's IRET came back to DOS: its answer in AL completes the call (or retries it),
// and the caller resumes after its INT 21h.
void ServiceCalls::finish_critical_handler(ServiceCpu& cpu) {
  const uint8_t answer = uint8_t(cpu.reg(ServiceCpu::EAX));
  sim::CpuRegs r = critical_.call;
  m_.dos().finish_critical_error(answer, r);
  if (m_.stopped()) {
    critical_.active = false;
    cpu.stop();
    return;
  }
  if (m_.dos().critical_error_pending()) {  // a retry met the error again
    start_critical_handler(cpu);
    return;
  }
  critical_.active = false;
  set_words(cpu, r, nullptr);
  cpu.set_seg(ServiceCpu::SS, critical_.ss);
  cpu.set_reg(ServiceCpu::ESP, critical_.sp);
  cpu.set_eflags((critical_.eflags & ~RESULT_FLAGS) | (r.flags & RESULT_FLAGS));
  m_.set_interrupt_flag((critical_.eflags & EFLAGS_INTERRUPT) != 0);
  cpu.go_on_at(critical_.cs, critical_.ip);
}

}  // namespace runner
