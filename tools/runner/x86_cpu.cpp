#include "tools/runner/x86_cpu.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace runner {

namespace {

constexpr uint32_t PAGE_SHIFT = 12;
constexpr uint32_t PAGE_SIZE = 1u << PAGE_SHIFT;
// The plain-RAM table covers every page a 32-bit linear address can name, so that its test
// needs no compare with the limit.
constexpr size_t PAGE_COUNT = size_t(1) << (32 - PAGE_SHIFT);
// The bus answers up to here (1 MiB and the 64 KiB above it); beyond, nothing is mapped.
constexpr uint32_t ADDRESS_LIMIT = 0x110000;
// The translator's limits on one block.
constexpr uint32_t MAX_BLOCK_INSNS = 512;
constexpr uint32_t MAX_BLOCK_BYTES = PAGE_SIZE - 32;
// Decoded blocks kept at most; beyond, all are dropped and decoded again as met.
constexpr size_t MAX_BLOCKS = 1u << 16;
constexpr int MAX_INSN_BYTES = 15;
constexpr uint8_t NO_REG = 8;
// Code is tracked in 16-byte pieces: a store into one that a decoded block came from drops the
// decoded blocks (a program's data may share a page with the end of its code).
constexpr uint32_t CODE_GRAIN_SHIFT = 4;

constexpr uint32_t ARITH_FLAGS = X86Cpu::CF | X86Cpu::PF | X86Cpu::AF | X86Cpu::ZF | X86Cpu::SF | X86Cpu::OF;

struct ParityTable {
  uint8_t even[256];
  constexpr ParityTable() : even() {
    for (int i = 0; i < 256; ++i) {
      int bits = 0;
      for (int b = 0; b < 8; ++b) bits += (i >> b) & 1;
      even[i] = (bits & 1) == 0;
    }
  }
};
constexpr ParityTable PARITY;

constexpr uint32_t mask_of(int w) { return w == 1 ? 0xFFu : w == 2 ? 0xFFFFu : 0xFFFFFFFFu; }
constexpr uint32_t sign_of(int w) { return w == 1 ? 0x80u : w == 2 ? 0x8000u : 0x80000000u; }

// ZF, SF and PF of a result of width w.
inline uint32_t zsp(uint32_t r, int w) {
  r &= mask_of(w);
  uint32_t f = PARITY.even[r & 0xFF] ? X86Cpu::PF : 0;
  if (r == 0) f |= X86Cpu::ZF;
  if (r & sign_of(w)) f |= X86Cpu::SF;
  return f;
}

}  // namespace

// One decoded instruction.
struct X86Cpu::Insn {
  uint16_t op = 0;        // the opcode: 00h-FFh, or 100h + the second byte after 0Fh
  uint8_t len = 0;        // bytes, prefixes included
  bool o32 = false;       // 32-bit operands
  bool a32 = false;       // 32-bit addressing
  uint8_t rep = 0;        // 0, 0F3h or 0F2h
  bool lock = false;
  uint8_t seg = DS;       // the segment of the memory operand (or of a string source)
  bool mem = false;       // the ModRM operand is in memory
  uint8_t mod = 0, regf = 0, rm = 0;
  uint8_t base = NO_REG, index = NO_REG, scale = 0;
  uint32_t disp = 0;
  uint32_t imm = 0;
  uint32_t imm2 = 0;
  // For the forms that run most (see classify): how the instruction is run, its operand
  // width, and the operation or condition.
  uint8_t form = 0;
  uint8_t w = 0;
  uint8_t kind = 0;
  uint16_t end_off = 0;  // where it ends, from the start of its block
  // Where the regf and rm registers of the sized forms lie in X86Cpu::reg, in bytes (a byte
  // register is a byte of one of the first four).
  uint8_t reg_at = 0, rm_at = 0;
  // The jumps and calls of the common forms: where a taken one goes from the start of its
  // block, and the mask of the instruction pointer (64 KiB but with a 32-bit operand).
  uint32_t taken_off = 0;
  uint32_t ip_mask = 0;
};

struct X86Cpu::Block {
  uint32_t start = 0;
  uint32_t size = 0;
  uint32_t first = 0;  // index in insns_
  const Insn* code = nullptr;  // insns_[first], kept up to date as insns_ grows
  uint32_t count = 0;
  uint32_t tag = 0;       // the bus's description of it
  uint64_t cost = 0;
  uint64_t cost_after_pause = 0;
  bool pause = false;
  bool hold_off = false;  // ends with STI or a load of SS by MOV or POP
  // The blocks entered after this one lately, by where they start, so that the common ways
  // on need no lookup.
  uint32_t next_at[2] = {~0u, ~0u};
  Block* next[2] = {nullptr, nullptr};
  // Whether the block heads a polling loop the processor runs pass by pass in one go (0: not
  // looked at yet, 1: it does, with poll_tail, 2: it does not).
  uint8_t poll = 0;
  bool plain = false;  // entered by the common way (see run_blocks)
  Block* poll_tail = nullptr;
  uint32_t poll_index = 0;  // in polls_
};

namespace {

enum ImmKind : uint8_t { IMM_NONE, IMM_8, IMM_16, IMM_V, IMM_ENTER, IMM_FAR, IMM_MOFFS };

struct OpInfo {
  bool valid;
  bool modrm;
  ImmKind imm;
};

// What follows each one-byte opcode (prefixes and 0Fh handled apart).
OpInfo one_byte_info(uint8_t op) {
  if (op < 0x40) {
    const uint8_t low = op & 7;
    if (low < 4) return {true, true, IMM_NONE};
    if (low == 4) return {true, false, IMM_8};
    if (low == 5) return {true, false, IMM_V};
    if (op == 0x27 || op == 0x2F || op == 0x37 || op == 0x3F) return {false, false, IMM_NONE};  // BCD
    return {true, false, IMM_NONE};  // push/pop of a segment
  }
  if (op < 0x62) return {true, false, IMM_NONE};
  switch (op) {
    case 0x62: case 0x63: return {false, true, IMM_NONE};  // BOUND, ARPL
    case 0x68: return {true, false, IMM_V};
    case 0x69: return {true, true, IMM_V};
    case 0x6A: return {true, false, IMM_8};
    case 0x6B: return {true, true, IMM_8};
    case 0x6C: case 0x6D: case 0x6E: case 0x6F: return {true, false, IMM_NONE};
    case 0x80: case 0x82: case 0x83: return {true, true, IMM_8};
    case 0x81: return {true, true, IMM_V};
    case 0x9A: case 0xEA: return {true, false, IMM_FAR};
    case 0xA0: case 0xA1: case 0xA2: case 0xA3: return {true, false, IMM_MOFFS};
    case 0xA8: return {true, false, IMM_8};
    case 0xA9: return {true, false, IMM_V};
    case 0xC0: case 0xC1: case 0xC6: return {true, true, IMM_8};
    case 0xC7: return {true, true, IMM_V};
    case 0xC2: case 0xCA: return {true, false, IMM_16};
    case 0xC4: case 0xC5: return {true, true, IMM_NONE};
    case 0xC8: return {true, false, IMM_ENTER};
    case 0xCD: return {true, false, IMM_8};
    case 0xD0: case 0xD1: case 0xD2: case 0xD3: return {true, true, IMM_NONE};
    case 0xD4: case 0xD5: case 0xD6: return {false, false, IMM_NONE};
    case 0xE0: case 0xE1: case 0xE2: case 0xE3: case 0xE4: case 0xE5: case 0xE6: case 0xE7: case 0xEB:
      return {true, false, IMM_8};
    case 0xE8: case 0xE9: return {true, false, IMM_V};
    case 0xF1: return {false, false, IMM_NONE};
    case 0xF6: case 0xF7: case 0xFE: case 0xFF: return {true, true, IMM_NONE};
    default: break;
  }
  if (op >= 0x70 && op <= 0x7F) return {true, false, IMM_8};
  if (op >= 0x84 && op <= 0x8F) return {true, true, IMM_NONE};
  if (op >= 0xB0 && op <= 0xB7) return {true, false, IMM_8};
  if (op >= 0xB8 && op <= 0xBF) return {true, false, IMM_V};
  if (op >= 0xD8 && op <= 0xDF) return {false, true, IMM_NONE};  // no floating-point unit
  return {true, false, IMM_NONE};
}

OpInfo two_byte_info(uint8_t op) {
  switch (op) {
    case 0x08: case 0x09: case 0x30: case 0x32: case 0xA0: case 0xA1: case 0xA8: case 0xA9:
      return {true, false, IMM_NONE};
    case 0x20: case 0x21: case 0x22: case 0x23: case 0xA3: case 0xA5: case 0xAB: case 0xAD: case 0xAF:
    case 0xB2: case 0xB3: case 0xB4: case 0xB5: case 0xB6: case 0xB7: case 0xBB: case 0xBC: case 0xBD:
    case 0xBE: case 0xBF:
      return {true, true, IMM_NONE};
    case 0xA4: case 0xAC: case 0xBA: return {true, true, IMM_8};
    default: break;
  }
  if (op >= 0x80 && op <= 0x8F) return {true, false, IMM_V};
  if (op >= 0x90 && op <= 0x9F) return {true, true, IMM_NONE};
  return {false, false, IMM_NONE};
}

// The forms run without the general instruction routine.
enum Form : uint8_t {
  F_GENERIC, F_JZ, F_JCC, F_JMP, F_CALL, F_RET, F_IN_IMM, F_OUT_IMM, F_INC, F_DEC, F_PUSH, F_POP, F_MOVZX_R,
  F_MOVZX_M, F_IN_DX, F_OUT_DX, F_MOV_SEG, F_SETCC_R, F_SHIFT_R, F_LEA, F_PUSH_IMM,
  // Each of these three times, for operands of 1, 2 and 4 bytes (see sized()).
  F_ALU_RR, F_ALU_RI = F_ALU_RR + 3, F_MOV_RR = F_ALU_RI + 3, F_MOV_RI = F_MOV_RR + 3, F_LOAD = F_MOV_RI + 3,
  F_STORE = F_LOAD + 3, F_ALU_RM = F_STORE + 3, F_ALU_MR = F_ALU_RM + 3, F_ALU_MI = F_ALU_MR + 3,
  F_STORE_IMM = F_ALU_MI + 3,
  // Past the last instruction of each block: the block ends where its last instruction does.
  F_END = F_STORE_IMM + 3, FORM_COUNT
};
// The form of a sized group for operands of `w` bytes.
uint8_t sized(uint8_t form, uint8_t w) { return uint8_t(form + (w == 1 ? 0 : w == 2 ? 1 : 2)); }

bool is_string_op(uint16_t op) {
  return (op >= 0xA4 && op <= 0xA7) || (op >= 0xAA && op <= 0xAF) || (op >= 0x6C && op <= 0x6F);
}

// Picks the form an instruction runs in, and its width and operation.
void classify(X86Cpu::Insn& in) {
  const uint16_t op = in.op;
  const uint8_t v = in.o32 ? 4 : 2;
  in.form = F_GENERIC;
  if (in.rep || in.lock) return;
  if (op < 0x40 && (op & 7) < 4) {
    in.w = (op & 1) ? v : 1;
    in.kind = uint8_t(op >> 3);
    if (!in.mem) {
      in.form = sized(F_ALU_RR, in.w);
      // The destination is the r/m register for 00-01 forms, the reg register for 02-03.
      if ((op & 2) == 0) {
        std::swap(in.rm, in.regf);
      }
    } else {
      in.form = sized((op & 2) ? F_ALU_RM : F_ALU_MR, in.w);
    }
    return;
  }
  if (op < 0x40 && (op & 7) >= 4 && (op & 7) < 6) {
    in.w = (op & 1) ? v : 1;
    in.kind = uint8_t(op >> 3);
    in.regf = 0;
    in.form = sized(F_ALU_RI, in.w);
    return;
  }
  if (op >= 0x80 && op <= 0x83) {
    in.w = (op == 0x81 || op == 0x83) ? v : 1;
    if (op == 0x83) in.imm = uint32_t(int32_t(int8_t(in.imm)));
    in.kind = in.regf;
    if (!in.mem) {
      in.regf = in.rm;
      in.form = sized(F_ALU_RI, in.w);
    } else {
      in.form = sized(F_ALU_MI, in.w);
    }
    return;
  }
  if (op >= 0x70 && op <= 0x7F) {
    in.form = (op & 0xE) == 4 ? F_JZ : F_JCC;
    in.kind = uint8_t(op & 0xF);
    in.imm = uint32_t(int32_t(int8_t(in.imm)));
    return;
  }
  if (op >= 0x180 && op <= 0x18F) {
    in.form = (op & 0xE) == 4 ? F_JZ : F_JCC;
    in.kind = uint8_t(op & 0xF);
    if (!in.o32) in.imm = uint32_t(int32_t(int16_t(in.imm)));
    return;
  }
  if ((op == 0x84 || op == 0x85) || ((op == 0xF6 || op == 0xF7) && in.regf < 2)) {  // TEST
    in.w = (op & 1) ? v : 1;
    in.kind = 8;
    if (op <= 0x85) {
      if (in.mem) {
        in.form = sized(F_ALU_MR, in.w);
      } else {
        in.form = sized(F_ALU_RR, in.w);
        std::swap(in.rm, in.regf);
      }
    } else if (in.mem) {
      in.form = sized(F_ALU_MI, in.w);
    } else {
      in.regf = in.rm;
      in.form = sized(F_ALU_RI, in.w);
    }
    return;
  }
  if (op == 0xA8 || op == 0xA9) {
    in.w = op == 0xA9 ? v : 1;
    in.kind = 8;
    in.regf = 0;
    in.form = sized(F_ALU_RI, in.w);
    return;
  }
  if (op >= 0xA0 && op <= 0xA3) {  // MOV between the accumulator and a direct address
    in.w = (op & 1) ? v : 1;
    in.mem = true;
    in.base = in.index = NO_REG;
    in.disp = in.imm;
    in.regf = 0;
    in.form = sized(op <= 0xA1 ? F_LOAD : F_STORE, in.w);
    return;
  }
  if (op >= 0x190 && op <= 0x19F && !in.mem) {
    in.form = F_SETCC_R;
    in.kind = uint8_t(op & 0xF);
    return;
  }
  if ((op == 0xFE || op == 0xFF) && !in.mem && in.regf < 2) {  // INC, DEC of a register
    in.form = in.regf == 0 ? F_INC : F_DEC;
    in.w = op == 0xFE ? 1 : v;
    in.regf = in.rm;
    return;
  }
  if ((op == 0xC0 || op == 0xC1 || op == 0xD0 || op == 0xD1) && !in.mem) {  // shifts by a constant
    in.form = F_SHIFT_R;
    in.w = (op & 1) ? v : 1;
    in.kind = in.regf;
    if (op >= 0xD0) in.imm = 1;
    return;
  }
  if ((op == 0xC6 || op == 0xC7) && in.mem && in.regf == 0) {
    in.w = op == 0xC7 ? v : 1;
    in.form = sized(F_STORE_IMM, in.w);
    return;
  }
  if (op == 0x8D && in.mem) {
    in.form = F_LEA;
    in.w = v;
    return;
  }
  if (op == 0x6A || op == 0x68) {
    in.form = F_PUSH_IMM;
    in.w = v;
    if (op == 0x6A) in.imm = uint32_t(int32_t(int8_t(in.imm)));
    return;
  }
  if (op == 0x8E && !in.mem && in.regf != X86Cpu::SS && in.regf != X86Cpu::CS && in.regf <= X86Cpu::GS) {
    in.form = F_MOV_SEG;
    return;
  }
  switch (op) {
    case 0xEC: case 0xED: in.form = F_IN_DX; in.w = op == 0xED ? v : 1; return;
    case 0xEE: case 0xEF: in.form = F_OUT_DX; in.w = op == 0xEF ? v : 1; return;
    case 0xEB: in.form = F_JMP; in.imm = uint32_t(int32_t(int8_t(in.imm))); return;
    case 0xE9: in.form = F_JMP; if (!in.o32) in.imm = uint32_t(int32_t(int16_t(in.imm))); return;
    case 0xE8: in.form = F_CALL; in.w = v; if (!in.o32) in.imm = uint32_t(int32_t(int16_t(in.imm))); return;
    case 0xC3: in.form = F_RET; in.w = v; return;
    case 0xE4: case 0xE5: in.form = F_IN_IMM; in.w = op == 0xE5 ? v : 1; return;
    case 0xE6: case 0xE7: in.form = F_OUT_IMM; in.w = op == 0xE7 ? v : 1; return;
    case 0x88: case 0x89: case 0x8A: case 0x8B:
      in.w = (op & 1) ? v : 1;
      if (!in.mem) {
        in.form = sized(F_MOV_RR, in.w);
        if ((op & 2) == 0) {
          std::swap(in.rm, in.regf);
        }
      } else {
        in.form = sized((op & 2) ? F_LOAD : F_STORE, in.w);
      }
      return;
    case 0x1B6: case 0x1B7:
      in.w = v;
      in.kind = (op & 1) ? 2 : 1;
      in.form = in.mem ? F_MOVZX_M : F_MOVZX_R;
      return;
    default: break;
  }
  if (op >= 0xB0 && op <= 0xBF) {
    in.w = op < 0xB8 ? 1 : v;
    in.form = sized(F_MOV_RI, in.w);
    in.regf = uint8_t(op & 7);
    return;
  }
  if (op >= 0x40 && op <= 0x4F) {
    in.form = op < 0x48 ? F_INC : F_DEC;
    in.w = v;
    in.regf = uint8_t(op & 7);
    return;
  }
  if (op >= 0x50 && op <= 0x57) {
    in.form = F_PUSH;
    in.w = v;
    in.regf = uint8_t(op & 7);
    return;
  }
  if (op >= 0x58 && op <= 0x5F) {
    in.form = F_POP;
    in.w = v;
    in.regf = uint8_t(op & 7);
    return;
  }
}

// Whether the translator ends its block after this instruction.
bool ends_block(const X86Cpu::Insn& in) {
  const uint16_t op = in.op;
  if ((op >= 0x70 && op <= 0x7F) || (op >= 0xE0 && op <= 0xE3) || (op >= 0x180 && op <= 0x18F)) return true;
  switch (op) {
    case 0x9A: case 0xC2: case 0xC3: case 0xCA: case 0xCB: case 0xCC: case 0xCD: case 0xCF: case 0xE8:
    case 0xE9: case 0xEA: case 0xEB: case 0xF4:
    case 0x9D: case 0xFB: case 0x17:
    case 0x122: case 0x123: case 0x1B2:
      return true;
    case 0x8E: return in.regf == X86Cpu::SS;
    case 0xFF: return in.regf >= 2 && in.regf <= 5;
    default: break;
  }
  return in.rep != 0 && is_string_op(op);
}

// Whether the block after this one is a single instruction (interrupts are held off for one
// instruction after STI and after a load of SS by MOV or POP).
bool holds_off_interrupts(const X86Cpu::Insn& in) {
  return in.op == 0xFB || in.op == 0x17 || (in.op == 0x8E && in.regf == X86Cpu::SS);
}

}  // namespace

X86Cpu::X86Cpu(uint8_t* ram, const uint8_t* plain, uint32_t plain_limit, X86Bus& bus)
    : ram_(ram), plain_(plain), plain_limit_(plain_limit), bus_(bus) {
  block_at_.assign(ADDRESS_LIMIT, 0);
  blocks_.reserve(MAX_BLOCKS);
  fast_.assign(PAGE_COUNT, 0);
  std::copy(plain_, plain_ + (plain_limit_ >> PAGE_SHIFT), fast_.begin());
  code_page_.assign(ADDRESS_LIMIT >> CODE_GRAIN_SHIFT, 0);
}

X86Cpu::~X86Cpu() = default;

void X86Cpu::flush() {
  ++flushes;
  std::copy(plain_, plain_ + (plain_limit_ >> PAGE_SHIFT), fast_.begin());
  insns_.clear();
  // Only kept blocks have an entry in the lookup: a flush costs as many blocks as there are.
  for (const Block& b : blocks_) block_at_[b.start] = 0;
  blocks_.clear();
  std::fill(code_page_.begin(), code_page_.end(), 0);
  inhibit_next_ = false;
  pause_end_ = 0;
}

// Decodes the block at `start`; false when its first instruction cannot be fetched or decoded
// (b->count is then 0 and `vector_` says which: 0 an invalid opcode, 1 a fetch fault).
bool X86Cpu::decode_block(uint32_t start, bool inhibited, Block* b) {
  const Insn* const was = insns_.data();
  b->start = start;
  b->size = 0;
  b->first = uint32_t(insns_.size());
  b->count = 0;
  b->hold_off = false;
  b->next_at[0] = b->next_at[1] = ~0u;
  b->next[0] = b->next[1] = nullptr;
  b->poll = 0;
  b->plain = false;
  b->poll_tail = nullptr;
  uint32_t pc = start;
  const auto plain_at = [&](uint32_t a) { return fast_[a >> PAGE_SHIFT] != 0; };
  for (;;) {
    Insn in;
    uint32_t p = pc;
    bool fetch_failed = false, too_long = false;
    const auto fetch = [&]() -> uint8_t {
      if (fetch_failed) return 0;
      if (p - pc >= uint32_t(MAX_INSN_BYTES)) {
        fetch_failed = too_long = true;
        return 0;
      }
      if (!plain_at(p)) {
        fetch_failed = true;
        return 0;
      }
      return ram_[p++];
    };
    int seg_override = -1;
    uint8_t op = 0;
    for (;;) {
      op = fetch();
      if (fetch_failed) break;
      switch (op) {
        case 0x26: seg_override = ES; continue;
        case 0x2E: seg_override = CS; continue;
        case 0x36: seg_override = SS; continue;
        case 0x3E: seg_override = DS; continue;
        case 0x64: seg_override = FS; continue;
        case 0x65: seg_override = GS; continue;
        case 0x66: in.o32 = true; continue;
        case 0x67: in.a32 = true; continue;
        case 0xF0: in.lock = true; continue;
        case 0xF2: case 0xF3: in.rep = op; continue;
        default: break;
      }
      break;
    }
    OpInfo info{false, false, IMM_NONE};
    if (!fetch_failed) {
      if (op == 0x0F) {
        const uint8_t op2 = fetch();
        in.op = uint16_t(0x100 | op2);
        info = two_byte_info(op2);
      } else {
        in.op = op;
        info = one_byte_info(op);
      }
    }
    if (!fetch_failed && info.modrm) {
      const uint8_t modrm = fetch();
      in.mod = modrm >> 6;
      in.regf = (modrm >> 3) & 7;
      in.rm = modrm & 7;
      in.mem = in.mod != 3;
      uint8_t default_seg = DS;
      if (in.mem && !in.a32) {
        static const uint8_t BASE[8] = {EBX, EBX, EBP, EBP, ESI, EDI, EBP, EBX};
        static const uint8_t INDEX[8] = {ESI, EDI, ESI, EDI, NO_REG, NO_REG, NO_REG, NO_REG};
        in.base = BASE[in.rm];
        in.index = INDEX[in.rm];
        if (in.mod == 0 && in.rm == 6) {
          in.base = NO_REG;
          in.disp = fetch();
          in.disp |= uint32_t(fetch()) << 8;
        } else {
          if (in.base == EBP) default_seg = SS;
          if (in.mod == 1) in.disp = uint32_t(int32_t(int8_t(fetch())));
          if (in.mod == 2) {
            in.disp = fetch();
            in.disp |= uint32_t(fetch()) << 8;
          }
        }
      } else if (in.mem) {
        uint8_t base = in.rm;
        if (in.rm == 4) {
          const uint8_t sib = fetch();
          in.scale = sib >> 6;
          in.index = ((sib >> 3) & 7) == 4 ? NO_REG : uint8_t((sib >> 3) & 7);
          base = sib & 7;
        }
        if (base == EBP && in.mod == 0) {
          in.base = NO_REG;
          for (int i = 0; i < 4; ++i) in.disp |= uint32_t(fetch()) << (8 * i);
        } else {
          in.base = base;
          if (base == ESP || base == EBP) default_seg = SS;
          if (in.mod == 1) in.disp = uint32_t(int32_t(int8_t(fetch())));
          if (in.mod == 2)
            for (int i = 0; i < 4; ++i) in.disp |= uint32_t(fetch()) << (8 * i);
        }
      }
      in.seg = uint8_t(seg_override >= 0 ? seg_override : default_seg);
    } else {
      in.seg = uint8_t(seg_override >= 0 ? seg_override : DS);
    }
    if (!fetch_failed) {
      const auto take = [&](int n) {
        uint32_t v = 0;
        for (int i = 0; i < n; ++i) v |= uint32_t(fetch()) << (8 * i);
        return v;
      };
      const int v = in.o32 ? 4 : 2;
      switch (info.imm) {
        case IMM_NONE: break;
        case IMM_8: in.imm = take(1); break;
        case IMM_16: in.imm = take(2); break;
        case IMM_V: in.imm = take(v); break;
        case IMM_ENTER: in.imm = take(2); in.imm2 = take(1); break;
        case IMM_FAR: in.imm = take(v); in.imm2 = take(2); break;
        case IMM_MOFFS: in.imm = take(in.a32 ? 4 : 2); break;
      }
      // F6/F7 /0 and /1 (TEST) take an immediate.
      if ((in.op == 0xF6 || in.op == 0xF7) && in.regf < 2) in.imm = take(in.op == 0xF6 ? 1 : v);
    }
    const bool invalid = !fetch_failed && !info.valid;
    if (fetch_failed || invalid) {
      // The block ends before an instruction that cannot be fetched or run; when that is its
      // first, running it is the fault.
      if (b->count == 0) {
        vector_ = fetch_failed && !too_long ? 1 : 0;
        return false;
      }
      break;
    }
    in.len = uint8_t(p - pc);
    in.end_off = uint16_t(p - start);
    const bool last = ends_block(in) || inhibited || b->count + 1 >= MAX_BLOCK_INSNS || p - start >= MAX_BLOCK_BYTES;
    if (last) b->hold_off = holds_off_interrupts(in) && !inhibited;
    classify(in);
    const auto reg_at = [&](uint8_t n) { return uint8_t(in.w == 1 ? (n & 3) * 4 + (n >> 2) : (n & 7) * 4); };
    in.reg_at = reg_at(in.regf);
    in.rm_at = reg_at(in.rm);
    in.taken_off = in.end_off + in.imm;
    in.ip_mask = in.o32 ? ~0u : 0xFFFFu;
    insns_.push_back(in);
    ++b->count;
    pc = p;
    for (uint32_t g = (pc - in.len) >> CODE_GRAIN_SHIFT; g <= ((pc - 1) >> CODE_GRAIN_SHIFT); ++g)
      if (g < code_page_.size()) code_page_[g] = 1;
    if (last) break;
  }
  b->size = pc - start;
  Insn past;
  past.form = F_END;
  past.end_off = uint16_t(b->size);
  insns_.push_back(past);
  // The decoded blocks find their instructions directly; a move of them all moves those.
  if (insns_.data() != was)
    for (Block& k : blocks_) k.code = insns_.data() + k.first;
  b->code = insns_.data() + b->first;
  X86Bus::BlockInfo info;
  bus_.describe_block(start, b->size, &info);
  b->tag = info.tag;
  b->cost = info.cost;
  b->cost_after_pause = info.cost_after_pause;
  b->pause = info.pause;
  return true;
}

// ---- Execution -------------------------------------------------------------------------------

struct X86Exec {
  X86Cpu& c;
  const X86Cpu::Insn* in = nullptr;
  X86Cpu::End fault = X86Cpu::End::Stopped;
  bool faulted = false;
  bool end_block = false;
  bool flush_wanted = false;
  void want_flush() {
    flush_wanted = true;
    c.attention_ = X86Cpu::ATTEND;
  }

  using Insn = X86Cpu::Insn;
  static constexpr uint32_t CF = X86Cpu::CF, PF = X86Cpu::PF, AF = X86Cpu::AF, ZF = X86Cpu::ZF,
                            SF = X86Cpu::SF, OF = X86Cpu::OF, DF = X86Cpu::DF, IF = X86Cpu::IF, TF = X86Cpu::TF;

  // ---- Registers ----
  // AL, CL, DL, BL, AH, CH, DH, BH: a byte of the first four registers (the host is
  // little-endian, as the build checks).
  uint8_t* byte_reg(int n) const { return reinterpret_cast<uint8_t*>(c.reg) + ((n & 3) * 4 + (n >> 2)); }
  uint8_t get8(int n) const { return *byte_reg(n); }
  void set8(int n, uint8_t v) { *byte_reg(n) = v; }
  uint32_t getr(int n, int w) const { return w == 1 ? get8(n) : w == 2 ? (c.reg[n] & 0xFFFF) : c.reg[n]; }
  void setr(int n, int w, uint32_t v) {
    if (w == 1) set8(n, uint8_t(v));
    else if (w == 2) c.reg[n] = (c.reg[n] & 0xFFFF0000u) | (v & 0xFFFF);
    else c.reg[n] = v;
  }
  uint32_t base(int s) const { return uint32_t(c.seg[s]) << 4; }

  // Sized register and RAM access for the common forms (W: 1, 2 or 4 bytes); a register by
  // where it lies in reg (Insn::reg_at, rm_at).
  template <int W> uint32_t rget(unsigned at) const {
    const uint8_t* const p = reinterpret_cast<const uint8_t*>(c.reg) + at;
    if (W == 1) return *p;
    if (W == 2) {
      uint16_t v;
      std::memcpy(&v, p, 2);
      return v;
    }
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
  }
  template <int W> void rset(unsigned at, uint32_t v) {
    uint8_t* const p = reinterpret_cast<uint8_t*>(c.reg) + at;
    if (W == 1) {
      *p = uint8_t(v);
    } else if (W == 2) {
      const uint16_t x = uint16_t(v);
      std::memcpy(p, &x, 2);
    } else {
      std::memcpy(p, &v, 4);
    }
  }
  template <int W> uint32_t ram_get(uint32_t a) const {
    if (W == 1) return c.ram_[a];
    if (W == 2) {
      uint16_t v;
      std::memcpy(&v, c.ram_ + a, 2);
      return v;
    }
    uint32_t v;
    std::memcpy(&v, c.ram_ + a, 4);
    return v;
  }
  template <int W> void ram_put(uint32_t a, uint32_t v) {
    if (c.code_page_[a >> CODE_GRAIN_SHIFT] | c.code_page_[(a + W - 1) >> CODE_GRAIN_SHIFT]) want_flush();
    if (W == 1) {
      c.ram_[a] = uint8_t(v);
    } else if (W == 2) {
      const uint16_t x = uint16_t(v);
      std::memcpy(c.ram_ + a, &x, 2);
    } else {
      std::memcpy(c.ram_ + a, &v, 4);
    }
  }

  // ---- Memory ----
  // Whether the w bytes at `a` are plain RAM (the last page of the table is not: an access
  // that wraps past 4 GiB starts there).
  bool plain(uint32_t a, unsigned w) const {
    const uint8_t* const fast = c.fast_.data();
    return fast[a >> PAGE_SHIFT] & fast[(a + w - 1) >> PAGE_SHIFT];
  }
  uint32_t read(uint32_t a, unsigned w) {
    if (plain(a, w)) {
      uint32_t v = 0;
      std::memcpy(&v, c.ram_ + a, w);
      return v;
    }
    return read_slow(a, w);
  }
  // A read that is not all plain RAM; the commonest, a byte of a device, goes straight to the bus.
  uint32_t read_slow(uint32_t a, unsigned w) {
    if (w == 1 && a < ADDRESS_LIMIT) return uint32_t(c.bus_.memory_read(a, 1));
    return read_split(a, w);
  }
  __attribute__((noinline)) uint32_t read_split(uint32_t a, unsigned w) {
    uint32_t v = 0;
    for (unsigned i = 0; i < w;) {
      const uint32_t at = a + i;
      if (at >= ADDRESS_LIMIT) {
        fail(X86Cpu::End::ReadFault);
        return 0;
      }
      if (plain(at, 1)) {
        v |= uint32_t(c.ram_[at]) << (8 * i);
        ++i;
        continue;
      }
      // The rest of the access that lies in device space, in one bus read.
      unsigned n = 1;
      while (i + n < w && a + i + n < ADDRESS_LIMIT && !plain(a + i + n, 1)) ++n;
      if (n == 3) n = 2;
      v |= uint32_t(c.bus_.memory_read(at, n)) << (8 * i);
      i += n;
    }
    return v;
  }
  void write(uint32_t a, unsigned w, uint32_t v) {
    if (plain(a, w)) {
      if (c.code_page_[a >> CODE_GRAIN_SHIFT] | c.code_page_[(a + w - 1) >> CODE_GRAIN_SHIFT]) want_flush();
      std::memcpy(c.ram_ + a, &v, w);
      return;
    }
    write_slow(a, w, v);
  }
  void write_slow(uint32_t a, unsigned w, uint32_t v) {
    if (w == 1 && a < ADDRESS_LIMIT) {
      c.bus_.memory_write(a, 1, v & 0xFF);
      return;
    }
    write_split(a, w, v);
  }
  __attribute__((noinline)) void write_split(uint32_t a, unsigned w, uint32_t v) {
    for (unsigned i = 0; i < w;) {
      const uint32_t at = a + i;
      if (at >= ADDRESS_LIMIT) {
        fail(X86Cpu::End::WriteFault);
        return;
      }
      if (plain(at, 1)) {
        if (c.code_page_[at >> CODE_GRAIN_SHIFT]) want_flush();
        c.ram_[at] = uint8_t(v >> (8 * i));
        ++i;
        continue;
      }
      unsigned n = 1;
      while (i + n < w && a + i + n < ADDRESS_LIMIT && !plain(a + i + n, 1)) ++n;
      if (n == 3) n = 2;
      c.bus_.memory_write(at, n, uint64_t(v >> (8 * i)) & mask_of(int(n)));
      i += n;
    }
  }
  void fail(X86Cpu::End why) {
    if (!faulted) {
      faulted = true;
      fault = why;
    }
  }

  // The offset and linear address of the ModRM memory operand.
  uint32_t offset(const Insn& i) const {
    uint32_t o = i.disp;
    if (i.base != NO_REG) o += c.reg[i.base];
    if (i.index != NO_REG) o += c.reg[i.index] << i.scale;
    return i.a32 ? o : (o & 0xFFFF);
  }
  uint32_t ea(const Insn& i) const { return base(i.seg) + offset(i); }
  uint32_t offset() const { return offset(*in); }
  uint32_t ea() const { return ea(*in); }

  uint32_t get_rm(int w) { return in->mem ? read(ea(), unsigned(w)) : getr(in->rm, w); }
  void set_rm(int w, uint32_t v) {
    if (in->mem) write(ea(), unsigned(w), v & mask_of(w));
    else setr(in->rm, w, v);
  }

  // ---- Stack ----
  uint16_t sp() const { return uint16_t(c.reg[X86Cpu::ESP]); }
  void set_sp(uint16_t v) { c.reg[X86Cpu::ESP] = (c.reg[X86Cpu::ESP] & 0xFFFF0000u) | v; }
  void push(uint32_t v, int w) {
    const uint16_t s = uint16_t(sp() - w);
    write(base(X86Cpu::SS) + s, unsigned(w), v & mask_of(w));
    if (!faulted) set_sp(s);
  }
  uint32_t pop(int w) {
    const uint32_t v = read(base(X86Cpu::SS) + sp(), unsigned(w));
    if (!faulted) set_sp(uint16_t(sp() + w));
    return v;
  }

  // ---- Flags ----
  enum Lazy : uint8_t { LAZY_NONE, LAZY_ADD, LAZY_SUB, LAZY_LOGIC, LAZY_INC, LAZY_DEC };
  void set_lazy(Lazy kind, uint32_t a, uint32_t b, uint32_t r, int w) {
    c.lazy_ = kind;
    c.lazy_a_ = a;
    c.lazy_b_ = b;
    c.lazy_r_ = r;
    c.lazy_w_ = uint8_t(w);
  }
  bool lazy_cf() const {
    switch (c.lazy_) {
      case LAZY_NONE: return c.eflags & CF;
      case LAZY_ADD: return c.lazy_r_ < c.lazy_a_;
      case LAZY_SUB: return c.lazy_a_ < c.lazy_b_;
      case LAZY_LOGIC: return false;
      default: return c.lazy_cf_;
    }
  }
  // Puts the kept flags into EFLAGS.
  void materialize() {
    if (c.lazy_ == LAZY_NONE) return;
    const int w = c.lazy_w_;
    const uint32_t a = c.lazy_a_, b = c.lazy_b_, r = c.lazy_r_;
    uint32_t f = zsp(r, w);
    switch (c.lazy_) {
      case LAZY_ADD: case LAZY_INC:
        if (c.lazy_ == LAZY_ADD ? r < a : c.lazy_cf_) f |= CF;
        if (((a ^ r) & (b ^ r)) & sign_of(w)) f |= OF;
        if ((a ^ b ^ r) & 0x10) f |= AF;
        break;
      case LAZY_SUB: case LAZY_DEC:
        if (c.lazy_ == LAZY_SUB ? a < b : c.lazy_cf_) f |= CF;
        if (((a ^ b) & (a ^ r)) & sign_of(w)) f |= OF;
        if ((a ^ b ^ r) & 0x10) f |= AF;
        break;
      default: break;
    }
    c.eflags = (c.eflags & ~ARITH_FLAGS) | f;
    c.lazy_ = LAZY_NONE;
  }
  void set_flags(uint32_t which, uint32_t values) { c.eflags = (c.eflags & ~which) | (values & which); }
  bool cf() const { return c.eflags & CF; }
  // The arithmetic group of the common forms (8: TEST), their flags kept.
  template <int W> uint32_t alu_w(int op, uint32_t a, uint32_t b) {
    constexpr uint32_t m = mask_of(W);
    switch (op) {
      case 0: {
        const uint32_t r = (a + b) & m;
        set_lazy(LAZY_ADD, a & m, b & m, r, W);
        return r;
      }
      case 1: set_lazy(LAZY_LOGIC, 0, 0, (a | b) & m, W); return a | b;
      case 4: set_lazy(LAZY_LOGIC, 0, 0, (a & b) & m, W); return a & b;
      case 6: set_lazy(LAZY_LOGIC, 0, 0, (a ^ b) & m, W); return a ^ b;
      case 5: case 7: {
        const uint32_t r = (a - b) & m;
        set_lazy(LAZY_SUB, a & m, b & m, r, W);
        return op == 5 ? r : a;
      }
      case 8: set_lazy(LAZY_LOGIC, 0, 0, (a & b) & m, W); return a;  // TEST
      default:
        materialize();
        return alu(op, a, b, W);
    }
  }
  uint32_t and_al(uint32_t mask) {
    const uint8_t v = uint8_t(get8(0) & mask);
    set8(0, v);
    return v;
  }
  bool zero_flag() const { return c.lazy_ != LAZY_NONE ? c.lazy_r_ == 0 : (c.eflags & ZF) != 0; }
  uint32_t inc_lazy(uint32_t a, int w, bool up) {
    const bool carry = lazy_cf();
    const uint32_t m = mask_of(w);
    a &= m;
    const uint32_t r = (up ? a + 1 : a - 1) & m;
    set_lazy(up ? LAZY_INC : LAZY_DEC, a, 1, r, w);
    c.lazy_cf_ = carry;
    return r;
  }
  static int32_t sign_extend(uint32_t v, int w) {
    const int shift = 32 - 8 * w;
    return int32_t(v << shift) >> shift;
  }
  // A condition, from the kept flags where they say it directly.
  __attribute__((always_inline)) bool condition_lazy(int cc) {
    const uint32_t r = c.lazy_r_;
    bool t;
    switch (c.lazy_) {
      case LAZY_NONE: return condition(cc);
      case LAZY_SUB: {
        const uint32_t a = c.lazy_a_, b = c.lazy_b_;
        const int w = c.lazy_w_;
        switch (cc >> 1) {
          case 0: t = ((a ^ b) & (a ^ r) & sign_of(w)) != 0; break;
          case 1: t = a < b; break;
          case 2: t = r == 0; break;
          case 3: t = a <= b; break;
          case 4: t = (r & sign_of(w)) != 0; break;
          case 5: t = PARITY.even[r & 0xFF]; break;
          case 6: t = sign_extend(a, w) < sign_extend(b, w); break;
          default: t = sign_extend(a, w) <= sign_extend(b, w); break;
        }
        break;
      }
      case LAZY_LOGIC: {
        const bool sf = (r & sign_of(c.lazy_w_)) != 0;
        switch (cc >> 1) {
          case 0: case 1: t = false; break;
          case 2: case 3: t = r == 0; break;
          case 4: case 6: t = sf; break;
          case 5: t = PARITY.even[r & 0xFF]; break;
          default: t = r == 0 || sf; break;
        }
        break;
      }
      default:
        if ((cc >> 1) == 2) {
          t = r == 0;
          break;
        }
        materialize();
        return condition(cc);
    }
    return (cc & 1) ? !t : t;
  }
  // EFLAGS as POPF and IRET load them at privilege level 0: every flag the processor lets
  // software change (AC and ID only with a 32-bit operand), bit 1 always set.
  uint32_t loaded_flags(uint32_t x, int w) const {
    const uint32_t writable = w == 4 ? 0x00247FD5u : 0x7FD5u;
    return (c.eflags & ~writable) | (x & writable) | 0x2;
  }

  uint32_t add(uint32_t a, uint32_t b, uint32_t carry, int w) {
    const uint32_t m = mask_of(w);
    a &= m;
    b &= m;
    const uint64_t wide = uint64_t(a) + b + carry;
    const uint32_t r = uint32_t(wide) & m;
    uint32_t f = zsp(r, w);
    if (wide > m) f |= CF;
    if (((a ^ r) & (b ^ r)) & sign_of(w)) f |= OF;
    if ((a ^ b ^ r) & 0x10) f |= AF;
    set_flags(ARITH_FLAGS, f);
    return r;
  }
  uint32_t sub(uint32_t a, uint32_t b, uint32_t borrow, int w) {
    const uint32_t m = mask_of(w);
    a &= m;
    b &= m;
    const uint32_t r = (a - b - borrow) & m;
    uint32_t f = zsp(r, w);
    if (uint64_t(a) < uint64_t(b) + borrow) f |= CF;
    if (((a ^ b) & (a ^ r)) & sign_of(w)) f |= OF;
    if ((a ^ b ^ r) & 0x10) f |= AF;
    set_flags(ARITH_FLAGS, f);
    return r;
  }
  uint32_t logic(uint32_t r, int w) {
    r &= mask_of(w);
    set_flags(ARITH_FLAGS, zsp(r, w));
    return r;
  }
  // The eight operations of the arithmetic group; CMP returns the first operand unchanged.
  uint32_t alu(int op, uint32_t a, uint32_t b, int w) {
    switch (op) {
      case 0: return add(a, b, 0, w);
      case 1: return logic(a | b, w);
      case 2: return add(a, b, cf() ? 1 : 0, w);
      case 3: return sub(a, b, cf() ? 1 : 0, w);
      case 4: return logic(a & b, w);
      case 5: return sub(a, b, 0, w);
      case 6: return logic(a ^ b, w);
      default: sub(a, b, 0, w); return a;
    }
  }
  uint32_t inc(uint32_t a, int w) {
    const uint32_t keep = c.eflags & CF;
    const uint32_t r = add(a, 1, 0, w);
    c.eflags = (c.eflags & ~CF) | keep;
    return r;
  }
  uint32_t dec(uint32_t a, int w) {
    const uint32_t keep = c.eflags & CF;
    const uint32_t r = sub(a, 1, 0, w);
    c.eflags = (c.eflags & ~CF) | keep;
    return r;
  }

  // The shift and rotate group (ROL ROR RCL RCR SHL SHR SAL SAR), count as given.
  uint32_t shift(int op, uint32_t a, uint32_t count, int w) {
    const uint32_t m = mask_of(w), sign = sign_of(w);
    const int bits = 8 * w;
    a &= m;
    count &= 31;
    if (count == 0) return a;
    uint32_t r = a;
    uint32_t f = c.eflags;
    switch (op) {
      case 0: {  // ROL
        const uint32_t n = count % bits;
        r = n ? ((a << n) | (a >> (bits - n))) & m : a;
        f = (f & ~(CF | OF)) | ((r & 1) ? CF : 0);
        if (((r & sign) != 0) != ((r & 1) != 0)) f |= OF;
        break;
      }
      case 1: {  // ROR
        const uint32_t n = count % bits;
        r = n ? ((a >> n) | (a << (bits - n))) & m : a;
        f = (f & ~(CF | OF)) | ((r & sign) ? CF : 0);
        if (((r ^ (r << 1)) & sign) != 0) f |= OF;
        break;
      }
      case 2: case 3: {  // RCL, RCR: through the carry, bits + 1 wide
        const uint32_t n = count % uint32_t(bits + 1);
        if (n == 0) return a;
        uint64_t x = a;
        uint32_t carry = cf() ? 1 : 0;
        for (uint32_t i = 0; i < n; ++i) {
          if (op == 2) {
            const uint32_t out = uint32_t(x >> (bits - 1)) & 1;
            x = ((x << 1) | carry) & m;
            carry = out;
          } else {
            const uint32_t out = uint32_t(x) & 1;
            x = (x >> 1) | (uint64_t(carry) << (bits - 1));
            carry = out;
          }
        }
        r = uint32_t(x) & m;
        f = (f & ~(CF | OF)) | (carry ? CF : 0);
        if (((a ^ r) & sign) != 0) f |= OF;
        break;
      }
      case 4: case 6: {  // SHL
        r = count < 32 ? (uint32_t(uint64_t(a) << count) & m) : 0;
        const uint32_t out = count <= uint32_t(bits) ? uint32_t((uint64_t(a) << (count - 1)) >> (bits - 1)) & 1 : 0;
        f = (f & ~ARITH_FLAGS) | zsp(r, w) | (out ? CF : 0);
        if (((r & sign) != 0) != (out != 0)) f |= OF;
        break;
      }
      case 5: {  // SHR
        r = uint32_t(uint64_t(a) >> count) & m;
        const uint32_t out = uint32_t(uint64_t(a) >> (count - 1)) & 1;
        f = (f & ~ARITH_FLAGS) | zsp(r, w) | (out ? CF : 0);
        if (((uint32_t(uint64_t(a) >> (count - 1)) ^ r) & sign) != 0) f |= OF;
        break;
      }
      default: {  // SAR
        const int64_t sa = w == 1 ? int8_t(a) : w == 2 ? int16_t(a) : int32_t(a);
        r = uint32_t(sa >> count) & m;
        const uint32_t out = uint32_t(sa >> (count - 1)) & 1;
        f = (f & ~ARITH_FLAGS) | zsp(r, w) | (out ? CF : 0);
        break;
      }
    }
    c.eflags = f;
    return r;
  }

  bool condition(int cc) const {
    const uint32_t f = c.eflags;
    bool r = false;
    switch (cc >> 1) {
      case 0: r = f & OF; break;
      case 1: r = f & CF; break;
      case 2: r = f & ZF; break;
      case 3: r = f & (CF | ZF); break;
      case 4: r = f & SF; break;
      case 5: r = f & PF; break;
      case 6: r = ((f & SF) != 0) != ((f & OF) != 0); break;
      default: r = (f & ZF) || (((f & SF) != 0) != ((f & OF) != 0)); break;
    }
    return (cc & 1) ? !r : r;
  }

  void jump_rel(uint32_t rel) {
    c.eip = in->o32 ? c.eip + rel : ((c.eip + rel) & 0xFFFF);
  }
  void exception(uint8_t vector) {
    c.vector_ = vector;
    fail(X86Cpu::End::Exception);
  }
  void invalid() { fail(X86Cpu::End::Invalid); }

  // Segment register loads: real mode, the base is the selector times 16.
  void load_seg(int s, uint16_t v) {
    if (s > X86Cpu::GS || s == X86Cpu::CS) {
      invalid();
      return;
    }
    c.seg[s] = v;
  }

  // String instructions: one iteration (the caller repeats).
  uint32_t si_linear() const { return base(in->seg) + (in->a32 ? c.reg[X86Cpu::ESI] : (c.reg[X86Cpu::ESI] & 0xFFFF)); }
  uint32_t di_linear() const { return base(X86Cpu::ES) + (in->a32 ? c.reg[X86Cpu::EDI] : (c.reg[X86Cpu::EDI] & 0xFFFF)); }
  void step_index(int r, int w) {
    const int32_t d = (c.eflags & DF) ? -w : w;
    if (in->a32) c.reg[r] += uint32_t(d);
    else c.reg[r] = (c.reg[r] & 0xFFFF0000u) | ((c.reg[r] + uint32_t(d)) & 0xFFFF);
  }
  uint32_t count_reg() const { return in->a32 ? c.reg[X86Cpu::ECX] : (c.reg[X86Cpu::ECX] & 0xFFFF); }
  void set_count_reg(uint32_t v) {
    if (in->a32) c.reg[X86Cpu::ECX] = v;
    else c.reg[X86Cpu::ECX] = (c.reg[X86Cpu::ECX] & 0xFFFF0000u) | (v & 0xFFFF);
  }
  // Returns whether the instruction compared (CMPS, SCAS), for REPE/REPNE.
  bool string_once(int w) {
    switch (in->op) {
      case 0xA4: case 0xA5: {
        const uint32_t v = read(si_linear(), unsigned(w));
        if (faulted) return false;
        write(di_linear(), unsigned(w), v);
        if (faulted) return false;
        step_index(X86Cpu::ESI, w);
        step_index(X86Cpu::EDI, w);
        return false;
      }
      case 0xA6: case 0xA7: {
        const uint32_t a = read(si_linear(), unsigned(w));
        const uint32_t b = faulted ? 0 : read(di_linear(), unsigned(w));
        if (faulted) return false;
        sub(a, b, 0, w);
        step_index(X86Cpu::ESI, w);
        step_index(X86Cpu::EDI, w);
        return true;
      }
      case 0xAA: case 0xAB:
        write(di_linear(), unsigned(w), getr(X86Cpu::EAX, w));
        if (!faulted) step_index(X86Cpu::EDI, w);
        return false;
      case 0xAC: case 0xAD: {
        const uint32_t v = read(si_linear(), unsigned(w));
        if (faulted) return false;
        setr(X86Cpu::EAX, w, v);
        step_index(X86Cpu::ESI, w);
        return false;
      }
      case 0xAE: case 0xAF: {
        const uint32_t b = read(di_linear(), unsigned(w));
        if (faulted) return false;
        sub(getr(X86Cpu::EAX, w), b, 0, w);
        step_index(X86Cpu::EDI, w);
        return true;
      }
      case 0x6C: case 0x6D: {
        const uint32_t v = c.bus_.port_in(uint16_t(c.reg[X86Cpu::EDX]), w);
        write(di_linear(), unsigned(w), v);
        if (!faulted) step_index(X86Cpu::EDI, w);
        return false;
      }
      default: {  // 6E, 6F: OUTS
        const uint32_t v = read(si_linear(), unsigned(w));
        if (faulted) return false;
        c.bus_.port_out(uint16_t(c.reg[X86Cpu::EDX]), w, v);
        step_index(X86Cpu::ESI, w);
        return false;
      }
    }
  }
  void string_op(uint32_t here) {
    const int w = (in->op & 1) ? (in->o32 ? 4 : 2) : 1;
    if (in->rep == 0) {
      string_once(w);
      return;
    }
    // One iteration a block: the processor comes back to the instruction until the count
    // runs out (a zero count is found at the start of an iteration) or the comparison ends it.
    if (count_reg() == 0) return;
    const bool compared = string_once(w);
    if (faulted) return;
    set_count_reg(count_reg() - 1);
    if (compared) {
      const bool zf = c.eflags & ZF;
      if ((in->rep == 0xF3) != zf) return;  // REPE stops on a difference, REPNE on equality
    }
    c.eip = here;
  }

  bool step(uint32_t here);
};

// Runs one instruction, whose address (EIP) is `here`; c.eip is already past it. False when
// the block must end after it (beyond what the block's shape says: an interrupt taken).
bool X86Exec::step(uint32_t here) {
  using C = X86Cpu;
  materialize();
  const Insn& i = *in;
  const int v = i.o32 ? 4 : 2;  // operand width of the "word" forms
  const uint16_t op = i.op;

  if (op < 0x40 && (op & 7) < 6) {
    const int kind = op >> 3;
    const int w = (op & 1) ? v : 1;
    switch (op & 7) {
      case 0: case 1: {  // r/m op= reg
        const uint32_t a = get_rm(w);
        if (faulted) return true;
        const uint32_t r = alu(kind, a, getr(i.regf, w), w);
        if (kind != 7) set_rm(w, r);
        return true;
      }
      case 2: case 3: {  // reg op= r/m
        const uint32_t b = get_rm(w);
        if (faulted) return true;
        const uint32_t r = alu(kind, getr(i.regf, w), b, w);
        if (kind != 7) setr(i.regf, w, r);
        return true;
      }
      case 4: {
        const uint32_t r = alu(kind, get8(0), i.imm, 1);
        if (kind != 7) set8(0, uint8_t(r));
        return true;
      }
      default: {
        const uint32_t r = alu(kind, getr(C::EAX, v), i.imm, v);
        if (kind != 7) setr(C::EAX, v, r);
        return true;
      }
    }
  }
  if (op >= 0x40 && op <= 0x4F) {
    const int n = op & 7;
    setr(n, v, op < 0x48 ? inc(getr(n, v), v) : dec(getr(n, v), v));
    return true;
  }
  if (op >= 0x50 && op <= 0x57) {
    push(getr(op & 7, v), v);
    return true;
  }
  if (op >= 0x58 && op <= 0x5F) {
    const uint32_t x = pop(v);
    if (!faulted) setr(op & 7, v, x);
    return true;
  }
  if (op >= 0x70 && op <= 0x7F) {
    if (condition(op & 0xF)) jump_rel(uint32_t(int32_t(int8_t(i.imm))));
    return true;
  }
  if (op >= 0x180 && op <= 0x18F) {
    if (condition(op & 0xF)) jump_rel(i.imm);
    return true;
  }
  if (op >= 0x190 && op <= 0x19F) {
    set_rm(1, condition(op & 0xF) ? 1 : 0);
    return true;
  }
  if (op >= 0x91 && op <= 0x97) {
    const int n = op & 7;
    const uint32_t t = getr(n, v);
    setr(n, v, getr(C::EAX, v));
    setr(C::EAX, v, t);
    return true;
  }
  if (op >= 0xB0 && op <= 0xB7) {
    set8(op & 7, uint8_t(i.imm));
    return true;
  }
  if (op >= 0xB8 && op <= 0xBF) {
    setr(op & 7, v, i.imm);
    return true;
  }
  if (is_string_op(op)) {
    string_op(here);
    return true;
  }

  switch (op) {
    case 0x06: push(c.seg[C::ES], v); return true;
    case 0x0E: push(c.seg[C::CS], v); return true;
    case 0x16: push(c.seg[C::SS], v); return true;
    case 0x1E: push(c.seg[C::DS], v); return true;
    case 0x1A0: push(c.seg[C::FS], v); return true;
    case 0x1A8: push(c.seg[C::GS], v); return true;
    case 0x07: case 0x17: case 0x1F: case 0x1A1: case 0x1A9: {
      const int s = op == 0x07 ? C::ES : op == 0x17 ? C::SS : op == 0x1F ? C::DS : op == 0x1A1 ? C::FS : C::GS;
      const uint32_t x = pop(v);
      if (!faulted) load_seg(s, uint16_t(x));
      return true;
    }
    case 0x60: {  // PUSHA
      const uint32_t old_sp = getr(C::ESP, v);
      for (int n = 0; n < 8 && !faulted; ++n) push(n == C::ESP ? old_sp : getr(n, v), v);
      return true;
    }
    case 0x61: {  // POPA: the stacked SP is skipped
      for (int n = 7; n >= 0 && !faulted; --n) {
        const uint32_t x = pop(v);
        if (!faulted && n != C::ESP) setr(n, v, x);
      }
      return true;
    }
    case 0x68: push(i.imm, v); return true;
    case 0x6A: push(uint32_t(int32_t(int8_t(i.imm))), v); return true;
    case 0x69: case 0x6B: case 0x1AF: {  // IMUL r, r/m (, imm)
      const uint32_t a = get_rm(v);
      if (faulted) return true;
      const uint32_t b = op == 0x1AF ? getr(i.regf, v) : op == 0x6B ? uint32_t(int32_t(int8_t(i.imm))) : i.imm;
      const int64_t sa = v == 2 ? int16_t(a) : int32_t(a), sb = v == 2 ? int16_t(b) : int32_t(b);
      const int64_t p = sa * sb;
      const uint32_t r = uint32_t(p) & mask_of(v);
      const int64_t back = v == 2 ? int16_t(r) : int32_t(r);
      setr(i.regf, v, r);
      uint32_t f = zsp(r, v);
      if (back != p) f |= CF | OF;
      set_flags(ARITH_FLAGS, f);
      return true;
    }
    case 0x80: case 0x81: case 0x82: case 0x83: {
      const int w = op == 0x81 || op == 0x83 ? v : 1;
      const uint32_t b = op == 0x83 ? uint32_t(int32_t(int8_t(i.imm))) : i.imm;
      const uint32_t a = get_rm(w);
      if (faulted) return true;
      const uint32_t r = alu(i.regf, a, b, w);
      if (i.regf != 7) set_rm(w, r);
      return true;
    }
    case 0x84: case 0x85: {
      const int w = op == 0x85 ? v : 1;
      const uint32_t a = get_rm(w);
      if (!faulted) logic(a & getr(i.regf, w), w);
      return true;
    }
    case 0x86: case 0x87: {
      const int w = op == 0x87 ? v : 1;
      if (i.mem && w == 1 && !i.a32) {
        const uint32_t a = ea();
        if (!plain(a, 1)) {
          // A locked cycle on a device: one exchange, not a read and a write.
          if (a >= ADDRESS_LIMIT) {
            fail(C::End::ReadFault);
            return true;
          }
          const uint8_t was = c.bus_.exchange(a, get8(i.regf));
          set8(i.regf, was);
          return true;
        }
      }
      const uint32_t a = get_rm(w);
      if (faulted) return true;
      set_rm(w, getr(i.regf, w));
      if (!faulted) setr(i.regf, w, a);
      return true;
    }
    case 0x88: set_rm(1, get8(i.regf)); return true;
    case 0x89: set_rm(v, getr(i.regf, v)); return true;
    case 0x8A: {
      const uint32_t x = get_rm(1);
      if (!faulted) set8(i.regf, uint8_t(x));
      return true;
    }
    case 0x8B: {
      const uint32_t x = get_rm(v);
      if (!faulted) setr(i.regf, v, x);
      return true;
    }
    case 0x8C:  // MOV r/m, Sreg: a 16-bit store to memory, the register zero-extended by 66h
      if (i.regf > C::GS) {
        invalid();
        return true;
      }
      if (i.mem) set_rm(2, c.seg[i.regf]);
      else setr(i.rm, v, c.seg[i.regf]);
      return true;
    case 0x8D:
      if (!i.mem) {
        invalid();
        return true;
      }
      setr(i.regf, v, offset());
      return true;
    case 0x8E: {
      const uint32_t x = get_rm(2);
      if (!faulted) load_seg(i.regf, uint16_t(x));
      return true;
    }
    case 0x8F: {
      // POP r/m: the address is worked out with SP already past the value.
      const uint32_t x = read(base(C::SS) + sp(), unsigned(v));
      if (faulted) return true;
      const uint16_t old = sp();
      set_sp(uint16_t(old + v));
      set_rm(v, x);
      if (faulted) set_sp(old);
      return true;
    }
    case 0x90: return true;
    case 0x98:
      if (v == 4) c.reg[C::EAX] = uint32_t(int32_t(int16_t(c.reg[C::EAX])));
      else setr(C::EAX, 2, uint32_t(int32_t(int8_t(c.reg[C::EAX]))));
      return true;
    case 0x99:
      if (v == 4) c.reg[C::EDX] = (c.reg[C::EAX] & 0x80000000u) ? 0xFFFFFFFFu : 0;
      else setr(C::EDX, 2, (c.reg[C::EAX] & 0x8000) ? 0xFFFF : 0);
      return true;
    case 0x9A: {  // CALL far
      push(c.seg[C::CS], v);
      push(c.eip, v);
      if (faulted) return true;
      c.seg[C::CS] = uint16_t(i.imm2);
      c.eip = i.o32 ? i.imm : (i.imm & 0xFFFF);
      return true;
    }
    case 0x9B: return true;  // WAIT: no coprocessor to wait for
    case 0x9C: push(c.eflags & (v == 4 ? 0x00FCFFFFu : 0xFFFFu), v); return true;
    case 0x9D: {
      const uint32_t x = pop(v);
      if (faulted) return true;
      c.eflags = loaded_flags(x, v);
      return true;
    }
    case 0x9E: set_flags(CF | PF | AF | ZF | SF, get8(4)); return true;
    case 0x9F: set8(4, uint8_t((c.eflags & (CF | PF | AF | ZF | SF)) | 0x02)); return true;
    case 0xA0: case 0xA1: {
      const int w = op == 0xA1 ? v : 1;
      const uint32_t x = read(base(i.seg) + i.imm, unsigned(w));
      if (!faulted) setr(C::EAX, w, x);
      return true;
    }
    case 0xA2: case 0xA3: {
      const int w = op == 0xA3 ? v : 1;
      write(base(i.seg) + i.imm, unsigned(w), getr(C::EAX, w));
      return true;
    }
    case 0xA8: logic(get8(0) & i.imm, 1); return true;
    case 0xA9: logic(getr(C::EAX, v) & i.imm, v); return true;
    case 0xC0: case 0xC1: case 0xD0: case 0xD1: case 0xD2: case 0xD3: {
      const int w = (op & 1) ? v : 1;
      const uint32_t count = op <= 0xC1 ? i.imm : op <= 0xD1 ? 1 : (c.reg[C::ECX] & 0xFF);
      const uint32_t a = get_rm(w);
      if (faulted) return true;
      if ((count & 31) == 0) return true;
      set_rm(w, shift(i.regf, a, count, w));
      return true;
    }
    case 0xC2: case 0xC3: {
      const uint32_t to = pop(v);
      if (faulted) return true;
      c.eip = v == 4 ? to : (to & 0xFFFF);
      if (op == 0xC2) set_sp(uint16_t(sp() + i.imm));
      return true;
    }
    case 0xC4: case 0xC5: case 0x1B2: case 0x1B4: case 0x1B5: {
      if (!i.mem) {
        invalid();
        return true;
      }
      const uint32_t a = ea();
      const uint32_t off = read(a, unsigned(v));
      const uint32_t s = faulted ? 0 : read(a + uint32_t(v), 2);
      if (faulted) return true;
      const int sr = op == 0xC4 ? C::ES : op == 0xC5 ? C::DS : op == 0x1B2 ? C::SS : op == 0x1B4 ? C::FS : C::GS;
      load_seg(sr, uint16_t(s));
      setr(i.regf, v, off);
      return true;
    }
    case 0xC6: set_rm(1, i.imm); return true;
    case 0xC7: set_rm(v, i.imm); return true;
    case 0xC8: {  // ENTER
      const uint32_t size = i.imm & 0xFFFF;
      const uint32_t level = i.imm2 & 31;
      push(getr(C::EBP, v), v);
      if (faulted) return true;
      const uint16_t frame = sp();
      for (uint32_t n = 1; n < level && !faulted; ++n) {
        const uint16_t from = uint16_t(getr(C::EBP, 2) - n * uint32_t(v));
        push(read(base(C::SS) + from, unsigned(v)), v);
      }
      if (level > 0 && !faulted) push(frame, v);
      if (faulted) return true;
      setr(C::EBP, v, frame);
      set_sp(uint16_t(sp() - size));
      return true;
    }
    case 0xC9: {  // LEAVE
      const uint16_t old = sp();
      set_sp(uint16_t(c.reg[C::EBP]));
      const uint32_t x = pop(v);
      if (faulted) {
        set_sp(old);
        return true;
      }
      setr(C::EBP, v, x);
      return true;
    }
    case 0xCA: case 0xCB: {
      const uint32_t to = pop(v);
      const uint32_t s = faulted ? 0 : pop(v);
      if (faulted) return true;
      c.eip = v == 4 ? to : (to & 0xFFFF);
      c.seg[C::CS] = uint16_t(s);
      if (op == 0xCA) set_sp(uint16_t(sp() + i.imm));
      return true;
    }
    case 0xCC: c.bus_.interrupt(3); return false;
    case 0xCD: c.bus_.interrupt(uint8_t(i.imm)); return false;
    case 0xCE:
      if (!(c.eflags & OF)) return true;
      c.bus_.interrupt(4);
      return false;
    case 0xCF: {  // IRET
      const uint32_t to = pop(v);
      const uint32_t s = faulted ? 0 : pop(v);
      const uint32_t f = faulted ? 0 : pop(v);
      if (faulted) return true;
      c.eip = v == 4 ? to : (to & 0xFFFF);
      c.seg[C::CS] = uint16_t(s);
      c.eflags = loaded_flags(f, v);
      return true;
    }
    case 0xD7: {  // XLAT
      const uint32_t off = (i.a32 ? c.reg[C::EBX] : (c.reg[C::EBX] & 0xFFFF)) + get8(0);
      const uint32_t x = read(base(i.seg) + (i.a32 ? off : (off & 0xFFFF)), 1);
      if (!faulted) set8(0, uint8_t(x));
      return true;
    }
    case 0xE0: case 0xE1: case 0xE2: {  // LOOPNE, LOOPE, LOOP
      const uint32_t n = count_reg() - 1;
      set_count_reg(n);
      bool go = (n & (i.a32 ? 0xFFFFFFFFu : 0xFFFFu)) != 0;
      if (op == 0xE0) go = go && !(c.eflags & ZF);
      if (op == 0xE1) go = go && (c.eflags & ZF);
      if (go) jump_rel(uint32_t(int32_t(int8_t(i.imm))));
      return true;
    }
    case 0xE3:
      if (count_reg() == 0) jump_rel(uint32_t(int32_t(int8_t(i.imm))));
      return true;
    case 0xE4: case 0xE5: {
      const int w = op == 0xE5 ? v : 1;
      setr(C::EAX, w, c.bus_.port_in(uint16_t(i.imm), w));
      return true;
    }
    case 0xE6: case 0xE7: {
      const int w = op == 0xE7 ? v : 1;
      c.bus_.port_out(uint16_t(i.imm), w, getr(C::EAX, w));
      return true;
    }
    case 0xEC: case 0xED: {
      const int w = op == 0xED ? v : 1;
      setr(C::EAX, w, c.bus_.port_in(uint16_t(c.reg[C::EDX]), w));
      return true;
    }
    case 0xEE: case 0xEF: {
      const int w = op == 0xEF ? v : 1;
      c.bus_.port_out(uint16_t(c.reg[C::EDX]), w, getr(C::EAX, w));
      return true;
    }
    case 0xE8:
      push(c.eip, v);
      if (!faulted) jump_rel(i.imm);
      return true;
    case 0xE9: jump_rel(i.imm); return true;
    case 0xEA:
      c.seg[C::CS] = uint16_t(i.imm2);
      c.eip = i.o32 ? i.imm : (i.imm & 0xFFFF);
      return true;
    case 0xEB: jump_rel(uint32_t(int32_t(int8_t(i.imm)))); return true;
    case 0xF4: return true;
    case 0xF5: c.eflags ^= CF; return true;
    case 0xF6: case 0xF7: {
      const int w = op == 0xF7 ? v : 1;
      const uint32_t m = mask_of(w);
      const uint32_t a = get_rm(w);
      if (faulted) return true;
      switch (i.regf) {
        case 0: case 1: logic(a & i.imm, w); return true;
        case 2: set_rm(w, ~a); return true;
        case 3: {
          const uint32_t r = sub(0, a, 0, w);
          set_rm(w, r);
          return true;
        }
        case 4: case 5: {  // MUL, IMUL: AX = AL * r/m8, DX:AX, EDX:EAX
          uint64_t lo, hi;
          bool wide;
          if (i.regf == 4) {
            const uint64_t p = uint64_t(getr(C::EAX, w)) * a;
            lo = p & m;
            hi = (p >> (8 * w)) & m;
            wide = hi != 0;
          } else {
            const int64_t sa = w == 1 ? int8_t(getr(C::EAX, w)) : w == 2 ? int16_t(getr(C::EAX, w)) : int32_t(getr(C::EAX, w));
            const int64_t sb = w == 1 ? int8_t(a) : w == 2 ? int16_t(a) : int32_t(a);
            const int64_t p = sa * sb;
            lo = uint64_t(p) & m;
            hi = (uint64_t(p) >> (8 * w)) & m;
            const int64_t back = w == 1 ? int8_t(lo) : w == 2 ? int16_t(lo) : int32_t(lo);
            wide = back != p;
          }
          if (w == 1) {
            setr(C::EAX, 2, uint32_t(lo | (hi << 8)));
          } else {
            setr(C::EAX, w, uint32_t(lo));
            setr(C::EDX, w, uint32_t(hi));
          }
          set_flags(ARITH_FLAGS, zsp(uint32_t(lo), w) | (wide ? CF | OF : 0));
          return true;
        }
        default: {  // DIV, IDIV
          if (a == 0) {
            exception(0);
            return true;
          }
          uint64_t num = w == 1 ? getr(C::EAX, 2) : (uint64_t(getr(C::EDX, w)) << (8 * w)) | getr(C::EAX, w);
          uint64_t q, r;
          if (i.regf == 6) {
            q = num / a;
            r = num % a;
            if (q > m) {
              exception(0);
              return true;
            }
          } else {
            const int bits = 16 * w;
            int64_t sn = bits == 64 ? int64_t(num) : (int64_t(num << (64 - bits)) >> (64 - bits));
            const int64_t sd = w == 1 ? int8_t(a) : w == 2 ? int16_t(a) : int32_t(a);
            if (sn == INT64_MIN && sd == -1) {
              exception(0);
              return true;
            }
            const int64_t sq = sn / sd, sr = sn % sd;
            const int64_t lim = int64_t(sign_of(w));
            if (sq >= lim || sq < -lim) {
              exception(0);
              return true;
            }
            q = uint64_t(sq) & m;
            r = uint64_t(sr) & m;
          }
          if (w == 1) {
            setr(C::EAX, 2, uint32_t((q & 0xFF) | ((r & 0xFF) << 8)));
          } else {
            setr(C::EAX, w, uint32_t(q));
            setr(C::EDX, w, uint32_t(r));
          }
          return true;
        }
      }
    }
    case 0xF8: c.eflags &= ~CF; return true;
    case 0xF9: c.eflags |= CF; return true;
    case 0xFA: c.eflags &= ~IF; return true;
    case 0xFB: c.eflags |= IF; return true;
    case 0xFC: c.eflags &= ~DF; return true;
    case 0xFD: c.eflags |= DF; return true;
    case 0xFE: {
      if (i.regf > 1) {
        invalid();
        return true;
      }
      const uint32_t a = get_rm(1);
      if (!faulted) set_rm(1, i.regf == 0 ? inc(a, 1) : dec(a, 1));
      return true;
    }
    case 0xFF: {
      switch (i.regf) {
        case 0: case 1: {
          const uint32_t a = get_rm(v);
          if (!faulted) set_rm(v, i.regf == 0 ? inc(a, v) : dec(a, v));
          return true;
        }
        case 2: {
          const uint32_t to = get_rm(v);
          if (faulted) return true;
          push(c.eip, v);
          if (!faulted) c.eip = v == 4 ? to : (to & 0xFFFF);
          return true;
        }
        case 4: {
          const uint32_t to = get_rm(v);
          if (!faulted) c.eip = v == 4 ? to : (to & 0xFFFF);
          return true;
        }
        case 3: case 5: {
          if (!i.mem) {
            invalid();
            return true;
          }
          const uint32_t a = ea();
          const uint32_t to = read(a, unsigned(v));
          const uint32_t s = faulted ? 0 : read(a + uint32_t(v), 2);
          if (faulted) return true;
          if (i.regf == 3) {
            push(c.seg[C::CS], v);
            push(c.eip, v);
            if (faulted) return true;
          }
          c.seg[C::CS] = uint16_t(s);
          c.eip = v == 4 ? to : (to & 0xFFFF);
          return true;
        }
        case 6: {
          const uint32_t x = get_rm(v);
          if (!faulted) push(x, v);
          return true;
        }
        default: invalid(); return true;
      }
    }
    // ---- Two-byte opcodes ----
    case 0x108: c.bus_.cache_invalidate(); return true;
    case 0x109: return true;  // WBINVD: no write-back cache here
    case 0x120:  // MOV r32, CRn
      if (i.regf != 0) {
        invalid();
        return true;
      }
      c.reg[i.rm] = c.cr0_;
      return true;
    case 0x122:
      // Only CR0 without protection or paging: this model stays in real mode.
      if (i.regf != 0 || (c.reg[i.rm] & 0x80000001u)) {
        invalid();
        return true;
      }
      c.cr0_ = c.reg[i.rm];
      return true;
    case 0x121: c.reg[i.rm] = c.dr_[i.regf]; return true;
    case 0x123: c.dr_[i.regf] = c.reg[i.rm]; return true;
    case 0x130: c.bus_.msr_write(c.reg[C::ECX], uint64_t(c.reg[C::EDX]) << 32 | c.reg[C::EAX]); return true;
    case 0x132: {
      const uint64_t x = c.bus_.msr_read(c.reg[C::ECX]);
      c.reg[C::EAX] = uint32_t(x);
      c.reg[C::EDX] = uint32_t(x >> 32);
      return true;
    }
    case 0x1A3: case 0x1AB: case 0x1B3: case 0x1BB: case 0x1BA: {  // BT, BTS, BTR, BTC
      int kind;
      uint32_t bit;
      if (op == 0x1BA) {
        if (i.regf < 4) {
          invalid();
          return true;
        }
        kind = i.regf - 4;
        bit = i.imm & (8 * v - 1);
      } else {
        kind = op == 0x1A3 ? 0 : op == 0x1AB ? 1 : op == 0x1B3 ? 2 : 3;
        bit = getr(i.regf, v);
      }
      uint32_t a_lin = 0;
      uint32_t x;
      if (i.mem) {
        // A register bit offset reaches beyond the operand, in whole operands.
        int32_t displacement = 0;
        if (op != 0x1BA) {
          const int32_t sbit = v == 2 ? int16_t(bit) : int32_t(bit);
          displacement = (sbit >> (v == 2 ? 4 : 5)) * v;
        }
        a_lin = base(i.seg) + (i.a32 ? offset() + uint32_t(displacement) : ((offset() + uint32_t(displacement)) & 0xFFFF));
        x = read(a_lin, unsigned(v));
        if (faulted) return true;
      } else {
        x = getr(i.rm, v);
      }
      bit &= 8 * v - 1;
      const uint32_t mask = 1u << bit;
      set_flags(CF, (x & mask) ? CF : 0);
      if (kind == 0) return true;
      const uint32_t r = kind == 1 ? (x | mask) : kind == 2 ? (x & ~mask) : (x ^ mask);
      if (i.mem) write(a_lin, unsigned(v), r);
      else setr(i.rm, v, r);
      return true;
    }
    case 0x1A4: case 0x1A5: case 0x1AC: case 0x1AD: {  // SHLD, SHRD
      const uint32_t count = ((op == 0x1A4 || op == 0x1AC) ? i.imm : c.reg[C::ECX]) & 31;
      const uint32_t a = get_rm(v);
      if (faulted || count == 0) return true;
      const uint32_t b = getr(i.regf, v);
      const int bits = 8 * v;
      if (int(count) > bits) return true;  // undefined on the 386; left as it was
      uint32_t r, before;  // the result, and the value shifted one place less
      if (op <= 0x1A5) {
        const uint64_t x = (uint64_t(a) << bits) | b;
        r = uint32_t(x >> (bits - int(count))) & mask_of(v);
        before = uint32_t(x >> (bits - int(count) + 1)) & mask_of(v);
      } else {
        const uint64_t x = (uint64_t(b) << bits) | a;
        r = uint32_t(x >> count) & mask_of(v);
        before = uint32_t(x >> (count - 1)) & mask_of(v);
      }
      const bool out = op <= 0x1A5 ? (before & sign_of(v)) != 0 : (before & 1) != 0;
      uint32_t f = zsp(r, v) | (out ? CF : 0);
      if (((r ^ before) & sign_of(v)) != 0) f |= OF;
      set_flags(ARITH_FLAGS, f);
      set_rm(v, r);
      return true;
    }
    case 0x1B6: case 0x1B7: case 0x1BE: case 0x1BF: {
      const int w = (op & 1) ? 2 : 1;
      uint32_t x = get_rm(w);
      if (faulted) return true;
      if (op >= 0x1BE) x = w == 1 ? uint32_t(int32_t(int8_t(x))) : uint32_t(int32_t(int16_t(x)));
      setr(i.regf, v, x);
      return true;
    }
    case 0x1BC: case 0x1BD: {
      const uint32_t x = get_rm(v);
      if (faulted) return true;
      logic(x, v);
      if ((x & mask_of(v)) == 0) return true;
      uint32_t n = 0;
      if (op == 0x1BC) {
        while (!((x >> n) & 1)) ++n;
      } else {
        n = uint32_t(8 * v - 1);
        while (!((x >> n) & 1)) --n;
      }
      setr(i.regf, v, n);
      return true;
    }
    default:
      invalid();
      return true;
  }
}

X86Cpu::End X86Cpu::run() {
  const End e = run_blocks();
  X86Exec x{*this};
  x.materialize();
  return e;
}

// The block at `at`, decoded now if it was not; null when its first instruction cannot be
// fetched or run. A block met in the one-instruction hold-off is decoded into `scratch` for
// that entry alone.
X86Cpu::Block* X86Cpu::find_block(uint32_t at, bool inhibited, Block* scratch) {
  if (!inhibited && at < ADDRESS_LIMIT && block_at_[at] != 0) return &blocks_[block_at_[at] - 1];
  if (!inhibited && at < ADDRESS_LIMIT && blocks_.size() == blocks_.capacity()) flush();  // keeps them in place
  if (!decode_block(at, inhibited, scratch)) return nullptr;
  if (inhibited || at >= ADDRESS_LIMIT) return scratch;
  blocks_.push_back(*scratch);
  block_at_[at] = uint32_t(blocks_.size());
  return &blocks_.back();
}

// A polling loop of two blocks, the commonest wait on a device: IN AL from a port, AND it with
// a mask, CMP a byte register with AL and leave on equal or not equal; then DEC a counter
// and JNE back. Such a loop runs millions of passes an update; the processor makes its passes
// here in one go, each exactly as its instructions would (every block entered and charged,
// every port read, the registers and flags as they would be), and hands back to the general
// way at any block that cannot be entered by its cost alone.
void X86Cpu::classify_poll(Block* h) {
  h->poll = 2;
  if (!poll_loops_ || h->count != 4) return;
  const Insn* hi = insns_.data() + h->first;
  const bool head = hi[0].form == F_IN_IMM && hi[0].w == 1 &&
                    (hi[1].form == sized(F_ALU_RI, 1) || hi[1].form == sized(F_ALU_RI, 4)) && hi[1].kind == 4 &&
                    hi[1].regf == EAX && hi[2].form == sized(F_ALU_RR, 1) && hi[2].kind == 7 && hi[3].form == F_JZ;
  if (!head) return;
  // The tail is decoded now if it was not; with no room left for it (which would drop every
  // block, the head among them), the head is left to the general way.
  if (blocks_.size() + 1 >= blocks_.capacity()) return;
  Block scratch;
  const uint32_t after = h->start + h->size;
  Block* t = find_block(after, false, &scratch);
  if (!t || t == &scratch || t->count != 2 || h->pause || t->pause) return;
  const Insn* ti = insns_.data() + t->first;
  if (ti[0].form != F_DEC || ti[1].form != F_JZ || (ti[1].kind & 1) == 0) return;
  // The JNE must lead back to the head.
  const uint32_t back_eip = (after - (uint32_t(seg[CS]) << 4)) + t->size;
  const uint32_t target = ti[1].o32 ? back_eip + ti[1].imm : ((back_eip + ti[1].imm) & 0xFFFF);
  if ((uint32_t(seg[CS]) << 4) + target != h->start) return;
  h->poll = 1;
  h->poll_tail = t;
  h->poll_index = 0;
  while (h->poll_index < polls_.size() && polls_[h->poll_index].head != h->start) ++h->poll_index;
  if (h->poll_index == polls_.size()) polls_.push_back(PollLoop{h->start, uint16_t(hi[0].imm), 0});
}

// Runs passes of the polling loop `h` heads, whose block has just been entered (charged),
// until the loop ends or a block cannot be entered by its cost alone; returns the block run
// last, with EIP where the processor goes on.
X86Cpu::Block* X86Cpu::poll_passes(Block* h, X86Exec& x) {
  Block* const t = h->poll_tail;
  const Insn* const hi = insns_.data() + h->first;
  const Insn* const ti = insns_.data() + t->first;
  const uint16_t port = uint16_t(hi[0].imm);
  const bool wide_and = hi[1].w == 4;
  const uint32_t mask = hi[1].imm;
  const uint8_t compared = hi[2].regf, with = hi[2].rm;
  const bool leave_on_zero = (hi[3].kind & 1) == 0;  // JE leaves on equal, JNE on not equal
  const uint8_t counter = ti[0].regf, counter_w = ti[0].w;
  uint64_t& passes = polls_[h->poll_index].passes;
  for (;;) {
    const uint32_t head_eip = eip;
    x.set8(0, uint8_t(bus_.port_in(port, 1)));
    if (wide_and) x.set_lazy(X86Exec::LAZY_LOGIC, 0, 0, reg[EAX] &= mask, 4);
    else x.set_lazy(X86Exec::LAZY_LOGIC, 0, 0, x.and_al(mask), 1);
    const uint32_t a = x.get8(compared), b = x.get8(with);
    const uint32_t r = (a - b) & 0xFF;
    x.set_lazy(X86Exec::LAZY_SUB, a, b, r, 1);
    eip = head_eip + h->size;
    if ((r == 0) == leave_on_zero) {
      x.in = &hi[3];
      x.jump_rel(hi[3].imm);
      return h;
    }
    if (stop_) return h;
    if (t->tag != 0 || pending_cost + t->cost >= cost_limit) return h;
    pending_cost += t->cost;
    x.setr(counter, counter_w, x.inc_lazy(x.getr(counter, counter_w), counter_w, false));
    eip += t->size;
    if (x.zero_flag()) return t;
    x.in = &ti[1];
    x.jump_rel(ti[1].imm);
    if (h->tag != 0 || pending_cost + h->cost >= cost_limit) return t;
    pending_cost += h->cost;
    ++passes;
  }
}

// Runs blocks until the bus stops the processor, HLT or a fault: finds each block (the way on
// from the block before, or the lookup), enters it (its cost, or the bus) and runs its
// instructions, each form jumping to the next instruction's own code so that the host's
// branch predictor learns each form's successor.
X86Cpu::End X86Cpu::run_blocks() {
  stop_ = false;
  X86Exec x{*this};
  static void* const FORM_CODE[FORM_COUNT] = {&&L_F_GENERIC, &&L_F_JZ, &&L_F_JCC, &&L_F_JMP, &&L_F_CALL, &&L_F_RET, &&L_F_IN_IMM, &&L_F_OUT_IMM, &&L_F_INC, &&L_F_DEC, &&L_F_PUSH, &&L_F_POP, &&L_F_MOVZX_R, &&L_F_MOVZX_M, &&L_F_IN_DX, &&L_F_OUT_DX, &&L_F_MOV_SEG, &&L_F_SETCC_R, &&L_F_SHIFT_R, &&L_F_LEA, &&L_F_PUSH_IMM, &&L_F_ALU_RR_1, &&L_F_ALU_RR_2, &&L_F_ALU_RR_4, &&L_F_ALU_RI_1, &&L_F_ALU_RI_2, &&L_F_ALU_RI_4, &&L_F_MOV_RR_1, &&L_F_MOV_RR_2, &&L_F_MOV_RR_4, &&L_F_MOV_RI_1, &&L_F_MOV_RI_2, &&L_F_MOV_RI_4, &&L_F_LOAD_1, &&L_F_LOAD_2, &&L_F_LOAD_4, &&L_F_STORE_1, &&L_F_STORE_2, &&L_F_STORE_4, &&L_F_ALU_RM_1, &&L_F_ALU_RM_2, &&L_F_ALU_RM_4, &&L_F_ALU_MR_1, &&L_F_ALU_MR_2, &&L_F_ALU_MR_4, &&L_F_ALU_MI_1, &&L_F_ALU_MI_2, &&L_F_ALU_MI_4, &&L_F_STORE_IMM_1, &&L_F_STORE_IMM_2, &&L_F_STORE_IMM_4, &&L_F_END};
  Block scratch;
  Block* prev = nullptr;  // the block entered last, when it is a kept one
  Block* b = nullptr;
  uint64_t flushes_before = flushes;
  const Insn* in = nullptr;
  uint32_t block_eip = 0;  // EIP at the start of the block being run: the common forms leave
                           // EIP alone, and it is worked out from here where it is needed
  bool inhibited = false;
  bool hold_off = false;
  End ended = End::Stopped;
  uint32_t at = 0;    // where the block being entered starts
  uint64_t cost = 0;  // what entering it costs
  attention_ = 0;
// (x.in is set only for the general routine: the common forms read their instruction here.)
#define NEXT_FORM() goto* FORM_CODE[in->form]
// The sized forms, for operands of W bytes. A memory operand that is not plain RAM takes the
// general routine, from the start (nothing is changed before the test).
#define SIZED_FORMS(W)                                                                    \
  L_F_ALU_RR_##W : {                                                                      \
    const uint32_t r = x.alu_w<W>(in->kind, x.rget<W>(in->reg_at), x.rget<W>(in->rm_at)); \
    if (in->kind < 7) x.rset<W>(in->reg_at, r);                                           \
    goto next;                                                                            \
  }                                                                                       \
  L_F_ALU_RI_##W : {                                                                      \
    const uint32_t r = x.alu_w<W>(in->kind, x.rget<W>(in->reg_at), in->imm);              \
    if (in->kind < 7) x.rset<W>(in->reg_at, r);                                           \
    goto next;                                                                            \
  }                                                                                       \
  L_F_MOV_RR_##W : x.rset<W>(in->reg_at, x.rget<W>(in->rm_at));                           \
  goto next;                                                                              \
  L_F_MOV_RI_##W : x.rset<W>(in->reg_at, in->imm);                                        \
  goto next;                                                                              \
  L_F_LOAD_##W : {                                                                        \
    const uint32_t a = x.ea(*in);                                                         \
    uint32_t v;                                                                           \
    if (x.plain(a, W)) {                                                                  \
      v = x.ram_get<W>(a);                                                                \
    } else {                                                                              \
      v = x.read_slow(a, W);                                                              \
      if (x.faulted) goto general;                                                        \
    }                                                                                     \
    x.rset<W>(in->reg_at, v);                                                             \
    goto next;                                                                            \
  }                                                                                       \
  L_F_STORE_##W : {                                                                       \
    const uint32_t a = x.ea(*in);                                                         \
    if (x.plain(a, W)) {                                                                  \
      x.ram_put<W>(a, x.rget<W>(in->reg_at));                                             \
    } else {                                                                              \
      x.write_slow(a, W, x.rget<W>(in->reg_at));                                          \
      if (x.faulted) goto general;                                                        \
    }                                                                                     \
    goto next;                                                                            \
  }                                                                                       \
  L_F_STORE_IMM_##W : {                                                                   \
    const uint32_t a = x.ea(*in);                                                         \
    if (x.plain(a, W)) {                                                                  \
      x.ram_put<W>(a, in->imm);                                                           \
    } else {                                                                              \
      x.write_slow(a, W, in->imm & mask_of(W));                                           \
      if (x.faulted) goto general;                                                        \
    }                                                                                     \
    goto next;                                                                            \
  }                                                                                       \
  L_F_ALU_RM_##W : {                                                                      \
    const uint32_t a = x.ea(*in);                                                         \
    if (!x.plain(a, W)) goto general;                                                     \
    const uint32_t r = x.alu_w<W>(in->kind, x.rget<W>(in->reg_at), x.ram_get<W>(a));      \
    if (in->kind < 7) x.rset<W>(in->reg_at, r);                                           \
    goto next;                                                                            \
  }                                                                                       \
  L_F_ALU_MR_##W : {                                                                      \
    const uint32_t a = x.ea(*in);                                                         \
    if (!x.plain(a, W)) goto general;                                                     \
    const uint32_t r = x.alu_w<W>(in->kind, x.ram_get<W>(a), x.rget<W>(in->reg_at));      \
    if (in->kind < 7) x.ram_put<W>(a, r);                                                 \
    goto next;                                                                            \
  }                                                                                       \
  L_F_ALU_MI_##W : {                                                                      \
    const uint32_t a = x.ea(*in);                                                         \
    if (!x.plain(a, W)) goto general;                                                     \
    const uint32_t r = x.alu_w<W>(in->kind, x.ram_get<W>(a), in->imm);                    \
    if (in->kind < 7) x.ram_put<W>(a, r);                                                 \
    goto next;                                                                            \
  }
  // The first block has none before it.
  at = (uint32_t(seg[CS]) << 4) + eip;
  goto find;
  // Here there is a block before (prev), no hold-off and no pause to make; `inhibited` and
  // `hold_off` are false (a block that set either wanted attention, and the exit that gave it
  // put them back).
enter : {
    at = (uint32_t(seg[CS]) << 4) + eip;
    // The common block: the way on from the block before, entered by its cost alone.
    if (prev->next_at[0] == at) {
      b = prev->next[0];
      if (b->plain) {
        cost = b->cost;
      enter_common:
        if (pending_cost + cost >= cost_limit) goto charge;
        pending_cost += cost;
        if (b->pause) {
          pause_end_ = at + b->size;
          attention_ = PAUSE_NEXT;
        }
        block_eip = eip;
        in = b->code;
        NEXT_FORM();
      }
    }
    goto find;
    // The same after a block that ended in a pause: entering the place after it made the jump.
  after_pause:
    at = (uint32_t(seg[CS]) << 4) + eip;
    if (prev->next_at[0] == at && at == pause_end_) {
      b = prev->next[0];
      if (b->plain) {
        pause_end_ = 0;
        bus_.pause();
        if (stop_) return End::Stopped;
        cost = b->cost_after_pause;
        goto enter_common;
      }
    }
  find:
    inhibited = inhibit_next_;
    inhibit_next_ = false;
    if (prev && !inhibited && prev->next_at[0] == at) {
      b = prev->next[0];
    } else if (prev && !inhibited && prev->next_at[1] == at) {
      b = prev->next[1];
      // The newer way on first.
      std::swap(prev->next_at[0], prev->next_at[1]);
      std::swap(prev->next[0], prev->next[1]);
    } else {
      if (!inhibited && at < ADDRESS_LIMIT && block_at_[at] != 0) {
        b = &blocks_[block_at_[at] - 1];  // a kept block (as find_block finds it)
      } else {
        b = find_block(at, inhibited, &scratch);
        if (!b) return vector_ == 1 ? End::FetchFault : End::Invalid;
        if (flushes != flushes_before) {
          flushes_before = flushes;
          prev = nullptr;
        }
      }
      if (prev && b != &scratch) {
        // Remembered as a way on from the block before, in place of the older one.
        prev->next_at[1] = prev->next_at[0];
        prev->next[1] = prev->next[0];
        prev->next_at[0] = at;
        prev->next[0] = b;
      }
    }
    cost = b->cost;
    if (pause_end_ != 0) {
      // The block before ended in a pause: entering the place after it made the jump, unless
      // the processor went elsewhere (an interrupt, a stop). The prefetch queue's refill
      // after it is the pause's.
      const bool made = at == pause_end_;
      pause_end_ = 0;
      if (made) {
        bus_.pause();
        if (stop_) return End::Stopped;
        cost = b->cost_after_pause;
      }
    }
  charge:
    if (b->tag == 0 && pending_cost + cost < cost_limit) {
      pending_cost += cost;
    } else {
      bus_.block(at, b->size, b->tag, cost);
      if (stop_) return End::Stopped;
    }
    if (b->pause) {
      pause_end_ = at + b->size;
      attention_ = PAUSE_NEXT;
    }
    interrupted_ = false;
    hold_off = b->hold_off;
    // A block after which the next is not entered by the common way.
    if (inhibited | hold_off | (b == &scratch)) attention_ = ATTEND;
    if (b->poll != 2 && !inhibited && b != &scratch) {
      if (b->poll == 0) {
        classify_poll(b);
        // A kept block with no tag, no hold-off after it and no polling loop is entered by
        // the common way from now on.
        b->plain = b->tag == 0 && !b->hold_off && b->poll == 2;
      }
      if (b->poll == 1) {
        b = poll_passes(b, x);
        hold_off = false;
        goto block_done;
      }
    }
    block_eip = eip;
    in = b->code;
    NEXT_FORM();
  }
  {
    SIZED_FORMS(1)
    SIZED_FORMS(2)
    SIZED_FORMS(4)
    // The jumps, calls and returns end their blocks.
    L_F_JZ:
      eip = x.zero_flag() != bool(in->kind & 1) ? (block_eip + in->taken_off) & in->ip_mask : block_eip + in->end_off;
      goto block_done;
    L_F_JCC:
      eip = x.condition_lazy(in->kind) ? (block_eip + in->taken_off) & in->ip_mask : block_eip + in->end_off;
      goto block_done;
    L_F_JMP:
      eip = (block_eip + in->taken_off) & in->ip_mask;
      goto block_done;
    L_F_CALL: {
      const uint16_t s = uint16_t(reg[ESP] - in->w);
      const uint32_t a = (uint32_t(seg[SS]) << 4) + s;
      if (!x.plain(a, in->w)) goto general;
      const uint32_t back = block_eip + in->end_off;
      if (in->w == 4) x.ram_put<4>(a, back);
      else x.ram_put<2>(a, back);
      reg[ESP] = (reg[ESP] & 0xFFFF0000u) | s;
      eip = (block_eip + in->taken_off) & in->ip_mask;
      goto block_done;
    }
    L_F_RET: {
      const uint16_t s = uint16_t(reg[ESP]);
      const uint32_t a = (uint32_t(seg[SS]) << 4) + s;
      if (!x.plain(a, in->w)) goto general;
      reg[ESP] = (reg[ESP] & 0xFFFF0000u) | uint16_t(s + in->w);
      eip = in->w == 4 ? x.ram_get<4>(a) : x.ram_get<2>(a);
      goto block_done;
    }
    L_F_IN_IMM:
      x.setr(EAX, in->w, bus_.port_in(uint16_t(in->imm), in->w));
      goto next;
    L_F_OUT_IMM:
      bus_.port_out(uint16_t(in->imm), in->w, x.getr(EAX, in->w));
      goto next;
    L_F_INC:
      x.setr(in->regf, in->w, x.inc_lazy(x.getr(in->regf, in->w), in->w, true));
      goto next;
    L_F_DEC:
      x.setr(in->regf, in->w, x.inc_lazy(x.getr(in->regf, in->w), in->w, false));
      goto next;
    L_F_PUSH: {
      const uint16_t s = uint16_t(reg[ESP] - in->w);
      const uint32_t a = (uint32_t(seg[SS]) << 4) + s;
      if (!x.plain(a, in->w)) goto general;
      if (in->w == 4) x.ram_put<4>(a, reg[in->regf]);
      else x.ram_put<2>(a, reg[in->regf]);
      reg[ESP] = (reg[ESP] & 0xFFFF0000u) | s;
      goto next;
    }
    L_F_POP: {
      const uint16_t s = uint16_t(reg[ESP]);
      const uint32_t a = (uint32_t(seg[SS]) << 4) + s;
      if (!x.plain(a, in->w)) goto general;
      const uint32_t v = in->w == 4 ? x.ram_get<4>(a) : x.ram_get<2>(a);
      reg[ESP] = (reg[ESP] & 0xFFFF0000u) | uint16_t(s + in->w);
      x.setr(in->regf, in->w, v);
      goto next;
    }
    L_F_MOVZX_R:
      x.setr(in->regf, in->w, x.getr(in->rm, in->kind));
      goto next;
    L_F_IN_DX:
      x.setr(EAX, in->w, bus_.port_in(uint16_t(reg[EDX]), in->w));
      goto next;
    L_F_OUT_DX:
      bus_.port_out(uint16_t(reg[EDX]), in->w, x.getr(EAX, in->w));
      goto next;
    L_F_MOV_SEG:
      seg[in->regf] = uint16_t(reg[in->rm]);
      goto next;
    L_F_SETCC_R:
      x.set8(in->rm, x.condition_lazy(in->kind) ? 1 : 0);
      goto next;
    L_F_SHIFT_R:
      if ((in->imm & 31) != 0) {
        x.materialize();
        x.setr(in->rm, in->w, x.shift(in->kind, x.getr(in->rm, in->w), in->imm, in->w));
      }
      goto next;
    L_F_LEA:
      x.setr(in->regf, in->w, x.offset(*in));
      goto next;
    L_F_PUSH_IMM: {
      const uint16_t s = uint16_t(reg[ESP] - in->w);
      const uint32_t a = (uint32_t(seg[SS]) << 4) + s;
      if (!x.plain(a, in->w)) goto general;
      if (in->w == 4) x.ram_put<4>(a, in->imm);
      else x.ram_put<2>(a, in->imm);
      reg[ESP] = (reg[ESP] & 0xFFFF0000u) | s;
      goto next;
    }
    L_F_MOVZX_M: {
      const uint32_t a = x.ea(*in);
      if (!x.plain(a, in->kind)) goto general;
      x.setr(in->regf, in->w, in->kind == 1 ? x.ram_get<1>(a) : x.ram_get<2>(a));
      goto next;
    }
    L_F_GENERIC:
    general : {
      const uint32_t here = block_eip + in->end_off - in->len;
      eip = block_eip + in->end_off;
      x.in = in;
      if (!x.faulted) {
        // The general routine (and a common form that found a device in its way, from the
        // start: no common form changes anything before it can take this way).
        const bool go_on = x.step(here);
        if (!x.faulted) {
          if (in->op == 0xF4) {
            ended = End::Halted;
            attention_ = ATTEND;
            goto block_done;
          }
          if (!go_on) {
            interrupted_ = true;
            goto block_done;
          }
          // EIP is where the instruction left it (its end, or where it jumps).
          if ((++in)->form == F_END) goto block_done;
          NEXT_FORM();
        }
      }
      eip = here;
      ended = x.fault;
      attention_ = ATTEND;
      goto block_done;
    }
    next:
      ++in;
      NEXT_FORM();
    L_F_END:
      eip = block_eip + in->end_off;
      goto block_done;
  }
#undef SIZED_FORMS
#undef NEXT_FORM
block_done:
  // The common exit: nothing wants attention, or only the pause the block ended in.
  if (attention_ == 0) {
    prev = b;
    goto enter;
  }
  if (attention_ == PAUSE_NEXT) {
    attention_ = 0;
    prev = b;
    goto after_pause;
  }
  attention_ = 0;
  if (x.flush_wanted) {
    x.flush_wanted = false;
    flush();
  }
  if (b == &scratch) {
    // A block decoded for one entry leaves no instructions behind.
    if (insns_.size() > scratch.first) insns_.resize(scratch.first);
    prev = nullptr;
  } else {
    prev = b;
  }
  if (flushes != flushes_before) {
    flushes_before = flushes;
    prev = nullptr;
  }
  // The one-instruction block after STI or a load of SS clears the hold-off when it ends as
  // a block ends; an interrupt or HLT in it leaves the hold-off for the block after.
  if (inhibited && (ended == End::Halted || interrupted_)) inhibit_next_ = true;
  if (ended != End::Stopped) return ended;
  if (hold_off && !stop_) inhibit_next_ = true;
  if (stop_) return End::Stopped;
  inhibited = hold_off = false;
  if (prev && !inhibit_next_ && pause_end_ == 0) goto enter;
  // No block before, the one-instruction block, or a pause to make: not the common way.
  at = (uint32_t(seg[CS]) << 4) + eip;
  goto find;
}

}  // namespace runner
