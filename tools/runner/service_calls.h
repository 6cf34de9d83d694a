// The software interrupts a real-mode program makes, served by the simulated BIOS and DOS for
// whichever processor model runs it: the registers handed to the service and back, and DOS's
// call of the program's own critical-error handler (INT 24h) on DOS's stack, whose IRET
// returns to DOS's INT F1h, where the answer in AL completes the call.
#pragma once
#include <cstdint>

#include "sim/machine.h"

namespace runner {

// What the service calls need of a processor.
class ServiceCpu {
 public:
  enum Reg { EAX, ECX, EDX, EBX, ESP, EBP, ESI, EDI };
  enum Seg { ES, CS, SS, DS };
  virtual uint32_t reg(Reg r) = 0;
  virtual void set_reg(Reg r, uint32_t value) = 0;
  virtual uint16_t seg(Seg s) = 0;
  virtual void set_seg(Seg s, uint16_t value) = 0;
  virtual uint32_t eip() = 0;
  virtual uint32_t eflags() = 0;
  virtual void set_eflags(uint32_t value) = 0;
  // The processor goes on at CS:IP, not where the interrupt would return.
  virtual void go_on_at(uint16_t cs, uint16_t ip) = 0;
  // The processor is to stop (the machine stopped).
  virtual void stop() = 0;

 protected:
  ~ServiceCpu() = default;
};

class ServiceCalls {
 public:
  explicit ServiceCalls(sim::Machine& machine) : m_(machine) {}
  // Forgets a handler call left by an earlier run.
  void reset() { critical_ = decltype(critical_){}; }
  // INT n (or INT 20h, served as INT 21h AH=4Ch): the processor's IP is past it, its time
  // handed to the machine, the machine running.
  void serve(uint8_t number, ServiceCpu& cpu);

 private:
  void start_critical_handler(ServiceCpu& cpu);
  void finish_critical_handler(ServiceCpu& cpu);
  void set_words(ServiceCpu& cpu, const sim::CpuRegs& r, const sim::CpuRegs* before);

  sim::Machine& m_;
  struct {
    bool active = false;
    sim::CpuRegs call;  // the caller's registers at its INT 21h
    uint16_t cs = 0, ip = 0, ss = 0, sp = 0;
    uint32_t eflags = 0;
  } critical_;
};

}  // namespace runner
