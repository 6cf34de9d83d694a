// The simulated PC: 1 MiB of memory, the I/O port bus, the processor state the program can
// see (interrupt flag, halt, MSR, cache), BIOS and DOS services, all on one virtual clock.
#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/board.h"
#include "sim/clock.h"
#include "sim/dos.h"
#include "sim/keyboard.h"
#include "sim/trace.h"

namespace sim {

constexpr uint32_t MEMORY_SIZE = 0x100000;
constexpr uint32_t PAGE_SHIFT = 12;  // memory-mapped devices claim 4 KiB pages
constexpr uint32_t PAGE_COUNT = MEMORY_SIZE >> PAGE_SHIFT;
constexpr uint32_t TEXT_BUFFER = 0xB8000;  // colour text buffer, 80 x 25 cells of 2 bytes
constexpr int SCREEN_COLUMNS = 80;
constexpr int SCREEN_ROWS = 25;

// A device that answers memory cycles in the pages it claims.
class MemoryDevice {
 public:
  virtual ~MemoryDevice() = default;
  virtual uint8_t read(uint32_t physical) = 0;
  virtual void write(uint32_t physical, uint8_t value) = 0;
};

// Register image of a software interrupt.
struct CpuRegs {
  uint16_t ax = 0, bx = 0, cx = 0, dx = 0, si = 0, di = 0, bp = 0, ds = 0, es = 0, flags = 0;
  uint8_t ah() const { return uint8_t(ax >> 8); }
  uint8_t al() const { return uint8_t(ax); }
  void set_ah(uint8_t v) { ax = uint16_t((ax & 0x00FF) | (v << 8)); }
  void set_al(uint8_t v) { ax = uint16_t((ax & 0xFF00) | v); }
  uint8_t bh() const { return uint8_t(bx >> 8); }
  uint8_t bl() const { return uint8_t(bx); }
  uint8_t ch() const { return uint8_t(cx >> 8); }
  uint8_t cl() const { return uint8_t(cx); }
  void set_ch(uint8_t v) { cx = uint16_t((cx & 0x00FF) | (v << 8)); }
  uint8_t dh() const { return uint8_t(dx >> 8); }
  uint8_t dl() const { return uint8_t(dx); }
  void set_carry(bool on) { flags = on ? uint16_t(flags | 0x0001) : uint16_t(flags & ~0x0001); }
  void set_zero(bool on) { flags = on ? uint16_t(flags | 0x0040) : uint16_t(flags & ~0x0040); }
  bool carry() const { return flags & 0x0001; }
};

// Interrupted: the host ended the run (a front-end told to quit, a test that has seen enough).
// PowerOff: the supply was cut at a chosen machine time (a rehearsal of a power failure).
// Reset: the board's reset line was asserted at a chosen machine time (a rehearsal of the reset
// button or a watchdog during the update).
enum class StopReason { None, Exit, Halted, Restarted, WaitingForKey, TimeLimit, Interrupted, PowerOff, Reset };

struct MachineConfig {
  BoardProfile board;
  std::string directory = ".";        // the current drive and directory of the simulated DOS
  uint32_t dos_memory_kib = 580;      // conventional memory free for programs
  double time_limit_s = 3600.0;       // virtual time after which the machine is stopped
  uint32_t rtc_start_seconds = 12 * 3600;  // time of day at power-on
  bool dir_readonly = false;                // the drive is write-protected
  std::optional<uint32_t> disk_free_bytes;  // free space of the drive (default: a 1.44 MB diskette's)
  // Which specimen of its flash chip the board carries: erase and program times are drawn
  // from it, and the same seed gives the same chip.
  uint64_t chip_seed = PulseFlashChip::DEFAULT_SEED;
};

class Machine {
 public:
  explicit Machine(const MachineConfig& config);
  ~Machine();
  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;

  const MachineConfig& config() const { return config_; }
  Clock& clock() { return clock_; }
  Board& board() { return *board_; }
  Keyboard& keyboard() { return keyboard_; }
  Dos& dos() { return *dos_; }
  const Dos& dos() const { return *dos_; }
  const Board& board() const { return *board_; }
  Trace& trace() { return trace_; }

  // ---- Bus cycles ----
  // Every cycle is charged to the clock, offered to the trace, and followed by the check of
  // the time limit; the common cases are inline, forced so even where an instrumented build's
  // larger bodies would leave them calls, because the flash loops make millions.
  [[gnu::always_inline]] uint8_t port_read(uint16_t port) {
    clock_.advance(PORT_ACCESS_NS);
    ++port_cycles_;
    const uint8_t v = board_->port_read(port);
    if (trace_.recording(TraceKind::PortIn)) record(port, TraceKind::PortIn, v, 0);
    check_clock();
    return v;
  }
  [[gnu::always_inline]] void port_write(uint16_t port, uint8_t value) {
    clock_.advance(PORT_ACCESS_NS);
    ++port_cycles_;
    if (trace_.recording(TraceKind::PortOut)) record(port, TraceKind::PortOut, value, 0);
    board_->port_write(port, value);
    check_clock();
  }
  [[gnu::always_inline]] uint8_t mem_read(uint32_t physical) {
    physical &= MEMORY_SIZE - 1;
    if (MemoryDevice* d = pages_[physical >> PAGE_SHIFT]) return device_read(d, physical);
    clock_.advance(MEM_ACCESS_NS);
    return ram_[physical];
  }
  [[gnu::always_inline]] void mem_write(uint32_t physical, uint8_t value) {
    physical &= MEMORY_SIZE - 1;
    if (MemoryDevice* d = pages_[physical >> PAGE_SHIFT]) {
      device_write(d, physical, value);
      return;
    }
    clock_.advance(MEM_ACCESS_NS);
    ram_[physical] = value;
  }
  // A locked exchange; returns the byte the read cycle found (the processor's register gets it).
  uint8_t exchange_byte(uint32_t physical, uint8_t value);
  [[gnu::always_inline]] void io_delay() {
    clock_.advance(IO_DELAY_NS);
    if (trace_.recording(TraceKind::IoDelay)) record(0, TraceKind::IoDelay, 0, 0);
  }
  // Port cycles since power-on, reads and writes (benchmarks count the bus's work).
  uint64_t port_cycles() const { return port_cycles_; }
  // Time the processor spends on instructions that make no bus cycle of their own (an
  // emulated processor charges what it executes); the time limit and the periodic callback
  // are checked as after any bus cycle.
  [[gnu::always_inline]] void cpu_time(uint64_t ns) {
    clock_.advance(ns);
    cpu_ns_ += ns;
    check_clock();
  }
  // All the processor time charged so far (the host build's costs for the program's own
  // work, or what the emulated processor executed).
  uint64_t cpu_ns() const { return cpu_ns_; }

  // Memory as the hardware holds it, without a bus cycle (front-ends, tests, loaders).
  uint8_t* ram() { return ram_.data(); }
  uint8_t peek(uint32_t physical) const { return ram_[physical & (MEMORY_SIZE - 1)]; }
  uint16_t peek16(uint32_t physical) const { return uint16_t(peek(physical) | peek(physical + 1) << 8); }
  void poke(uint32_t physical, uint8_t v) { ram_[physical & (MEMORY_SIZE - 1)] = v; }
  void poke16(uint32_t physical, uint16_t v) {
    poke(physical, uint8_t(v));
    poke(physical + 1, uint8_t(v >> 8));
  }
  void map_device(uint32_t first, uint32_t last, MemoryDevice* device);
  // Whether a device answers the memory cycles of the page holding `physical`.
  bool device_mapped(uint32_t physical) const {
    return pages_[(physical & (MEMORY_SIZE - 1)) >> PAGE_SHIFT] != nullptr;
  }

  // ---- Processor ----
  bool interrupts_enabled() const { return interrupt_flag_; }
  void set_interrupt_flag(bool on) { interrupt_flag_ = on; }
  void halt();
  uint64_t msr_read(uint32_t index);
  void msr_write(uint32_t index, uint64_t value);
  void cache_invalidate();
  bool cache_enabled() const { return cache_enabled_; }
  uint32_t cache_invalidations() const { return cache_invalidations_; }

  // A software interrupt served by the simulated BIOS (10h, 15h, 16h) or DOS (21h).
  void interrupt(uint8_t number, CpuRegs& regs);

  // ---- The end of a run ----
  void stop(StopReason reason, int exit_status = 0);
  // DOS booted afresh on the running machine: the memory arena one free block again, no open
  // file, no output, and the machine running. Memory outside the arena's control blocks, the
  // board and the clock keep their state (harnesses that call program code many times).
  void restart_dos();
  bool stopped() const { return stop_reason_ != StopReason::None; }
  StopReason stop_reason() const { return stop_reason_; }
  int exit_status() const { return exit_status_; }

  // Called about every `interval` of virtual time while the program runs (front-ends use it
  // to redraw a live view).
  void set_periodic(uint64_t interval_ns, std::function<void()> fn);

  // Calls `fn` once, at the first bus cycle (or service) that reaches machine time `at_ns`:
  // events of the board's own, such as a supply that fails at a given moment.
  void at_time(uint64_t at_ns, std::function<void()> fn);

  // The power fails at machine time `at_ns`: the flash's Vpp falls and the machine stops, its
  // flash holding what its cells held at that instant. A run that ends earlier ends as it does.
  void power_off_at(uint64_t at_ns);
  uint64_t power_off_ns() const { return power_off_ns_; }
  // A system reset at machine time `at_ns` (Board::system_reset), and the machine stops there.
  // With a power cut too, the earlier of the two happens.
  void reset_at(uint64_t at_ns);
  uint64_t reset_ns() const { return reset_ns_; }

  // The BIOS cursor of page 0 (row, column from 0) and its shape.
  uint8_t cursor_row() const;
  uint8_t cursor_column() const;
  uint8_t cursor_start() const;
  uint8_t cursor_end() const;

 private:
  void boot_dos();  // DOS on the drive as configured
  void bios_video(CpuRegs& r);
  void bios_system(CpuRegs& r);
  void bios_keyboard(CpuRegs& r);
  void set_video_mode(uint8_t mode);
  [[gnu::always_inline]] void check_clock() {
    if (clock_.now_ns() >= next_check_ns_) on_clock_check();
  }
  void on_clock_check();
  void schedule_next_check();
  // The slower halves of the bus cycles, out of line.
  // The event at this instant, built here rather than in the inline cycle (whose frame then
  // holds no event an instrumented build would guard on every cycle).
  void record(uint32_t address, TraceKind kind, uint8_t value, uint8_t extra);
  uint8_t device_read(MemoryDevice* d, uint32_t physical);
  void device_write(MemoryDevice* d, uint32_t physical, uint8_t value);

  MachineConfig config_;
  Clock clock_;
  std::vector<uint8_t> ram_;
  std::array<MemoryDevice*, PAGE_COUNT> pages_{};
  std::unique_ptr<Board> board_;
  std::unique_ptr<Dos> dos_;
  Keyboard keyboard_;
  Trace trace_;

  uint64_t cpu_ns_ = 0;
  bool interrupt_flag_ = true;
  bool cache_enabled_ = true;
  uint32_t cache_invalidations_ = 0;
  uint64_t msr_1000_ = 0x80;

  uint64_t port_cycles_ = 0;

  StopReason stop_reason_ = StopReason::None;
  int exit_status_ = 0;

  uint64_t time_limit_ns_;
  uint64_t next_check_ns_ = 0;
  uint64_t periodic_interval_ns_ = 0;
  uint64_t next_periodic_ns_ = 0;
  std::function<void()> periodic_;
  struct TimedEvent {
    uint64_t at_ns;
    std::function<void()> fn;
  };
  std::vector<TimedEvent> events_;  // not yet due, in no particular order
  uint64_t power_off_ns_ = 0;
  uint64_t reset_ns_ = 0;
};

const char* stop_reason_name(StopReason r);
// How a run ended, as the front-end reports it: "exit N", "halted", "restarted",
// "waiting for key", "time limit", "power off at S s" or "reset at S s".
std::string outcome_text(const Machine& machine);
// A machine time in seconds, to the nanosecond, without trailing zeros ("8.5", "13.400000001").
std::string seconds_text(uint64_t ns);

}  // namespace sim
