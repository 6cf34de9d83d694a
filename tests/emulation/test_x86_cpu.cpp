// The interpreted 386 (tools/runner/x86_cpu.*) held against Unicorn 2.1.1, whose translation
// blocks it reproduces: random straight-line code of the kind gcc makes for a real-mode 386
// must leave both with the same registers, flags, memory and blocks; fixed snippets must
// enter the same blocks in the same order; a device page and the ports must see the same
// cycles; a stop asked by the bus and a divide error must end the run where Unicorn's ends.
#include <gtest/gtest.h>
#include <unicorn/unicorn.h>

#include "tools/runner/x86_cpu.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace {

using runner::X86Bus;
using runner::X86Cpu;

// ---- The machine both processors run on --------------------------------------------------

constexpr uint32_t RAM_SIZE = 0x100000;
constexpr uint32_t PAGE_SIZE = 0x1000;
// The fixed snippets run at 1000:0000.
constexpr uint16_t SNIPPET_SEGMENT = 0x1000;
constexpr uint32_t SNIPPET_BASE = uint32_t(SNIPPET_SEGMENT) << 4;
// Every data access of the random code lands here: its segments are these, and its offsets
// stay below 10000h.
constexpr uint16_t DATA_SEGMENTS[] = {0x2000, 0x2001, 0x2010, 0x2100};
constexpr uint32_t DATA_BASE = 0x20000;
constexpr uint32_t DATA_END = 0x32000;
// A device's page: memory-mapped I/O to Unicorn, not plain RAM to the interpreter.
constexpr uint32_t DEVICE_PAGE = 0x38000;
constexpr uint16_t DEVICE_SEGMENT = DEVICE_PAGE >> 4;
// Each random sequence has a slot of its own, so that neither engine needs to drop its
// translated or decoded code between sequences, only when the slots come round again. Its
// code segment lies wholly in RAM (the code reads through CS too).
constexpr uint32_t SLOT_BASE = 0x40000;
constexpr uint32_t SLOT_SIZE = 0x400;
constexpr uint32_t SLOTS = (RAM_SIZE - 0x10000 - SLOT_BASE) / SLOT_SIZE;

constexpr uint32_t CF = X86Cpu::CF, PF = X86Cpu::PF, AF = X86Cpu::AF, ZF = X86Cpu::ZF, SF = X86Cpu::SF,
                   TF = X86Cpu::TF, IF = X86Cpu::IF, DF = X86Cpu::DF, OF = X86Cpu::OF;
constexpr uint32_t ARITHMETIC_FLAGS = CF | PF | AF | ZF | SF | OF;
constexpr uint32_t COMPARED_FLAGS = ARITHMETIC_FLAGS | TF | IF | DF;

// A processor's state as both engines hold it: the general registers in the order of their
// encoding (EAX ECX EDX EBX ESP EBP ESI EDI), the segments as ES CS SS DS FS GS.
struct State {
  uint32_t reg[8] = {};
  uint16_t seg[6] = {};
  uint32_t eip = 0;
  uint32_t eflags = 0x0002;
};

std::string describe(const State& s) {
  static const char* const REG[8] = {"eax", "ecx", "edx", "ebx", "esp", "ebp", "esi", "edi"};
  static const char* const SEG[6] = {"es", "cs", "ss", "ds", "fs", "gs"};
  std::string out;
  char b[48];
  for (int i = 0; i < 8; ++i) {
    std::snprintf(b, sizeof b, "%s=%08" PRIX32 " ", REG[i], s.reg[i]);
    out += b;
  }
  for (int i = 0; i < 6; ++i) {
    std::snprintf(b, sizeof b, "%s=%04X ", SEG[i], s.seg[i]);
    out += b;
  }
  std::snprintf(b, sizeof b, "eip=%08" PRIX32 " eflags=%08" PRIX32, s.eip, s.eflags);
  return out + b;
}

// What a processor did on the bus, in order. An exchange with a device is its read and its
// write, as Unicorn makes it.
struct Cycle {
  enum Kind { In, Out, Read, Write, Interrupt, MsrRead, MsrWrite, CacheInvalidate } kind;
  uint32_t where;
  unsigned size;
  uint64_t value;
  bool operator==(const Cycle& o) const {
    return kind == o.kind && where == o.where && size == o.size && value == o.value;
  }
};

std::string describe(const Cycle& c) {
  static const char* const KIND[] = {"in", "out", "read", "write", "int", "rdmsr", "wrmsr", "invd"};
  char b[80];
  std::snprintf(b, sizeof b, "%s %05" PRIX32 "/%u %" PRIX64, KIND[c.kind], c.where, c.size, c.value);
  return b;
}

using Blocks = std::vector<std::pair<uint32_t, uint32_t>>;  // (linear address, bytes)

std::string describe(const Blocks& blocks) {
  std::string out;
  char b[32];
  for (const auto& bl : blocks) {
    std::snprintf(b, sizeof b, " %05" PRIX32 "+%" PRIu32, bl.first, bl.second);
    out += b;
  }
  return out.empty() ? " (none)" : out;
}

std::string hex(const uint8_t* p, size_t n) {
  std::string out;
  char b[4];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, "%s%02X", i ? " " : "", p[i]);
    out += b;
  }
  return out;
}

// The device page's and the ports' answers: a function of what is read and how many reads
// came before, so both engines see the same values as long as they make the same cycles.
uint64_t answer(uint32_t where, unsigned size, size_t index) {
  uint64_t x = (uint64_t(where) << 8 | size) * 0x9E3779B97F4A7C15ull + index * 0xBF58476D1CE4E5B9ull;
  x ^= x >> 29;
  return size >= 8 ? x : x & ((uint64_t(1) << (8 * size)) - 1);
}

// ---- Unicorn's side -------------------------------------------------------------------------

class UnicornPc {
 public:
  explicit UnicornPc(uint8_t* ram) {
    if (uc_open(UC_ARCH_X86, UC_MODE_16, &uc_) != UC_ERR_OK) {
      uc_ = nullptr;
      return;
    }
    // A small translation buffer: the random sequences flush it now and then, and a flush
    // costs in proportion to its size.
    uc_ctl_set_tcg_buffer_size(uc_, 8u << 20);
    bool ok = uc_mem_map_ptr(uc_, 0, DEVICE_PAGE, UC_PROT_ALL, ram) == UC_ERR_OK &&
              uc_mmio_map(uc_, DEVICE_PAGE, PAGE_SIZE, mmio_read, this, mmio_write, this) == UC_ERR_OK &&
              uc_mem_map_ptr(uc_, DEVICE_PAGE + PAGE_SIZE, RAM_SIZE - DEVICE_PAGE - PAGE_SIZE, UC_PROT_ALL,
                             ram + DEVICE_PAGE + PAGE_SIZE) == UC_ERR_OK;
    uc_hook h;
    ok = ok && uc_hook_add(uc_, &h, UC_HOOK_BLOCK, reinterpret_cast<void*>(on_block), this, 1, 0) == UC_ERR_OK;
    ok = ok && uc_hook_add(uc_, &h, UC_HOOK_INSN, reinterpret_cast<void*>(on_in), this, 1, 0, UC_X86_INS_IN) ==
                   UC_ERR_OK;
    ok = ok && uc_hook_add(uc_, &h, UC_HOOK_INSN, reinterpret_cast<void*>(on_out), this, 1, 0, UC_X86_INS_OUT) ==
                   UC_ERR_OK;
    ok = ok && uc_hook_add(uc_, &h, UC_HOOK_INTR, reinterpret_cast<void*>(on_interrupt), this, 1, 0) == UC_ERR_OK;
    if (!ok) {
      uc_close(uc_);
      uc_ = nullptr;
    }
  }
  ~UnicornPc() {
    if (uc_) uc_close(uc_);
  }
  UnicornPc(const UnicornPc&) = delete;
  UnicornPc& operator=(const UnicornPc&) = delete;

  bool open() const { return uc_ != nullptr; }

  void set(const State& s) {
    for (int i = 0; i < 8; ++i) uc_reg_write(uc_, REG_IDS[i], &s.reg[i]);
    for (int i = 0; i < 6; ++i) {
      const uint32_t v = s.seg[i];
      uc_reg_write(uc_, SEG_IDS[i], &v);
    }
    uc_reg_write(uc_, UC_X86_REG_EIP, &s.eip);
    uc_reg_write(uc_, UC_X86_REG_EFLAGS, &s.eflags);
  }

  State get() const {
    State s;
    for (int i = 0; i < 8; ++i) uc_reg_read(uc_, REG_IDS[i], &s.reg[i]);
    for (int i = 0; i < 6; ++i) {
      uint32_t v = 0;
      uc_reg_read(uc_, SEG_IDS[i], &v);
      s.seg[i] = uint16_t(v);
    }
    uc_reg_read(uc_, UC_X86_REG_EIP, &s.eip);
    uc_reg_read(uc_, UC_X86_REG_EFLAGS, &s.eflags);
    return s;
  }

  // Runs from CS:IP as set until HLT (or an error).
  uc_err run(const State& s) {
    blocks.clear();
    cycles.clear();
    set(s);
    return uc_emu_start(uc_, (uint32_t(s.seg[X86Cpu::CS]) << 4) + s.eip, NO_END_ADDRESS, 0, 0);
  }

  void flush() { uc_ctl_flush_tb(uc_); }

  Blocks blocks;
  std::vector<Cycle> cycles;
  // Stop at the first interrupt or exception (an exception Unicorn would take up again and
  // again).
  bool stop_at_interrupt = false;
  // Stop at a port cycle with this port (-1: none), or as the block with this number
  // (counted from 1; 0: none) is entered.
  int stop_at_port = -1;
  size_t stop_at_block = 0;

 private:
  static constexpr int REG_IDS[8] = {UC_X86_REG_EAX, UC_X86_REG_ECX, UC_X86_REG_EDX, UC_X86_REG_EBX,
                                     UC_X86_REG_ESP, UC_X86_REG_EBP, UC_X86_REG_ESI, UC_X86_REG_EDI};
  static constexpr int SEG_IDS[6] = {UC_X86_REG_ES, UC_X86_REG_CS, UC_X86_REG_SS,
                                     UC_X86_REG_DS, UC_X86_REG_FS, UC_X86_REG_GS};
  // An address the code never reaches: only HLT ends a run.
  static constexpr uint64_t NO_END_ADDRESS = 0x200000;

  static void on_block(uc_engine* uc, uint64_t address, uint32_t size, void* user) {
    auto* self = static_cast<UnicornPc*>(user);
    self->blocks.emplace_back(uint32_t(address), size);
    if (self->blocks.size() == self->stop_at_block) uc_emu_stop(uc);
  }
  static uint32_t on_in(uc_engine* uc, uint32_t port, int size, void* user) {
    auto* self = static_cast<UnicornPc*>(user);
    const uint32_t v = uint32_t(answer(port, unsigned(size), self->cycles.size()));
    self->cycles.push_back({Cycle::In, port, unsigned(size), v});
    if (int(port) == self->stop_at_port) uc_emu_stop(uc);
    return v;
  }
  static void on_out(uc_engine* uc, uint32_t port, int size, uint32_t value, void* user) {
    auto* self = static_cast<UnicornPc*>(user);
    self->cycles.push_back({Cycle::Out, port, unsigned(size), value});
    if (int(port) == self->stop_at_port) uc_emu_stop(uc);
  }
  static void on_interrupt(uc_engine* uc, uint32_t number, void* user) {
    auto* self = static_cast<UnicornPc*>(user);
    self->cycles.push_back({Cycle::Interrupt, number, 0, 0});
    if (self->stop_at_interrupt) uc_emu_stop(uc);
  }
  static uint64_t mmio_read(uc_engine*, uint64_t offset, unsigned size, void* user) {
    auto* self = static_cast<UnicornPc*>(user);
    const uint32_t where = DEVICE_PAGE + uint32_t(offset);
    const uint64_t v = answer(where, size, self->cycles.size());
    self->cycles.push_back({Cycle::Read, where, size, v});
    return v;
  }
  static void mmio_write(uc_engine*, uint64_t offset, unsigned size, uint64_t value, void* user) {
    static_cast<UnicornPc*>(user)->cycles.push_back({Cycle::Write, DEVICE_PAGE + uint32_t(offset), size, value});
  }

  uc_engine* uc_ = nullptr;
};

// ---- The interpreter's side ----------------------------------------------------------------

// What a block costs when the bus lets the processor enter it alone: a function of its
// address and size, so that a sum of costs tells which blocks were entered.
uint64_t block_cost(uint32_t address, uint32_t size) {
  return 1 + (uint64_t(size) << 16) + ((address * 2654435761u) >> 20);
}

class RecordingBus : public X86Bus {
 public:
  // A run that goes on this long is a loop the code was not meant to have.
  static constexpr size_t MOST_BLOCKS = 200000;

  void describe_block(uint32_t address, uint32_t size, BlockInfo* info) override {
    *info = BlockInfo{};
    info->cost = block_cost(address, size);
  }
  void block(uint32_t address, uint32_t size, uint32_t, uint64_t) override {
    blocks.emplace_back(address, size);
    if (alone || blocks.size() >= MOST_BLOCKS || blocks.size() == stop_at_block) cpu->stop();
  }
  uint32_t port_in(uint16_t port, int size) override {
    const uint32_t v = uint32_t(answer(port, unsigned(size), cycles.size()));
    cycles.push_back({Cycle::In, port, unsigned(size), v});
    if (port == stop_at_port) cpu->stop();
    return v;
  }
  void port_out(uint16_t port, int size, uint32_t value) override {
    cycles.push_back({Cycle::Out, port, unsigned(size), value});
    if (port == stop_at_port) cpu->stop();
  }
  uint64_t memory_read(uint32_t linear, unsigned size) override {
    const uint64_t v = answer(linear, size, cycles.size());
    cycles.push_back({Cycle::Read, linear, size, v});
    return v;
  }
  void memory_write(uint32_t linear, unsigned size, uint64_t value) override {
    cycles.push_back({Cycle::Write, linear, size, value});
  }
  uint8_t exchange(uint32_t linear, uint8_t value) override {
    const uint8_t v = uint8_t(answer(linear, 1, cycles.size()));
    cycles.push_back({Cycle::Read, linear, 1, v});
    cycles.push_back({Cycle::Write, linear, 1, value});
    return v;
  }
  void interrupt(uint8_t number) override {
    cycles.push_back({Cycle::Interrupt, number, 0, 0});
    if (stop_at_interrupt) cpu->stop();
  }
  uint64_t msr_read(uint32_t index) override {
    cycles.push_back({Cycle::MsrRead, index, 8, 0});
    return 0;  // as Unicorn reads an MSR it does not know
  }
  void msr_write(uint32_t index, uint64_t value) override { cycles.push_back({Cycle::MsrWrite, index, 8, value}); }
  void cache_invalidate() override { cycles.push_back({Cycle::CacheInvalidate, 0, 0, 0}); }

  X86Cpu* cpu = nullptr;
  // The processor enters blocks alone: the bus sees one only when the pending cost reaches
  // a limit that halting code stays far below, and stops the run there.
  bool alone = false;
  // As UnicornPc's.
  bool stop_at_interrupt = false;
  int stop_at_port = -1;
  size_t stop_at_block = 0;
  Blocks blocks;
  std::vector<Cycle> cycles;
};

class InterpretedPc {
 public:
  explicit InterpretedPc(uint8_t* ram) : plain_(plain_pages()), cpu_(ram, plain_.data(), RAM_SIZE, bus) {
    bus.cpu = &cpu_;
    cpu_.flush();  // takes up the page map, as the emulated runner does at each run
    see_every_block(true);
  }

  // Whether the bus sees every block entered, or the processor enters each alone, adding
  // its cost to the pending cost.
  void see_every_block(bool every) {
    bus.alone = !every;
    cpu_.cost_limit = every ? 0 : uint64_t(1) << 48;
  }
  uint64_t pending_cost() const { return cpu_.pending_cost; }
  uint64_t poll_passes() const {
    uint64_t n = 0;
    for (const X86Cpu::PollLoop& p : cpu_.polls()) n += p.passes;
    return n;
  }

  X86Cpu::End run(const State& s) {
    bus.blocks.clear();
    bus.cycles.clear();
    std::memcpy(cpu_.reg, s.reg, sizeof s.reg);
    std::memcpy(cpu_.seg, s.seg, sizeof s.seg);
    cpu_.eip = s.eip;
    cpu_.eflags = s.eflags;
    return cpu_.run();
  }

  State get() const {
    State s;
    std::memcpy(s.reg, cpu_.reg, sizeof s.reg);
    std::memcpy(s.seg, cpu_.seg, sizeof s.seg);
    s.eip = cpu_.eip;
    s.eflags = cpu_.eflags;
    return s;
  }

  uint8_t vector() const { return cpu_.vector(); }
  uint32_t linear_ip() const { return cpu_.linear_ip(); }
  void flush() { cpu_.flush(); }
  void renew() {
    cpu_.flush();
    cpu_.pending_cost = 0;
  }

  RecordingBus bus;

 private:
  static std::vector<uint8_t> plain_pages() {
    std::vector<uint8_t> plain(RAM_SIZE / PAGE_SIZE, 1);
    plain[DEVICE_PAGE / PAGE_SIZE] = 0;
    return plain;
  }

  std::vector<uint8_t> plain_;
  X86Cpu cpu_;
};

const char* end_name(X86Cpu::End e) {
  switch (e) {
    case X86Cpu::End::Stopped: return "stopped";
    case X86Cpu::End::Halted: return "halted";
    case X86Cpu::End::Exception: return "exception";
    case X86Cpu::End::Invalid: return "invalid instruction";
    case X86Cpu::End::FetchFault: return "fetch fault";
    case X86Cpu::End::ReadFault: return "read fault";
    case X86Cpu::End::WriteFault: return "write fault";
  }
  return "?";
}

// Two machines with the same memory, one per engine (or the interpreter's alone).
struct TwoMachines {
  explicit TwoMachines(bool with_unicorn = true)
      : unicorn_pc(with_unicorn ? std::make_unique<UnicornPc>(unicorn_ram.data()) : nullptr) {}
  UnicornPc& unicorn() { return *unicorn_pc; }

  std::vector<uint8_t> unicorn_ram = std::vector<uint8_t>(RAM_SIZE);
  std::vector<uint8_t> interpreter_ram = std::vector<uint8_t>(RAM_SIZE);
  std::unique_ptr<UnicornPc> unicorn_pc;
  InterpretedPc interpreter{interpreter_ram.data()};

  // Both as if new: zeroed memory, a new Unicorn engine (it keeps state of its own, the
  // instruction after STI for one), the interpreter's blocks and pending cost dropped.
  void renew(bool with_unicorn) {
    unicorn_pc.reset();
    std::fill(unicorn_ram.begin(), unicorn_ram.end(), 0);
    std::fill(interpreter_ram.begin(), interpreter_ram.end(), 0);
    if (with_unicorn) unicorn_pc = std::make_unique<UnicornPc>(unicorn_ram.data());
    interpreter.renew();
  }

  void load(uint32_t linear, const std::vector<uint8_t>& bytes) {
    std::memcpy(&unicorn_ram[linear], bytes.data(), bytes.size());
    load_interpreter(linear, bytes);
  }
  void load_interpreter(uint32_t linear, const std::vector<uint8_t>& bytes) {
    std::memcpy(&interpreter_ram[linear], bytes.data(), bytes.size());
  }
};

// ---- Random code ---------------------------------------------------------------------------

// The flags an instruction reads, and those it leaves undefined.
constexpr uint32_t condition_flags(int cc) {
  constexpr uint32_t READ[8] = {OF, CF, ZF, CF | ZF, SF, PF, SF | OF, ZF | SF | OF};
  return READ[(cc >> 1) & 7];
}

const char* const CONDITION[16] = {"o", "no", "b", "ae", "e", "ne", "be", "a",
                                   "s", "ns", "p", "np", "l", "ge", "le", "g"};
const char* const REG8[8] = {"al", "cl", "dl", "bl", "ah", "ch", "dh", "bh"};
const char* const REG16[8] = {"ax", "cx", "dx", "bx", "sp", "bp", "si", "di"};
const char* const REG32[8] = {"eax", "ecx", "edx", "ebx", "esp", "ebp", "esi", "edi"};
const char* reg_name(int size, int r) { return size == 1 ? REG8[r] : size == 2 ? REG16[r] : REG32[r]; }

constexpr int AX = 0, CX = 1, DX = 2, BX = 3, SP = 4, BP = 5, SI = 6, DI = 7;

// A register or memory operand, encoded as ModRM (reg field 0) and what follows it.
struct Operand {
  bool memory = false;
  int reg = 0;                    // when not memory
  std::vector<uint8_t> prefixes;  // 67h, a segment override
  std::vector<uint8_t> modrm;     // ModRM, SIB, displacement
  uint32_t address_regs = 0;      // the registers the address is made of (bit per register)
  std::string text;
};

// One random sequence: its code, where each instruction starts and what it is, and the
// flags left undefined at its end.
struct Sequence {
  std::vector<uint8_t> code;
  std::vector<std::pair<size_t, std::string>> listing;
  uint32_t undefined = 0;
};

std::string listing(const Sequence& s) {
  std::string out;
  for (size_t i = 0; i < s.listing.size(); ++i) {
    const size_t begin = s.listing[i].first;
    const size_t end = i + 1 < s.listing.size() ? s.listing[i + 1].first : s.code.size();
    char b[16];
    std::snprintf(b, sizeof b, "  %03zX: ", begin);
    std::string bytes = hex(&s.code[begin], end - begin);
    bytes.resize(std::max<size_t>(bytes.size(), 30), ' ');
    out += b + bytes + " " + s.listing[i].second + "\n";
  }
  return out;
}

class CodeGenerator {
 public:
  explicit CodeGenerator(uint32_t seed) : rng_(seed) {}

  // A state to start from: random registers, a stack in the middle of a data segment,
  // random flags.
  State start_state(uint16_t code_segment) {
    State s;
    for (uint32_t& r : s.reg) r = u32();
    const uint32_t sp = 0x4000 + 2 * below(0x4000);
    s.reg[SP] = (s.reg[SP] & 0xFFFF0000u) | sp;
    for (uint16_t& g : s.seg) g = DATA_SEGMENTS[below(4)];
    s.seg[X86Cpu::CS] = code_segment;
    s.eflags = 0x0002 | (u32() & (ARITHMETIC_FLAGS | DF | IF));
    return s;
  }

  // `instructions` random instructions (each perhaps with the moves that set up its
  // operands), then HLT.
  Sequence sequence(int instructions) {
    seq_ = Sequence{};
    for (int i = 0; i < instructions; ++i) {
      wrote_flags_ = false;
      any_instruction();
      if (wrote_flags_ && chance(3)) flag_reader();
    }
    emit({0xF4}, "hlt");
    return std::move(seq_);
  }

 private:
  // ---- randomness (one draw a statement, or where the order is defined: the code must be
  // the same from every compiler)
  uint32_t u32() { return uint32_t(rng_()); }
  uint32_t below(uint32_t n) { return uint32_t(rng_() % n); }
  bool chance(uint32_t one_in) { return below(one_in) == 0; }
  int pick_size() { return 1 << below(3); }  // 1, 2 or 4 bytes
  uint32_t value(int size) {
    // Edge values now and then: they are where carries, overflows and signs go wrong.
    static const uint32_t EDGES[] = {0, 1, 0x7F, 0x80, 0xFF, 0x7FFF, 0x8000, 0xFFFF, 0x7FFFFFFF, 0x80000000u,
                                     0xFFFFFFFFu};
    // And results whose low byte or word is 0 but not the rest, where a flag worked out of
    // too few bits goes wrong.
    uint32_t v;
    switch (below(10)) {
      case 0: case 1: v = EDGES[below(11)]; break;
      case 2: v = u32() & 0xFFFFFF00u; break;
      case 3: v = u32() & 0xFFFF0000u; break;
      default: v = u32(); break;
    }
    return size == 4 ? v : v & ((1u << (8 * size)) - 1);
  }

  // ---- emitting
  void emit(const std::vector<uint8_t>& bytes, const std::string& text) {
    seq_.listing.emplace_back(seq_.code.size(), text);
    seq_.code.insert(seq_.code.end(), bytes.begin(), bytes.end());
  }
  static void append(std::vector<uint8_t>& v, uint32_t x, int size) {
    for (int i = 0; i < size; ++i) v.push_back(uint8_t(x >> (8 * i)));
  }
  // Prefixes in random order: the decoder must take them in any order.
  std::vector<uint8_t> shuffled(std::vector<uint8_t> p) {
    for (size_t i = p.size(); i > 1; --i) std::swap(p[i - 1], p[below(uint32_t(i))]);
    return p;
  }
  // An instruction: operand-size prefix for 32-bit operands, the operand's own prefixes,
  // the opcode, the ModRM with `reg_field`, then the immediate.
  void emit_rm(int size, const std::vector<uint8_t>& opcode, int reg_field, const Operand& rm,
               const std::vector<uint8_t>& immediate, const std::string& text,
               std::vector<uint8_t> more_prefixes = {}) {
    std::vector<uint8_t> p = rm.prefixes;
    if (size == 4) p.push_back(0x66);
    p.insert(p.end(), more_prefixes.begin(), more_prefixes.end());
    std::vector<uint8_t> bytes = shuffled(p);
    bytes.insert(bytes.end(), opcode.begin(), opcode.end());
    std::vector<uint8_t> modrm = rm.memory ? rm.modrm : std::vector<uint8_t>{uint8_t(0xC0 | rm.reg)};
    modrm[0] = uint8_t(modrm[0] | (reg_field & 7) << 3);
    bytes.insert(bytes.end(), modrm.begin(), modrm.end());
    bytes.insert(bytes.end(), immediate.begin(), immediate.end());
    emit(bytes, text);
  }
  std::vector<uint8_t> imm(uint32_t v, int size) {
    std::vector<uint8_t> out;
    append(out, v, size);
    return out;
  }
  void mov_imm(int size, int r, uint32_t v) {
    std::vector<uint8_t> bytes;
    if (size == 4) bytes.push_back(0x66);
    bytes.push_back(uint8_t((size == 1 ? 0xB0 : 0xB8) + r));
    append(bytes, v, size);
    emit(bytes, std::string("mov ") + reg_name(size, r) + ",imm");
  }

  // ---- flags: what is defined at each point, so that no instruction reads a flag that an
  // earlier one left undefined (the engines may differ there, and rightly)
  void flags_written(uint32_t written, uint32_t undefined) {
    seq_.undefined = (seq_.undefined & ~written) | undefined;
    wrote_flags_ = true;
  }
  void needs_flags(uint32_t read) {
    if ((read & seq_.undefined) == 0) return;
    if (read & AF) {
      // Only a load of the flags defines AF here: PUSH imm16; POPF, with TF clear.
      const uint32_t flags = 0x0002 | (u32() & (ARITHMETIC_FLAGS | DF | IF));
      emit({0x68, uint8_t(flags), uint8_t(flags >> 8)}, "push imm16");
      emit({0x9D}, "popf");
      flags_written(COMPARED_FLAGS, 0);
    } else {
      const int a = int(below(8)), b = int(below(8));
      emit({0x39, uint8_t(0xC0 | b << 3 | a)}, std::string("cmp ") + REG16[a] + "," + REG16[b]);
      flags_written(ARITHMETIC_FLAGS, AF);
    }
  }

  // ---- operands
  int any_reg(int size, bool written) {
    for (;;) {
      const int r = int(below(8));
      if (!(written && size > 1 && r == SP)) return r;
    }
  }
  Operand reg_operand(int size, bool written) {
    Operand o;
    o.reg = any_reg(size, written);
    o.text = reg_name(size, o.reg);
    return o;
  }
  void segment_override(Operand& o, bool writes) {
    static const uint8_t OVERRIDES[] = {0x26, 0x36, 0x3E, 0x64, 0x65, 0x2E};
    static const char* const NAMES[] = {"es:", "ss:", "ds:", "fs:", "gs:", "cs:"};
    if (!chance(4)) return;
    const uint32_t n = below(writes ? 5 : 6);  // through CS only the code is read
    o.prefixes.push_back(OVERRIDES[n]);
    o.text = NAMES[n] + o.text;
  }
  // A memory operand whose `width` bytes, and `slack` bytes on either side, lie inside its
  // segment: the address registers are loaded first so that the offset comes out where
  // wanted (wrapping around 64 KiB or 4 GiB on the way, as it may), none of them one of
  // `avoid` (registers the instruction needs set otherwise). LEA reaches no memory: its
  // registers stay as they are.
  Operand memory_operand(int width, bool writes, uint32_t slack = 0, uint32_t avoid = 0, bool no_setup = false) {
    Operand o;
    o.memory = true;
    const uint32_t target = slack + below(0x10000 - 2 * slack - uint32_t(width) + 1);
    // A byte access with 16-bit addressing cannot leave the segment: any registers will do.
    const bool any_registers = width == 1 && slack == 0 && chance(2);
    if (chance(4) && (no_setup || !any_registers)) address32(o, target, !no_setup, avoid);
    else address16(o, target, !no_setup && !any_registers);
    segment_override(o, writes);
    return o;
  }
  void address16(Operand& o, uint32_t target, bool set_up) {
    static const int BASE[8] = {BX, BX, BP, BP, SI, DI, BP, BX};
    static const int INDEX[8] = {SI, DI, SI, DI, -1, -1, -1, -1};
    static const char* const TEXT[8] = {"bx+si", "bx+di", "bp+si", "bp+di", "si", "di", "bp", "bx"};
    const int mod = int(below(3)), rm = int(below(8));
    uint32_t disp = mod == 1 ? uint32_t(int8_t(u32())) : u32() & 0xFFFF;
    o.modrm.push_back(uint8_t(mod << 6 | rm));
    if (mod == 0 && rm == 6) {
      append(o.modrm, target, 2);
      o.text = "[disp16]";
      return;
    }
    if (mod == 1) o.modrm.push_back(uint8_t(disp));
    if (mod == 2) append(o.modrm, disp, 2);
    o.text = std::string("[") + TEXT[rm] + (mod ? "+disp" : "") + "]";
    if (mod == 0) disp = 0;
    o.address_regs = 1u << BASE[rm] | (INDEX[rm] >= 0 ? 1u << INDEX[rm] : 0);
    if (!set_up) return;
    uint32_t rest = target - disp;
    if (INDEX[rm] >= 0) {
      const uint32_t index = u32() & 0xFFFF;
      mov_imm(2, INDEX[rm], index);
      rest -= index;
    }
    mov_imm(2, BASE[rm], rest & 0xFFFF);
  }
  void address32(Operand& o, uint32_t target, bool set_up, uint32_t avoid) {
    o.prefixes.push_back(0x67);
    const int mod = int(below(3));
    avoid |= 1u << SP;
    int rm;
    do rm = int(below(8)); while (rm != 4 && (avoid >> rm & 1));
    const uint32_t disp = mod == 1 ? uint32_t(int8_t(u32())) : u32();
    int base = rm, index = -1, scale = 0;
    if (rm == 4) {
      // SIB: any index but ESP (4 is "none"), any base but ESP; base 5 with mod 0 is a bare
      // displacement. A register that is base and index is scaled by 2 or more, so that
      // base + base * scale (an odd multiple) can be made any offset.
      do index = int(below(8)); while (index != 4 && (avoid >> index & 1));
      do base = int(below(8)); while (avoid >> base & 1);
      scale = int(below(4));
      if (index == base && scale == 0) scale = 1 + int(below(3));
      o.modrm.push_back(uint8_t(mod << 6 | 4));
      o.modrm.push_back(uint8_t(scale << 6 | index << 3 | base));
      if (index == SP) index = -1;
      if (mod == 0 && base == BP) base = -1;
    } else {
      o.modrm.push_back(uint8_t(mod << 6 | rm));
      if (mod == 0 && rm == BP) base = -1;
    }
    o.text = "[" + std::string(base >= 0 ? REG32[base] : "");
    if (index >= 0) o.text += std::string("+") + REG32[index] + "*" + std::to_string(1 << scale);
    o.text += mod != 0 || base < 0 ? "+disp]" : "]";
    o.address_regs = (base >= 0 ? 1u << base : 0) | (index >= 0 ? 1u << index : 0);
    if (base < 0) {
      // No base, a 32-bit displacement: the target, less what the index adds.
      uint32_t index_value = 0;
      if (index >= 0 && set_up) {
        index_value = u32();
        mov_imm(4, index, index_value);
      }
      append(o.modrm, target - (index_value << scale), 4);
      return;
    }
    if (mod == 1) o.modrm.push_back(uint8_t(disp));
    if (mod == 2) append(o.modrm, disp, 4);
    uint32_t rest = target - (mod == 0 ? 0 : disp);
    if (!set_up) return;
    if (index >= 0 && index != base) {
      const uint32_t index_value = u32();
      mov_imm(4, index, index_value);
      rest -= index_value << scale;
      mov_imm(4, base, rest);
    } else if (index == base) {
      // base * (1 + 2^scale) = rest modulo 2^32, the multiplier odd: Newton's iteration
      // gives its inverse.
      const uint32_t multiplier = 1u + (1u << scale);
      uint32_t inverse = multiplier;
      for (int i = 0; i < 5; ++i) inverse *= 2 - multiplier * inverse;
      mov_imm(4, base, rest * inverse);
    } else {
      mov_imm(4, base, rest);
    }
  }
  Operand any_operand(int size, bool writes, bool allow_memory = true) {
    return allow_memory && chance(2) ? memory_operand(size, writes) : reg_operand(size, writes);
  }

  // ---- the instructions
  void any_instruction() {
    switch (below(27)) {
      case 0: case 1: case 2: return mov();
      case 3: return movzx_movsx();
      case 4: return lea();
      case 5: case 6: case 7: return alu();
      case 8: return inc_dec();
      case 9: return neg_not_test();
      case 10: case 11: return shift();
      case 12: return double_shift();
      case 13: return multiply();
      case 14: return divide();
      case 15: return conversions_and_flag_bits();
      case 16: return setcc();
      case 17: return xchg();
      case 18: return push_pop();
      case 19: return flags_on_stack();
      case 20: return bit_test();
      case 21: return bit_scan();
      case 22: return segments();
      case 23: case 24: return string_op();
      case 25: return enter_leave();
      case 26: return control_flow();
    }
  }

  void mov() {
    const int size = pick_size();
    const uint8_t w = size == 1 ? 0 : 1;
    switch (below(5)) {
      case 0: {  // r/m <- reg
        const Operand rm = any_operand(size, true);
        const int r = int(below(8));
        emit_rm(size, {uint8_t(0x88 | w)}, r, rm, {}, "mov " + rm.text + "," + reg_name(size, r));
        return;
      }
      case 1: {  // reg <- r/m
        const Operand rm = any_operand(size, false);
        const int r = any_reg(size, true);
        emit_rm(size, {uint8_t(0x8A | w)}, r, rm, {}, std::string("mov ") + reg_name(size, r) + "," + rm.text);
        return;
      }
      case 2: {  // r/m <- imm
        const Operand rm = any_operand(size, true);
        emit_rm(size, {uint8_t(0xC6 | w)}, 0, rm, imm(value(size), size), "mov " + rm.text + ",imm");
        return;
      }
      case 3: {
        const int r = any_reg(size, true);
        mov_imm(size, r, value(size));
        return;
      }
      default: {  // the accumulator and a direct offset, either way
        const bool store = chance(2);
        const uint32_t offset = below(0x10000 - uint32_t(size) + 1);
        Operand o;
        segment_override(o, store);
        std::vector<uint8_t> bytes = o.prefixes;
        if (size == 4) bytes.push_back(0x66);
        bytes = shuffled(bytes);
        bytes.push_back(uint8_t((store ? 0xA2 : 0xA0) | w));
        append(bytes, offset, 2);
        emit(bytes, std::string("mov ") + (store ? o.text + "[moffs]," + reg_name(size, AX)
                                                  : std::string(reg_name(size, AX)) + "," + o.text + "[moffs]"));
        return;
      }
    }
  }

  void movzx_movsx() {
    const int to = chance(2) ? 2 : 4;
    const int from = to == 2 || chance(2) ? 1 : 2;
    const bool sign = chance(2);
    const Operand rm = any_operand(from, false);
    const int r = any_reg(to, true);
    emit_rm(to, {0x0F, uint8_t((sign ? 0xBE : 0xB6) | (from == 2 ? 1 : 0))}, r, rm, {},
            std::string(sign ? "movsx " : "movzx ") + reg_name(to, r) + "," + rm.text);
  }

  void lea() {
    const int size = chance(2) ? 2 : 4;
    const Operand rm = memory_operand(1, false, 0, 0, true);
    Operand plain = rm;
    // No segment override on LEA: it is meaningless there.
    plain.prefixes.erase(std::remove_if(plain.prefixes.begin(), plain.prefixes.end(),
                                        [](uint8_t p) { return p != 0x67; }),
                         plain.prefixes.end());
    const int r = any_reg(size, true);
    emit_rm(size, {0x8D}, r, plain, {}, std::string("lea ") + reg_name(size, r) + "," + rm.text);
  }

  void alu() {
    static const char* const NAME[8] = {"add", "or", "adc", "sbb", "and", "sub", "xor", "cmp"};
    const int op = int(below(8));
    const int size = pick_size();
    const uint8_t w = size == 1 ? 0 : 1;
    const bool writes = op != 7;
    if (op == 2 || op == 3) needs_flags(CF);
    const std::string name = NAME[op];
    switch (below(5)) {
      case 0: {  // r/m, reg
        const Operand rm = any_operand(size, writes);
        const int r = int(below(8));
        emit_rm(size, {uint8_t(op << 3 | w)}, r, rm, {}, name + " " + rm.text + "," + reg_name(size, r));
        break;
      }
      case 1: {  // reg, r/m
        const Operand rm = any_operand(size, false);
        const int r = writes ? any_reg(size, true) : int(below(8));
        emit_rm(size, {uint8_t(op << 3 | 2 | w)}, r, rm, {}, name + " " + reg_name(size, r) + "," + rm.text);
        break;
      }
      case 2: {  // accumulator, imm; now and then the two equal, as a loop's last compare
        const uint32_t v = value(size);
        if (chance(3)) mov_imm(size, AX, v);
        std::vector<uint8_t> bytes;
        if (size == 4) bytes.push_back(0x66);
        bytes.push_back(uint8_t(op << 3 | 4 | w));
        append(bytes, v, size);
        emit(bytes, name + " " + reg_name(size, AX) + ",imm");
        break;
      }
      case 3: {  // 80h/81h: r/m, imm of the operand's size
        const Operand rm = any_operand(size, writes);
        emit_rm(size, {uint8_t(0x80 | w)}, op, rm, imm(value(size), size), name + " " + rm.text + ",imm");
        break;
      }
      default: {  // 83h: r/m, sign-extended imm8
        const int s = chance(2) ? 2 : 4;
        const Operand rm = any_operand(s, writes);
        emit_rm(s, {0x83}, op, rm, imm(value(1), 1), name + " " + rm.text + ",imm8");
        break;
      }
    }
    flags_written(ARITHMETIC_FLAGS, AF);
  }

  void inc_dec() {
    const int size = pick_size();
    const bool dec = chance(2);
    if (size > 1 && chance(2)) {
      const int r = any_reg(size, true);
      std::vector<uint8_t> bytes;
      if (size == 4) bytes.push_back(0x66);
      bytes.push_back(uint8_t((dec ? 0x48 : 0x40) + r));
      emit(bytes, std::string(dec ? "dec " : "inc ") + reg_name(size, r));
    } else {
      const Operand rm = any_operand(size, true);
      emit_rm(size, {uint8_t(size == 1 ? 0xFE : 0xFF)}, dec ? 1 : 0, rm, {}, (dec ? "dec " : "inc ") + rm.text);
    }
    flags_written(ARITHMETIC_FLAGS & ~CF, AF);
  }

  void neg_not_test() {
    const int size = pick_size();
    const uint8_t w = size == 1 ? 0 : 1;
    switch (below(5)) {
      case 0: {
        const Operand rm = any_operand(size, true);
        emit_rm(size, {uint8_t(0xF6 | w)}, 3, rm, {}, "neg " + rm.text);
        flags_written(ARITHMETIC_FLAGS, AF);
        return;
      }
      case 1: {
        const Operand rm = any_operand(size, true);
        emit_rm(size, {uint8_t(0xF6 | w)}, 2, rm, {}, "not " + rm.text);
        return;
      }
      case 2: {
        const Operand rm = any_operand(size, false);
        const int r = int(below(8));
        emit_rm(size, {uint8_t(0x84 | w)}, r, rm, {}, "test " + rm.text + "," + reg_name(size, r));
        break;
      }
      case 3: {
        std::vector<uint8_t> bytes;
        if (size == 4) bytes.push_back(0x66);
        bytes.push_back(uint8_t(0xA8 | w));
        append(bytes, value(size), size);
        emit(bytes, std::string("test ") + reg_name(size, AX) + ",imm");
        break;
      }
      default: {
        const Operand rm = any_operand(size, false);
        emit_rm(size, {uint8_t(0xF6 | w)}, 0, rm, imm(value(size), size), "test " + rm.text + ",imm");
        break;
      }
    }
    flags_written(ARITHMETIC_FLAGS, AF);
  }

  void shift() {
    static const int OPS[7] = {0, 1, 2, 3, 4, 5, 7};
    static const char* const NAME[8] = {"rol", "ror", "rcl", "rcr", "shl", "shr", "sal", "sar"};
    const int op = OPS[below(7)];
    const int size = pick_size();
    const uint8_t w = size == 1 ? 0 : 1;
    const int form = int(below(3));  // by 1, by CL, by imm8
    // Counts above 31 are taken modulo 32 by the 386: some beyond it show that.
    const uint32_t count = form == 0 ? 1 : chance(8) ? below(256) : below(32);
    if (op == 2 || op == 3) needs_flags(CF);
    if (form == 1) mov_imm(1, CX, count);
    const Operand rm = chance(2) ? memory_operand(size, true, 0, 1u << CX) : reg_operand(size, true);
    std::string text = std::string(NAME[op]) + " " + rm.text;
    if (form == 0) emit_rm(size, {uint8_t(0xD0 | w)}, op, rm, {}, text + ",1");
    else if (form == 1) emit_rm(size, {uint8_t(0xD2 | w)}, op, rm, {}, text + ",cl");
    else emit_rm(size, {uint8_t(0xC0 | w)}, op, rm, imm(count, 1), text + ",imm8");
    const uint32_t c = count & 31;
    if (c == 0) return;  // no flag changes
    const uint32_t bits = 8 * uint32_t(size);
    const uint32_t overflow = c == 1 ? 0 : OF;
    if (op <= 1) {
      flags_written(CF | OF, overflow);
    } else if (op <= 3) {
      // Through the carry: the count is taken modulo 9 or 17 for bytes and words; a count
      // that comes to 0 that way leaves the carry as it was.
      const uint32_t effective = size == 4 ? c : c % (bits + 1);
      flags_written(effective ? CF | OF : OF, overflow);
    } else {
      // Shifting a byte or word out entirely leaves CF undefined for SHL and SHR.
      const uint32_t carry = (op != 7 && c >= bits) ? CF : 0;
      flags_written(ARITHMETIC_FLAGS, AF | overflow | carry);
    }
  }

  void double_shift() {
    const int size = chance(3) ? 4 : 2;
    const bool right = chance(2);
    const bool by_cl = chance(2);
    // A 16-bit double shift by more than 16 has an undefined result.
    const uint32_t count = size == 4 ? below(32) : below(17);
    if (by_cl) mov_imm(1, CX, count);
    const Operand rm = chance(2) ? memory_operand(size, true, 0, 1u << CX) : reg_operand(size, true);
    const int r = int(below(8));
    const uint8_t op = uint8_t((right ? 0xAC : 0xA4) | (by_cl ? 1 : 0));
    emit_rm(size, {0x0F, op}, r, rm, by_cl ? std::vector<uint8_t>{} : imm(count, 1),
            std::string(right ? "shrd " : "shld ") + rm.text + "," + reg_name(size, r) + (by_cl ? ",cl" : ",imm8"));
    if (count != 0) flags_written(ARITHMETIC_FLAGS, AF | (count == 1 ? 0 : OF));
  }

  void multiply() {
    const int size = pick_size();
    const uint8_t w = size == 1 ? 0 : 1;
    const int form = size == 1 ? int(below(2)) : int(below(5));
    if (form <= 1) {  // MUL, IMUL: the accumulator by r/m
      const Operand rm = any_operand(size, false);
      emit_rm(size, {uint8_t(0xF6 | w)}, form == 0 ? 4 : 5, rm, {}, (form == 0 ? "mul " : "imul ") + rm.text);
    } else if (form == 2) {  // IMUL reg, r/m
      const Operand rm = any_operand(size, false);
      const int r = any_reg(size, true);
      emit_rm(size, {0x0F, 0xAF}, r, rm, {}, std::string("imul ") + reg_name(size, r) + "," + rm.text);
    } else {  // IMUL reg, r/m, imm
      const bool byte_imm = form == 4;
      const Operand rm = any_operand(size, false);
      const int r = any_reg(size, true);
      emit_rm(size, {uint8_t(byte_imm ? 0x6B : 0x69)}, r, rm, imm(value(byte_imm ? 1 : size), byte_imm ? 1 : size),
              std::string("imul ") + reg_name(size, r) + "," + rm.text + ",imm");
    }
    flags_written(ARITHMETIC_FLAGS, SF | ZF | AF | PF);
  }

  // DIV and IDIV with a divisor and a dividend chosen so that the quotient fits: a
  // quotient and remainder are drawn and the dividend made from them.
  void divide() {
    const int size = pick_size();
    const uint8_t w = size == 1 ? 0 : 1;
    const bool sign = chance(2);
    const unsigned bits = 8u * unsigned(size);
    const uint64_t mask = (uint64_t(1) << bits) - 1;
    const auto sext = [bits](uint64_t v) { return int64_t(v << (64 - bits)) >> (64 - bits); };
    uint64_t divisor = 0;
    while ((divisor & mask) == 0) divisor = chance(3) ? below(16) : value(size);
    divisor &= mask;
    __int128 dividend;
    if (!sign) {
      const uint64_t q = value(size) & mask;
      const uint64_t r = u32() % divisor;
      dividend = __int128(q) * divisor + r;
    } else {
      const int64_t d = sext(divisor);
      const int64_t q = sext(value(size) & mask);
      const __int128 product = __int128(q) * d;
      const uint64_t magnitude = uint64_t(d < 0 ? -d : d);
      int64_t r = int64_t(u32() % magnitude);
      if (product < 0 || (product == 0 && chance(2))) r = -r;
      dividend = product + r;
    }
    const uint64_t low = uint64_t(dividend) & mask;
    const uint64_t high = uint64_t(dividend >> bits) & mask;
    // The dividend first: the divisor's operand may be addressed through registers, which
    // must not then change.
    if (size == 1) {
      mov_imm(2, AX, uint32_t(high << 8 | low));
    } else {
      mov_imm(size, AX, uint32_t(low));
      mov_imm(size, DX, uint32_t(high));
    }
    Operand rm;
    if (chance(2)) {
      // Not the dividend's registers (AL and AH for a byte divide).
      const int high_reg = size == 1 ? 4 : DX;
      do rm = reg_operand(size, true); while (rm.reg == AX || rm.reg == high_reg);
      mov_imm(size, rm.reg, uint32_t(divisor));
    } else {
      rm = memory_operand(size, true, 0, 1u << AX | 1u << DX);
      emit_rm(size, {uint8_t(0xC6 | w)}, 0, rm, imm(uint32_t(divisor), size), "mov " + rm.text + ",imm");
    }
    emit_rm(size, {uint8_t(0xF6 | w)}, sign ? 7 : 6, rm, {}, (sign ? "idiv " : "div ") + rm.text);
    flags_written(ARITHMETIC_FLAGS, ARITHMETIC_FLAGS);
  }

  void conversions_and_flag_bits() {
    switch (below(10)) {
      case 0: emit({0x98}, "cbw"); return;
      case 1: emit({0x66, 0x98}, "cwde"); return;
      case 2: emit({0x99}, "cwd"); return;
      case 3: emit({0x66, 0x99}, "cdq"); return;
      case 4: emit({0xF8}, "clc"); flags_written(CF, 0); return;
      case 5: emit({0xF9}, "stc"); flags_written(CF, 0); return;
      case 6: needs_flags(CF); emit({0xF5}, "cmc"); flags_written(CF, 0); return;
      case 7: emit({0xFC}, "cld"); return;
      case 8: emit({0xFD}, "std"); return;
      default: {
        // XLAT reads the byte at BX + AL: any BX and AL will do, the offset wraps at 64 KiB.
        Operand o;
        segment_override(o, false);
        std::vector<uint8_t> bytes = o.prefixes;
        bytes.push_back(0xD7);
        emit(bytes, o.text + "xlat");
        return;
      }
    }
  }

  void setcc() {
    const int cc = int(below(16));
    needs_flags(condition_flags(cc));
    const Operand rm = any_operand(1, true);
    emit_rm(1, {0x0F, uint8_t(0x90 + cc)}, 0, rm, {}, std::string("set") + CONDITION[cc] + " " + rm.text);
  }

  void xchg() {
    const int size = pick_size();
    if (size > 1 && chance(3)) {
      const int r = any_reg(size, true);
      std::vector<uint8_t> bytes;
      if (size == 4) bytes.push_back(0x66);
      bytes.push_back(uint8_t(0x90 + r));
      emit(bytes, std::string("xchg ") + reg_name(size, AX) + "," + reg_name(size, r));
      return;
    }
    const Operand rm = any_operand(size, true);
    const int r = any_reg(size, true);
    emit_rm(size, {uint8_t(size == 1 ? 0x86 : 0x87)}, r, rm, {}, "xchg " + rm.text + "," + reg_name(size, r));
  }

  void push_pop() {
    const int size = chance(2) ? 2 : 4;
    const std::vector<uint8_t> wide = size == 4 ? std::vector<uint8_t>{0x66} : std::vector<uint8_t>{};
    std::vector<uint8_t> bytes = wide;
    switch (below(7)) {
      case 0: {
        const int r = int(below(8));  // PUSH SP pushes SP as it was before
        bytes.push_back(uint8_t(0x50 + r));
        emit(bytes, std::string("push ") + reg_name(size, r));
        return;
      }
      case 1: {
        const int r = any_reg(size, true);
        bytes.push_back(uint8_t(0x58 + r));
        emit(bytes, std::string("pop ") + reg_name(size, r));
        return;
      }
      case 2:
        bytes.push_back(0x6A);
        bytes.push_back(uint8_t(value(1)));
        emit(bytes, "push imm8");
        return;
      case 3:
        bytes.push_back(0x68);
        append(bytes, value(size), size);
        emit(bytes, "push imm");
        return;
      case 4: {
        const Operand rm = any_operand(size, false);
        emit_rm(size, {0xFF}, 6, rm, {}, "push " + rm.text);
        return;
      }
      case 5: {
        const Operand rm = any_operand(size, true);
        emit_rm(size, {0x8F}, 0, rm, {}, "pop " + rm.text);
        return;
      }
      default:
        bytes.push_back(chance(2) ? 0x60 : 0x61);
        emit(bytes, bytes.back() == 0x60 ? "pusha" : "popa");
        return;
    }
  }

  void flags_on_stack() {
    switch (below(4)) {
      case 0: {
        const bool wide = chance(2);
        needs_flags(ARITHMETIC_FLAGS);
        emit(wide ? std::vector<uint8_t>{0x66, 0x9C} : std::vector<uint8_t>{0x9C}, wide ? "pushfd" : "pushf");
        return;
      }
      case 1: {
        const bool wide = chance(2);
        const uint32_t flags = 0x0002 | (u32() & (ARITHMETIC_FLAGS | DF | IF));
        if (wide) {
          emit({0x66, 0x68, uint8_t(flags), uint8_t(flags >> 8), 0, 0}, "push imm32");
          emit({0x66, 0x9D}, "popfd");
        } else {
          emit({0x68, uint8_t(flags), uint8_t(flags >> 8)}, "push imm16");
          emit({0x9D}, "popf");
        }
        flags_written(COMPARED_FLAGS, 0);
        return;
      }
      case 2:
        needs_flags(SF | ZF | AF | PF | CF);
        emit({0x9F}, "lahf");
        return;
      default:
        emit({0x9E}, "sahf");
        flags_written(SF | ZF | AF | PF | CF, 0);
        return;
    }
  }

  void bit_test() {
    static const char* const NAME[4] = {"bt", "bts", "btr", "btc"};
    const int op = int(below(4));
    const int size = chance(2) ? 2 : 4;
    const bool writes = op != 0;
    if (chance(2)) {  // 0F BA /4-7: the bit number an immediate, taken modulo the size
      const Operand rm = any_operand(size, writes);
      emit_rm(size, {0x0F, 0xBA}, 4 + op, rm, imm(below(256), 1), std::string(NAME[op]) + " " + rm.text + ",imm8");
    } else if (chance(2)) {  // a register's bit, numbered by a register
      const Operand rm = reg_operand(size, writes);
      const int r = int(below(8));
      emit_rm(size, {0x0F, uint8_t(0xA3 | op << 3)}, r, rm, {},
              std::string(NAME[op]) + " " + rm.text + "," + reg_name(size, r));
    } else {
      // A bit string in memory: the signed bit number reaches words or dwords before and
      // after the operand.
      const Operand rm = memory_operand(size, writes, 40);
      int r;
      do r = int(below(8)); while (r == SP || (rm.address_regs >> r & 1));
      mov_imm(size, r, uint32_t(int32_t(below(512)) - 256));
      emit_rm(size, {0x0F, uint8_t(0xA3 | op << 3)}, r, rm, {},
              std::string(NAME[op]) + " " + rm.text + "," + reg_name(size, r));
    }
    flags_written(CF | OF | SF | AF | PF, OF | SF | AF | PF);
  }

  void bit_scan() {
    const int size = chance(2) ? 2 : 4;
    const bool reverse = chance(2);
    uint32_t source = value(size);
    if (source == 0) source = 1u << below(8 * unsigned(size));
    Operand rm;
    if (chance(2)) {
      rm = reg_operand(size, true);
      mov_imm(size, rm.reg, source);
    } else {
      rm = memory_operand(size, true);
      emit_rm(size, {0xC7}, 0, rm, imm(source, size), "mov " + rm.text + ",imm");
    }
    const int r = any_reg(size, true);
    emit_rm(size, {0x0F, uint8_t(reverse ? 0xBD : 0xBC)}, r, rm, {},
            std::string(reverse ? "bsr " : "bsf ") + reg_name(size, r) + "," + rm.text);
    flags_written(ARITHMETIC_FLAGS, CF | OF | SF | AF | PF);
  }

  // Loads of DS, ES, FS and GS (always with a data segment), stores and pushes of all six.
  void segments() {
    static const char* const SEG[6] = {"es", "cs", "ss", "ds", "fs", "gs"};
    static const int LOADABLE[4] = {X86Cpu::ES, X86Cpu::DS, X86Cpu::FS, X86Cpu::GS};
    const int s = LOADABLE[below(4)];
    const uint16_t v = DATA_SEGMENTS[below(4)];
    switch (below(5)) {
      case 0: {
        const int r = any_reg(2, true);
        mov_imm(2, r, v);
        emit({0x8E, uint8_t(0xC0 | s << 3 | r)}, std::string("mov ") + SEG[s] + "," + REG16[r]);
        break;
      }
      case 1: {
        const Operand rm = memory_operand(2, true);
        emit_rm(2, {0xC7}, 0, rm, imm(v, 2), "mov " + rm.text + ",imm");
        emit_rm(2, {0x8E}, s, rm, {}, std::string("mov ") + SEG[s] + "," + rm.text);
        break;
      }
      case 2: {
        static const std::vector<uint8_t> POP[6] = {{0x07}, {}, {}, {0x1F}, {0x0F, 0xA1}, {0x0F, 0xA9}};
        emit({0x68, uint8_t(v), uint8_t(v >> 8)}, "push imm16");
        emit(POP[s], std::string("pop ") + SEG[s]);
        break;
      }
      case 3: {
        const int from = int(below(6));
        const Operand rm = chance(2) ? memory_operand(2, true) : reg_operand(2, true);
        emit_rm(2, {0x8C}, from, rm, {}, "mov " + rm.text + "," + SEG[from]);
        return;
      }
      default: {
        static const std::vector<uint8_t> PUSH[6] = {{0x06}, {0x0E}, {0x16}, {0x1E}, {0x0F, 0xA0}, {0x0F, 0xA8}};
        const int from = int(below(6));
        emit(PUSH[from], std::string("push ") + SEG[from]);
        return;
      }
    }
  }

  void string_op() {
    static const char* const NAME[5] = {"movs", "stos", "lods", "cmps", "scas"};
    static const uint8_t OPCODE[5] = {0xA4, 0xAA, 0xAC, 0xA6, 0xAE};
    const int op = int(below(5));
    const int size = pick_size();
    const bool repeated = chance(3) != 0;
    const bool compares = op >= 3;
    const uint32_t count = repeated ? (chance(6) ? 0 : 1 + below(24)) : 1;
    const uint32_t room = count * uint32_t(size) + 8;
    // Start addresses that keep every element inside the segment either way DF says.
    const auto start = [&] { return room + below(0x10000 - 2 * room); };
    const uint32_t si = start();
    // Overlapping moves and compares of equal bytes now and then, with ES = DS.
    uint32_t di = start();
    if (op != 1 && op != 4 && chance(3)) {
      emit({0x1E}, "push ds");
      emit({0x07}, "pop es");
      di = si + below(9) - 4;
    }
    if (op != 1 && op != 4) mov_imm(2, SI, si);
    if (op != 2) mov_imm(2, DI, di);
    if (repeated) mov_imm(2, CX, count);
    std::vector<uint8_t> p;
    Operand o;
    if (op != 1 && op != 4) segment_override(o, false);  // the source's segment; ES:DI is fixed
    p = o.prefixes;
    if (size == 4) p.push_back(0x66);
    std::string rep;
    if (repeated) {
      const bool while_equal = !compares || chance(2);
      p.push_back(while_equal ? 0xF3 : 0xF2);
      rep = compares ? (while_equal ? "repe " : "repne ") : "rep ";
    }
    std::vector<uint8_t> bytes = shuffled(p);
    bytes.push_back(uint8_t(OPCODE[op] | (size == 1 ? 0 : 1)));
    emit(bytes, rep + o.text + NAME[op] + (size == 1 ? "b" : size == 2 ? "w" : "d"));
    if (compares && count != 0) flags_written(ARITHMETIC_FLAGS, AF);
  }

  void enter_leave() {
    const bool wide = chance(4);
    // A 32-bit ENTER on a 16-bit stack: the 386 makes EBP the 16-bit frame pointer, later
    // processors (and Unicorn) change only BP. With EBP's top half clear both agree. Its
    // level 1 pushes a 32-bit frame pointer that the manuals make from SP and Unicorn from
    // ESP: gcc makes neither, and only level 0 is run 32-bit.
    if (wide) emit({0x66, 0x0F, 0xB7, 0xED}, "movzx ebp,bp");
    std::vector<uint8_t> enter;
    if (wide) enter.push_back(0x66);
    enter.push_back(0xC8);
    append(enter, below(0x80), 2);
    const uint32_t level = below(2);
    enter.push_back(uint8_t(wide ? 0 : level));
    emit(enter, wide ? "enterd" : "enter");
    if (chance(4)) return;
    emit(wide ? std::vector<uint8_t>{0x66, 0xC9} : std::vector<uint8_t>{0xC9}, wide ? "leaved" : "leave");
  }

  // Jcc over a NOP, or over a NOT of a register (which changes no flags), so that the way
  // taken shows in the registers too.
  void jcc(int cc) {
    const bool over_not = chance(2);
    const int r = any_reg(2, true);
    const uint8_t skip = over_not ? 2 : 1;
    if (chance(2)) emit({uint8_t(0x70 + cc), skip}, std::string("j") + CONDITION[cc] + " over");
    else emit({0x0F, uint8_t(0x80 + cc), skip, 0x00}, std::string("j") + CONDITION[cc] + " near over");
    if (over_not) emit({0xF7, uint8_t(0xD0 + r)}, std::string("not ") + REG16[r]);
    else emit({0x90}, "nop");
  }

  // Right after an instruction that wrote flags (as compiled code reads them, at once): a
  // SETcc, a Jcc or an ADC on a condition those flags define; sometimes with an instruction
  // between that writes only some of the flags.
  void flag_reader() {
    if (chance(3)) {
      const int r = any_reg(2, true);
      switch (below(3)) {
        case 0:
          emit({uint8_t((chance(2) ? 0x40 : 0x48) + r)}, std::string("inc/dec ") + REG16[r]);
          flags_written(ARITHMETIC_FLAGS & ~CF, AF);
          break;
        case 1:
          emit({0xD1, uint8_t(0xC0 | below(2) << 3 | r)}, std::string("rol/ror ") + REG16[r] + ",1");
          flags_written(CF | OF, 0);
          break;
        default:
          emit({0x0F, 0xBA, uint8_t(0xE0 | r), uint8_t(below(16))}, std::string("bt ") + REG16[r] + ",imm8");
          flags_written(CF | OF | SF | AF | PF, OF | SF | AF | PF);
          break;
      }
    }
    int cc;
    do cc = int(below(16)); while (condition_flags(cc) & seq_.undefined && !chance(16));
    needs_flags(condition_flags(cc));
    switch (below(3)) {
      case 0: {
        const Operand rm = any_operand(1, true);
        emit_rm(1, {0x0F, uint8_t(0x90 + cc)}, 0, rm, {}, std::string("set") + CONDITION[cc] + " " + rm.text);
        return;
      }
      case 1:
        jcc(cc);
        return;
      default: {
        needs_flags(CF);
        const int size = pick_size();
        const int r = any_reg(size, true), from = int(below(8));
        std::vector<uint8_t> bytes;
        if (size == 4) bytes.push_back(0x66);
        bytes.push_back(size == 1 ? 0x12 : 0x13);
        bytes.push_back(uint8_t(0xC0 | r << 3 | from));
        emit(bytes, std::string("adc ") + reg_name(size, r) + "," + reg_name(size, from));
        flags_written(ARITHMETIC_FLAGS, AF);
        return;
      }
    }
  }

  // An instruction that touches neither the stack nor CX, for inside loops and calls.
  void body_instruction() {
    static const int REGS[5] = {AX, DX, BX, SI, DI};
    const int r = REGS[below(5)];
    switch (below(3)) {
      case 0: emit({uint8_t(0x40 + r)}, std::string("inc ") + REG16[r]); break;
      case 1: emit({0x83, uint8_t(0xC0 | r), uint8_t(value(1))}, std::string("add ") + REG16[r] + ",imm8"); break;
      default: emit({0x30, uint8_t(0xC0 | r << 3 | REGS[below(5)])}, "xor r8,r8"); break;
    }
    flags_written(ARITHMETIC_FLAGS, AF);
  }

  void control_flow() {
    switch (below(6)) {
      case 0: {  // Jcc
        const int cc = int(below(16));
        needs_flags(condition_flags(cc));
        jcc(cc);
        return;
      }
      case 1: {  // CALL a subroutine placed just after, jumped over on the way back
        const bool wide = chance(2);
        const size_t call = seq_.code.size();
        if (wide) emit({0x66, 0xE8, 0, 0, 0, 0}, "calld +2");
        else emit({0xE8, 0, 0}, "call +2");
        const size_t jump = seq_.code.size();
        emit({0xEB, 0}, "jmp over");
        const size_t subroutine = seq_.code.size();
        for (uint32_t n = below(3); n > 0; --n) body_instruction();
        const uint32_t extra = chance(4) ? 2 * below(3) : 0;
        std::vector<uint8_t> ret;
        if (wide) ret.push_back(0x66);
        ret.push_back(extra ? 0xC2 : 0xC3);
        if (extra) append(ret, extra, 2);
        emit(ret, extra ? "ret imm16" : "ret");
        seq_.code[call + (wide ? 2 : 1)] = uint8_t(subroutine - jump);
        seq_.code[jump + 1] = uint8_t(seq_.code.size() - (jump + 2));
        return;
      }
      case 2: {  // LOOP over a body, or on itself
        mov_imm(2, CX, 1 + below(5));
        const size_t top = seq_.code.size();
        if (chance(3)) body_instruction();
        emit({0xE2, uint8_t(top - (seq_.code.size() + 2))}, "loop");
        return;
      }
      case 3:
        emit({0xEB, 0x01}, "jmp +1");
        emit({0x90}, "nop");
        return;
      case 4:
        emit({0xE9, 0x01, 0x00}, "jmp near +1");
        emit({0x90}, "nop");
        return;
      default:
        emit({0xE3, 0x01}, "jcxz +1");
        emit({0x90}, "nop");
        return;
    }
  }

  std::mt19937 rng_;
  Sequence seq_;
  bool wrote_flags_ = false;  // the instruction just made
};

}  // namespace

namespace {

// ---- Differential runs ----------------------------------------------------------------------

// The data the random code starts on: 256-byte stretches of random bytes, zeros, one byte
// repeated, or a copy of an earlier stretch (so that compares find equal runs too).
std::vector<uint8_t> data_area(uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> data(DATA_END - DATA_BASE);
  for (size_t at = 0; at < data.size(); at += 256) {
    const uint32_t kind = rng() % 8;
    const uint8_t fill = uint8_t(rng());
    const size_t from = at ? (rng() % (at / 256)) * 256 : 0;
    for (size_t i = at; i < at + 256; ++i) {
      if (kind == 0) data[i] = 0;
      else if (kind == 1) data[i] = fill;
      else if (kind == 2 && at) data[i] = data[from + i - at];
      else data[i] = uint8_t(rng());
    }
  }
  return data;
}

// What differs between the two engines after the same code, or "" when nothing does.
std::string differences(const State& u, const State& x, uint32_t undefined_flags, const uint8_t* u_data,
                        const uint8_t* x_data) {
  std::string out;
  char b[160];
  for (int i = 0; i < 8; ++i)
    if (u.reg[i] != x.reg[i]) {
      std::snprintf(b, sizeof b, "  %s: Unicorn %08" PRIX32 ", interpreter %08" PRIX32 "\n", REG32[i], u.reg[i],
                    x.reg[i]);
      out += b;
    }
  for (int i = 0; i < 6; ++i)
    if (u.seg[i] != x.seg[i]) {
      std::snprintf(b, sizeof b, "  segment %d: Unicorn %04X, interpreter %04X\n", i, u.seg[i], x.seg[i]);
      out += b;
    }
  if (u.eip != x.eip) {
    std::snprintf(b, sizeof b, "  eip: Unicorn %08" PRIX32 ", interpreter %08" PRIX32 "\n", u.eip, x.eip);
    out += b;
  }
  const uint32_t mask = COMPARED_FLAGS & ~undefined_flags;
  if ((u.eflags ^ x.eflags) & mask) {
    std::snprintf(b, sizeof b, "  eflags (compared %03" PRIX32 "): Unicorn %03" PRIX32 ", interpreter %03" PRIX32 "\n",
                  mask, u.eflags & mask, x.eflags & mask);
    out += b;
  }
  size_t first = 0, count = 0;
  if (std::memcmp(u_data, x_data, DATA_END - DATA_BASE) != 0)
    for (size_t i = 0; i < DATA_END - DATA_BASE; ++i)
      if (u_data[i] != x_data[i] && count++ == 0) first = i;
  if (count) {
    const size_t n = std::min<size_t>(8, DATA_END - DATA_BASE - first);
    std::snprintf(b, sizeof b, "  memory: %zu bytes differ, the first at %05zX: Unicorn ", count, DATA_BASE + first);
    out += b + hex(u_data + first, n) + ", interpreter " + hex(x_data + first, n) + "\n";
  }
  return out;
}

// Thousands of short random sequences of the instructions gcc makes for a real-mode 386
// (operands random, memory operands inside the data area), each run by both engines from
// the same registers and memory to its HLT: the registers, segments, IP, the flags the
// instruction set defines at the end, the data area and the blocks entered must agree.
TEST(X86Cpu, RandomCodeLeavesTheStateUnicornLeaves) {
  constexpr int SEQUENCES = 3000;
  constexpr int MOST_REPORTED = 5;
  TwoMachines m;
  ASSERT_TRUE(m.unicorn().open());
  const std::vector<uint8_t> data = data_area(25);
  CodeGenerator generator(0x38625);
  int failures = 0;
  for (int n = 0; n < SEQUENCES && failures < MOST_REPORTED; ++n) {
    const uint32_t slot = uint32_t(n) % SLOTS;
    if (slot == 0 && n != 0) {
      m.unicorn().flush();
      m.interpreter.flush();
    }
    const uint32_t base = SLOT_BASE + slot * SLOT_SIZE;
    const State start = generator.start_state(uint16_t(base >> 4));
    const Sequence s = generator.sequence(8 + int(n % 13));
    ASSERT_LE(s.code.size(), SLOT_SIZE);
    m.load(base, s.code);
    m.load(DATA_BASE, data);  // the interpreter's again before each of its runs
    const uc_err unicorn_end = m.unicorn().run(start);
    const State u = m.unicorn().get();
    std::string diff;
    if (unicorn_end != UC_ERR_OK) diff += std::string("  Unicorn: ") + uc_strerror(unicorn_end) + "\n";
    else if (u.eip != s.code.size()) diff += "  Unicorn did not get to the HLT at the end\n";
    // Twice: from the blocks as decoded, then as found again in the interpreter's cache.
    State x;
    for (const char* run : {"decoded", "cached"}) {
      m.load_interpreter(DATA_BASE, data);
      const X86Cpu::End end = m.interpreter.run(start);
      x = m.interpreter.get();
      std::string d = differences(u, x, s.undefined, &m.unicorn_ram[DATA_BASE], &m.interpreter_ram[DATA_BASE]);
      if (end != X86Cpu::End::Halted) d += std::string("  interpreter: ") + end_name(end) + "\n";
      if (!m.unicorn().cycles.empty() || !m.interpreter.bus.cycles.empty())
        d += "  bus cycles from code that makes none\n";
      if (m.unicorn().blocks != m.interpreter.bus.blocks)
        d += "  blocks: Unicorn" + describe(m.unicorn().blocks) + "\n          interpreter" +
             describe(m.interpreter.bus.blocks) + "\n";
      if (!d.empty()) {
        diff += std::string("  run from the ") + run + " blocks:\n" + d;
        break;
      }
    }
    if (diff.empty()) continue;
    ++failures;
    ADD_FAILURE() << "sequence " << n << " at " << std::hex << base << std::dec << ":\n"
                  << listing(s) << "start:       " << describe(start) << "\nUnicorn:     " << describe(u)
                  << "\ninterpreter: " << describe(x) << "\n"
                  << diff;
  }
}

}  // namespace

namespace {

// ---- Fixed snippets -------------------------------------------------------------------------

struct Snippet {
  const char* what;
  std::vector<uint8_t> code;  // run at 1000:0000 to its HLT
  uint32_t ecx = 0;
  uint32_t eflags = 0x0002;
  bool polling_loop = false;  // the interpreter makes passes of it in one go
};

std::vector<uint8_t> operator+(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::vector<uint8_t> times(int n, const std::vector<uint8_t>& unit) {
  std::vector<uint8_t> out;
  for (int i = 0; i < n; ++i) out = out + unit;
  return out;
}

// Both engines, as new (nothing decoded or translated, no state left from an earlier run),
// from 1000:0000 with the data segments at 2000h, the stack at 2000:8000 and the device
// page at 3800:0000 through FS.
struct SnippetRun {
  uc_err unicorn_end;
  X86Cpu::End end;
  State unicorn, interpreter;
  Blocks unicorn_blocks, interpreter_blocks;
  std::vector<Cycle> unicorn_cycles, interpreter_cycles;
  uint32_t interpreter_ip;
  uint8_t vector;
  uint64_t pending_cost;
  uint64_t poll_passes;  // made in one go
};

struct RunOptions {
  bool unicorn = true;               // run Unicorn as well
  bool stop_at_interrupt = false;    // at the first interrupt (Unicorn: or exception)
  bool bus_sees_every_block = true;  // else the interpreter enters each block alone
  int stop_at_port = -1;             // both asked to stop at a cycle of this port,
  size_t stop_at_block = 0;          // or as this block (from 1) is entered
};

SnippetRun run_snippet(TwoMachines& m, const Snippet& s, const RunOptions& options = RunOptions{}) {
  m.renew(options.unicorn);
  if (options.unicorn) {
    EXPECT_TRUE(m.unicorn().open());
    m.unicorn().stop_at_interrupt = options.stop_at_interrupt;
    m.unicorn().stop_at_port = options.stop_at_port;
    m.unicorn().stop_at_block = options.stop_at_block;
  }
  m.interpreter.see_every_block(options.bus_sees_every_block);
  m.interpreter.bus.stop_at_interrupt = options.stop_at_interrupt;
  m.interpreter.bus.stop_at_port = options.stop_at_port;
  m.interpreter.bus.stop_at_block = options.stop_at_block;
  m.load(SNIPPET_BASE, s.code);
  State start;
  start.seg[X86Cpu::CS] = SNIPPET_SEGMENT;
  start.seg[X86Cpu::DS] = start.seg[X86Cpu::ES] = start.seg[X86Cpu::SS] = DATA_SEGMENTS[0];
  start.seg[X86Cpu::FS] = DEVICE_SEGMENT;
  start.reg[SP] = 0x8000;
  start.reg[CX] = s.ecx;
  start.eflags = s.eflags;
  SnippetRun r;
  r.unicorn_end = UC_ERR_OK;
  if (options.unicorn) {
    r.unicorn_end = m.unicorn().run(start);
    r.unicorn = m.unicorn().get();
    r.unicorn_blocks = m.unicorn().blocks;
    r.unicorn_cycles = m.unicorn().cycles;
  }
  r.end = m.interpreter.run(start);
  r.interpreter = m.interpreter.get();
  r.interpreter_blocks = m.interpreter.bus.blocks;
  r.interpreter_cycles = m.interpreter.bus.cycles;
  r.interpreter_ip = m.interpreter.linear_ip();
  r.vector = m.interpreter.vector();
  r.pending_cost = m.interpreter.pending_cost();
  r.poll_passes = m.interpreter.poll_passes();
  return r;
}

std::string describe(const std::vector<Cycle>& cycles) {
  std::string out;
  for (const Cycle& c : cycles) out += "\n    " + describe(c);
  return out.empty() ? " (none)" : out;
}

// Each snippet enters the same blocks in both, one for one, with the same cycles and the
// same state at the end; entered alone (without the bus), the interpreter's blocks add up
// the costs of Unicorn's.
void expect_unicorns_blocks(const std::vector<Snippet>& cases) {
  // Unicorn has no hook for the MSRs and the cache (the emulated runner reaches them through
  // code hooks): their cycles are left out of the comparison.
  const auto hooked = [](std::vector<Cycle> cycles) {
    cycles.erase(std::remove_if(cycles.begin(), cycles.end(),
                                [](const Cycle& c) {
                                  return c.kind == Cycle::MsrRead || c.kind == Cycle::MsrWrite ||
                                         c.kind == Cycle::CacheInvalidate;
                                }),
                 cycles.end());
    return cycles;
  };
  TwoMachines m(false);
  for (const Snippet& s : cases) {
    SCOPED_TRACE(std::string(s.what) + ": " + (s.code.size() <= 32 ? hex(s.code.data(), s.code.size()) : "..."));
    const SnippetRun r = run_snippet(m, s);
    EXPECT_EQ(r.unicorn_end, UC_ERR_OK) << uc_strerror(r.unicorn_end);
    EXPECT_EQ(r.end, X86Cpu::End::Halted) << end_name(r.end);
    EXPECT_EQ(describe(r.interpreter_blocks), describe(r.unicorn_blocks));
    EXPECT_EQ(describe(hooked(r.interpreter_cycles)), describe(r.unicorn_cycles));
    EXPECT_EQ(describe(r.interpreter), describe(r.unicorn));
    uint64_t unicorn_cost = 0;
    for (const auto& b : r.unicorn_blocks) unicorn_cost += block_cost(b.first, b.second);
    RunOptions alone;
    alone.unicorn = false;
    alone.bus_sees_every_block = false;
    const SnippetRun quiet = run_snippet(m, s, alone);
    EXPECT_EQ(quiet.end, X86Cpu::End::Halted) << end_name(quiet.end);
    EXPECT_EQ(describe(quiet.interpreter_blocks), describe(Blocks{}));
    EXPECT_EQ(quiet.pending_cost, unicorn_cost);
    EXPECT_EQ(describe(hooked(quiet.interpreter_cycles)), describe(r.unicorn_cycles));
    EXPECT_EQ(describe(quiet.interpreter), describe(r.unicorn));
    if (s.polling_loop) {
      EXPECT_NE(quiet.poll_passes, 0u);
    }
  }
}

// The blocks the interpreter enters are Unicorn's, one for one: where each translated block
// of Unicorn ends, and how a block is cut after an instruction that changes what the
// translator assumed, is what a run charged block by block costs.
TEST(X86Cpu, BlocksAreUnicornsBlocks) {
  const std::vector<uint8_t> NOP = {0x90}, HLT = {0xF4};
  expect_unicorns_blocks({
      {"jc taken", {0xF9, 0x72, 0x01, 0x90, 0x90, 0xF4}},
      {"jc not taken", {0xF8, 0x72, 0x01, 0x90, 0x90, 0xF4}},
      {"call and ret", {0xE8, 0x02, 0x00, 0xEB, 0x01, 0xC3, 0xF4}},
      {"32-bit call and ret", {0x66, 0xE8, 0x02, 0x00, 0x00, 0x00, 0xEB, 0x02, 0x66, 0xC3, 0xF4}},
      {"loop on itself", {0xB9, 0x03, 0x00, 0xE2, 0xFE, 0xF4}},
      {"rep stosb, CX=0", {0x90, 0xF3, 0xAA, 0x90, 0xF4}, 0},
      {"rep stosb, CX=1", {0x90, 0xF3, 0xAA, 0x90, 0xF4}, 1},
      {"rep stosb, CX=5", {0x90, 0xF3, 0xAA, 0x90, 0xF4}, 5},
      {"rep movsd, CX=3, the REP before 66h", {0x90, 0xF3, 0x66, 0xA5, 0x90, 0xF4}, 3},
      // SI=100h, DI=200h, CX=5, the third bytes differ.
      {"repe cmpsb stopping at the third byte",
       {0xBE, 0x00, 0x01, 0xBF, 0x00, 0x02, 0xB9, 0x05, 0x00, 0xC6, 0x06, 0x02, 0x01, 0x55, 0xF3, 0xA6, 0x90, 0xF4}},
      {"repne scasb matching at once", {0x90, 0xF2, 0xAE, 0x90, 0xF4}, 5},
      {"popf", {0x9C, 0x9D, 0x90, 0x90, 0xF4}},
      {"popf clearing IF", {0x6A, 0x02, 0x9D, 0x90, 0x90, 0xF4}, 0, 0x0202},
      {"sti and two instructions", {0xFB, 0x90, 0x90, 0x90, 0xF4}},
      {"sti with IF already set", {0xFB, 0x90, 0x90, 0x90, 0xF4}, 0, 0x0202},
      {"sti after sti", {0xFB, 0xFB, 0x90, 0x90, 0x90, 0xF4}},
      {"int 21h after sti", {0xFB, 0xCD, 0x21, 0x90, 0xF4}},
      {"jmp $+2 after sti", {0xFB, 0xEB, 0x00, 0x90, 0x90, 0xF4}},
      {"cli", {0xFA, 0x90, 0x90, 0x90, 0xF4}, 0, 0x0202},
      {"mov ss and two instructions", {0x8C, 0xD0, 0x8E, 0xD0, 0x90, 0x90, 0x90, 0xF4}},
      {"pop ss and two instructions", {0x16, 0x17, 0x90, 0x90, 0x90, 0xF4}},
      {"mov ss after mov ss", {0x8C, 0xD0, 0x8E, 0xD0, 0x8E, 0xD0, 0x90, 0x90, 0xF4}},
      {"sti after mov ss", {0x8C, 0xD0, 0x8E, 0xD0, 0xFB, 0x90, 0x90, 0x90, 0xF4}},
      {"mov ss after sti and one instruction", {0xFB, 0x8C, 0xD0, 0x8E, 0xD0, 0x90, 0x90, 0xF4}},
      // SS:SP from [100h] (2000:8000): the block ends, the next one is not held short.
      {"lss sp and two instructions",
       {0xC7, 0x06, 0x00, 0x01, 0x00, 0x80, 0xC7, 0x06, 0x02, 0x01, 0x00, 0x20, 0xBB, 0x00, 0x01, 0x0F, 0xB2, 0x27,
        0x90, 0x90, 0x90, 0xF4}},
      {"int 21h and the instruction after it", {0xCD, 0x21, 0x90, 0x90, 0xF4}},
      {"int3", {0x90, 0xCC, 0x90, 0xF4}},
      {"into not taken", {0x90, 0xCE, 0x90, 0xF4}},
      {"into taken", {0x90, 0xCE, 0x90, 0xF4}, 0, 0x0802},
      {"jmp $+2", {0x90, 0xEB, 0x00, 0x90, 0xF4}},
      {"in and out", {0xE4, 0x61, 0x90, 0xE6, 0x80, 0xEC, 0xED, 0x66, 0xED, 0xEE, 0xEF, 0x66, 0xEF, 0x90, 0xF4}},
      {"rdmsr, wrmsr, invd", {0x90, 0x0F, 0x32, 0x90, 0x0F, 0x30, 0x90, 0x0F, 0x08, 0x90, 0xF4}, 0x1234},
      {"mov cr0 read and written", {0x0F, 0x20, 0xC0, 0x0F, 0x22, 0xC0, 0x90, 0xF4}},
      {"600 nops", times(600, NOP) + HLT},
      {"511 nops and hlt", times(511, NOP) + HLT},
      // 8 and 9 bytes an instruction: the 4,064-byte limit comes before the 512 instructions.
      {"600 8-byte adds", times(600, {0x26, 0x66, 0x81, 0xC0, 0x78, 0x56, 0x34, 0x12}) + HLT},
      {"600 9-byte adds", times(600, {0x26, 0x3E, 0x66, 0x81, 0xC0, 0x78, 0x56, 0x34, 0x12}) + HLT},
      // Loops that poll a port, counted down (the interpreter makes their passes in one go
      // when it enters blocks alone): mov cx,20; mov ah,x; L: in al,61h; and al,10h; cmp;
      // je/jne out; dec cx; jnz L; out: hlt.
      {"polling loop, cmp al,ah never equal: the count runs out",
       {0xB9, 0x14, 0x00, 0xB4, 0x20, 0xE4, 0x61, 0x24, 0x10, 0x38, 0xE0, 0x74, 0x03, 0x49, 0x75, 0xF5, 0xF4},
       0, 0x0002, true},
      {"polling loop, cmp ah,al, left when equal",
       {0xB9, 0x14, 0x00, 0xB4, 0x10, 0xE4, 0x61, 0x24, 0x10, 0x3A, 0xE0, 0x74, 0x03, 0x49, 0x75, 0xF5, 0xF4},
       0, 0x0002, true},
      {"polling loop, left when not equal",
       {0xB9, 0x14, 0x00, 0xB4, 0x00, 0xE4, 0x61, 0x24, 0x10, 0x38, 0xE0, 0x75, 0x03, 0x49, 0x75, 0xF5, 0xF4},
       0, 0x0002, true},
      {"polling loop, and eax and dec ecx",
       {0x66, 0xB9, 0x14, 0x00, 0x00, 0x00, 0xB4, 0x20, 0xE4, 0x61, 0x66, 0x25, 0x10, 0x00, 0x00, 0x00, 0x38, 0xE0,
        0x74, 0x04, 0x66, 0x49, 0x75, 0xF0, 0xF4},
       0, 0x0002, true},
      {"hlt", {0xF4}},
  });
}

// Not held against Unicorn: Unicorn also ends a block once its translator has made 4,000
// operations, which heavier instructions reach long before 512 of them (300 adds to memory,
// 01 06 34 12: blocks of 940 and 261 bytes; 450 stores, C7 06 34 12 78 56: 2,400 and 301).
// The interpreter does not model that; compiled code has no such straight runs.

void expect_unicorns_cycles(const Snippet& s) {
  TwoMachines m(false);
  const SnippetRun r = run_snippet(m, s);
  EXPECT_EQ(r.unicorn_end, UC_ERR_OK) << uc_strerror(r.unicorn_end);
  EXPECT_EQ(r.end, X86Cpu::End::Halted) << end_name(r.end);
  EXPECT_EQ(describe(r.interpreter_cycles), describe(r.unicorn_cycles));
  EXPECT_EQ(describe(r.interpreter), describe(r.unicorn));
}

// The ports and a device's page see the same cycles from both, in the same order, with the
// same sizes and values: IN and OUT of 8, 16 and 32 bits, the page read and written 8, 16
// and 32 bits wide, read-modify-write instructions, and the exchange of a byte with the page
// that the processor makes a locked cycle.
TEST(X86Cpu, PortAndDeviceCyclesAreUnicorns) {
  expect_unicorns_cycles({"ports and the device page", {
      0xE4, 0x60,                          // in al,60h
      0xE5, 0x62,                          // in ax,62h
      0x66, 0xE5, 0x64,                    // in eax,64h
      0xBA, 0x78, 0x03,                    // mov dx,378h
      0xEC, 0xED, 0x66, 0xED,              // in al/ax/eax,dx
      0xE6, 0x80, 0xE7, 0x82, 0x66, 0xE7, 0x84,  // out 80h/82h/84h,al/ax/eax
      0xEE, 0xEF, 0x66, 0xEF,              // out dx,al/ax/eax
      0x64, 0xA0, 0x10, 0x00,              // mov al,fs:[10h]
      0x64, 0x8B, 0x1E, 0x20, 0x00,        // mov bx,fs:[20h]
      0x64, 0x66, 0x8B, 0x0E, 0x40, 0x00,  // mov ecx,fs:[40h]
      0x64, 0xA2, 0x11, 0x00,              // mov fs:[11h],al
      0x64, 0x89, 0x1E, 0x22, 0x00,        // mov fs:[22h],bx
      0x64, 0x66, 0x89, 0x0E, 0x44, 0x00,  // mov fs:[44h],ecx
      0x64, 0x80, 0x06, 0x50, 0x00, 0x01,  // add byte fs:[50h],1
      0x64, 0x66, 0x81, 0x2E, 0x60, 0x00, 0x78, 0x56, 0x34, 0x12,  // sub dword fs:[60h],12345678h
      0xBE, 0x30, 0x00,                    // mov si,30h
      0x64, 0x86, 0x04,                    // xchg fs:[si],al
      0xF0, 0x64, 0x86, 0x24,              // lock xchg fs:[si],ah
      0x66, 0xBF, 0x31, 0x00, 0x00, 0x00,  // mov edi,31h
      0x64, 0x67, 0x86, 0x1F,              // xchg fs:[edi],bl (32-bit addressing)
      0x0F, 0xA0, 0x1F,                    // push fs; pop ds
      0xBF, 0x00, 0x01,                    // mov di,100h
      0xA4,                                // movsb: device to RAM
      0xF4,
  }});
}

// A word or dword access to a device that is not aligned to its size reaches the device as
// exactly its own bytes, as on a 386's bus: one bus call of its size at its address, which the
// emulated runner makes into byte cycles from the lowest address. (Unicorn makes such a read
// two aligned reads of the same size, mov dx,fs:[3] reading 38002h/2 and 38004h/2, bytes the
// instruction never named among them, and such a write byte writes: a difference kept.)
TEST(X86Cpu, UnalignedDeviceAccessesReachTheDeviceAsTheirOwnBytes) {
  TwoMachines m(false);
  RunOptions options;
  options.unicorn = false;
  const SnippetRun r = run_snippet(m, {"unaligned accesses to the device page", {
      0xBB, 0x34, 0x12,                    // mov bx,1234h
      0x66, 0xB9, 0xEF, 0xCD, 0xAB, 0x89,  // mov ecx,89ABCDEFh
      0x64, 0x8B, 0x16, 0x03, 0x00,        // mov dx,fs:[3]
      0x64, 0x66, 0x8B, 0x36, 0x05, 0x00,  // mov esi,fs:[5]
      0x64, 0x89, 0x1E, 0x23, 0x00,        // mov fs:[23h],bx
      0x64, 0x66, 0x89, 0x0E, 0x46, 0x00,  // mov fs:[46h],ecx
      0xF4,
  }}, options);
  EXPECT_EQ(r.end, X86Cpu::End::Halted) << end_name(r.end);
  ASSERT_EQ(r.interpreter_cycles.size(), 4u) << describe(r.interpreter_cycles);
  const struct {
    Cycle::Kind kind;
    uint32_t where;
    unsigned size;
  } want[] = {{Cycle::Read, 0x38003, 2}, {Cycle::Read, 0x38005, 4}, {Cycle::Write, 0x38023, 2}, {Cycle::Write, 0x38046, 4}};
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(describe(r.interpreter_cycles[i]));
    EXPECT_EQ(r.interpreter_cycles[i].kind, want[i].kind);
    EXPECT_EQ(r.interpreter_cycles[i].where, want[i].where);
    EXPECT_EQ(r.interpreter_cycles[i].size, want[i].size);
  }
  EXPECT_EQ(r.interpreter_cycles[2].value, 0x1234u);
  EXPECT_EQ(r.interpreter_cycles[3].value, 0x89ABCDEFu);
}

// A stop asked for by the bus at a port cycle or an interrupt ends the run at the end of the
// block, and one asked for as a block is entered ends it before that block's first
// instruction: where Unicorn's run ends when its hooks stop it. (A stop asked at a device
// read Unicorn takes up at once, in the middle of the instruction, with the registers of
// part of the block and IP at its start: not a state to compare.)
TEST(X86Cpu, StopEndsTheRunWhereUnicornsEnds) {
  enum At { PORT_61, PORT_80, INTERRUPT, BLOCK_1, BLOCK_3 };
  const struct Case {
    Snippet snippet;
    At at;
  } cases[] = {
      // in al,61h; inc ax; inc ax; jmp $+2; inc bx; hlt
      {{"a port read in the middle of a block", {0xE4, 0x61, 0x40, 0x40, 0xEB, 0x00, 0x43, 0xF4}}, PORT_61},
      // inc ax; out 80h,al; inc ax; jmp $+2; inc bx; hlt
      {{"a port write in the middle of a block", {0x40, 0xE6, 0x80, 0x40, 0xEB, 0x00, 0x43, 0xF4}}, PORT_80},
      // inc ax; in al,61h; jmp $+2; inc bx; hlt
      {{"a port read ending a block", {0x40, 0xE4, 0x61, 0xEB, 0x00, 0x43, 0xF4}}, PORT_61},
      // inc ax; int 21h; inc bx; hlt
      {{"int 21h", {0x40, 0xCD, 0x21, 0x43, 0xF4}}, INTERRUPT},
      // nop; jmp $+2; inc ax; jmp $+2; inc bx; jmp $+2; inc cx; hlt
      {{"the third block", {0x90, 0xEB, 0x00, 0x40, 0xEB, 0x00, 0x43, 0xEB, 0x00, 0x41, 0xF4}}, BLOCK_3},
      {{"the first block", {0x40, 0xF4}}, BLOCK_1},
  };
  TwoMachines m(false);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.snippet.what);
    RunOptions options;
    options.stop_at_port = c.at == PORT_61 ? 0x61 : c.at == PORT_80 ? 0x80 : -1;
    options.stop_at_interrupt = c.at == INTERRUPT;
    options.stop_at_block = c.at == BLOCK_1 ? 1 : c.at == BLOCK_3 ? 3 : 0;
    const SnippetRun r = run_snippet(m, c.snippet, options);
    EXPECT_EQ(r.unicorn_end, UC_ERR_OK) << uc_strerror(r.unicorn_end);
    EXPECT_EQ(r.end, X86Cpu::End::Stopped) << end_name(r.end);
    EXPECT_EQ(describe(r.interpreter_blocks), describe(r.unicorn_blocks));
    EXPECT_EQ(describe(r.interpreter_cycles), describe(r.unicorn_cycles));
    EXPECT_EQ(describe(r.interpreter), describe(r.unicorn));
  }
}

// A divide error is exception 0 with IP at the divide (its first prefix), nothing changed:
// a zero divisor, and quotients too large for DIV and IDIV.
TEST(X86Cpu, DivideErrorIsExceptionZeroAtTheDivide) {
  const struct Case {
    Snippet snippet;
    uint32_t at;  // the divide's offset
    // Unicorn 2.1.1 divides -2^63 by -1 on the host for a 32-bit IDIV, and the host process
    // dies of it (SIGFPE): that case is the interpreter's alone.
    bool unicorn_survives = true;
  } cases[] = {
      {{"div bl by 0", {0xB3, 0x00, 0xF6, 0xF3, 0xF4}}, 2},
      {{"div bx, quotient 10000h", {0xBA, 0x01, 0x00, 0xB8, 0x00, 0x00, 0xBB, 0x01, 0x00, 0xF7, 0xF3, 0xF4}}, 9},
      {{"idiv bl, -8000h by -1", {0xB8, 0x00, 0x80, 0xB3, 0xFF, 0xF6, 0xFB, 0xF4}}, 5},
      {{"idiv ebx, -2^63 by -1",
        {0x66, 0xBA, 0x00, 0x00, 0x00, 0x80, 0x66, 0xB8, 0x00, 0x00, 0x00, 0x00, 0x66, 0xBB, 0xFF, 0xFF, 0xFF, 0xFF,
         0x66, 0xF7, 0xFB, 0xF4}},
       18,
       false},
      {{"div dword ds:[edi], a zero in memory, three prefixes",
        {0x66, 0xBF, 0x00, 0x01, 0x00, 0x00, 0x3E, 0x66, 0x67, 0xF7, 0x37, 0xF4}},
       6},
  };
  TwoMachines m(false);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.snippet.what);
    RunOptions options;
    options.unicorn = c.unicorn_survives;
    options.stop_at_interrupt = true;
    const SnippetRun r = run_snippet(m, c.snippet, options);
    EXPECT_EQ(r.end, X86Cpu::End::Exception) << end_name(r.end);
    EXPECT_EQ(r.vector, 0);
    EXPECT_EQ(r.interpreter_ip, SNIPPET_BASE + c.at);
    EXPECT_TRUE(r.interpreter_cycles.empty()) << describe(r.interpreter_cycles);
    if (!c.unicorn_survives) continue;
    // Unicorn, stopped at the exception, holds the same registers.
    EXPECT_EQ(describe(r.unicorn_cycles), describe(std::vector<Cycle>{{Cycle::Interrupt, 0, 0, 0}}));
    EXPECT_EQ(describe(r.interpreter), describe(r.unicorn));
  }
}

}  // namespace
