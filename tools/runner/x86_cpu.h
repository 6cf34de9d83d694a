// A real-mode 386 processor, interpreted: the integer instruction set a real-mode program
// for a 386 uses (8086 and 186 instructions, the 386's 32-bit operand and address forms, FS
// and GS, MOVZX/MOVSX, SETcc, the bit tests and double shifts), run from decoded blocks.
//
// The blocks are the translation blocks of the Unicorn 2.1.1 emulator (QEMU 5's x86
// translator), so that a run charged block by block costs what it costs under Unicorn: a
// block ends after every jump, call, return and interrupt, after each iteration of a
// repeated string instruction, after the instructions that change what the translator
// assumes (POPF, STI, a load of SS, a write to a control or debug register), at 512
// instructions or 4,064 bytes; after STI and a load of SS by MOV or POP the next block is
// one instruction long. (Unicorn also ends a block once its translator has made 4,000
// operations, which only a straight run of some 150 or more memory instructions reaches;
// that is not modelled.)
//
// Plain RAM is read and written directly; every other address (the device pages, and the
// 64 KiB above 1 MiB) goes to the bus, as do the ports, the software interrupts, the
// model-specific registers and the cache. Anything this model does not run (an opcode
// outside the set, protected mode, the floating-point unit) ends the run as a fault, never
// as a guess.
#pragma once
#include <cstdint>
#include <vector>

namespace runner {

// What the processor reaches beyond plain RAM. A callback may ask the processor to stop
// (X86Cpu::stop): it stops at the end of the block it is running, or, asked in `block`,
// before that block's first instruction.
class X86Bus {
 public:
  virtual ~X86Bus() = default;
  // What the bus says of a decoded block, once: a tag it wants back at each entry it sees
  // (any value), the cost the processor adds to X86Cpu::pending_cost when it enters the block
  // after a branch, and when it enters it by way of a pause (below); and whether the block
  // ends in a pause that the bus makes (pause()) when the processor next enters the block
  // that starts where this one ends.
  struct BlockInfo {
    uint32_t tag = 0;
    uint64_t cost = 0;
    uint64_t cost_after_pause = 0;
    bool pause = false;
  };
  virtual void describe_block(uint32_t address, uint32_t size, BlockInfo* info) {
    (void)address;
    (void)size;
    *info = BlockInfo{};
  }
  // A block of `size` bytes at linear `address` is entered with a `cost` to add, and the bus
  // is to see it: its tag is not 0, or the cost would take X86Cpu::pending_cost to
  // X86Cpu::cost_limit. Every other block the processor enters by adding its cost itself.
  virtual void block(uint32_t address, uint32_t size, uint32_t tag, uint64_t cost) = 0;
  // The processor goes on where a block with a pause ended: the bus makes the pause.
  virtual void pause() {}
  // A port read or write of 1, 2 or 4 bytes.
  virtual uint32_t port_in(uint16_t port, int size) = 0;
  virtual void port_out(uint16_t port, int size, uint32_t value) = 0;
  // A read or write of 1, 2 or 4 bytes at a linear address that is not plain RAM, below
  // 110000h.
  virtual uint64_t memory_read(uint32_t linear, unsigned size) = 0;
  virtual void memory_write(uint32_t linear, unsigned size, uint64_t value) = 0;
  // XCHG of a byte register with a byte that is not plain RAM (the processor locks the bus
  // for it): the byte written is `value`; returns the byte read. With 32-bit addressing the
  // processor makes it a plain read and write instead.
  virtual uint8_t exchange(uint32_t linear, uint8_t value) = 0;
  // INT n, INT3 and INTO (taken): the processor's IP is past the instruction. The bus may
  // change the registers, or stop.
  virtual void interrupt(uint8_t number) = 0;
  virtual uint64_t msr_read(uint32_t index) = 0;
  virtual void msr_write(uint32_t index, uint64_t value) = 0;
  virtual void cache_invalidate() = 0;
};

struct X86Exec;

class X86Cpu {
 public:
  enum Reg { EAX, ECX, EDX, EBX, ESP, EBP, ESI, EDI };
  enum Seg { ES, CS, SS, DS, FS, GS };
  static constexpr uint32_t CF = 0x0001, PF = 0x0004, AF = 0x0010, ZF = 0x0040, SF = 0x0080, TF = 0x0100,
                            IF = 0x0200, DF = 0x0400, OF = 0x0800;

  // How run() ended.
  enum class End {
    Stopped,    // a bus callback asked to stop
    Halted,     // HLT: IP is past it
    Exception,  // a processor exception (vector()), IP at the instruction that caused it
    Invalid,    // an instruction this model does not run, IP at it
    FetchFault, // code from an address that is not plain RAM
    ReadFault,  // data from above 110000h
    WriteFault,
  };

  // `ram` is the machine's memory (1 MiB); `plain` says for each 4 KiB page below
  // `plain_limit` whether it is plain RAM (nonzero) or a device's, as it is now and as each
  // flush() finds it.
  X86Cpu(uint8_t* ram, const uint8_t* plain, uint32_t plain_limit, X86Bus& bus);
  ~X86Cpu();
  X86Cpu(const X86Cpu&) = delete;
  X86Cpu& operator=(const X86Cpu&) = delete;

  // Registers. Segments are real-mode: the base is the selector times 16.
  uint32_t reg[8] = {};
  uint16_t seg[6] = {};
  uint32_t eip = 0;
  uint32_t eflags = 0x0002;

  // The cost of the blocks entered without the bus (see X86Bus::block); the bus may change
  // both. With a cost limit of 0 the bus sees every block.
  uint64_t pending_cost = 0;
  uint64_t cost_limit = ~uint64_t(0);

  uint32_t linear_ip() const { return (uint32_t(seg[CS]) << 4) + (eip & 0xFFFF); }
  uint8_t vector() const { return vector_; }

  // Runs until the bus asks it to stop, HLT or a fault.
  End run();
  void stop() {
    stop_ = true;
    attention_ = ATTEND;
  }
  // Drops every decoded block (the memory may hold other code now) and the state of the
  // instruction after STI or a load of SS, and reads `plain` again.
  void flush();

  // The polling loops whose passes the processor made in one go (see poll_passes): the
  // linear address of the head block, its port, and the passes beyond the first.
  struct PollLoop {
    uint32_t head;
    uint16_t port;
    uint64_t passes;
  };
  const std::vector<PollLoop>& polls() const { return polls_; }
  // Whether two-block polling loops run pass by pass in one go (on unless turned off, to
  // compare a run with and without; a change applies from the next reset).
  void set_poll_loops(bool on) { poll_loops_next_ = on; }
  // Drops the decoded blocks (flush) and the polling loops' counts, for a new run.
  void reset() {
    flush();
    polls_.clear();
    poll_loops_ = poll_loops_next_;
  }


  struct Insn;
  struct Block;

 private:
  bool decode_block(uint32_t start, bool inhibited, Block* b);
  End run_blocks();
  Block* find_block(uint32_t at, bool inhibited, Block* scratch);
  void classify_poll(Block* h);
  Block* poll_passes(Block* h, X86Exec& x);
  std::vector<PollLoop> polls_;
  bool poll_loops_ = true, poll_loops_next_ = true;
  uint64_t flushes = 0;

  uint8_t* const ram_;
  const uint8_t* const plain_;
  const uint32_t plain_limit_;
  X86Bus& bus_;
  bool stop_ = false;
  // Something wants the block loop's attention at the end of the block being run: a stop, a
  // store into decoded code, an end of the run, or a block that is not entered again by the
  // common way (one decoded for a single entry, or one before a one-instruction block); or
  // only the pause that the block being run ends in, made as the next one is entered.
  static constexpr uint8_t ATTEND = 1, PAUSE_NEXT = 2;
  uint8_t attention_ = 0;
  bool inhibit_next_ = false;  // the next block is one instruction (after STI, MOV SS, POP SS)
  uint32_t pause_end_ = 0;     // the block entered last ends in a pause, made when the processor goes on here
  bool interrupted_ = false;   // the block just run ended at an interrupt it took
  // The arithmetic flags of the last flag-setting instruction of the common forms, kept as
  // its operands and result until an instruction needs them (eflags holds them otherwise).
  uint8_t lazy_ = 0;
  uint8_t lazy_w_ = 0;
  bool lazy_cf_ = false;  // INC and DEC: the carry flag they keep
  uint32_t lazy_a_ = 0, lazy_b_ = 0, lazy_r_ = 0;
  uint8_t vector_ = 0;
  std::vector<Insn> insns_;
  std::vector<Block> blocks_;
  std::vector<uint32_t> block_at_;      // by linear address: index + 1 in blocks_, 0: none
  std::vector<uint8_t> code_page_;      // by 16-byte piece: some block was decoded from it
  std::vector<uint8_t> fast_;           // by 4 KiB page of the whole 32-bit space: `plain` as read
                                        // at the last flush, 0 from plain_limit up
  uint32_t dr_[8] = {};
  uint32_t cr0_ = 0;

  friend struct X86Exec;
};

}  // namespace runner
