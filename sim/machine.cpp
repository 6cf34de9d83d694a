#include "sim/machine.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace sim {

namespace {

// BIOS data area locations the video and keyboard services keep.
constexpr uint32_t BDA_VIDEO_MODE = 0x449;
constexpr uint32_t BDA_SCREEN_COLUMNS = 0x44A;
constexpr uint32_t BDA_CURSOR_POS_PAGE0 = 0x450;  // column, then row
constexpr uint32_t BDA_CURSOR_TYPE = 0x460;       // end scan line, then start scan line
constexpr uint32_t BDA_ACTIVE_PAGE = 0x462;
constexpr uint32_t BDA_ROWS_MINUS_ONE = 0x484;

constexpr uint8_t CURSOR_DEFAULT_START = 0x06;  // the colour adapter's underline cursor
constexpr uint8_t CURSOR_DEFAULT_END = 0x07;
constexpr uint8_t BLANK_ATTRIBUTE = 0x07;

// INT 15h answers.
constexpr uint8_t BIOS_UNSUPPORTED = 0x86;

constexpr uint32_t MSR_CACHE_CONTROL = 0x1000;
constexpr uint64_t MSR_CACHE_ENABLE_BIT = 0x80;

// The timer interrupt that wakes a halted processor comes every 54.9 ms.
constexpr uint64_t TIMER_TICK_NS = 54925493;

}  // namespace

const char* stop_reason_name(StopReason r) {
  switch (r) {
    case StopReason::None: return "running";
    case StopReason::Exit: return "exit";
    case StopReason::Halted: return "halted";
    case StopReason::Restarted: return "restarted";
    case StopReason::WaitingForKey: return "waiting for key";
    case StopReason::TimeLimit: return "time limit";
    case StopReason::Interrupted: return "interrupted";
    case StopReason::PowerOff: return "power off";
    case StopReason::Reset: return "reset";
  }
  return "?";
}

std::string seconds_text(uint64_t ns) {
  // Whole seconds and nanoseconds apart: a double would round a 9-decimal time.
  char text[48];
  std::snprintf(text, sizeof text, "%llu.%09llu", static_cast<unsigned long long>(ns / 1000000000u),
                static_cast<unsigned long long>(ns % 1000000000u));
  std::string s = text;
  while (s.back() == '0') s.pop_back();
  if (s.back() == '.') s.pop_back();
  return s;
}

std::string outcome_text(const Machine& machine) {
  if (machine.stop_reason() == StopReason::Exit) return "exit " + std::to_string(machine.exit_status());
  if (machine.stop_reason() == StopReason::PowerOff) {
    return "power off at " + seconds_text(machine.power_off_ns()) + " s";
  }
  if (machine.stop_reason() == StopReason::Reset) return "reset at " + seconds_text(machine.reset_ns()) + " s";
  return stop_reason_name(machine.stop_reason());
}

Machine::Machine(const MachineConfig& config)
    : config_(config), ram_(MEMORY_SIZE, 0), time_limit_ns_(uint64_t(config.time_limit_s * 1e9)) {
  // Power-on state of the BIOS: colour text mode 3 with a blank screen.
  set_video_mode(0x03);
  next_check_ns_ = time_limit_ns_;
  board_ = std::make_unique<Board>(*this, config.board);
  boot_dos();
}

Machine::~Machine() = default;

void Machine::boot_dos() {
  dos_.reset();
  dos_ = std::make_unique<Dos>(*this, config_.directory, config_.dos_memory_kib);
  // The drive's write protection and free space belong to the diskette, not to DOS.
  if (config_.dir_readonly || config_.disk_free_bytes)
    dos_->set_drive(config_.dir_readonly, config_.disk_free_bytes ? *config_.disk_free_bytes : dos_->free_bytes());
}

void Machine::restart_dos() {
  boot_dos();
  stop_reason_ = StopReason::None;
  exit_status_ = 0;
}

void Machine::map_device(uint32_t first, uint32_t last, MemoryDevice* device) {
  for (uint32_t page = first >> PAGE_SHIFT; page <= (last >> PAGE_SHIFT) && page < PAGE_COUNT; ++page)
    pages_[page] = device;
}

void Machine::set_periodic(uint64_t interval_ns, std::function<void()> fn) {
  periodic_interval_ns_ = interval_ns;
  periodic_ = std::move(fn);
  next_periodic_ns_ = clock_.now_ns() + interval_ns;
  schedule_next_check();
}

void Machine::at_time(uint64_t at_ns, std::function<void()> fn) {
  events_.push_back({at_ns, std::move(fn)});
  next_check_ns_ = std::min(next_check_ns_, at_ns);
}

void Machine::power_off_at(uint64_t at_ns) {
  power_off_ns_ = at_ns;
  at_time(at_ns, [this] {
    if (stopped()) return;  // a reset at the same instant came first
    board_->power_off();
    stop(StopReason::PowerOff);
  });
}

void Machine::reset_at(uint64_t at_ns) {
  reset_ns_ = at_ns;
  at_time(at_ns, [this] {
    if (stopped()) return;
    board_->system_reset();
    stop(StopReason::Reset);
  });
}

void Machine::on_clock_check() {
  const uint64_t now = clock_.now_ns();
  // Events that are due, earliest first; one may schedule another.
  for (;;) {
    auto due = events_.end();
    for (auto it = events_.begin(); it != events_.end(); ++it)
      if (it->at_ns <= now && (due == events_.end() || it->at_ns < due->at_ns)) due = it;
    if (due == events_.end()) break;
    std::function<void()> fn = std::move(due->fn);
    events_.erase(due);
    fn();
  }
  if (now >= time_limit_ns_ && !stopped()) stop(StopReason::TimeLimit);
  if (periodic_ && now >= next_periodic_ns_) {
    next_periodic_ns_ = now + periodic_interval_ns_;
    periodic_();
  }
  schedule_next_check();
}

void Machine::schedule_next_check() {
  next_check_ns_ = periodic_ ? std::min(time_limit_ns_, next_periodic_ns_) : time_limit_ns_;
  for (const TimedEvent& e : events_) next_check_ns_ = std::min(next_check_ns_, e.at_ns);
}

void Machine::record(uint32_t address, TraceKind kind, uint8_t value, uint8_t extra) {
  trace_.record({clock_.now_ns(), address, kind, value, extra});
}

uint8_t Machine::device_read(MemoryDevice* d, uint32_t physical) {
  clock_.advance(ROM_ACCESS_NS);
  const uint8_t v = d->read(physical);
  if (trace_.recording(TraceKind::MemRead)) record(physical, TraceKind::MemRead, v, 0);
  check_clock();
  return v;
}

void Machine::device_write(MemoryDevice* d, uint32_t physical, uint8_t value) {
  clock_.advance(ROM_ACCESS_NS);
  if (trace_.recording(TraceKind::MemWrite)) record(physical, TraceKind::MemWrite, value, 0);
  d->write(physical, value);
  check_clock();
}

uint8_t Machine::exchange_byte(uint32_t physical, uint8_t value) {
  physical &= MEMORY_SIZE - 1;
  // A locked exchange: a read cycle and a write cycle with the bus held between them.
  if (MemoryDevice* d = pages_[physical >> PAGE_SHIFT]) {
    clock_.advance(ROM_ACCESS_NS);
    const uint8_t old = d->read(physical);
    clock_.advance(ROM_ACCESS_NS);
    if (trace_.recording(TraceKind::Exchange)) record(physical, TraceKind::Exchange, value, old);
    d->write(physical, value);
    check_clock();
    return old;
  }
  clock_.advance(2 * MEM_ACCESS_NS);
  const uint8_t old = ram_[physical];
  ram_[physical] = value;
  return old;
}

void Machine::halt() {
  if (!interrupt_flag_) {
    // Nothing but a reset or an NMI wakes the processor now.
    stop(StopReason::Halted);
    return;
  }
  // The next timer tick wakes it.
  const uint64_t now = clock_.now_ns();
  clock_.advance(TIMER_TICK_NS - now % TIMER_TICK_NS);
  check_clock();
}

uint64_t Machine::msr_read(uint32_t index) {
  if (index == MSR_CACHE_CONTROL) return msr_1000_;
  return 0;
}

void Machine::msr_write(uint32_t index, uint64_t value) {
  if (index == MSR_CACHE_CONTROL) {
    msr_1000_ = value;
    cache_enabled_ = (value & MSR_CACHE_ENABLE_BIT) != 0;
  }
}

void Machine::cache_invalidate() { ++cache_invalidations_; }

void Machine::stop(StopReason reason, int exit_status) {
  if (stopped()) return;
  stop_reason_ = reason;
  exit_status_ = exit_status;
}

void Machine::interrupt(uint8_t number, CpuRegs& regs) {
  clock_.advance(SERVICE_CALL_NS);
  if (trace_.recording(TraceKind::Interrupt))
    trace_.record({clock_.now_ns(), number, TraceKind::Interrupt, regs.ah(), regs.al()});
  switch (number) {
    case 0x10: bios_video(regs); break;
    case 0x15: bios_system(regs); break;
    case 0x16: bios_keyboard(regs); break;
    case 0x21: dos_->int21(regs); break;
    default: break;  // no handler: the vector points at an IRET
  }
  check_clock();
}

uint8_t Machine::cursor_row() const { return peek(BDA_CURSOR_POS_PAGE0 + 1); }
uint8_t Machine::cursor_column() const { return peek(BDA_CURSOR_POS_PAGE0); }
uint8_t Machine::cursor_start() const { return peek(BDA_CURSOR_TYPE + 1); }
uint8_t Machine::cursor_end() const { return peek(BDA_CURSOR_TYPE); }

void Machine::set_video_mode(uint8_t mode) {
  poke(BDA_VIDEO_MODE, mode);
  poke16(BDA_SCREEN_COLUMNS, SCREEN_COLUMNS);
  poke(BDA_ROWS_MINUS_ONE, SCREEN_ROWS - 1);
  poke(BDA_ACTIVE_PAGE, 0);
  poke16(BDA_CURSOR_POS_PAGE0, 0);
  poke(BDA_CURSOR_TYPE + 1, CURSOR_DEFAULT_START);
  poke(BDA_CURSOR_TYPE, CURSOR_DEFAULT_END);
  for (int i = 0; i < SCREEN_COLUMNS * SCREEN_ROWS; ++i) {
    poke(TEXT_BUFFER + 2 * i, ' ');
    poke(TEXT_BUFFER + 2 * i + 1, BLANK_ATTRIBUTE);
  }
}

void Machine::bios_video(CpuRegs& r) {
  switch (r.ah()) {
    case 0x00: set_video_mode(r.al() & 0x7F); break;
    case 0x01:  // set cursor type: CH start, CL end
      poke(BDA_CURSOR_TYPE + 1, r.ch());
      poke(BDA_CURSOR_TYPE, r.cl());
      break;
    case 0x02:  // set cursor position on page BH
      if (r.bh() == 0) {
        poke(BDA_CURSOR_POS_PAGE0, r.dl());
        poke(BDA_CURSOR_POS_PAGE0 + 1, r.dh());
      }
      break;
    case 0x03:  // read cursor position and type
      r.cx = uint16_t(cursor_start() << 8 | cursor_end());
      r.dx = r.bh() == 0 ? uint16_t(cursor_row() << 8 | cursor_column()) : 0;
      break;
    case 0x06:    // scroll a window up; AL = 0 blanks it
    case 0x07: {  // scroll it down
      const int top = r.ch(), left = r.cl();
      const int bottom = std::min<int>(r.dh(), SCREEN_ROWS - 1);
      const int right = std::min<int>(r.dl(), SCREEN_COLUMNS - 1);
      const int height = bottom - top + 1;
      const int lines = (r.al() == 0 || r.al() >= height) ? height : r.al();
      const bool up = r.ah() == 0x06;
      for (int i = 0; i < height; ++i) {
        const int row = up ? top + i : bottom - i;
        const int src = up ? row + lines : row - lines;
        for (int col = left; col <= right; ++col) {
          const uint32_t dst = TEXT_BUFFER + 2 * (row * SCREEN_COLUMNS + col);
          if (src < top || src > bottom) {
            poke(dst, ' ');
            poke(dst + 1, r.bh());
          } else {
            poke16(dst, peek16(TEXT_BUFFER + 2 * (src * SCREEN_COLUMNS + col)));
          }
        }
      }
      break;
    }
    case 0x0F:  // current video mode
      r.ax = uint16_t(SCREEN_COLUMNS << 8 | peek(BDA_VIDEO_MODE));
      r.bx = uint16_t(r.bx & 0x00FF);
      break;
    default: break;
  }
}

void Machine::bios_system(CpuRegs& r) {
  const BoardProfile& p = board_->profile();
  switch (r.ah()) {
    case 0xC8:  // processor cache control: AL = 0 off, 1 on
      if (p.cache_service_supported) {
        if (r.al() == 0x00) cache_enabled_ = false;
        if (r.al() == 0x01) cache_enabled_ = true;
        r.set_ah(0);
        r.set_carry(false);
      } else {
        r.set_ah(BIOS_UNSUPPORTED);
        r.set_carry(true);
      }
      break;
    case 0xC9:  // processor type code in CH
      r.set_ah(0);
      r.set_ch(p.cpu_type_code);
      r.set_carry(false);
      break;
    default:
      r.set_ah(BIOS_UNSUPPORTED);
      r.set_carry(true);
      break;
  }
}

void Machine::bios_keyboard(CpuRegs& r) {
  switch (r.ah()) {
    case 0x00:
    case 0x10: {  // wait for and take a keystroke
      auto k = keyboard_.take();
      if (!k) {
        stop(StopReason::WaitingForKey);
        return;
      }
      r.ax = k->bios_word();
      break;
    }
    case 0x01:
    case 0x11: {  // is a keystroke waiting? ZF clear and AX = key when one is
      auto k = keyboard_.peek();
      if (!k) {
        // The program polls for a key that will never come.
        stop(StopReason::WaitingForKey);
        r.set_zero(true);
        return;
      }
      r.ax = k->bios_word();
      r.set_zero(false);
      break;
    }
    case 0x02: r.set_al(0); break;  // shift flags: none held
    default: break;
  }
}

}  // namespace sim
