// The host build's primitives: each one is a bus cycle, an instruction or a software
// interrupt of the simulated PC. Near data of the program lives in host memory, so DOS
// services that take a near buffer pass it through a transfer buffer in the process block,
// as a DOS extender does.
#include <algorithm>
#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/host/host_run.h"
#include "platform/host/work_costs.h"
#include "platform/platform.h"

namespace {

sim::Machine* g_machine = nullptr;
std::jmp_buf g_run_env;
uint16_t g_psp = 0;

constexpr uint16_t TRANSFER_OFFSET = dos_api::PSP_SIZE;  // just after the PSP
constexpr uint16_t TRANSFER_SIZE = host::PROCESS_PARAGRAPHS * 16 - TRANSFER_OFFSET;
constexpr uint16_t FIND_RECORD_OFFSET = TRANSFER_OFFSET;
constexpr uint16_t STRING_OFFSET = TRANSFER_OFFSET + 0x40;

[[gnu::always_inline]] inline sim::Machine& m() { return *g_machine; }

// AX of a DOS call: the function in AH, its argument in AL.
constexpr uint16_t dos_call(uint8_t function, uint8_t al = 0) { return uint16_t(function << 8 | al); }

uint32_t physical(uint16_t segment, uint16_t offset) { return (uint32_t(segment) << 4) + offset; }

// Ends the program's run once the machine has stopped: exit, halt, restart, no more keys.
[[gnu::always_inline]] inline void check_stop() {
  if (g_machine->stopped()) std::longjmp(g_run_env, 1);
}

// The program's critical-error handler, as the real-mode build has it: the vector points
// into the process block (where no code of the host build can run), and a critical error
// met there is answered here.
constexpr uint16_t CRITICAL_HANDLER_OFFSET = dos_api::PSP_FCB1;  // the PSP's first FCB area, unused
int16_t g_critical_code = -1;
uint8_t g_critical_answer = dos_api::CRITICAL_FAIL;
uint16_t g_old_critical_segment = 0, g_old_critical_offset = 0;
bool g_critical_installed = false;

// ---- The program's own work between bus cycles ------------------------------------------
// The host processor runs the program's instructions in no machine time, but the reference
// machine (a 386DX at 33 MHz) does not: between two bus cycles it runs the loop arithmetic,
// calls and table look-ups of the program, and a slow processor can miss a refresh flip or
// poll fewer times. So before each bus cycle the host build charges the time the reference
// machine's processor takes from the previous bus cycle to this one. That time depends on
// the code path, which the pair of cycles identifies (the RTC index write is told apart by
// the register it selects: the status and the seconds reads run different code). The build
// measures the costs on the ROMFLASH.EXE it has just made, under emulation
// (tools/runner/emulated.cpp charges each translated block at the 386DX-33 rate), averaged
// over a good update and the worst case of every family (platform/host/work_costs.h,
// bench/README.md). Memory cycles to plain RAM are not bus cycles of
// a device here (under emulation they are part of the processor's work), nor are MSR and
// cache instructions.
using namespace host_work;

// Cycle classes: every (kind, selector) of the table gets one; anything else shares class 0.
class WorkModel {
 public:
  static constexpr int MAX_CLASSES = MAX_CYCLE_CLASSES + 1;  // class 0: cycles the table does not name
  WorkModel() {
    auto klass = [&](CycleKind kind, uint32_t selector) -> uint8_t {
      uint8_t* slot = slot_for(kind, selector);
      if (*slot == 0) {
        if (classes_ == MAX_CYCLE_CLASSES) std::abort();  // the measuring tool refuses such a table
        *slot = ++classes_;
      }
      return *slot;
    };
    for (size_t i = 0; i < WORK_COST_COUNT; ++i) {
      const WorkCost& w = WORK_COSTS[i];
      const uint8_t a = klass(w.prev_kind, w.prev_selector), b = klass(w.kind, w.selector);
      cost_[a][b] = w.ns;
    }
  }
  uint8_t of(CycleKind kind, uint32_t selector) { return *slot_for(kind, selector); }
  // The same for the cycles the flash loops make by the million, without the kind's switch.
  uint8_t of_port_in(uint16_t port) const { return in_[port]; }
  uint8_t of_port_out(uint16_t port, uint8_t value) const {
    return port == RTC_INDEX_PORT ? rtc_index_[value] : out_[port];
  }
  uint8_t of_fixed(CycleKind kind) const { return fixed_[kind]; }
  uint32_t cost(uint8_t from, uint8_t to) const { return cost_[from][to]; }

 private:
  uint8_t* slot_for(CycleKind kind, uint32_t selector) {
    switch (kind) {
      case PORT_IN: return &in_[selector & 0xFFFF];
      case PORT_OUT:
        return (selector & 0xFFFF) == RTC_INDEX_PORT ? &rtc_index_[(selector >> 16) & 0xFF] : &out_[selector & 0xFFFF];
      case INTERRUPT: return &interrupt_[selector & 0xFF];
      default: return &fixed_[kind];
    }
  }
  uint8_t classes_ = 0;
  uint8_t in_[0x10000] = {}, out_[0x10000] = {}, rtc_index_[256] = {}, interrupt_[256] = {}, fixed_[START + 1] = {};
  uint32_t cost_[MAX_CLASSES][MAX_CLASSES] = {};
};

WorkModel* g_work = nullptr;
uint8_t g_last_cycle = 0;

// Charges the work since the previous bus cycle, of class c; the machine may stop at its time
// limit.
[[gnu::always_inline]] inline void work_before_class(uint8_t c) {
  const uint32_t ns = g_work->cost(g_last_cycle, c);
  g_last_cycle = c;
  if (ns != 0) {
    m().cpu_time(ns);
    check_stop();
  }
}

void work_before(CycleKind kind, uint32_t selector) { work_before_class(g_work->of(kind, selector)); }

void work_before_memory(CycleKind kind, uint16_t segment, uint16_t offset) {
  if (m().device_mapped(physical(segment, offset))) work_before_class(g_work->of_fixed(kind));
}

void call(uint8_t number, sim::CpuRegs& regs) {
  work_before(INTERRUPT, number);
  m().interrupt(number, regs);
  // DOS waits for the handler the vector names: the host build's own, or none it can run.
  while (number == dos_api::INT_DOS && m().dos().critical_error_pending() && !m().stopped()) {
    const uint32_t vector = uint32_t(dos_api::INT_CRITICAL_ERROR) * 4;
    const bool ours = m().peek16(vector) == CRITICAL_HANDLER_OFFSET && m().peek16(vector + 2) == g_psp;
    if (ours) g_critical_code = int16_t(m().dos().critical_error().code & 0x00FF);
    m().dos().finish_critical_error(ours ? g_critical_answer : dos_api::CRITICAL_FAIL, regs);
  }
  check_stop();
}

void put_transfer(uint16_t offset, const void* data, size_t n) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  for (size_t i = 0; i < n; ++i) m().poke(physical(g_psp, uint16_t(offset + i)), p[i]);
}

void get_transfer(uint16_t offset, void* data, size_t n) {
  uint8_t* p = static_cast<uint8_t*>(data);
  for (size_t i = 0; i < n; ++i) p[i] = m().peek(physical(g_psp, uint16_t(offset + i)));
}

void put_string(const char* text) {
  const size_t n = std::min<size_t>(std::strlen(text), TRANSFER_SIZE - (STRING_OFFSET - TRANSFER_OFFSET) - 1);
  put_transfer(STRING_OFFSET, text, n);
  m().poke(physical(g_psp, uint16_t(STRING_OFFSET + n)), 0);
}

int16_t find_call(uint8_t function, uint16_t attribute_mask, FindRecord* record) {
  sim::CpuRegs r;
  r.ax = dos_call(dos_api::FN_SET_DTA);  // the DTA is the find record in the transfer buffer
  r.ds = g_psp;
  r.dx = FIND_RECORD_OFFSET;
  call(dos_api::INT_DOS, r);
  r = {};
  r.ax = dos_call(function);
  r.cx = attribute_mask;
  r.ds = g_psp;
  r.dx = STRING_OFFSET;
  call(dos_api::INT_DOS, r);
  get_transfer(FIND_RECORD_OFFSET, record->bytes, FIND_RECORD_SIZE);
  return r.carry() ? 1 : 0;
}

// The program's writable data as the partial link gathered it, and its initial image.
extern "C" {
__attribute__((weak)) extern char __start_romflash_state[];
__attribute__((weak)) extern char __stop_romflash_state[];
}
std::vector<char>* g_initial_state = nullptr;

// Plain byte copies: the section also holds sanitizer padding between variables.
__attribute__((no_sanitize("address"))) void copy_bytes(volatile char* dst, const volatile char* src, size_t n) {
  for (size_t i = 0; i < n; ++i) dst[i] = src[i];
}

// The same for the save program's own data.
extern "C" {
__attribute__((weak)) extern char __start_romsave_state[];
__attribute__((weak)) extern char __stop_romsave_state[];
}
std::vector<char>* g_initial_save_state = nullptr;

void restore_section(char* start, char* stop, std::vector<char>** initial) {
  if (!start || !stop) return;
  const size_t n = size_t(stop - start);
  if (!*initial) {
    *initial = new std::vector<char>(n);
    copy_bytes((*initial)->data(), start, n);
    return;
  }
  copy_bytes(start, (*initial)->data(), n);
}

void restore_program_state() {
  restore_section(__start_romflash_state, __stop_romflash_state, &g_initial_state);
  restore_section(__start_romsave_state, __stop_romsave_state, &g_initial_save_state);
  g_critical_code = -1;
  g_critical_answer = dos_api::CRITICAL_FAIL;
  g_critical_installed = false;
}

}  // namespace

namespace host {

namespace {

// Loads the process and runs `body` until the machine stops.
void run_process(sim::Machine& machine, const std::string& tail, const std::function<void()>& body) {
  restore_program_state();
  g_machine = &machine;
  if (!g_work) g_work = new WorkModel();
  g_last_cycle = g_work->of(START, 0);
  g_psp = machine.dos().create_process(PROCESS_PARAGRAPHS, tail);
  if (g_psp == 0) {
    machine.stop(sim::StopReason::Exit, 255);  // DOS cannot load the program at all
    g_machine = nullptr;
    return;
  }
  if (setjmp(g_run_env) == 0) {
    body();
    exit_process(0);
  }
  g_machine = nullptr;
}

}  // namespace

void run_program(sim::Machine& machine, const std::vector<std::string>& args, Program program) {
  std::string tail;
  for (const std::string& a : args) tail += " " + a;
  std::vector<const char*> argv;
  argv.push_back(program == Program::Save ? "ROMSAVE" : "ROMFLASH");
  for (const std::string& a : args) argv.push_back(a.c_str());
  argv.push_back(nullptr);
  const auto entry = program == Program::Save ? romsave_main : program_main;
  run_process(machine, tail, [&] { exit_process(uint8_t(entry(int(args.size() + 1), argv.data()))); });
}

void run_function(sim::Machine& machine, const std::function<void()>& body) { run_process(machine, "", body); }

}  // namespace host

// ---- Ports, memory, processor -------------------------------------------------------------

uint8_t port_read(uint16_t port) {
  work_before_class(g_work->of_port_in(port));
  const uint8_t v = m().port_read(port);
  check_stop();
  return v;
}

void port_write(uint16_t port, uint8_t value) {
  work_before_class(g_work->of_port_out(port, value));
  m().port_write(port, value);
  check_stop();
}

uint8_t mem_read(uint16_t segment, uint16_t offset) {
  work_before_memory(DEVICE_READ, segment, offset);
  const uint8_t v = m().mem_read(physical(segment, offset));
  check_stop();
  return v;
}

uint16_t mem_read16(uint16_t segment, uint16_t offset) {
  work_before_memory(DEVICE_READ, segment, offset);
  const uint8_t lo = m().mem_read(physical(segment, offset));
  const uint8_t hi = m().mem_read(physical(segment, uint16_t(offset + 1)));
  check_stop();
  return uint16_t(lo | hi << 8);
}

void mem_write(uint16_t segment, uint16_t offset, uint8_t value) {
  work_before_memory(DEVICE_WRITE, segment, offset);
  m().mem_write(physical(segment, offset), value);
  check_stop();
}

void mem_write16(uint16_t segment, uint16_t offset, uint16_t value) {
  work_before_memory(DEVICE_WRITE, segment, offset);
  m().mem_write(physical(segment, offset), uint8_t(value));
  m().mem_write(physical(segment, uint16_t(offset + 1)), uint8_t(value >> 8));
  check_stop();
}

void mem_write32(uint16_t segment, uint16_t offset, uint32_t value) {
  work_before_memory(DEVICE_WRITE, segment, offset);
  for (uint16_t i = 0; i < 4; ++i) m().mem_write(physical(segment, uint16_t(offset + i)), uint8_t(value >> (8 * i)));
  check_stop();
}

void io_delay() {
  work_before_class(g_work->of_fixed(PAUSE));
  m().io_delay();
}

void exchange_byte(uint16_t segment, uint16_t offset, uint8_t value) {
  work_before_memory(EXCHANGE, segment, offset);
  m().exchange_byte(physical(segment, offset), value);
  check_stop();
}

CpuFlags flags_save() {
  // Bit 1 of the flags register always reads as 1.
  return CpuFlags(0x0002 | (m().interrupts_enabled() ? FLAG_INTERRUPT : 0));
}

void flags_restore(CpuFlags flags) { m().set_interrupt_flag((flags & FLAG_INTERRUPT) != 0); }
void interrupts_off() { m().set_interrupt_flag(false); }
void interrupts_on() { m().set_interrupt_flag(true); }

void halt_processor() {
  m().halt();
  check_stop();
}

// ---- BIOS ---------------------------------------------------------------------------------

static void bios_call(uint8_t number, BiosRegs& regs) {
  sim::CpuRegs r;
  r.ax = regs.ax;
  r.bx = regs.bx;
  r.cx = regs.cx;
  r.dx = regs.dx;
  r.flags = regs.flags;
  call(number, r);
  regs.ax = r.ax;
  regs.bx = r.bx;
  regs.cx = r.cx;
  regs.dx = r.dx;
  regs.flags = r.flags;
}

void bios_video(BiosRegs& regs) { bios_call(0x10, regs); }
void bios_keyboard(BiosRegs& regs) { bios_call(0x16, regs); }
void bios_system(BiosRegs& regs) { bios_call(0x15, regs); }

MsrValue msr_read(uint32_t index) {
  const uint64_t v = m().msr_read(index);
  return MsrValue{uint32_t(v), uint32_t(v >> 32)};
}

void msr_write(uint32_t index, MsrValue value) { m().msr_write(index, uint64_t(value.high) << 32 | value.low); }

void cache_invalidate() { m().cache_invalidate(); }

// ---- DOS ----------------------------------------------------------------------------------

int16_t find_first(const char* pattern, uint16_t attribute_mask, FindRecord* record) {
  put_string(pattern);
  return find_call(dos_api::FN_FIND_FIRST, attribute_mask, record);
}

int16_t find_next(FindRecord* record) {
  put_transfer(FIND_RECORD_OFFSET, record->bytes, FIND_RECORD_SIZE);
  return find_call(dos_api::FN_FIND_NEXT, 0, record);
}

Stream open_for_reading(const char* name) {
  put_string(name);
  sim::CpuRegs r;
  r.ax = dos_call(dos_api::FN_OPEN, dos_api::OPEN_READ_ONLY);
  r.ds = g_psp;
  r.dx = STRING_OFFSET;
  call(dos_api::INT_DOS, r);
  return r.carry() ? NO_STREAM : Stream(r.ax);
}

uint16_t read_bytes_far(Stream stream, uint16_t segment, uint16_t offset, uint16_t count) {
  if (stream == NO_STREAM) return 0;
  sim::CpuRegs r;
  r.ax = dos_call(dos_api::FN_READ);
  r.bx = uint16_t(stream);
  r.cx = count;
  r.ds = segment;
  r.dx = offset;
  call(dos_api::INT_DOS, r);
  return r.carry() ? 0 : r.ax;
}

uint16_t read_bytes(Stream stream, void* buffer, uint16_t count) {
  uint16_t total = 0;
  uint8_t* out = static_cast<uint8_t*>(buffer);
  while (total < count) {
    const uint16_t chunk = std::min<uint16_t>(uint16_t(count - total), TRANSFER_SIZE);
    const uint16_t got = read_bytes_far(stream, g_psp, TRANSFER_OFFSET, chunk);
    get_transfer(TRANSFER_OFFSET, out + total, got);
    total = uint16_t(total + got);
    if (got < chunk) break;
  }
  return total;
}

int16_t seek_to(Stream stream, uint32_t offset) {
  sim::CpuRegs r;
  r.ax = dos_call(dos_api::FN_SEEK, dos_api::SEEK_FROM_START);
  r.bx = uint16_t(stream);
  r.cx = uint16_t(offset >> 16);
  r.dx = uint16_t(offset);
  call(dos_api::INT_DOS, r);
  return r.carry() ? 1 : 0;
}

void close_stream(Stream stream) {
  if (stream == NO_STREAM) return;
  sim::CpuRegs r;
  r.ax = dos_call(dos_api::FN_CLOSE);
  r.bx = uint16_t(stream);
  call(dos_api::INT_DOS, r);
}

uint16_t far_alloc(uint16_t size) {
  sim::CpuRegs r;
  r.ax = dos_call(dos_api::FN_ALLOCATE);
  r.bx = uint16_t((uint32_t(size) + 15) / 16);
  call(dos_api::INT_DOS, r);
  return r.carry() ? 0 : r.ax;
}

void far_free(uint16_t segment) {
  if (segment == 0) return;
  sim::CpuRegs r;
  r.ax = dos_call(dos_api::FN_FREE);
  r.es = segment;
  call(dos_api::INT_DOS, r);
}

uint8_t read_char() {
  sim::CpuRegs r;
  r.ax = dos_call(dos_api::FN_INPUT_NO_ECHO);
  call(dos_api::INT_DOS, r);
  return r.al();
}

void write_char(uint8_t ch) {
  sim::CpuRegs r;
  r.ax = dos_call(dos_api::FN_WRITE_CHAR);
  r.dx = ch;
  call(dos_api::INT_DOS, r);
}

void write_text(const char* text) {
  size_t n = std::strlen(text);
  while (n > 0) {
    const uint16_t chunk = uint16_t(std::min<size_t>(n, TRANSFER_SIZE));
    put_transfer(TRANSFER_OFFSET, text, chunk);
    sim::CpuRegs r;
    r.ax = dos_call(dos_api::FN_WRITE);
    r.bx = dos_api::STDOUT_HANDLE;
    r.cx = chunk;
    r.ds = g_psp;
    r.dx = TRANSFER_OFFSET;
    call(dos_api::INT_DOS, r);
    text += chunk;
    n -= chunk;
  }
}

void exit_process(uint8_t status) {
  sim::CpuRegs r;
  r.ax = dos_call(dos_api::FN_EXIT, status);
  m().interrupt(dos_api::INT_DOS, r);
  std::longjmp(g_run_env, 1);
}

void set_text_mode() {
  sim::CpuRegs r;
  r.ax = 0x0003;
  call(0x10, r);
}

void cursor_off() {
  sim::CpuRegs r;
  r.ax = 0x0100;
  r.cx = 0x2000;  // start scan line with bit 5 set: no cursor
  call(0x10, r);
}

void clear_screen() {
  sim::CpuRegs r;
  r.ax = 0x0600;  // scroll up, 0 lines: blank the window
  r.bx = 0x0700;
  r.cx = 0x0000;
  r.dx = 0x184F;  // rows 0-24, columns 0-79
  call(0x10, r);
}

// ---- Writing files ------------------------------------------------------------------------

uint16_t dos_version() {
  sim::CpuRegs r;
  r.ax = dos_call(dos_api::FN_VERSION);
  call(dos_api::INT_DOS, r);
  return uint16_t(r.al() << 8 | r.ah());
}

uint16_t create_file(const char* name, uint16_t exclusive, Stream* stream) {
  put_string(name);
  sim::CpuRegs r;
  r.ax = dos_call(exclusive ? dos_api::FN_CREATE_NEW : dos_api::FN_CREATE);
  r.ds = g_psp;
  r.dx = STRING_OFFSET;
  call(dos_api::INT_DOS, r);
  if (r.carry()) return r.ax;
  *stream = Stream(r.ax);
  return 0;
}

uint16_t write_bytes_far(Stream stream, uint16_t segment, uint16_t offset, uint16_t count, uint16_t* written) {
  sim::CpuRegs r;
  r.ax = dos_call(dos_api::FN_WRITE);
  r.bx = uint16_t(stream);
  r.cx = count;
  r.ds = segment;
  r.dx = offset;
  call(dos_api::INT_DOS, r);
  if (r.carry()) return r.ax;
  *written = r.ax;
  return 0;
}

uint16_t delete_file(const char* name) {
  put_string(name);
  sim::CpuRegs r;
  r.ax = dos_call(dos_api::FN_DELETE);
  r.ds = g_psp;
  r.dx = STRING_OFFSET;
  call(dos_api::INT_DOS, r);
  return r.carry() ? r.ax : 0;
}

uint32_t disk_free_bytes() {
  sim::CpuRegs r;
  r.ax = dos_call(dos_api::FN_FREE_SPACE);
  r.dx = dos_api::DRIVE_CURRENT;
  call(dos_api::INT_DOS, r);
  if (r.ax == dos_api::FREE_SPACE_UNKNOWN) return 0xFFFFFFFF;
  return uint32_t(r.ax) * r.cx * r.bx;
}

void critical_error_handler_install() {
  if (g_critical_installed) return;
  g_critical_code = -1;
  g_critical_answer = dos_version() >= dos_api::VERSION_CRITICAL_FAIL ? dos_api::CRITICAL_FAIL : dos_api::CRITICAL_IGNORE;
  sim::CpuRegs r;
  r.ax = dos_call(dos_api::FN_GET_VECTOR, dos_api::INT_CRITICAL_ERROR);
  call(dos_api::INT_DOS, r);
  g_old_critical_segment = r.es;
  g_old_critical_offset = r.bx;
  r = {};
  r.ax = dos_call(dos_api::FN_SET_VECTOR, dos_api::INT_CRITICAL_ERROR);
  r.ds = g_psp;
  r.dx = CRITICAL_HANDLER_OFFSET;
  call(dos_api::INT_DOS, r);
  g_critical_installed = true;
}

void critical_error_handler_remove() {
  if (!g_critical_installed) return;
  sim::CpuRegs r;
  r.ax = dos_call(dos_api::FN_SET_VECTOR, dos_api::INT_CRITICAL_ERROR);
  r.ds = g_old_critical_segment;
  r.dx = g_old_critical_offset;
  call(dos_api::INT_DOS, r);
  g_critical_installed = false;
}

int16_t critical_error_taken() {
  const int16_t code = g_critical_code;
  g_critical_code = -1;
  return code;
}
