// One pass of a device-polling loop, worked out without the emulator: from an IN that starts
// a translated block, through the blocks the processor would enter, until it enters that
// block again. The emulated runner uses it to skip passes of loops that wait on a device: a
// pass that reads one port, may write ports and the stack, and branches back.
//
// Only a small, exactly modelled part of the 386's real-mode instruction set is taken (moves,
// the arithmetic and logic group, INC/DEC, TEST, near jumps, calls and returns, IN at the
// start, OUT); anything else ends the pass as not understood, and the processor runs it. The
// flags are those Unicorn computes (the logic group leaves AF clear).
//
// A pass is worked out instruction by instruction from the bytes in memory (run); the
// instructions it went through can be kept (compile) and, when they are the plainest polling
// loop, put in closed form (summarize), which the runner then runs pass after pass; a kept
// pass of another kind can be reduced to data (reduce), which PassEvaluator works out pass
// after pass far more cheaply than instruction by instruction.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

namespace runner {

// The general registers in the order of their encoding (EAX, ECX, EDX, EBX, ESP, EBP, ESI,
// EDI), and EFLAGS.
constexpr int LOOP_REGISTERS = 8;
constexpr int LOOP_EFLAGS = LOOP_REGISTERS;

// Where the interpreter gets the registers it reads before writing them (asked once each
// per pass) and the segment bases (segment register as encoded: ES, CS, SS, DS, FS, GS).
class PassMachine {
 public:
  virtual ~PassMachine() = default;
  virtual uint32_t initial_register(int n) = 0;
  virtual uint32_t segment_base(int segment) = 0;
};

// The memory a pass may use: plain RAM (no device answers there), read directly; stores are
// refused in one range (the program image, which holds the code).
struct PassMemory {
  const uint8_t* ram = nullptr;
  const uint8_t* plain_page = nullptr;  // by page: 1 where plain RAM
  uint32_t limit = 0;                   // linear addresses from here on are not plain RAM
  uint32_t page_shift = 12;
  uint32_t no_store_begin = 0, no_store_end = 0;
  bool readable(uint32_t linear) const { return linear < limit && plain_page[linear >> page_shift]; }
};

// What a pass does, in order: the blocks it enters (their start and size in bytes) and its
// port writes; its stores, a byte each; its registers at the end (the state at the IN that
// starts the next pass, before that IN).
struct PassEvent {
  enum Kind : uint8_t { Block, Out } kind;
  uint32_t a;  // Block: linear start; Out: port
  uint32_t b;  // Block: size; Out: the byte written
  bool operator==(const PassEvent& o) const { return kind == o.kind && a == o.a && b == o.b; }
};
struct PassStore {
  uint32_t linear;
  uint8_t value;
};

// One decoded instruction.
struct PassInsn {
  uint32_t ip = 0;  // offset in the code segment
  uint8_t length = 0;
  uint8_t raw[15] = {};
  uint8_t kind = 0;
  uint8_t size = 0;    // operand bytes
  uint8_t osz = 2;     // operand-size attribute (2 or 4)
  uint8_t group = 0;   // the arithmetic operation
  uint8_t reg = 0;     // the register operand
  bool to_reg = false; // the register is the destination
  bool branch = false; // ends a block
  // The r/m operand: a register, or memory at base + index << scale + disp in a segment.
  bool memory = false;
  uint8_t rm_reg = 0;
  uint8_t address_size = 2;
  int8_t base = -1, index = -1;
  uint8_t scale = 0;
  int8_t segment = -1;
  uint32_t disp = 0;
  uint32_t imm = 0;
  int32_t port = -1;   // IN/OUT: the port, or -1 for DX
};

// The instructions of one pass and the blocks they make, to be run again.
struct CompiledPass {
  std::vector<PassInsn> insns;
  std::vector<PassEvent> events;  // the port writes' values are filled in as they are made
  uint32_t cs_base = 0;
  uint64_t path = 0;
  bool flags_dead_at_head = false;  // the head block sets every arithmetic flag before it reads one
};

// A kept pass of the plainest polling loop, in closed form: the value read, masked, compared
// with a register the loop does not change (or a constant), the loop going on while they are
// equal (or while they differ), and a counter register, when there is one, counted down to
// zero. The flags and the accumulator's bits above the mask are set by the head block before
// anything reads them, so a pass changes nothing the program can see but the counter.
struct PollSummary {
  uint8_t mask = 0;
  int compare_register = -1;    // a byte register as encoded (0-7), or -1 for compare_value
  uint8_t compare_value = 0;
  bool stays_while_equal = true;
  int counter = -1;             // the general register counted down, or -1
  uint8_t counter_size = 0;
  std::vector<PassEvent> blocks;  // the blocks a pass enters after the head's
};

// A kept pass of another kind (a call, port writes, pauses, stack stores), reduced to what
// changes from one pass to the next (reduce): each register's and stored word's value at the
// end, the tests the pass makes on the way (each branch that must go the way it went, each
// return that must go back where it went), the flags it leaves and its blocks and port
// writes, all as data over the state at the pass's start and the value its head's IN read.
//
// A value: a constant; a register's (0-7) or one of the pass's memory words' (8 + index)
// value at the start with a constant added within its low `width` bytes, the bits above as
// they were; or the value read, in the low byte of a constant or of a register's start value.
struct PassValue {
  enum Kind : uint8_t { Unknown, Const, Linear, Read };
  Kind kind = Unknown;
  uint8_t source = 0;
  uint8_t width = 4;
  uint32_t c = 0;
  bool operator==(const PassValue& o) const {
    return kind == o.kind && source == o.source && width == o.width && c == o.c;
  }
};
// The arithmetic flags of an operation of the arithmetic group (as encoded: ADD OR ADC SBB AND
// SUB XOR CMP) on two values at `size` bytes; INC and DEC are ADD and SUB of 1 that keep the
// carry flag of the flags before them (`carry_from`: an earlier entry, or -1 for the flags at
// the pass's start).
struct PassFlags {
  uint8_t group = 0;
  uint8_t size = 1;
  bool keeps_carry = false;
  int8_t carry_from = -1;
  PassValue a, b;
};
// A test the kept path depends on: condition `cc` on flags entry `flags` (-1: the flags at the
// start) comes out `holds`; or, for a return, `value` at `size` bytes is `target`.
struct PassTest {
  bool is_return = false;
  int8_t flags = -1;
  uint8_t cc = 0;
  bool holds = false;
  PassValue value;
  uint8_t size = 2;
  uint32_t target = 0;
};
// A memory word the pass reads or stores: `size` bytes at segment:(base + disp), the offset
// wrapped to the address size; base is a constant or a register the pass leaves as it found.
struct PassWord {
  int8_t segment = 0;
  PassValue base;
  uint32_t disp = 0;
  uint8_t size = 1;
  uint8_t address_size = 2;
};
struct ReducedPass {
  std::vector<PassFlags> flags;
  std::vector<PassTest> tests;   // in the order the pass makes them
  std::vector<PassWord> words;
  PassValue regs[LOOP_REGISTERS];           // each register at the end
  std::vector<std::pair<uint8_t, PassValue>> stores;  // a word and its value at the end
  int8_t end_flags = -2;         // the flags entry that gives the flags at the end; -2: as at the start
  std::vector<PassEvent> events; // blocks and port writes, as in the kept pass (constant bytes)
  uint16_t port = 0;
  uint32_t head = 0;
  uint64_t path = 0;
  // Worked out once from the above, for the evaluator: the registers the pass changes, the
  // words it reads, and the flags it leaves when they are a constant's.
  std::vector<uint8_t> changed;
  std::vector<uint8_t> read_words;
  bool end_flags_constant = false;
  uint32_t end_flags_value = 0;
};

class LoopPass {
 public:
  enum Result { Loops, Leaves };
  // The most blocks after the head's a pass may have.
  static constexpr int MAX_BLOCKS = 12;

  // Works out the pass that starts with the IN at `head` (the first instruction of the block
  // there, which reads `port` and gets `value`). Loops when it enters `head` again within
  // `max_blocks` blocks, every instruction on the way understood; Leaves otherwise (the
  // processor must run it). After Loops, events(), stores() and reg() describe the pass.
  Result run(PassMachine& machine, const PassMemory& memory, uint32_t head, uint16_t port, uint8_t value,
             int max_blocks);
  // The pass run() has just worked out (Loops), kept.
  CompiledPass compile() const;
  // The closed form of a kept pass, when it is the plainest polling loop.
  static bool summarize(const CompiledPass& pass, PollSummary* summary);
  // Whether the compiled pass's code is still what it was.
  static bool unchanged(const CompiledPass& pass, const PassMemory& memory);
  // A kept pass reduced to data, when every value it leaves, tests or writes to a port can be
  // put as a PassValue (its port writes' bytes and ports constants, the registers its memory
  // words are addressed by left as they were); `port` is the head's.
  static bool reduce(const CompiledPass& pass, uint16_t port, ReducedPass* out);

  const std::vector<PassEvent>& events() const { return events_; }
  const std::vector<PassStore>& stores() const { return stores_; }
  uint32_t reg(int n) const { return regs_[n]; }
  // Whether the pass wrote register n (others keep their value); for EFLAGS, which of its
  // arithmetic flags it set (flags_set()), the rest being as before the pass.
  bool written(int n) const { return (written_ >> n) & 1; }
  uint32_t flags_set() const { return flags_known_; }
  // A digest of the blocks and port writes: the pass's path.
  uint64_t path() const { return path_; }
  bool flags_dead_at_head() const { return head_flags_set_ == ARITHMETIC && head_flags_read_ == 0; }

  static constexpr uint32_t ARITHMETIC = 0x8D5;  // CF PF AF ZF SF OF

 private:
  void start(PassMachine& machine, const PassMemory& memory, uint32_t cs_base, uint32_t head, uint16_t port,
             uint8_t value);
  bool decode(uint32_t ip, PassInsn* in) const;
  bool execute(const PassInsn& in);
  uint32_t get(int n) {
    if (!((known_ >> n) & 1)) {
      regs_[n] = m_->initial_register(n);
      known_ |= 1u << n;
    }
    return regs_[n];
  }
  void put(int n, uint32_t v) {
    regs_[n] = v;
    known_ |= 1u << n;
    written_ |= 1u << n;
  }
  uint32_t flags(uint32_t needed);
  void set_flags(uint32_t mask, uint32_t v);
  bool read_mem(uint32_t linear, int size, uint32_t* v);
  bool write_mem(uint32_t linear, int size, uint32_t v);
  bool push(int size, uint32_t v);
  bool pop(int size, uint32_t* v);
  bool jump(uint32_t ip);
  bool address(const PassInsn& in, int size, uint32_t* linear);
  bool read_rm(const PassInsn& in, int size, uint32_t* v);
  bool write_rm(const PassInsn& in, int size, uint32_t v);
  uint32_t read_reg(int r, int size);
  void write_reg(int r, int size, uint32_t v);

  PassMachine* m_ = nullptr;
  const PassMemory* mem_ = nullptr;
  uint64_t path_ = 0;
  uint32_t regs_[LOOP_REGISTERS + 1] = {};
  uint32_t known_ = 0, written_ = 0;
  uint32_t flags_known_ = 0;     // arithmetic flags the pass has set or read
  uint32_t head_flags_set_ = 0, head_flags_read_ = 0;  // in the head block: set, read before set
  bool in_head_block_ = false;
  uint32_t cs_base_ = 0;
  uint32_t ip_ = 0;           // offset in the code segment of the next instruction
  uint32_t head_ = 0;
  uint16_t port_ = 0;
  uint8_t value_ = 0;
  bool at_head_ = false;      // the next instruction is the head's IN
  bool block_ended_ = false;
  uint32_t branch_end_ = 0;   // linear address after the branch that ended the block
  std::vector<PassEvent> events_;
  std::vector<PassStore> stores_;
  std::vector<PassInsn> trail_;  // run: the instructions in the order they ran
};

// Works out passes of a reduced pass from a state: the registers (EFLAGS last) and the memory
// words as the previous pass left them. The runner loads the state once, then asks pass after
// pass whether the pass with the value read takes the kept path and, if so, commits it.
class PassEvaluator {
 public:
  // Ready for passes of `pass` from `regs`, its words in `memory` (segment bases by the
  // encoding's order); false when a word is not plain RAM, would fault, overlaps another word
  // or (stored) lies where stores are refused: the processor then runs the passes.
  bool start(const ReducedPass& pass, const uint32_t* regs, const uint32_t* segment_bases, const PassMemory& memory);
  // Whether the pass whose head's IN reads `value` takes the kept path; if so the registers and
  // stored words are advanced to its end (stores written into `ram`).
  bool step(uint8_t value, uint8_t* ram);
  uint32_t reg(int n) const { return regs_[n]; }

 private:
  uint32_t eval(const PassValue& v) const {
    switch (v.kind) {
      case PassValue::Const:
        return v.c;
      case PassValue::Linear: {
        const uint32_t s = v.source < LOOP_REGISTERS ? regs_[v.source] : words_[v.source - LOOP_REGISTERS];
        const uint32_t m = v.width == 4 ? 0xFFFFFFFFu : (1u << (8 * v.width)) - 1;
        return (s & ~m) | ((s + v.c) & m);
      }
      case PassValue::Read:
        return ((v.source == 0xFF ? v.c : regs_[v.source]) & ~0xFFu) | value_;
      default:
        return 0;
    }
  }
  uint32_t flags_of(int i);
  const ReducedPass* p_ = nullptr;
  uint32_t regs_[LOOP_REGISTERS + 1] = {};
  static constexpr int MAX_WORDS = 8;
  static constexpr int MAX_FLAGS = 16;
  uint32_t word_linear_[MAX_WORDS] = {};
  uint32_t words_[MAX_WORDS] = {};  // their values at the pass's start
  uint32_t flag_values_[MAX_FLAGS] = {};
  uint32_t flags_valid_ = 0;
  uint8_t value_ = 0;
};

}  // namespace runner
