// A real-mode DOS program run on the simulated PC by the project's own processor model
// (tools/runner/x86_cpu.*), as run_emulated runs it under Unicorn: the same loading, the
// same services, the same processor time and so the same bus cycles at the same moments.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "sim/machine.h"
#include "tools/runner/emulated.h"
#include "tools/runner/service_calls.h"
#include "tools/runner/x86_cpu.h"

namespace runner {

struct LoadedProcess;

class Interpretation final : public X86Bus {
 public:
  explicit Interpretation(sim::Machine& machine);
  Interpretation(const Interpretation&) = delete;
  Interpretation& operator=(const Interpretation&) = delete;

  // Runs a program load_dos_program has just placed, as run_emulated does; each run starts
  // from a fresh processor.
  bool run_loaded(const DosProgram& program, const LoadedProcess& process, std::string* error);

  // Two-block polling loops run in one go (on unless turned off); applies from the next run.
  void set_shortcuts(bool on) { cpu_.set_poll_loops(on); }
  // The polling loops whose passes the processor made in one go in the last run.
  ShortcutReport shortcuts() const;

  // The bus.
  void describe_block(uint32_t address, uint32_t size, BlockInfo* info) override;
  void block(uint32_t address, uint32_t size, uint32_t tag, uint64_t cost) override;
  void pause() override;
  uint32_t port_in(uint16_t port, int size) override;
  void port_out(uint16_t port, int size, uint32_t value) override;
  uint64_t memory_read(uint32_t linear, unsigned size) override;
  void memory_write(uint32_t linear, unsigned size, uint64_t value) override;
  uint8_t exchange(uint32_t linear, uint8_t value) override;
  void interrupt(uint8_t number) override;
  uint64_t msr_read(uint32_t index) override;
  void msr_write(uint32_t index, uint64_t value) override;
  void cache_invalidate() override;

 private:
  void set_up(uint16_t cs, uint16_t ip, uint16_t ss, uint16_t sp, uint16_t ds, uint16_t es, uint32_t image_base,
              size_t image_size);
  void fault(const std::string& what);
  // The cycles of a 16- or 32-bit IN or OUT, or of a wider access to a device's memory (kept
  // apart from the byte's, the common one).
  __attribute__((noinline)) uint32_t port_in_wide(uint16_t port, int size);
  __attribute__((noinline)) void port_out_wide(uint16_t port, int size, uint32_t value);
  __attribute__((noinline)) uint64_t memory_read_wide(uint32_t linear, unsigned size);
  __attribute__((noinline)) void memory_write_wide(uint32_t linear, unsigned size, uint64_t value);
  // Hands the processor time run up since the last bus cycle to the machine, so that every
  // cycle it sees, and the time limit, come at the right moment.
  void charge_cpu_time() {
    // Often nothing is pending: a cycle in the same block as the one before.
    if (cpu_.pending_cost < 1000) return;
    const uint64_t ns = cpu_.pending_cost / 1000;
    cpu_.pending_cost -= ns * 1000;
    m_.cpu_time(ns);
  }
  // The machine follows the processor's interrupt flag where it can matter to it: at HLT, at
  // a software interrupt and at the end of a run.
  void sync_interrupt_flag() { m_.set_interrupt_flag((cpu_.eflags & X86Cpu::IF) != 0); }
  // Once the machine has stopped, the processor stops at the end of its block.
  void stop_if_stopped() {
    if (m_.stopped()) cpu_.stop();
  }
  class Services;
  void redirect(uint16_t cs, uint16_t ip) {
    cpu_.seg[X86Cpu::CS] = cs;
    cpu_.eip = ip;
    redirected_ = true;
    cpu_.stop();
  }

  sim::Machine& m_;
  std::vector<uint8_t> plain_;     // by 4 KiB page below the device area: plain RAM
  X86Cpu cpu_;
  std::vector<uint8_t> pause_at_;  // by linear address: a `jmp $+2` of the image starts here
  // The processor time not yet handed to the machine is the processor's pending cost, in
  // picoseconds.
  std::string fault_;
  ServiceCalls service_calls_;
  bool redirected_ = false;  // the processor goes on at CS:IP as set, not where it stopped
};

}  // namespace runner
