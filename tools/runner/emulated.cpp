// The real-mode program under Unicorn. The processor sees the machine's RAM directly; every
// page a device answers (the adapter ROM and BIOS area C0000h-FFFFFh, and whatever else the
// board maps) is memory-mapped I/O into Machine::mem_read/mem_write, so flash windows see
// the same cycles, in the same order and at the same cost, as from the host build. IN and
// OUT are the machine's port cycles, INT 10h/15h/16h/21h its BIOS and DOS.
//
// Unicorn leaves a few instructions unhooked: RDMSR, WRMSR and INVD, the locked exchange
// (which reaches memory-mapped I/O as a plain read and write) and `jmp $+2`, the recovery
// pause. The loader finds their opcodes in the program image and puts a code hook on each
// place one of the first four could start (one hook over each run of adjacent places, none
// for an exchange between two registers); the hook looks at the bytes there when the
// processor gets to it. Unicorn walks every code hook
// at each hooked instruction, so the pause, by far the most frequent of them, has none: a
// jump ends a translated block, so a block whose last two bytes are a `jmp $+2` of the image
// is a pause block, and the pause is charged when the block after it is entered, which is
// when the jump has been made.
//
// Loops that poll a device (the refresh waits on port 61h, millions of passes an update) are
// found by what they do, not by their bytes: at an IN that starts a translated block the
// runner works out the pass that follows (tools/runner/loop_pass.*) and, once the processor
// has run passes of that path exactly as worked out, makes the passes itself: the plainest
// kind in closed form, others (a call, port writes, pauses, stack stores) reduced to data
// (see loop_head_in).
//
// Unicorn 2.0.1 as found: register reads inside I/O and MMIO callbacks give a stale EIP (so
// nothing here depends on it), a new EIP written in a code hook is not taken up (so RDMSR's
// result is put in at the next instruction), code cannot run from memory-mapped I/O (a fetch
// there fails with UC_ERR_FETCH_PROT: a program jumping into the BIOS ROM is reported as
// faulted), and every write to RAM passes its self-modifying-code check, about 0.3 us each,
// which makes call-heavy 16-bit code run only a few times faster than the real 386. Unicorn
// 2.1.1 has a fast store path (2.1.2 to 2.1.4 lose it again for real mode): the build warns
// about any other version.
//
// Time: the processor is charged for each translated block it enters, by the block's size
// in bytes, at the rate of a 386DX at 33 MHz; port, memory-device and service cycles add
// their own costs inside the machine, and a recovery pause costs what it costs natively.
#include "tools/runner/emulated.h"

#include "tools/runner/cpu_time.h"
#include "tools/runner/dos_loader.h"
#include "tools/runner/interpreted.h"
#include "tools/runner/loop_pass.h"
#include "tools/runner/service_calls.h"

#include <unicorn/unicorn.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>

namespace runner {

namespace {

// ---- Processor -----------------------------------------------------------------------------

constexpr uint8_t OP_TWO_BYTE = 0x0F;
constexpr uint8_t OP2_WRMSR = 0x30;
constexpr uint8_t OP2_RDMSR = 0x32;
constexpr uint8_t OP2_INVD = 0x08;
constexpr uint8_t OP2_MOV_TO_DEBUG = 0x23;  // MOV DRn, r32
constexpr uint8_t OP_XCHG_BYTE = 0x86;  // xchg r/m8, r8
constexpr uint8_t OP_JMP_SHORT = 0xEB;  // with displacement 00h: jmp $+2
constexpr uint8_t OP_INT = 0xCD;
constexpr uint8_t OP_INT3 = 0xCC;
constexpr uint8_t OP_INTO = 0xCE;
constexpr uint8_t OP_HLT = 0xF4;
constexpr uint8_t PREFIX_ES = 0x26, PREFIX_CS = 0x2E, PREFIX_SS = 0x36, PREFIX_DS = 0x3E;
constexpr uint8_t PREFIX_FS = 0x64, PREFIX_GS = 0x65;
constexpr uint8_t PREFIX_OPERAND = 0x66, PREFIX_ADDRESS = 0x67;
constexpr uint8_t PREFIX_LOCK = 0xF0, PREFIX_REPNE = 0xF2, PREFIX_REP = 0xF3;
constexpr int MAX_PREFIXES = 4;

constexpr uint32_t EFLAGS_INTERRUPT = 0x0200;
constexpr uint32_t INITIAL_EFLAGS = 0x0202;  // bit 1 always set; DOS starts programs with interrupts on

// Memory the processor can address in real mode: 1 MiB, and FFFF:0010-FFFF:FFFF above it,
// which wraps to the bottom while the A20 gate is off (the machine masks the address).
constexpr uint32_t DEVICE_AREA_BASE = 0xC0000;
constexpr uint32_t HIGH_AREA_BASE = sim::MEMORY_SIZE;
constexpr uint32_t HIGH_AREA_SIZE = 0x10000;
constexpr uint32_t PAGE_SIZE = 1u << sim::PAGE_SHIFT;
// An address uc_emu_start never reaches, so that only a stop or hlt ends a stretch of emulation.
constexpr uint64_t NO_END_ADDRESS = 0x200000;

bool is_prefix(uint8_t b) {
  switch (b) {
    case PREFIX_ES: case PREFIX_CS: case PREFIX_SS: case PREFIX_DS: case PREFIX_FS: case PREFIX_GS:
    case PREFIX_OPERAND: case PREFIX_ADDRESS: case PREFIX_LOCK: case PREFIX_REPNE: case PREFIX_REP:
      return true;
    default:
      return false;
  }
}

}  // namespace

// The processor of one machine. Unicorn's engine is opened, the memory mapped and the
// port, interrupt and block hooks set at the first run; every later run starts from the
// processor's state as it was then, with the translated code and the previous program's
// instruction hooks dropped and every per-run field as at construction.
class Emulation {
 public:
  Emulation(sim::Machine& machine, uint32_t translation_buffer_bytes)
      : m_(machine), translation_buffer_bytes_(translation_buffer_bytes), ram_(machine.ram()) {}
  ~Emulation() {
    if (reset_state_) uc_context_free(reset_state_);
    if (uc_) uc_close(uc_);
  }
  Emulation(const Emulation&) = delete;
  Emulation& operator=(const Emulation&) = delete;

  bool run_loaded(const DosProgram& program, const LoadedProcess& process, std::string* error);
  void set_shortcuts(bool on) { shortcuts_next_ = on; }
  ShortcutReport shortcuts() const;

 private:
  struct Region {
    Emulation* self;
    uint32_t base;
  };
  struct Registers {
    uint16_t cs = 0, ip = 0, ss = 0, sp = 0, ds = 0, es = 0;
  };

  bool set_up(const Registers& regs, uint32_t image_base, size_t image_size);
  bool open_engine();
  void reset_engine();
  bool map_memory();
  void mark_instructions(uint32_t base, size_t size);
  // Inlined into the block hook's pause path, its hottest caller.
  __attribute__((always_inline)) inline void recovery_pause(uint32_t resume);
  bool charge_block(uint32_t address, uint32_t size);
  bool end_pause(uint32_t address);
  // Whether the block of `size` bytes that ends at `end` ends in a `jmp $+2` of the program
  // image: a recovery pause that returns to `end`.
  bool ends_in_pause(uint32_t end, uint32_t size) const {
    return size >= IO_DELAY_BYTES && end < pause_end_size_ && pause_at_[end - IO_DELAY_BYTES];
  }
  // Kept out of line, so that the block hook's common path stays a leaf.
  __attribute__((noinline)) void on_rare_block(uint32_t address, uint32_t size);
  __attribute__((noinline)) void pause_block(uint32_t address, uint32_t size);
  uint8_t loop_head_in(uint16_t port, uint8_t value);
  void start_watch(uint32_t head);
  void finish_watch(uint32_t block, uint16_t port);
  struct Head;
  uint8_t run_summary(Head& h, uint16_t port, uint8_t value);
  uint8_t run_replays(Head& h, uint16_t port, uint8_t value);
  // The most ways through one head's loop kept in reduced form.
  static constexpr size_t MAX_REPLAYS = 4;

  // Hooks.
  static uint64_t mmio_read(uc_engine*, uint64_t offset, unsigned size, void* user);
  static void mmio_write(uc_engine*, uint64_t offset, unsigned size, uint64_t value, void* user);
  static uint32_t port_in(uc_engine*, uint32_t port, int size, void* user);
  static void port_out(uc_engine*, uint32_t port, int size, uint32_t value, void* user);
  static void interrupt(uc_engine*, uint32_t number, void* user);
  static void block(uc_engine*, uint64_t address, uint32_t size, void* user);
  static void marked(uc_engine*, uint64_t address, uint32_t size, void* user);

  uint64_t memory_read(uint32_t physical, unsigned size);
  void memory_write(uint32_t physical, unsigned size, uint64_t value);
  void on_interrupt(uint32_t number);
  bool writes_debug_control(uint32_t address, uint32_t size) const;
  void on_marked(uint32_t address);
  void exchange_starts(uint32_t address, uint32_t after_prefixes, int segment_prefix, bool address32);

  uint32_t reg(int id) {
    uint32_t v = 0;
    uc_reg_read(uc_, id, &v);
    return v;
  }
  void set_reg(int id, uint32_t v) { uc_reg_write(uc_, id, &v); }
  uint32_t linear_ip() { return (reg(UC_X86_REG_CS) << 4) + (reg(UC_X86_REG_EIP) & 0xFFFF); }
  uint8_t code_byte(uint32_t linear) const { return ram_[linear & (sim::MEMORY_SIZE - 1)]; }  // as Machine::peek
  // The machine follows the processor's interrupt flag where it can matter to it: at HLT, at
  // a software interrupt and at the end of a run (reading EFLAGS makes Unicorn work out
  // every condition code, so not at every bus cycle).
  void sync_interrupt_flag() { m_.set_interrupt_flag((reg(UC_X86_REG_EFLAGS) & EFLAGS_INTERRUPT) != 0); }
  // Once the machine has stopped, the rest of the current block must not reach it.
  void stop_if_stopped() {
    if (m_.stopped()) uc_emu_stop(uc_);
  }
  void fault(const std::string& what) {
    if (!fault_.empty()) return;
    char where[32];
    std::snprintf(where, sizeof where, " at %04X:%04X", reg(UC_X86_REG_CS), reg(UC_X86_REG_EIP) & 0xFFFF);
    fault_ = what + where;
    uc_emu_stop(uc_);
  }
  // Hands the processor time run up since the last bus cycle to the machine, so that every
  // cycle it sees, and the time limit, come at the right moment.
  void charge_cpu_time() {
    const uint64_t ns = pending_ps_ / 1000;
    if (ns == 0) return;
    pending_ps_ -= ns * 1000;
    m_.cpu_time(ns);
  }

  sim::Machine& m_;
  const uint32_t translation_buffer_bytes_;  // 0: Unicorn's own size
  uc_engine* uc_ = nullptr;
  uc_context* reset_state_ = nullptr;  // the processor as the engine was opened
  bool engine_failed_ = false;
  std::vector<std::unique_ptr<Region>> regions_;
  std::vector<uc_hook> marks_;       // the current program's instruction hooks
  uint64_t pending_ps_ = 0;          // processor time not yet handed to the machine
  uint32_t after_io_delay_ = 0;      // the block after a recovery pause starts here (0: none)
  std::vector<uint8_t> pause_at_;    // by linear address: a `jmp $+2` of the image starts here
  uint32_t pause_end_size_ = 0;      // pause_at_.size()
  const uint8_t* const ram_;         // the machine's RAM
  uint32_t pause_pending_ = 0;       // the block entered last ends with a pause; it returns here
  uint32_t block_start_ = 0;         // the block entered last starts here
  uint32_t block_io_ = 0;            // port cycles the processor has made since it entered it

  // ---- Loop shortcuts ----
  // A block that starts with an IN may be the head of a loop that polls a device. At that
  // IN the runner works out the pass that follows (LoopPass); once a pass with the same path
  // (blocks and port writes) has been run by the processor and has come out exactly as
  // worked out (every block, port write, register, flag and stored byte) PROOF_PASSES
  // times, the runner makes such passes itself: each block charged as the block hook
  // charges it, each port write and the next IN as the port hooks make them, the stack
  // stores put into RAM and the registers into the processor. A pass it cannot work out,
  // or that leaves the loop, the processor runs.
  static constexpr uint32_t PROOF_PASSES = 3;
  // A head whose pass never comes back to it after this many tries is not a loop.
  static constexpr uint32_t MAX_TRIES_WITHOUT_LOOP = 64;
  class View;
  struct PathProof {
    uint64_t path = 0;
    uint32_t verified = 0;
  };
  struct Head {
    uint16_t port = 0;
    bool refused = false;    // a pass came out other than worked out: never again
    bool resting = false;    // proven, but not in closed form: the processor runs its passes
    uint32_t tries = 0;      // passes worked out that did not come back
    uint64_t passes = 0;     // passes the runner made
    uint32_t head = 0;
    std::vector<PathProof> paths;
    std::unique_ptr<CompiledPass> kept;  // the proven pass
    std::unique_ptr<PollSummary> summary;  // and its closed form
    // Proven passes of other kinds (a call, port writes, pauses, stack stores), reduced to
    // data: one for each way through the loop the head serves (a routine's loop called from
    // several places has one path per caller).
    struct Kept {
      Kept(CompiledPass p, ReducedPass r) : pass(std::move(p)), reduced(std::move(r)) {}
      CompiledPass pass;
      ReducedPass reduced;
      // The pass's blocks and port writes as the block and port hooks would charge and make
      // them from the state every pass of the loop starts in (the head block's pause pending,
      // no refill left out): processor time added, a recovery pause made, a port write.
      struct Step {
        enum Kind : uint8_t { Add, Pause, Out } kind;
        uint32_t a;  // Pause: where the jump goes; Out: the port
        uint64_t b;  // Add: picoseconds; Out: the byte
      };
      bool schedule_made = false;
      std::vector<Step> schedule;  // empty: the blocks are charged one by one
      uint32_t schedule_pause = 0;  // the pause pending at the start and end of each pass
      uint64_t schedule_ps = 0;     // all the processor time the pass adds
    };
    std::vector<Kept> replays;
    size_t last_replay = 0;  // the one that fitted last
    uint32_t misses = 0;     // head INs since the last replayed pass at which none fitted
    uint64_t replayed = 0;   // passes made in reduced form
    // The processor time of the blocks a pass in closed form enters, when none of them ends
    // with a recovery pause (their charge is then the same every pass), or 0.
    uint64_t pass_ps = 0;
    uint32_t code_begin = 0;   // the bytes that hold its code (and a few after them), as proven
    uint8_t code[32] = {};
  };
  void make_schedule(Head::Kept& k);
  bool shortcuts_on_ = true, shortcuts_next_ = true;
  // The heads met, in the order met, and by linear address the index of each plus one.
  std::vector<Head> heads_;
  std::vector<uint16_t> head_index_;
  static constexpr size_t MAX_HEADS = 0xFFFF;
  Head* find_head(uint32_t head) {
    const uint16_t i = head < head_index_.size() ? head_index_[head] : 0;
    return i ? &heads_[i - 1] : nullptr;
  }
  LoopPass pass_;
  // The registers as the processor has them at the IN being served (read when needed) and
  // as the passes made by the runner leave them (written back when the hook returns).
  static constexpr int SHADOW = LOOP_REGISTERS + 1;
  uint32_t shadow_[SHADOW] = {}, shadow_read_[SHADOW] = {};
  uint32_t shadow_valid_ = 0, shadow_dirty_ = 0;
  uint32_t segment_[6] = {};
  uint32_t segment_valid_ = 0;
  uint32_t shadow_register(int n);
  uint32_t segment_base(int segment);
  void write_back_shadow();
  PassMemory pass_memory_;
  std::vector<uint8_t> plain_pages_;
  // A pass the processor runs, to be held against what was worked out.
  struct {
    bool active = false;
    bool spoiled = false;  // something happened that the pass did not foresee
    uint32_t head = 0;
    uint64_t path = 0;
    std::vector<PassEvent> events;
    size_t next = 0;
    std::vector<PassStore> stores;
    uint32_t regs[SHADOW] = {};
  } watch_;
  void spoil_watch() {
    if (watch_.active) watch_.spoiled = true;
  }
  std::string fault_;

  // A locked exchange with a memory device: the read cycle does the whole exchange, so the
  // machine sees one exchange, and the write cycle that follows is already done.
  struct {
    bool armed = false;
    bool written = false;
    uint32_t physical = 0;
    uint8_t value = 0;
  } exchange_;
  // RDMSR: the value is put into EDX:EAX at the instruction after it.
  struct {
    bool pending = false;
    uint32_t resume = 0;
    uint64_t value = 0;
  } rdmsr_;
  class Services;
  ServiceCalls service_calls_{m_};
  bool redirected_ = false;  // the processor goes on at CS:IP as set, not where it stopped
  void redirect(uint16_t cs, uint16_t ip) {
    set_reg(UC_X86_REG_CS, cs);
    set_reg(UC_X86_REG_EIP, ip);
    redirected_ = true;
    uc_emu_stop(uc_);
  }
};

// The processor as the service calls see it.
class Emulation::Services final : public ServiceCpu {
 public:
  explicit Services(Emulation& e) : e_(e) {}
  uint32_t reg(Reg r) override { return e_.reg(REGS[r]); }
  void set_reg(Reg r, uint32_t value) override { e_.set_reg(REGS[r], value); }
  uint16_t seg(Seg s) override { return uint16_t(e_.reg(SEGS[s])); }
  void set_seg(Seg s, uint16_t value) override { e_.set_reg(SEGS[s], value); }
  uint32_t eip() override { return e_.reg(UC_X86_REG_EIP); }
  uint32_t eflags() override { return e_.reg(UC_X86_REG_EFLAGS); }
  void set_eflags(uint32_t value) override { e_.set_reg(UC_X86_REG_EFLAGS, value); }
  void go_on_at(uint16_t cs, uint16_t ip) override { e_.redirect(cs, ip); }
  void stop() override { uc_emu_stop(e_.uc_); }

 private:
  static constexpr int REGS[8] = {UC_X86_REG_EAX, UC_X86_REG_ECX, UC_X86_REG_EDX, UC_X86_REG_EBX,
                                  UC_X86_REG_ESP, UC_X86_REG_EBP, UC_X86_REG_ESI, UC_X86_REG_EDI};
  static constexpr int SEGS[4] = {UC_X86_REG_ES, UC_X86_REG_CS, UC_X86_REG_SS, UC_X86_REG_DS};
  Emulation& e_;
};

// ---- Loading -------------------------------------------------------------------------------

bool Emulation::map_memory() {
  auto map_mmio = [&](uint32_t base, uint32_t size) {
    regions_.push_back(std::make_unique<Region>(Region{this, base}));
    return uc_mmio_map(uc_, base, size, mmio_read, regions_.back().get(), mmio_write, regions_.back().get()) ==
           UC_ERR_OK;
  };
  // Below the device area, runs of plain RAM pages and runs of device pages.
  uint32_t start = 0;
  while (start < DEVICE_AREA_BASE) {
    const bool device = m_.device_mapped(start);
    uint32_t end = start + PAGE_SIZE;
    while (end < DEVICE_AREA_BASE && m_.device_mapped(end) == device) end += PAGE_SIZE;
    const bool ok = device ? map_mmio(start, end - start)
                           : uc_mem_map_ptr(uc_, start, end - start, UC_PROT_ALL, m_.ram() + start) == UC_ERR_OK;
    if (!ok) return false;
    start = end;
  }
  return map_mmio(DEVICE_AREA_BASE, sim::MEMORY_SIZE - DEVICE_AREA_BASE) && map_mmio(HIGH_AREA_BASE, HIGH_AREA_SIZE);
}

void Emulation::mark_instructions(uint32_t base, size_t size) {
  std::set<uint32_t> marks;
  pause_at_.assign(HIGH_AREA_BASE + HIGH_AREA_SIZE, 0);
  pause_end_size_ = uint32_t(pause_at_.size());
  // Each place an instruction with these opcodes could start: the opcode, or a run of
  // prefixes before it.
  auto mark = [&](size_t i) {
    marks.insert(base + uint32_t(i));
    for (int k = 1; k <= MAX_PREFIXES && i >= size_t(k) && is_prefix(code_byte(base + uint32_t(i - k))); ++k)
      marks.insert(base + uint32_t(i - k));
  };
  for (size_t i = 0; i + 1 < size; ++i) {
    const uint8_t b = code_byte(base + uint32_t(i)), next = code_byte(base + uint32_t(i + 1));
    // An exchange between two registers (ModRM mod 11b) reaches no memory: nothing to do.
    if (b == OP_XCHG_BYTE && (next >> 6) != 3) mark(i);
    if (b == OP_TWO_BYTE && (next == OP2_RDMSR || next == OP2_WRMSR || next == OP2_INVD)) {
      mark(i);
      marks.insert(base + uint32_t(i + 2));  // where a RDMSR's result is delivered
    }
    if (b == OP_JMP_SHORT && next == 0x00) pause_at_[base + i] = 1;
  }
  // Unicorn walks every code hook at each hooked instruction, so a run of adjacent places (an
  // opcode and the prefixes before it) is one hook over their range: the same instructions
  // reach it, and the walk is shorter. A RDMSR, WRMSR or INVD and the place after it (where
  // a RDMSR's result is delivered) are one range too: the byte between them is the second of
  // the instruction's two, where the hook, if a jump ever landed there, finds nothing to do.
  const auto two_byte_op_at = [&](uint32_t at) {
    const uint8_t op2 = code_byte(at + 1);
    return code_byte(at) == OP_TWO_BYTE && (op2 == OP2_RDMSR || op2 == OP2_WRMSR || op2 == OP2_INVD);
  };
  for (auto at = marks.begin(); at != marks.end();) {
    const uint32_t first = *at;
    uint32_t last = first;
    for (++at; at != marks.end() && (*at == last + 1 || (*at == last + 2 && two_byte_op_at(last))); ++at) last = *at;
    uc_hook h;
    if (uc_hook_add(uc_, &h, UC_HOOK_CODE, reinterpret_cast<void*>(marked), this, first, last) == UC_ERR_OK)
      marks_.push_back(h);
  }
}

bool Emulation::open_engine() {
  engine_failed_ = true;  // until it is done
  if (uc_open(UC_ARCH_X86, UC_MODE_16, &uc_) != UC_ERR_OK) {
    uc_ = nullptr;
    return false;
  }
  if (translation_buffer_bytes_ != 0) uc_ctl_set_tcg_buffer_size(uc_, translation_buffer_bytes_);
  if (!map_memory()) return false;
  uc_hook h;
  uc_hook_add(uc_, &h, UC_HOOK_INSN, reinterpret_cast<void*>(port_in), this, 1, 0, UC_X86_INS_IN);
  uc_hook_add(uc_, &h, UC_HOOK_INSN, reinterpret_cast<void*>(port_out), this, 1, 0, UC_X86_INS_OUT);
  uc_hook_add(uc_, &h, UC_HOOK_INTR, reinterpret_cast<void*>(interrupt), this, 1, 0);
  uc_hook_add(uc_, &h, UC_HOOK_BLOCK, reinterpret_cast<void*>(block), this, 1, 0);
  if (uc_context_alloc(uc_, &reset_state_) != UC_ERR_OK || uc_context_save(uc_, reset_state_) != UC_ERR_OK)
    return false;
  engine_failed_ = false;
  return true;
}

// Back to the state of a freshly opened engine, but for the mapping and the four hooks: the
// processor's registers (control, segment and descriptor-table registers included, so that a
// program that left real mode leaves nothing behind), no translated code (RAM is shared with
// the machine, which may have reloaded it behind the emulator's back), and none of the last
// run's state. The flush grows with the translation buffer: with Unicorn's own 1 GiB a short
// run of the loader fuzzer took some 15 ms, with 16 MiB about 4. (Unicorn 2.1.1's removal of
// the code of an address range instead crashed in tb_invalidate_phys_range after a few
// thousand runs.)
void Emulation::reset_engine() {
  for (uc_hook h : marks_) uc_hook_del(uc_, h);
  marks_.clear();
  uc_context_restore(uc_, reset_state_);
  uc_ctl_flush_tb(uc_);
  pending_ps_ = 0;
  after_io_delay_ = 0;
  pause_pending_ = 0;
  block_start_ = 0;
  block_io_ = 0;
  heads_.clear();
  std::fill(head_index_.begin(), head_index_.end(), 0);
  watch_.active = false;
  fault_.clear();
  exchange_ = decltype(exchange_){};
  rdmsr_ = decltype(rdmsr_){};
  service_calls_.reset();
  redirected_ = false;
}

bool Emulation::set_up(const Registers& r, uint32_t image_base, size_t image_size) {
  // The first run opens the engine; each later one resets it. An engine that could not be
  // opened is not tried again.
  if (engine_failed_) return false;
  if (uc_) {
    reset_engine();
  } else if (!open_engine()) {
    return false;
  }
  mark_instructions(image_base, image_size);
  head_index_.resize(DEVICE_AREA_BASE, 0);
  // A pass reads and stores plain RAM only, and never stores into the program image.
  plain_pages_.assign(DEVICE_AREA_BASE >> sim::PAGE_SHIFT, 0);
  for (uint32_t p = 0; p < plain_pages_.size(); ++p) plain_pages_[p] = !m_.device_mapped(p << sim::PAGE_SHIFT);
  pass_memory_.ram = m_.ram();
  pass_memory_.plain_page = plain_pages_.data();
  pass_memory_.limit = DEVICE_AREA_BASE;
  pass_memory_.page_shift = sim::PAGE_SHIFT;
  pass_memory_.no_store_begin = image_base;
  pass_memory_.no_store_end = image_base + uint32_t(image_size);
  shortcuts_on_ = shortcuts_next_;

  for (int id : {UC_X86_REG_EAX, UC_X86_REG_EBX, UC_X86_REG_ECX, UC_X86_REG_EDX, UC_X86_REG_ESI, UC_X86_REG_EDI,
                 UC_X86_REG_EBP, UC_X86_REG_ESP})
    set_reg(id, 0);
  set_reg(UC_X86_REG_CS, r.cs);
  set_reg(UC_X86_REG_EIP, r.ip);
  set_reg(UC_X86_REG_SS, r.ss);
  set_reg(UC_X86_REG_ESP, r.sp);
  set_reg(UC_X86_REG_DS, r.ds);
  set_reg(UC_X86_REG_ES, r.es);
  set_reg(UC_X86_REG_FS, 0);
  set_reg(UC_X86_REG_GS, 0);
  set_reg(UC_X86_REG_EFLAGS, INITIAL_EFLAGS);
  return true;
}

bool Emulation::run_loaded(const DosProgram& program, const LoadedProcess& process, std::string* error) {
  const Registers regs{process.cs, process.ip, process.ss, process.sp, process.ds, process.es};
  const uint32_t image_base = process.image_base;
  if (!set_up(regs, image_base, program.image.size())) {
    *error = "the x86 emulator could not be set up";
    return false;
  }
  m_.set_interrupt_flag(true);

  uint64_t begin = (uint32_t(regs.cs) << 4) + regs.ip;
  for (;;) {
    const uc_err e = uc_emu_start(uc_, begin, NO_END_ADDRESS, 0, 0);
    spoil_watch();
    if (e != UC_ERR_OK) fault(std::string("emulator: ") + uc_strerror(e));
    if (!fault_.empty() || m_.stopped()) break;
    if (redirected_) {
      redirected_ = false;
      begin = linear_ip();
      continue;
    }
    const uint32_t at = linear_ip();
    if (code_byte(at - 1) != OP_HLT) {
      fault("emulation ended for no known reason");
      break;
    }
    charge_cpu_time();
    sync_interrupt_flag();
    m_.halt();
    if (m_.stopped()) break;
    begin = at;
  }
  if (!m_.stopped()) charge_cpu_time();
  sync_interrupt_flag();
  // A machine that has stopped stopped first: the time charged last was spent before the
  // instruction that faulted, and the rest of a block runs on after a stop until the
  // emulator takes it up. The run then ends as the machine says.
  if (!fault_.empty() && !m_.stopped()) {
    *error = fault_;
    return false;
  }
  return true;
}

// ---- Hooks ---------------------------------------------------------------------------------

uint64_t Emulation::mmio_read(uc_engine*, uint64_t offset, unsigned size, void* user) {
  Region* r = static_cast<Region*>(user);
  return r->self->memory_read(r->base + uint32_t(offset), size);
}

void Emulation::mmio_write(uc_engine*, uint64_t offset, unsigned size, uint64_t value, void* user) {
  Region* r = static_cast<Region*>(user);
  r->self->memory_write(r->base + uint32_t(offset), size, value);
}

uint64_t Emulation::memory_read(uint32_t physical, unsigned size) {
  if (m_.stopped()) return ~uint64_t(0);
  spoil_watch();
  charge_cpu_time();
  uint64_t v = 0;
  if (size == 1 && exchange_.armed && (physical & (sim::MEMORY_SIZE - 1)) == exchange_.physical) {
    exchange_.armed = false;
    exchange_.written = true;
    v = m_.exchange_byte(physical, exchange_.value);
  } else {
    // A wider access is a run of byte cycles from the lowest address up, as the bus sizes it.
    for (unsigned i = 0; i < size; ++i) v |= uint64_t(m_.mem_read(physical + i)) << (8 * i);
  }
  stop_if_stopped();
  return v;
}

void Emulation::memory_write(uint32_t physical, unsigned size, uint64_t value) {
  if (m_.stopped()) return;
  spoil_watch();
  if (size == 1 && exchange_.written && (physical & (sim::MEMORY_SIZE - 1)) == exchange_.physical &&
      uint8_t(value) == exchange_.value) {
    exchange_.written = false;  // made by the exchange's read cycle
    return;
  }
  charge_cpu_time();
  for (unsigned i = 0; i < size; ++i) m_.mem_write(physical + i, uint8_t(value >> (8 * i)));
  stop_if_stopped();
}

uint32_t Emulation::port_in(uc_engine*, uint32_t port, int size, void* user) {
  Emulation* self = static_cast<Emulation*>(user);
  if (self->m_.stopped()) return ~0u;
  const bool first_in_block = self->block_io_++ == 0;
  self->charge_cpu_time();
  // A 16- or 32-bit input from 8-bit ports: consecutive byte cycles.
  uint32_t v = 0;
  for (int i = 0; i < size; ++i) v |= uint32_t(self->m_.port_read(uint16_t(port + i))) << (8 * i);
  if (first_in_block && size == 1 && self->shortcuts_on_ && !self->m_.stopped()) {
    // Most such INs are at heads already found to be no loop, or not one in closed form.
    const Head* h = self->find_head(self->block_start_);
    if (self->watch_.active || !h || !(h->refused || h->resting)) v = self->loop_head_in(uint16_t(port), uint8_t(v));
  } else {
    self->spoil_watch();
  }
  self->stop_if_stopped();
  return v;
}

void Emulation::port_out(uc_engine*, uint32_t port, int size, uint32_t value, void* user) {
  Emulation* self = static_cast<Emulation*>(user);
  if (self->m_.stopped()) return;
  ++self->block_io_;
  if (self->watch_.active) {
    // A port write the watched pass foresaw, byte by byte.
    for (int i = 0; i < size; ++i) {
      auto& w = self->watch_;
      const PassEvent e{PassEvent::Out, (port + uint32_t(i)) & 0xFFFF, (value >> (8 * i)) & 0xFF};
      if (w.next < w.events.size() && w.events[w.next] == e) ++w.next;
      else w.spoiled = true;
    }
  }
  self->charge_cpu_time();
  for (int i = 0; i < size; ++i) {
    self->m_.port_write(uint16_t(port + i), uint8_t(value >> (8 * i)));
    if (self->m_.stopped()) break;
  }
  self->stop_if_stopped();
}

void Emulation::interrupt(uc_engine*, uint32_t number, void* user) { static_cast<Emulation*>(user)->on_interrupt(number); }

void Emulation::on_interrupt(uint32_t number) {
  spoil_watch();
  // Software interrupts arrive with IP past the instruction, processor exceptions with IP at
  // the instruction that caused them.
  const uint32_t at = linear_ip();
  const bool software = (code_byte(at - 2) == OP_INT && code_byte(at - 1) == number) ||
                        (number == 3 && code_byte(at - 1) == OP_INT3) || (number == 4 && code_byte(at - 1) == OP_INTO);
  if (!software) {
    fault("processor exception " + std::to_string(number));
    return;
  }
  if (m_.stopped()) {
    uc_emu_stop(uc_);
    return;
  }
  charge_cpu_time();
  Services services(*this);
  service_calls_.serve(uint8_t(number), services);
}

// Entered millions of times a run: the common block is charged here and nothing else, the
// block a recovery pause returns to out of line. A stopped machine, a watched pass, a pause
// left for elsewhere (an interrupt, a stop), a block that may end in a DR7 write (its last
// three bytes start with 0Fh 23h: the exact test is on the rare path) and a charge that
// reaches the longest uncharged stretch take the rare path.
void Emulation::block(uc_engine*, uint64_t address, uint32_t size, void* user) {
  Emulation* const self = static_cast<Emulation*>(user);
  const uint32_t a = uint32_t(address);
  // An exchange that never reached a device (it went to RAM) is over by now.
  self->exchange_.armed = self->exchange_.written = false;
  self->block_start_ = a;
  self->block_io_ = 0;
  const uint32_t end = a + size;
  const uint32_t last3 = end - 3;
  if (self->m_.stopped() || self->watch_.active ||
      (self->pause_pending_ != 0 && self->pause_pending_ != a) ||
      (last3 < sim::MEMORY_SIZE - 2 && self->ram_[last3] == OP_TWO_BYTE && self->ram_[last3 + 1] == OP2_MOV_TO_DEBUG)) {
    self->on_rare_block(a, size);
    return;
  }
  if (self->pause_pending_ != 0) {
    self->pause_block(a, size);
    return;
  }
  // As charge_block: no pause to end, so the entry's refill is charged; the time is handed
  // over on the rare path when the longest uncharged stretch is reached.
  const uint64_t pending = self->pending_ps_ + block_ps(size);
  if (pending >= LONGEST_UNCHARGED_PS) {
    self->on_rare_block(a, size);
    return;
  }
  self->pending_ps_ = pending;
  if (self->ends_in_pause(end, size)) self->pause_pending_ = end;
}

// The block a recovery pause returns to, entered: charge_block's work for it, on a machine
// that has not stopped, outside a watched pass and in a block that writes no DR7.
void Emulation::pause_block(uint32_t address, uint32_t size) { charge_block(address, size); }

void Emulation::on_rare_block(uint32_t address, uint32_t size) {
  if (m_.stopped()) {
    uc_emu_stop(uc_);
    return;
  }
  // Unicorn 2.1.1 takes the host process down (a segmentation fault in its translated code)
  // once a program arms an instruction breakpoint in DR7, and it has no debug exceptions to
  // give the program anyway. A block that writes DR7 is refused before it runs: the emulator
  // stops at the block's first instruction, before the block's code.
  if (writes_debug_control(address, size)) {
    fault("emulator: a block that writes debug register DR7 (breakpoints are not emulated)");
    return;
  }
  if (watch_.active) {
    const PassEvent e{PassEvent::Block, address, size};
    if (watch_.next < watch_.events.size() && watch_.events[watch_.next] == e) ++watch_.next;
    else watch_.spoiled = true;
  }
  charge_block(address, size);
}

// The processor time of entering a block, and the recovery pause the block before it ended
// with. False when the machine stopped in the pause.
inline bool Emulation::charge_block(uint32_t address, uint32_t size) {
  if (pause_pending_ != 0 && !end_pause(address)) return false;
  // The refill after a recovery pause is part of the pause, which the machine charges.
  const bool refill = address != after_io_delay_;
  after_io_delay_ = 0;
  pending_ps_ += refill ? block_ps(size) : code_ps(size);
  const uint32_t end = address + size;
  if (ends_in_pause(end, size)) pause_pending_ = end;
  // Code that makes no bus cycle for a long time still meets the time limit.
  if (pending_ps_ >= LONGEST_UNCHARGED_PS) {
    charge_cpu_time();
    stop_if_stopped();
  }
  return true;
}

// The block before ended with a `jmp $+2`: entering `address` made the jump, unless the
// processor went elsewhere (an interrupt, a stop).
bool Emulation::end_pause(uint32_t address) {
  const bool made = address == pause_pending_;
  pause_pending_ = 0;
  if (made) {
    recovery_pause(address);
    if (m_.stopped()) {
      uc_emu_stop(uc_);
      return false;
    }
  }
  return true;
}

// Whether the block ends in a MOV to DR7 or to DR5, which the 386 takes for DR7: 0Fh 23h and
// a ModRM byte naming register 5 or 7 (the processor reads any ModRM here as a register
// form). The translator ends a block after every write to a debug register, since it can
// change what the processor checks at each instruction, so such a write is always a block's
// last three bytes and only they need looking at. The same bytes at the end of another
// instruction that ends a block (an operand cut by a page boundary, say) are refused too: a
// refusal, never a run the emulator cannot make. Code runs only from RAM (the device pages
// are mapped without execute), so the machine's RAM holds the bytes the block was made from.
bool Emulation::writes_debug_control(uint32_t address, uint32_t size) const {
  if (size < 3 || address >= sim::MEMORY_SIZE || size > sim::MEMORY_SIZE - address) return false;
  const uint8_t* const last = m_.ram() + address + size - 3;
  return last[0] == OP_TWO_BYTE && last[1] == OP2_MOV_TO_DEBUG && ((last[2] >> 3) & 5) == 5;  // reg 101b, 111b
}

// A `jmp $+2` has just been made, to `resume`.
inline void Emulation::recovery_pause(uint32_t resume) {
  // The jump's bytes were charged with its block; the pause costs what the machine says.
  pending_ps_ -= std::min(pending_ps_, PAUSE_JUMP_PS);
  after_io_delay_ = resume;
  charge_cpu_time();
  m_.io_delay();
}


// ---- Loop shortcuts ------------------------------------------------------------------------

namespace {
constexpr int SHADOW_IDS[LOOP_REGISTERS + 1] = {UC_X86_REG_EAX, UC_X86_REG_ECX, UC_X86_REG_EDX, UC_X86_REG_EBX,
                                                UC_X86_REG_ESP, UC_X86_REG_EBP, UC_X86_REG_ESI, UC_X86_REG_EDI,
                                                UC_X86_REG_EFLAGS};
constexpr int SEGMENT_IDS[6] = {UC_X86_REG_ES, UC_X86_REG_CS, UC_X86_REG_SS,
                                UC_X86_REG_DS, UC_X86_REG_FS, UC_X86_REG_GS};
}  // namespace

// The processor and memory as a pass sees them.
class Emulation::View final : public PassMachine {
 public:
  explicit View(Emulation& e) : e_(e) {}
  uint32_t initial_register(int n) override { return e_.shadow_register(n); }
  uint32_t segment_base(int segment) override { return e_.segment_base(segment); }

 private:
  Emulation& e_;
};

uint32_t Emulation::shadow_register(int n) {
  if (!((shadow_valid_ >> n) & 1)) {
    shadow_[n] = shadow_read_[n] = reg(SHADOW_IDS[n]);
    shadow_valid_ |= 1u << n;
  }
  return shadow_[n];
}

uint32_t Emulation::segment_base(int segment) {
  if (!((segment_valid_ >> segment) & 1)) {
    segment_[segment] = reg(SEGMENT_IDS[segment]) << 4;
    segment_valid_ |= 1u << segment;
  }
  return segment_[segment];
}

void Emulation::write_back_shadow() {
  for (int n = 0; n < SHADOW; ++n)
    if (((shadow_dirty_ >> n) & 1) && shadow_[n] != shadow_read_[n]) set_reg(SHADOW_IDS[n], shadow_[n]);
  shadow_valid_ = shadow_dirty_ = segment_valid_ = 0;
}

// The first IN of the block just entered has read `value` from `port`. When the block is the
// head of a proven polling loop, makes the passes that follow while they stay in the loop;
// returns the value of the IN the processor is to see (the one whose pass it runs). Otherwise
// works out the pass that follows, for the processor's run of it to prove.
uint8_t Emulation::loop_head_in(uint16_t port, uint8_t value) {
  const uint32_t head = block_start_;
  shadow_valid_ = shadow_dirty_ = segment_valid_ = 0;
  if (watch_.active) finish_watch(head, port);
  Head* found = find_head(head);
  if (!found) {
    if (head >= head_index_.size() || heads_.size() == MAX_HEADS) return value;
    heads_.emplace_back();
    heads_.back().port = port;
    heads_.back().head = head;
    head_index_[head] = uint16_t(heads_.size());
    found = &heads_.back();
  }
  Head& h = *found;
  if (h.refused || h.resting || h.port != port) return value;
  if (h.summary) {
    // The loop's code must be as it was proven (a program may load other code there).
    if (std::memcmp(m_.ram() + h.code_begin, h.code, sizeof h.code) != 0) {
      h.refused = true;
      return value;
    }
    value = run_summary(h, port, value);
    write_back_shadow();
    return value;
  }
  if (!h.replays.empty()) {
    const uint64_t before = h.replayed;
    value = run_replays(h, port, value);
    if (h.refused) return value;
    if (h.replayed != before) {
      write_back_shadow();
      h.misses = 0;
      return value;
    }
    // No kept way through fits this pass: it may be one not proven yet, or one that leaves.
    // A head that keeps meeting passes it cannot replay is left to the processor.
    if (++h.misses >= MAX_TRIES_WITHOUT_LOOP) {
      h.resting = true;
      return value;
    }
  }
  View view(*this);
  if (pass_.run(view, pass_memory_, head, port, value, LoopPass::MAX_BLOCKS) != LoopPass::Loops) {
    if (h.paths.empty() && ++h.tries >= MAX_TRIES_WITHOUT_LOOP) h.refused = true;
    return value;
  }
  const uint64_t path = pass_.path();
  PathProof* proof = nullptr;
  for (PathProof& p : h.paths)
    if (p.path == path) proof = &p;
  if (!proof) {
    h.paths.push_back({path, 0});
    proof = &h.paths.back();
  }
  if (proof->verified < PROOF_PASSES) {
    start_watch(head);
    return value;
  }
  // Proven: in closed form, or reduced to data, or (a pass that reduces to nothing the
  // evaluator can make, a head with more ways through than are kept) left to the processor.
  PollSummary summary;
  auto kept = std::make_unique<CompiledPass>(pass_.compile());
  if (!h.replays.empty()) {
    // A head whose loop has a replayed way through keeps its others that way too.
    bool known = false;
    for (const Head::Kept& r : h.replays) known = known || r.pass.path == kept->path;
    ReducedPass reduced;
    const bool ok = !known && h.replays.size() < MAX_REPLAYS && LoopPass::reduce(*kept, port, &reduced);
    if (ok) h.replays.push_back(Head::Kept{std::move(*kept), std::move(reduced)});
    return value;
  }
  if (LoopPass::summarize(*kept, &summary)) {
    uint32_t lo = ~0u, hi = 0;
    for (const PassInsn& in : kept->insns) {
      lo = std::min(lo, kept->cs_base + in.ip);
      hi = std::max(hi, kept->cs_base + in.ip + in.length);
    }
    if (hi - lo <= sizeof h.code && lo + sizeof h.code <= DEVICE_AREA_BASE) {
      h.code_begin = lo;
      std::memcpy(h.code, m_.ram() + lo, sizeof h.code);
      h.kept = std::move(kept);
      h.summary = std::make_unique<PollSummary>(std::move(summary));
      h.pass_ps = 0;
      for (const PassEvent& e : h.summary->blocks) {
        if (ends_in_pause(e.a + e.b, e.b)) {
          h.pass_ps = 0;
          break;
        }
        h.pass_ps += block_ps(e.b);
      }
    } else {
      h.resting = true;
    }
  } else {
    ReducedPass reduced;
    if (LoopPass::reduce(*kept, port, &reduced)) h.replays.push_back(Head::Kept{std::move(*kept), std::move(reduced)});
    else h.resting = true;
  }
  return value;
}

// Passes of a proven loop in reduced form, each as the processor makes it: the pass worked
// out from the state and the value read first (a pass that does not take the kept way is left
// to the processor before any of its cycles is made), then its stores put into RAM, its
// blocks charged as the block hook charges them, its port writes made as the port hook makes
// them, and the next IN.
uint8_t Emulation::run_replays(Head& h, uint16_t port, uint8_t value) {
  // The loop's code must be as it was proven (a program may load other code there).
  for (const Head::Kept& r : h.replays)
    if (!LoopPass::unchanged(r.pass, pass_memory_)) {
      h.refused = true;
      return value;
    }
  uint32_t regs[SHADOW];
  for (int n = 0; n < SHADOW; ++n) regs[n] = shadow_register(n);
  uint32_t segments[6] = {};
  PassEvaluator ev;
  // The way through that fitted last, then the others.
  size_t k = h.last_replay;
  bool fits = false;
  for (size_t t = 0; t < h.replays.size() && !fits; ++t) {
    const size_t j = (h.last_replay + t) % h.replays.size();
    const ReducedPass& r = h.replays[j].reduced;
    for (const PassWord& w : r.words) segments[w.segment] = segment_base(w.segment);
    if (ev.start(r, regs, segments, pass_memory_) && ev.step(value, m_.ram())) {
      fits = true;
      k = j;
    }
  }
  if (!fits) return value;
  h.last_replay = k;
  Head::Kept& kept = h.replays[k];
  if (!kept.schedule_made) make_schedule(kept);
  const ReducedPass& r = kept.reduced;
  exchange_.armed = exchange_.written = false;
  for (;;) {
    bool stopped = false;
    if (!kept.schedule.empty() && pause_pending_ == kept.schedule_pause && after_io_delay_ == 0 &&
        pending_ps_ + kept.schedule_ps < LONGEST_UNCHARGED_PS) {
      // As charge_block would do block after block: the charge never reaches the longest
      // uncharged stretch on the way, and the pauses come where the schedule has them.
      for (const Head::Kept::Step& st : kept.schedule) {
        if (st.kind == Head::Kept::Step::Add) {
          pending_ps_ += st.b;
        } else if (st.kind == Head::Kept::Step::Pause) {
          pause_pending_ = 0;
          recovery_pause(st.a);
          after_io_delay_ = 0;  // taken up by the block the pause returns to, charged in the next Add
          stopped = m_.stopped();
        } else {
          charge_cpu_time();
          m_.port_write(uint16_t(st.a), uint8_t(st.b));
          stopped = m_.stopped();
        }
        if (stopped) break;
      }
      if (stopped) {
        uc_emu_stop(uc_);
        break;
      }
      pause_pending_ = kept.schedule_pause;
    } else {
      for (const PassEvent& e : r.events) {
        if (e.kind == PassEvent::Block) {
          stopped = !charge_block(e.a, e.b) || m_.stopped();
        } else {
          charge_cpu_time();
          m_.port_write(uint16_t(e.a), uint8_t(e.b));
          stopped = m_.stopped();
        }
        if (stopped) break;
      }
      if (stopped) break;
    }
    charge_cpu_time();
    value = m_.port_read(port);
    ++h.passes;
    ++h.replayed;
    if (m_.stopped() || !ev.step(value, m_.ram())) break;
  }
  // The registers as the last pass made leaves them, at the IN the processor is to make.
  for (int n = 0; n < SHADOW; ++n)
    if (ev.reg(n) != regs[n]) {
      shadow_[n] = ev.reg(n);
      shadow_dirty_ |= 1u << n;
    }
  return value;
}

// Passes of a proven polling loop in closed form, each as the processor makes it: the blocks
// charged as the block hook charges them, then the IN as the port hook makes it.
uint8_t Emulation::run_summary(Head& h, uint16_t port, uint8_t value) {
  const PollSummary& s = *h.summary;
  const uint8_t compare = s.compare_register < 0
                              ? s.compare_value
                              : uint8_t(shadow_register(s.compare_register & 3) >> (s.compare_register & 4 ? 8 : 0));
  const uint32_t counter_mask = s.counter_size == 4 ? 0xFFFFFFFFu : 0xFFFFu;
  uint32_t counter = s.counter >= 0 ? shadow_register(s.counter) : 0;
  exchange_.armed = exchange_.written = false;
  for (;;) {
    if ((uint8_t(value & s.mask) == compare) != s.stays_while_equal) break;  // this pass leaves
    if (s.counter >= 0 && ((counter - 1) & counter_mask) == 0) break;        // and this one runs out
    if (s.counter >= 0) counter = (counter & ~counter_mask) | ((counter - 1) & counter_mask);
    // The blocks' charge at once when it is that of each block in turn: no pause among them
    // (so no refill is left out), and the sum far from the longest uncharged stretch (so the
    // block charge hands nothing over to the machine on the way).
    if (h.pass_ps != 0 && pause_pending_ == 0 && pending_ps_ + h.pass_ps < LONGEST_UNCHARGED_PS) {
      after_io_delay_ = 0;
      pending_ps_ += h.pass_ps;
    } else {
      bool stopped = false;
      for (const PassEvent& e : s.blocks) {
        if (!charge_block(e.a, e.b) || m_.stopped()) {
          stopped = true;
          break;
        }
      }
      if (stopped) break;
    }
    charge_cpu_time();
    value = m_.port_read(port);
    ++h.passes;
    if (m_.stopped()) break;
  }
  if (s.counter >= 0) {
    shadow_[s.counter] = counter;
    shadow_dirty_ |= 1u << s.counter;
  }
  return value;
}

// The schedule of a kept pass: its events put through charge_block's bookkeeping once, from
// the state its head block leaves (the pause at its end pending, if it has one), which must
// also be the state the pass ends in.
void Emulation::make_schedule(Head::Kept& k) {
  k.schedule_made = true;
  const std::vector<PassEvent>& events = k.reduced.events;
  if (events.empty() || events.back().kind != PassEvent::Block) return;
  // Where a block's recovery pause returns to, or 0 when it ends in none.
  const auto pause_after = [this](uint32_t a, uint32_t size) { return ends_in_pause(a + size, size) ? a + size : 0u; };
  const uint32_t start_pause = pause_after(events.back().a, events.back().b);
  uint32_t pending = start_pause, after_pause = 0;
  std::vector<Head::Kept::Step> steps;
  uint64_t total = 0;
  const auto add = [&](uint64_t ps) {
    total += ps;
    if (!steps.empty() && steps.back().kind == Head::Kept::Step::Add) steps.back().b += ps;
    else steps.push_back({Head::Kept::Step::Add, 0, ps});
  };
  for (const PassEvent& e : events) {
    if (e.kind == PassEvent::Out) {
      steps.push_back({Head::Kept::Step::Out, e.a, e.b});
      continue;
    }
    if (pending != 0) {
      if (e.a == pending) {
        steps.push_back({Head::Kept::Step::Pause, e.a, 0});
        after_pause = e.a;
      }
      pending = 0;
    }
    add(e.a != after_pause ? block_ps(e.b) : code_ps(e.b));
    after_pause = 0;
    pending = pause_after(e.a, e.b);
  }
  if (pending != start_pause) return;
  k.schedule = std::move(steps);
  k.schedule_pause = start_pause;
  k.schedule_ps = total;
}

// The processor is to run the pass just worked out; at the head's next IN it is held against
// it (finish_watch).
void Emulation::start_watch(uint32_t head) {
  watch_.active = true;
  watch_.spoiled = false;
  watch_.head = head;
  watch_.path = pass_.path();
  watch_.events = pass_.events();
  watch_.next = 0;
  watch_.stores = pass_.stores();
  for (int n = 0; n < LOOP_REGISTERS; ++n) watch_.regs[n] = pass_.written(n) ? pass_.reg(n) : shadow_register(n);
  const uint32_t set = pass_.written(LOOP_EFLAGS) ? pass_.flags_set() : 0;
  watch_.regs[LOOP_EFLAGS] = (shadow_register(LOOP_EFLAGS) & ~set) | (pass_.reg(LOOP_EFLAGS) & set);
}

void Emulation::finish_watch(uint32_t block, uint16_t port) {
  watch_.active = false;
  Head* found = find_head(watch_.head);
  if (!found) return;
  Head& h = *found;
  bool same = !watch_.spoiled && block == watch_.head && port == h.port && watch_.next == watch_.events.size();
  for (int n = 0; same && n < SHADOW; ++n) same = reg(SHADOW_IDS[n]) == watch_.regs[n];
  // Each byte the pass stored holds the last value it stored there.
  for (size_t i = 0; same && i < watch_.stores.size(); ++i) {
    bool later = false;
    for (size_t k = i + 1; k < watch_.stores.size() && !later; ++k) later = watch_.stores[k].linear == watch_.stores[i].linear;
    if (!later) same = m_.ram()[watch_.stores[i].linear] == watch_.stores[i].value;
  }
  if (!same) {
    h.refused = true;
    return;
  }
  for (PathProof& p : h.paths)
    if (p.path == watch_.path) ++p.verified;
}

ShortcutReport Emulation::shortcuts() const {
  ShortcutReport r;
  for (const Head& h : heads_)
    if (h.passes != 0) r.loops.push_back(LoopShortcut{h.head, h.port, h.passes, h.replayed});
  return r;
}

uint64_t ShortcutReport::passes() const {
  uint64_t n = 0;
  for (const LoopShortcut& l : loops) n += l.passes;
  return n;
}

void Emulation::marked(uc_engine*, uint64_t address, uint32_t, void* user) {
  static_cast<Emulation*>(user)->on_marked(uint32_t(address));
}

void Emulation::on_marked(uint32_t address) {
  spoil_watch();
  if (m_.stopped()) {
    uc_emu_stop(uc_);
    return;
  }
  if (rdmsr_.pending && address == rdmsr_.resume) {
    rdmsr_.pending = false;
    set_reg(UC_X86_REG_EAX, uint32_t(rdmsr_.value));
    set_reg(UC_X86_REG_EDX, uint32_t(rdmsr_.value >> 32));
  }
  uint32_t at = address;
  int segment = -1;
  bool address32 = false;
  for (int n = 0; n < MAX_PREFIXES && is_prefix(code_byte(at)); ++n, ++at) {
    const uint8_t p = code_byte(at);
    if (p == PREFIX_ADDRESS) address32 = true;
    if (p == PREFIX_ES) segment = UC_X86_REG_ES;
    if (p == PREFIX_CS) segment = UC_X86_REG_CS;
    if (p == PREFIX_SS) segment = UC_X86_REG_SS;
    if (p == PREFIX_DS) segment = UC_X86_REG_DS;
    if (p == PREFIX_FS) segment = UC_X86_REG_FS;
    if (p == PREFIX_GS) segment = UC_X86_REG_GS;
  }
  const uint8_t op = code_byte(at);
  if (op == OP_XCHG_BYTE) {
    charge_cpu_time();
    exchange_starts(address, at + 1, segment, address32);
  } else if (op == OP_TWO_BYTE) {
    charge_cpu_time();
    const uint8_t op2 = code_byte(at + 1);
    if (op2 == OP2_RDMSR) {
      // The emulator runs the instruction itself (an unknown MSR reads as 0); the machine's
      // value replaces its result before the next instruction.
      rdmsr_.pending = true;
      rdmsr_.resume = at + 2;
      rdmsr_.value = m_.msr_read(reg(UC_X86_REG_ECX));
    } else if (op2 == OP2_WRMSR) {
      m_.msr_write(reg(UC_X86_REG_ECX), uint64_t(reg(UC_X86_REG_EDX)) << 32 | reg(UC_X86_REG_EAX));
    } else if (op2 == OP2_INVD) {
      m_.cache_invalidate();
    }
  }
  stop_if_stopped();
}

// XCHG r/m8, r8 with a memory operand: works out the physical address (16-bit addressing) and
// the register's byte, and arms the exchange when a device answers there. With 32-bit
// addressing the exchange reaches the device as a read and a write.
void Emulation::exchange_starts(uint32_t, uint32_t modrm_at, int segment, bool address32) {
  const uint8_t modrm = code_byte(modrm_at);
  const int mod = modrm >> 6, reg_field = (modrm >> 3) & 7, rm = modrm & 7;
  if (mod == 3 || address32) return;
  // Only the registers the addressing form names are read (each read costs the emulator a
  // walk through its register table, and this runs at every exchange; Unicorn 2.1.1's batch
  // read costs as much a register).
  const auto r16 = [this](int id) { return uint16_t(reg(id)); };
  uint16_t offset = 0;
  switch (rm) {
    case 0: offset = uint16_t(r16(UC_X86_REG_BX) + r16(UC_X86_REG_SI)); break;
    case 1: offset = uint16_t(r16(UC_X86_REG_BX) + r16(UC_X86_REG_DI)); break;
    case 2: offset = uint16_t(r16(UC_X86_REG_BP) + r16(UC_X86_REG_SI)); break;
    case 3: offset = uint16_t(r16(UC_X86_REG_BP) + r16(UC_X86_REG_DI)); break;
    case 4: offset = r16(UC_X86_REG_SI); break;
    case 5: offset = r16(UC_X86_REG_DI); break;
    case 6: offset = mod == 0 ? 0 : r16(UC_X86_REG_BP); break;
    case 7: offset = r16(UC_X86_REG_BX); break;
  }
  static const int DEFAULT_SS[8] = {0, 0, 1, 1, 0, 0, 1, 0};
  if (mod == 1) offset = uint16_t(offset + int8_t(code_byte(modrm_at + 1)));
  if (mod == 2 || (mod == 0 && rm == 6))
    offset = uint16_t(offset + (code_byte(modrm_at + 1) | code_byte(modrm_at + 2) << 8));
  if (segment < 0) segment = (DEFAULT_SS[rm] && !(mod == 0 && rm == 6)) ? UC_X86_REG_SS : UC_X86_REG_DS;
  const uint32_t physical = ((reg(segment) << 4) + offset) & (sim::MEMORY_SIZE - 1);
  if (!m_.device_mapped(physical)) return;
  static const int BYTE_REGISTERS[4] = {UC_X86_REG_EAX, UC_X86_REG_ECX, UC_X86_REG_EDX, UC_X86_REG_EBX};
  const uint32_t source = reg(BYTE_REGISTERS[reg_field & 3]);
  exchange_.armed = true;
  exchange_.written = false;
  exchange_.physical = physical;
  exchange_.value = uint8_t(reg_field < 4 ? source : source >> 8);
}

const char* emulated_cpu_name(EmulatedCpu cpu) { return cpu == EmulatedCpu::Unicorn ? "unicorn" : "interpreter"; }

bool parse_emulated_cpu(const std::string& name, EmulatedCpu* cpu) {
  for (EmulatedCpu c : {EmulatedCpu::Interpreter, EmulatedCpu::Unicorn}) {
    if (name == emulated_cpu_name(c)) {
      *cpu = c;
      return true;
    }
  }
  return false;
}

Emulator::Emulator(sim::Machine& machine, uint32_t translation_buffer_bytes, EmulatedCpu cpu) : machine_(machine) {
  if (cpu == EmulatedCpu::Unicorn) emulation_ = std::make_unique<Emulation>(machine, translation_buffer_bytes);
  else interpretation_ = std::make_unique<Interpretation>(machine);
}
Emulator::~Emulator() = default;

bool Emulator::run(const DosProgram& program, const std::vector<std::string>& args, std::string* error) {
  std::string tail;
  for (const std::string& a : args) tail += " " + a;
  LoadedProcess process;
  std::string why;  // the front-end checks the memory first; here DOS just refuses
  if (!load_dos_program(machine_, program, tail, &process, &why)) {
    machine_.stop(sim::StopReason::Exit, 255);  // DOS cannot load the program at all
    return true;
  }
  return run_loaded(program, process, error);
}

bool Emulator::run_loaded(const DosProgram& program, const LoadedProcess& process, std::string* error) {
  return emulation_ ? emulation_->run_loaded(program, process, error)
                    : interpretation_->run_loaded(program, process, error);
}

void Emulator::set_shortcuts(bool on) {
  if (emulation_) emulation_->set_shortcuts(on);
  else interpretation_->set_shortcuts(on);
}
ShortcutReport Emulator::shortcuts() const {
  return emulation_ ? emulation_->shortcuts() : interpretation_->shortcuts();
}

bool run_emulated(sim::Machine& machine, const DosProgram& program, const std::vector<std::string>& args,
                  std::string* error) {
  return run_emulated(machine, program, args, error, nullptr);
}

bool run_emulated(sim::Machine& machine, const DosProgram& program, const std::vector<std::string>& args,
                  std::string* error, ShortcutReport* shortcuts, EmulatedCpu cpu) {
  Emulator emulator(machine, 0, cpu);
  const bool ok = emulator.run(program, args, error);
  if (shortcuts) *shortcuts = emulator.shortcuts();
  return ok;
}

}  // namespace runner
