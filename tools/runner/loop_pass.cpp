// The pass interpreter: real-mode 16-bit code with the operand- and address-size prefixes.
#include "tools/runner/loop_pass.h"

#include <algorithm>
#include <cstring>

namespace runner {

namespace {

constexpr uint32_t CF = 0x001, PF = 0x004, AF = 0x010, ZF = 0x040, SF = 0x080, OF = 0x800;
constexpr uint32_t ARITHMETIC_FLAGS = CF | PF | AF | ZF | SF | OF;
constexpr int MAX_PASS_INSTRUCTIONS = 64;
constexpr int MAX_PREFIXES = 4;
constexpr int MAX_LENGTH = 15;
constexpr uint32_t SEGMENT_LIMIT = 0xFFFF;
enum Segment { ES, CS, SS, DS, FS, GS };
enum Kind : uint8_t { K_IN, K_ALU, K_ALU_IMM, K_INCDEC, K_JCC, K_TEST, K_MOV, K_MOV_IMM, K_NOP, K_RET, K_OUT, K_CALL, K_JMP };

uint32_t mask_of(int size) { return size == 4 ? 0xFFFFFFFFu : (1u << (8 * size)) - 1; }
uint32_t sign_of(int size) { return 1u << (8 * size - 1); }

uint32_t result_flags(uint32_t r, int size) {
  r &= mask_of(size);
  return (__builtin_parity(r & 0xFF) ? 0 : PF) | (r == 0 ? ZF : 0) | (r & sign_of(size) ? SF : 0);
}

// The arithmetic group (ADD OR ADC SBB AND SUB XOR CMP) on operands of `size` bytes: the result
// and all six flags.
uint32_t alu(int op, uint32_t a, uint32_t b, bool carry, int size, uint32_t* fl) {
  const uint32_t m = mask_of(size), s = sign_of(size);
  a &= m;
  b &= m;
  uint32_t r = 0, f = 0;
  switch (op) {
    case 0: case 2: {  // ADD, ADC
      const uint32_t c = op == 2 && carry ? 1 : 0;
      const uint64_t wide = uint64_t(a) + b + c;
      r = uint32_t(wide) & m;
      if (wide > m) f |= CF;
      if (~(a ^ b) & (a ^ r) & s) f |= OF;
      if ((a ^ b ^ r) & 0x10) f |= AF;
      break;
    }
    case 3: case 5: case 7: {  // SBB, SUB, CMP
      const uint32_t c = op == 3 && carry ? 1 : 0;
      r = (a - b - c) & m;
      if (uint64_t(a) < uint64_t(b) + c) f |= CF;
      if ((a ^ b) & (a ^ r) & s) f |= OF;
      if ((a ^ b ^ r) & 0x10) f |= AF;
      break;
    }
    case 1: r = a | b; break;
    case 4: r = a & b; break;
    case 6: r = a ^ b; break;
  }
  *fl = f | result_flags(r, size);
  return r;
}

// The flags condition code cc (0-15) reads, and whether it holds.
uint32_t condition_flags(int cc) {
  static const uint32_t NEEDS[8] = {OF, CF, ZF, CF | ZF, SF, PF, SF | OF, ZF | SF | OF};
  return NEEDS[cc >> 1];
}
bool condition(int cc, uint32_t f) {
  bool t = false;
  switch (cc >> 1) {
    case 0: t = f & OF; break;
    case 1: t = f & CF; break;
    case 2: t = f & ZF; break;
    case 3: t = (f & CF) || (f & ZF); break;
    case 4: t = f & SF; break;
    case 5: t = f & PF; break;
    case 6: t = bool(f & SF) != bool(f & OF); break;
    case 7: t = (f & ZF) || bool(f & SF) != bool(f & OF); break;
  }
  return (cc & 1) ? !t : t;
}

uint32_t le(const uint8_t* p, int n) {
  uint32_t v = 0;
  for (int i = 0; i < n; ++i) v |= uint32_t(p[i]) << (8 * i);
  return v;
}

}  // namespace

// ---- Decoding ------------------------------------------------------------------------------

bool LoopPass::decode(uint32_t ip, PassInsn* in) const {
  uint8_t b[MAX_LENGTH];
  int n = 0;
  auto fetch = [&](uint8_t* out) {
    const uint32_t at = cs_base_ + ip + uint32_t(n);
    if (n == MAX_LENGTH || ip + uint32_t(n) > SEGMENT_LIMIT || !mem_->readable(at)) return false;
    *out = b[n++] = mem_->ram[at];
    return true;
  };
  auto fetch_n = [&](int count, uint32_t* v) {
    uint8_t t[4] = {};
    for (int i = 0; i < count; ++i)
      if (!fetch(&t[i])) return false;
    *v = le(t, count);
    return true;
  };
  *in = PassInsn{};
  in->ip = ip;
  uint8_t op = 0;
  int segment = -1;
  for (int k = 0;; ++k) {
    if (!fetch(&op)) return false;
    if (op == 0x66) in->osz = 4;
    else if (op == 0x67) in->address_size = 4;
    else if (op == 0x26) segment = ES;
    else if (op == 0x2E) segment = CS;
    else if (op == 0x36) segment = SS;
    else if (op == 0x3E) segment = DS;
    else if (op == 0x64) segment = FS;
    else if (op == 0x65) segment = GS;
    else break;
    if (k == MAX_PREFIXES) return false;
  }
  auto modrm = [&]() {
    uint8_t m = 0;
    if (!fetch(&m)) return false;
    const int mod = m >> 6, rm = m & 7;
    in->reg = (m >> 3) & 7;
    if (mod == 3) {
      in->rm_reg = uint8_t(rm);
      return true;
    }
    in->memory = true;
    int seg = DS;
    if (in->address_size == 2) {
      static const int8_t BASE[8] = {3, 3, 5, 5, 6, 7, 5, 3}, INDEX[8] = {6, 7, 6, 7, -1, -1, -1, -1};
      in->base = BASE[rm];
      in->index = INDEX[rm];
      if (rm == 2 || rm == 3 || (rm == 6 && mod != 0)) seg = SS;
      if (mod == 0 && rm == 6) in->base = -1;
      uint8_t d = 0;
      if (mod == 1) {
        if (!fetch(&d)) return false;
        in->disp = uint32_t(int32_t(int8_t(d)));
      } else if (mod == 2 || (mod == 0 && rm == 6)) {
        if (!fetch_n(2, &in->disp)) return false;
      }
    } else {
      int base = rm;
      bool no_base = false;
      if (rm == 4) {
        uint8_t sib = 0;
        if (!fetch(&sib)) return false;
        base = sib & 7;
        const int index = (sib >> 3) & 7;
        if (index != 4) {
          in->index = int8_t(index);
          in->scale = uint8_t(sib >> 6);
        }
        if (base == 5 && mod == 0) no_base = true;
      } else if (rm == 5 && mod == 0) {
        no_base = true;
      }
      if (!no_base) {
        in->base = int8_t(base);
        if (base == 4 || base == 5) seg = SS;
      }
      uint8_t d = 0;
      if (mod == 1) {
        if (!fetch(&d)) return false;
        in->disp = uint32_t(int32_t(int8_t(d)));
      } else if (mod == 2 || no_base) {
        if (!fetch_n(4, &in->disp)) return false;
      }
    }
    in->segment = int8_t(segment >= 0 ? segment : seg);
    return true;
  };
  const int osz = in->osz;
  bool ok = true;
  if (op == 0xE4 || op == 0xEC) {  // IN AL,imm8 / IN AL,DX
    in->kind = K_IN;
    uint8_t p = 0;
    if (op == 0xE4) ok = fetch(&p), in->port = p;
  } else if (op < 0x40 && (op & 7) < 6) {  // ADD OR ADC SBB AND SUB XOR CMP, the six forms
    const int form = op & 7;
    in->group = uint8_t(op >> 3);
    in->size = uint8_t(form & 1 ? osz : 1);
    if (form < 4) {
      in->kind = K_ALU;
      in->to_reg = form & 2;
      ok = modrm();
    } else {
      in->kind = K_ALU_IMM;  // AL/AX/EAX with an immediate
      ok = fetch_n(in->size, &in->imm);
    }
  } else if (op >= 0x40 && op <= 0x4F) {  // INC, DEC
    in->kind = K_INCDEC;
    in->group = op < 0x48 ? 0 : 5;
    in->size = uint8_t(osz);
    in->rm_reg = op & 7;
  } else if (op >= 0x70 && op <= 0x7F) {  // Jcc rel8
    in->kind = K_JCC;
    in->group = op & 0xF;
    uint8_t d = 0;
    ok = fetch(&d);
    in->imm = uint32_t(int32_t(int8_t(d)));
    in->branch = true;
  } else if (op == 0x80 || op == 0x81 || op == 0x83) {  // the group with an immediate
    in->kind = K_ALU_IMM;
    in->size = uint8_t(op == 0x80 ? 1 : osz);
    ok = modrm();
    in->group = in->reg;
    if (ok && op == 0x83) {
      uint8_t d = 0;
      ok = fetch(&d);
      in->imm = uint32_t(int32_t(int8_t(d)));
    } else if (ok) {
      ok = fetch_n(in->size, &in->imm);
    }
  } else if (op == 0x84 || op == 0x85) {  // TEST r/m,r
    in->kind = K_TEST;
    in->size = uint8_t(op & 1 ? osz : 1);
    ok = modrm();
  } else if (op == 0xA8 || op == 0xA9) {  // TEST AL/AX/EAX,imm
    in->kind = K_TEST;
    in->size = uint8_t(op & 1 ? osz : 1);
    in->to_reg = true;  // the immediate form
    ok = fetch_n(in->size, &in->imm);
  } else if (op >= 0x88 && op <= 0x8B) {  // MOV r/m,r and r,r/m
    in->kind = K_MOV;
    in->size = uint8_t(op & 1 ? osz : 1);
    in->to_reg = op & 2;
    ok = modrm();
  } else if (op == 0x90) {
    in->kind = K_NOP;
  } else if (op >= 0xB0 && op <= 0xBF) {  // MOV r,imm
    in->kind = K_MOV_IMM;
    in->size = uint8_t(op < 0xB8 ? 1 : osz);
    in->rm_reg = op & 7;
    ok = fetch_n(in->size, &in->imm);
  } else if (op == 0xC3) {  // RET
    in->kind = K_RET;
    in->branch = true;
  } else if (op == 0xE6 || op == 0xEE) {  // OUT imm8,AL / OUT DX,AL
    in->kind = K_OUT;
    uint8_t p = 0;
    if (op == 0xE6) ok = fetch(&p), in->port = p;
  } else if (op == 0xE8 || op == 0xE9) {  // CALL, JMP rel16/rel32
    in->kind = op == 0xE8 ? K_CALL : K_JMP;
    ok = fetch_n(osz, &in->imm);
    if (osz == 2) in->imm = uint32_t(int32_t(int16_t(in->imm)));
    in->branch = true;
  } else if (op == 0xEB) {  // JMP rel8 (`jmp $+2` too: the block after it pays for the pause)
    in->kind = K_JMP;
    uint8_t d = 0;
    ok = fetch(&d);
    in->imm = uint32_t(int32_t(int8_t(d)));
    in->branch = true;
  } else {
    return false;
  }
  if (!ok) return false;
  in->length = uint8_t(n);
  std::memcpy(in->raw, b, size_t(n));
  return true;
}

// ---- Execution -----------------------------------------------------------------------------

uint32_t LoopPass::flags(uint32_t needed) {
  if (needed & ~flags_known_) {
    const uint32_t before = m_->initial_register(LOOP_EFLAGS);
    regs_[LOOP_EFLAGS] = (before & ~flags_known_) | (regs_[LOOP_EFLAGS] & flags_known_);
    flags_known_ = ARITHMETIC_FLAGS;
  }
  if (in_head_block_) head_flags_read_ |= needed & ~head_flags_set_;
  return regs_[LOOP_EFLAGS];
}

void LoopPass::set_flags(uint32_t mask, uint32_t v) {
  regs_[LOOP_EFLAGS] = (regs_[LOOP_EFLAGS] & ~mask) | (v & mask);
  flags_known_ |= mask;
  written_ |= 1u << LOOP_EFLAGS;
  if (in_head_block_) head_flags_set_ |= mask;
}

bool LoopPass::read_mem(uint32_t linear, int size, uint32_t* v) {
  uint32_t r = 0;
  for (int i = 0; i < size; ++i) {
    const uint32_t at = linear + uint32_t(i);
    uint8_t b = 0;
    bool stored = false;
    for (auto s = stores_.rbegin(); s != stores_.rend(); ++s)
      if (s->linear == at) {
        b = s->value;
        stored = true;
        break;
      }
    if (!stored) {
      if (!mem_->readable(at)) return false;
      b = mem_->ram[at];
    }
    r |= uint32_t(b) << (8 * i);
  }
  *v = r;
  return true;
}

bool LoopPass::write_mem(uint32_t linear, int size, uint32_t v) {
  for (int i = 0; i < size; ++i) {
    const uint32_t at = linear + uint32_t(i);
    if (!mem_->readable(at) || (at >= mem_->no_store_begin && at < mem_->no_store_end)) return false;
  }
  for (int i = 0; i < size; ++i) stores_.push_back({linear + uint32_t(i), uint8_t(v >> (8 * i))});
  return true;
}

// Real mode, a 16-bit stack segment: SP moves, the upper half of ESP stays.
bool LoopPass::push(int size, uint32_t v) {
  const uint32_t esp = get(4);
  const uint32_t sp = (esp - uint32_t(size)) & 0xFFFF;
  if (sp > SEGMENT_LIMIT + 1 - uint32_t(size)) return false;
  if (!write_mem(m_->segment_base(SS) + sp, size, v)) return false;
  put(4, (esp & 0xFFFF0000u) | sp);
  return true;
}

bool LoopPass::pop(int size, uint32_t* v) {
  const uint32_t esp = get(4);
  const uint32_t sp = esp & 0xFFFF;
  if (sp > SEGMENT_LIMIT + 1 - uint32_t(size)) return false;
  if (!read_mem(m_->segment_base(SS) + sp, size, v)) return false;
  put(4, (esp & 0xFFFF0000u) | ((sp + uint32_t(size)) & 0xFFFF));
  return true;
}

// A branch ends the block; the next one starts at the new IP.
bool LoopPass::jump(uint32_t ip) {
  if (ip > SEGMENT_LIMIT) return false;  // beyond the real-mode limit: the processor faults
  branch_end_ = cs_base_ + ip_;
  ip_ = ip;
  block_ended_ = true;
  return true;
}

bool LoopPass::address(const PassInsn& in, int size, uint32_t* linear) {
  uint32_t offset = in.disp;
  if (in.base >= 0) offset += get(in.base);
  if (in.index >= 0) offset += get(in.index) << in.scale;
  if (in.address_size == 2) offset &= 0xFFFF;
  if (offset > SEGMENT_LIMIT + 1 - uint32_t(size)) return false;  // the processor faults
  *linear = m_->segment_base(in.segment) + offset;
  return true;
}

uint32_t LoopPass::read_reg(int r, int size) {
  if (size == 1) return (get(r & 3) >> (r & 4 ? 8 : 0)) & 0xFF;
  return get(r) & mask_of(size);
}

void LoopPass::write_reg(int r, int size, uint32_t v) {
  if (size == 1) {
    const int n = r & 3, shift = r & 4 ? 8 : 0;
    put(n, (get(n) & ~(0xFFu << shift)) | ((v & 0xFF) << shift));
  } else if (size == 2) {
    put(r, (get(r) & 0xFFFF0000u) | (v & 0xFFFF));
  } else {
    put(r, v);
  }
}

bool LoopPass::read_rm(const PassInsn& in, int size, uint32_t* v) {
  if (!in.memory) {
    *v = read_reg(in.rm_reg, size);
    return true;
  }
  uint32_t linear = 0;
  return address(in, size, &linear) && read_mem(linear, size, v);
}

bool LoopPass::write_rm(const PassInsn& in, int size, uint32_t v) {
  if (!in.memory) {
    write_reg(in.rm_reg, size, v);
    return true;
  }
  uint32_t linear = 0;
  return address(in, size, &linear) && write_mem(linear, size, v);
}

// One instruction; false when it would fault or is the head's IN out of place.
bool LoopPass::execute(const PassInsn& in) {
  const bool head_in = at_head_;
  at_head_ = false;
  ip_ = in.ip + in.length;
  const int size = in.size;
  switch (in.kind) {
    case K_IN: {
      const uint32_t port = in.port >= 0 ? uint32_t(in.port) : (get(2) & 0xFFFF);
      if (!head_in || port != port_) return false;  // the pass reads its port once, at the head
      put(0, (get(0) & ~0xFFu) | value_);
      return true;
    }
    case K_ALU: case K_ALU_IMM: {
      uint32_t a = 0, b = in.imm, fl = 0;
      if (in.kind == K_ALU) {
        uint32_t r = 0, m = 0;
        if (!read_rm(in, size, &m)) return false;
        r = read_reg(in.reg, size);
        a = in.to_reg ? r : m;
        b = in.to_reg ? m : r;
      } else if (!read_rm(in, size, &a)) {
        return false;
      }
      const bool carry = (in.group == 2 || in.group == 3) && (flags(CF) & CF);
      const uint32_t r = alu(in.group, a, b, carry, size, &fl);
      if (in.group != 7) {
        if (in.kind == K_ALU && in.to_reg) write_reg(in.reg, size, r);
        else if (!write_rm(in, size, r)) return false;
      }
      set_flags(ARITHMETIC_FLAGS, fl);
      return true;
    }
    case K_INCDEC: {
      uint32_t fl = 0;
      const uint32_t r = alu(in.group, read_reg(in.rm_reg, size), 1, false, size, &fl);
      write_reg(in.rm_reg, size, r);
      set_flags(ARITHMETIC_FLAGS & ~CF, fl);  // CF stays
      return true;
    }
    case K_JCC: {
      const uint32_t target = ip_ + in.imm;
      const bool taken = condition(in.group, flags(condition_flags(in.group)));
      return jump(taken ? (in.osz == 2 ? target & 0xFFFF : target) : ip_);
    }
    case K_TEST: {
      uint32_t a = 0, b = in.imm, fl = 0;
      if (in.to_reg) {
        a = read_reg(0, size);
      } else {
        if (!read_rm(in, size, &a)) return false;
        b = read_reg(in.reg, size);
      }
      alu(4, a, b, false, size, &fl);
      set_flags(ARITHMETIC_FLAGS, fl);
      return true;
    }
    case K_MOV: {
      uint32_t v = 0;
      if (in.to_reg) {
        if (!read_rm(in, size, &v)) return false;
        write_reg(in.reg, size, v);
        return true;
      }
      return write_rm(in, size, read_reg(in.reg, size));
    }
    case K_MOV_IMM:
      write_reg(in.rm_reg, size, in.imm);
      return true;
    case K_NOP:
      return true;
    case K_RET: {
      uint32_t ip = 0;
      return pop(in.osz, &ip) && jump(ip);
    }
    case K_OUT: {
      const uint32_t port = in.port >= 0 ? uint32_t(in.port) : (get(2) & 0xFFFF);
      const uint32_t value = get(0) & 0xFF;
      events_.push_back({PassEvent::Out, port, value});
      return true;
    }
    case K_CALL: case K_JMP: {
      const uint32_t next = ip_;
      const uint32_t target = in.osz == 2 ? (next + in.imm) & 0xFFFF : next + in.imm;
      if (in.kind == K_CALL && !push(in.osz, next)) return false;
      return jump(target);
    }
  }
  return false;
}

// ---- Passes --------------------------------------------------------------------------------

void LoopPass::start(PassMachine& machine, const PassMemory& memory, uint32_t cs_base, uint32_t head,
                     uint16_t port, uint8_t value) {
  m_ = &machine;
  mem_ = &memory;
  known_ = written_ = flags_known_ = 0;
  head_flags_set_ = head_flags_read_ = 0;
  in_head_block_ = true;
  stores_.clear();
  cs_base_ = cs_base;
  head_ = head;
  port_ = port;
  value_ = value;
  ip_ = head - cs_base;
  at_head_ = true;
}

LoopPass::Result LoopPass::run(PassMachine& machine, const PassMemory& memory, uint32_t head, uint16_t port,
                               uint8_t value, int max_blocks) {
  const uint32_t cs_base = machine.segment_base(CS);
  if (head < cs_base || head - cs_base > SEGMENT_LIMIT) return Leaves;
  start(machine, memory, cs_base, head, port, value);
  events_.clear();
  trail_.clear();
  uint32_t block_start = head, head_size = 0;
  size_t block_event = 0;
  int blocks = 0;
  for (int n = 0; n < MAX_PASS_INSTRUCTIONS; ++n) {
    PassInsn in;
    if (!decode(ip_, &in)) return Leaves;
    block_ended_ = false;
    if (!execute(in)) return Leaves;
    trail_.push_back(in);
    if (!block_ended_) continue;
    // The block ends after its branch; the processor enters the next one at the new IP.
    const uint32_t size = branch_end_ - block_start;
    if (blocks == 0) {
      head_size = size;
      in_head_block_ = false;
    } else {
      events_[block_event].b = size;
    }
    const uint32_t next = cs_base_ + ip_;
    if (next == head_) {
      events_.push_back({PassEvent::Block, head_, head_size});
      // The path: every block and port of the pass.
      uint64_t h = 1469598103934665603ull;
      for (const PassEvent& e : events_)
        for (uint32_t v : {uint32_t(e.kind), e.a, e.kind == PassEvent::Block ? e.b : 0u}) h = (h ^ v) * 1099511628211ull;
      path_ = h;
      return Loops;
    }
    if (++blocks > max_blocks) return Leaves;
    block_event = events_.size();
    events_.push_back({PassEvent::Block, next, 0});
    block_start = next;
  }
  return Leaves;
}

CompiledPass LoopPass::compile() const {
  CompiledPass c;
  c.insns = trail_;
  c.events = events_;
  c.cs_base = cs_base_;
  c.path = path_;
  c.flags_dead_at_head = flags_dead_at_head();
  return c;
}

bool LoopPass::summarize(const CompiledPass& pass, PollSummary* out) {
  const std::vector<PassInsn>& in = pass.insns;
  if (in.size() != 4 && in.size() != 6) return false;
  PollSummary s;
  // IN AL; AND with a byte mask (AL, AX or EAX: the bits above are cleared).
  if (in[0].kind != K_IN) return false;
  if (!pass.flags_dead_at_head) return false;
  const PassInsn& mask = in[1];
  const bool and_acc = mask.kind == K_ALU_IMM && mask.group == 4 && !mask.memory && mask.rm_reg == 0;
  if (!and_acc || (mask.imm & mask_of(mask.size)) > 0xFF) return false;
  s.mask = uint8_t(mask.imm);
  // CMP of AL with another byte register or a constant.
  const PassInsn& cmp = in[2];
  if (cmp.kind == K_ALU && cmp.group == 7 && cmp.size == 1 && !cmp.memory) {
    const int other = cmp.reg == 0 ? cmp.rm_reg : cmp.rm_reg == 0 ? cmp.reg : -1;
    if (other <= 0 || (other & 3) == 0) return false;  // not AL, and not AH either
    s.compare_register = other;
  } else if (cmp.kind == K_ALU_IMM && cmp.group == 7 && cmp.size == 1 && !cmp.memory && cmp.rm_reg == 0) {
    s.compare_value = uint8_t(cmp.imm);
  } else {
    return false;
  }
  // JE or JNE, which the kept path took one way: the way that stays in the loop.
  const PassInsn& branch = in[3];
  if (branch.kind != K_JCC || (branch.group != 4 && branch.group != 5)) return false;
  const uint32_t after = branch.ip + branch.length;
  const uint32_t went = in.size() == 4 ? in[0].ip : in[4].ip;
  const bool taken = went != after;
  s.stays_while_equal = (branch.group == 4) == taken;
  if (in.size() == 6) {
    // DEC of a counter, JNE back to the head.
    const PassInsn& dec = in[4];
    const PassInsn& back = in[5];
    if (dec.kind != K_INCDEC || dec.group != 5 || dec.size == 1) return false;
    if (back.kind != K_JCC || back.group != 5 || back.ip + back.length == in[0].ip) return false;
    if (dec.rm_reg == 0 || (s.compare_register >= 0 && (s.compare_register & 3) == dec.rm_reg)) return false;
    s.counter = dec.rm_reg;
    s.counter_size = dec.size;
  } else if (!taken) {
    return false;
  }
  for (const PassEvent& e : pass.events)
    if (e.kind != PassEvent::Block) return false;
  s.blocks = pass.events;
  *out = s;
  return true;
}

bool LoopPass::unchanged(const CompiledPass& pass, const PassMemory& memory) {
  for (const PassInsn& in : pass.insns) {
    const uint32_t at = pass.cs_base + in.ip;
    if (!memory.readable(at) || !memory.readable(at + in.length - 1u) ||
        std::memcmp(memory.ram + at, in.raw, in.length) != 0)
      return false;
  }
  return true;
}

}  // namespace runner

// ---- Reduced passes ------------------------------------------------------------------------

namespace runner {

namespace {

constexpr uint8_t NO_SOURCE = 0xFF;  // Read: the bits above the value are the constant's

PassValue constant(uint32_t c) {
  PassValue v;
  v.kind = PassValue::Const;
  v.c = c;
  return v;
}
PassValue linear(int source, uint32_t add, int width) {
  PassValue v;
  v.kind = PassValue::Linear;
  v.source = uint8_t(source);
  v.c = add;
  v.width = uint8_t(width);
  return v;
}

// x + k in the low `size` bytes (what the rest of the pass may use of it), or Unknown.
PassValue add_within(const PassValue& x, uint32_t k, int size) {
  if (x.kind == PassValue::Const) return constant(x.c + k);
  if (x.kind == PassValue::Linear && x.width >= size) return linear(x.source, x.c + k, size);
  return PassValue{};
}

// Register r's new value when its low `size` bytes (r a byte register as encoded when size 1)
// become those of x.
PassValue merged(const PassValue& old, int r, int size, const PassValue& x) {
  if (size == 4) return x;
  if (size == 1 && r >= 4) {  // AH CH DH BH
    if (old.kind == PassValue::Const && x.kind == PassValue::Const)
      return constant((old.c & ~0xFF00u) | ((x.c & 0xFF) << 8));
    return PassValue{};
  }
  const uint32_t m = mask_of(size);
  const int n = size == 1 ? (r & 3) : r;
  if (old.kind == PassValue::Const && x.kind == PassValue::Const) return constant((old.c & ~m) | (x.c & m));
  if (size == 1 && x.kind == PassValue::Read && x.source == NO_SOURCE && old.kind == PassValue::Const) {
    PassValue v = x;
    v.c = old.c;
    return v;
  }
  const bool old_is_own = old.kind == PassValue::Linear && old.source == n && (old.c == 0 || old.width <= size);
  if (size == 1 && x.kind == PassValue::Read && x.source == NO_SOURCE && old_is_own && old.c == 0) {
    PassValue v = x;
    v.source = uint8_t(n);
    return v;
  }
  // The register's own start value with something added in its low bytes (the bits above are
  // still the start value's).
  if (x.kind == PassValue::Linear && x.source == n && old_is_own && x.width >= size) return linear(n, x.c, size);
  return PassValue{};
}

}  // namespace

bool LoopPass::reduce(const CompiledPass& pass, uint16_t port, ReducedPass* out) {
  ReducedPass r;
  r.port = port;
  r.path = pass.path;
  const std::vector<PassInsn>& insns = pass.insns;
  if (insns.empty() || insns[0].kind != K_IN) return false;
  r.head = pass.cs_base + insns[0].ip;
  for (int n = 0; n < LOOP_REGISTERS; ++n) r.regs[n] = linear(n, 0, 4);
  int flags = -2;  // the flags entry in force (-2: as at the start)
  std::vector<PassValue> stored;  // by word: its value once stored (Unknown kind: not stored)
  size_t out_index = 0;
  auto read_reg = [&](int reg, int size) -> PassValue {
    if (size == 1 && reg >= 4) {
      const PassValue& x = r.regs[reg & 3];
      return x.kind == PassValue::Const ? constant(x.c >> 8) : PassValue{};
    }
    return r.regs[size == 1 ? reg & 3 : reg];
  };
  auto write_reg = [&](int reg, int size, const PassValue& x) {
    const int n = size == 1 ? reg & 3 : reg;
    r.regs[n] = merged(r.regs[n], reg, size, x);
  };
  // The word at segment:(register base + disp); -1 when its address is not one a PassWord
  // can hold.
  auto word = [&](int segment, int base, uint32_t disp, int size, int address_size) -> int {
    PassWord w;
    w.segment = int8_t(segment);
    w.base = base < 0 ? constant(0) : r.regs[base];
    w.disp = disp;
    if (w.base.kind == PassValue::Const) {
      w.disp += w.base.c;
      w.base = constant(0);
    } else if (w.base.kind == PassValue::Linear && w.base.source < LOOP_REGISTERS &&
               (w.base.width == 4 || (w.base.width == 2 && address_size == 2))) {
      // The offset is the register's start value plus a constant (within the address size).
      w.disp += w.base.c;
      w.base = linear(w.base.source, 0, 4);
    } else if (w.base.kind != PassValue::Linear || w.base.source >= LOOP_REGISTERS) {
      return -1;
    }
    // Otherwise (a 16-bit offset moved within its low bytes, used as a 32-bit one) the base is
    // kept as it is; a word at the same place under another form is caught as an overlap.
    w.size = uint8_t(size);
    w.address_size = uint8_t(address_size);
    for (size_t i = 0; i < r.words.size(); ++i) {
      const PassWord& o = r.words[i];
      if (o.segment == w.segment && o.base == w.base && o.disp == w.disp && o.size == w.size &&
          o.address_size == w.address_size)
        return int(i);
    }
    if (r.words.size() == 8) return -1;
    r.words.push_back(w);
    stored.push_back(PassValue{});
    return int(r.words.size() - 1);
  };
  auto load = [&](int w) { return stored[w].kind != PassValue::Unknown ? stored[w] : linear(8 + w, 0, 4); };
  auto store = [&](int w, const PassValue& x) {
    stored[w] = x;
    return x.kind != PassValue::Unknown;
  };
  auto memory_word = [&](const PassInsn& in, int size) -> int {
    if (in.index >= 0) return -1;
    return word(in.segment, in.base, in.disp, size, in.address_size);
  };
  auto set_flags = [&](int group, int size, const PassValue& a, const PassValue& b, bool keeps_carry) {
    if (r.flags.size() == 16) return false;
    PassFlags f;
    f.group = uint8_t(group);
    f.size = uint8_t(size);
    f.keeps_carry = keeps_carry;
    f.carry_from = int8_t(flags < 0 ? -1 : flags);
    if (keeps_carry && flags == -2) f.carry_from = -1;
    f.a = a;
    f.b = b;
    r.flags.push_back(f);
    flags = int(r.flags.size() - 1);
    return true;
  };
  for (size_t k = 0; k < insns.size(); ++k) {
    const PassInsn& in = insns[k];
    const uint32_t next = k + 1 < insns.size() ? insns[k + 1].ip : insns[0].ip;
    const int size = in.size;
    switch (in.kind) {
      case K_IN: {
        if (k != 0 || in.port < 0) return false;  // the head's, at a fixed port
        PassValue v;
        v.kind = PassValue::Read;
        v.source = NO_SOURCE;
        write_reg(0, 1, v);
        break;
      }
      case K_ALU: case K_ALU_IMM: case K_TEST: {
        PassValue a, b = constant(in.imm);
        int w = -1;
        const bool test = in.kind == K_TEST;
        if (in.kind == K_ALU_IMM || (test && in.to_reg)) {
          if (in.kind == K_ALU_IMM && in.memory) {
            if ((w = memory_word(in, size)) < 0) return false;
            a = load(w);
          } else if (in.kind == K_ALU_IMM) {
            a = read_reg(in.rm_reg, size);
          } else {
            a = read_reg(0, size);
          }
        } else {
          PassValue m;
          if (in.memory) {
            if ((w = memory_word(in, size)) < 0) return false;
            m = load(w);
          } else {
            m = read_reg(in.rm_reg, size);
          }
          const PassValue rv = read_reg(in.reg, size);
          a = in.to_reg && !test ? rv : m;
          b = in.to_reg && !test ? m : rv;
        }
        const int group = test ? 4 : in.group;
        if (group == 2 || group == 3) return false;  // ADC SBB read the carry
        // The same register on both sides of XOR or SUB: zero, whatever it held.
        const bool self = in.kind == K_ALU && !in.memory && in.rm_reg == in.reg && (group == 5 || group == 6);
        PassValue result;
        if (self) result = constant(0);
        else if (group == 0 && b.kind == PassValue::Const) result = add_within(a, b.c, size);
        else if (group == 5 && b.kind == PassValue::Const) result = add_within(a, 0u - b.c, size);
        else if (a.kind == PassValue::Const && b.kind == PassValue::Const) {
          uint32_t fl = 0;
          result = constant(alu(group, a.c, b.c, false, size, &fl));
        }
        if (!(self ? set_flags(group, size, constant(0), constant(0), false) : set_flags(group, size, a, b, false)))
          return false;
        if (test || group == 7) break;
        if (in.kind == K_ALU && in.to_reg) {
          write_reg(in.reg, size, result);
        } else if (in.memory) {
          if (!store(w, result)) return false;
        } else {
          write_reg(in.rm_reg, size, result);
        }
        break;
      }
      case K_INCDEC: {
        const PassValue a = read_reg(in.rm_reg, size);
        if (!set_flags(in.group, size, a, constant(1), true)) return false;
        write_reg(in.rm_reg, size, add_within(a, in.group == 0 ? 1u : 0xFFFFFFFFu, size));
        break;
      }
      case K_JCC: {
        const uint32_t after = in.ip + in.length;
        const uint32_t target = in.osz == 2 ? (after + in.imm) & 0xFFFF : after + in.imm;
        if (target == after) break;  // either way to the same place
        if (next != target && next != after) return false;
        PassTest t;
        t.flags = int8_t(flags == -2 ? -1 : flags);
        t.cc = in.group;
        t.holds = next == target;
        r.tests.push_back(t);
        break;
      }
      case K_MOV: {
        if (in.to_reg) {
          PassValue v;
          if (in.memory) {
            const int w = memory_word(in, size);
            if (w < 0) return false;
            v = load(w);
          } else {
            v = read_reg(in.rm_reg, size);
          }
          write_reg(in.reg, size, v);
        } else if (in.memory) {
          const int w = memory_word(in, size);
          if (w < 0 || !store(w, read_reg(in.reg, size))) return false;
        } else {
          write_reg(in.rm_reg, size, read_reg(in.reg, size));
        }
        break;
      }
      case K_MOV_IMM:
        write_reg(in.rm_reg, size, constant(in.imm));
        break;
      case K_NOP: case K_JMP:
        break;
      case K_CALL: {
        const int w = word(2, 4, 0u - in.osz, in.osz, 2);
        if (w < 0 || !store(w, constant(in.ip + in.length))) return false;
        r.regs[4] = merged(r.regs[4], 4, 2, add_within(r.regs[4], 0u - in.osz, 2));
        break;
      }
      case K_RET: {
        const int w = word(2, 4, 0, in.osz, 2);
        if (w < 0) return false;
        PassTest t;
        t.is_return = true;
        t.value = load(w);
        t.size = in.osz;
        t.target = next;
        r.tests.push_back(t);
        r.regs[4] = merged(r.regs[4], 4, 2, add_within(r.regs[4], in.osz, 2));
        break;
      }
      case K_OUT: {
        const PassValue p = in.port >= 0 ? constant(uint32_t(in.port)) : r.regs[2];
        const PassValue v = r.regs[0];
        if (p.kind != PassValue::Const || v.kind != PassValue::Const) return false;
        while (out_index < pass.events.size() && pass.events[out_index].kind != PassEvent::Out) ++out_index;
        if (out_index == pass.events.size()) return false;
        const PassEvent& e = pass.events[out_index++];
        if (e.a != (p.c & 0xFFFF) || e.b != (v.c & 0xFF)) return false;
        break;
      }
      default:
        return false;
    }
  }
  // Values left in a form the evaluator cannot make, or words whose base moved.
  for (const PassValue& v : r.regs)
    if (v.kind == PassValue::Unknown) return false;
  for (const PassFlags& f : r.flags)
    if (f.a.kind == PassValue::Unknown || f.b.kind == PassValue::Unknown) {
      // Only flags nothing reads may be left unknown.
      bool read = false;
      const int i = int(&f - r.flags.data());
      for (const PassTest& t : r.tests) read = read || (!t.is_return && t.flags == i);
      for (const PassFlags& g : r.flags) read = read || (g.keeps_carry && g.carry_from == i);
      if (read || i == flags) return false;
    }
  for (const PassTest& t : r.tests)
    if (t.is_return && t.value.kind == PassValue::Unknown) return false;
  for (const PassWord& w : r.words) {
    const PassValue& end = r.regs[w.base.source];
    if (w.base.kind == PassValue::Linear && !(end.kind == PassValue::Linear && end.source == w.base.source && end.c == 0))
      return false;
  }
  for (size_t i = 0; i < stored.size(); ++i)
    if (stored[i].kind != PassValue::Unknown) r.stores.push_back({uint8_t(i), stored[i]});
  r.end_flags = int8_t(flags);
  r.events = pass.events;  // the port writes' ports and bytes constant, as checked above
  for (int n = 0; n < LOOP_REGISTERS; ++n)
    if (!(r.regs[n].kind == PassValue::Linear && r.regs[n].source == n && r.regs[n].c == 0)) r.changed.push_back(uint8_t(n));
  auto reads = [&](const PassValue& v) {
    if (v.kind == PassValue::Linear && v.source >= LOOP_REGISTERS) {
      const uint8_t w = uint8_t(v.source - LOOP_REGISTERS);
      if (std::find(r.read_words.begin(), r.read_words.end(), w) == r.read_words.end()) r.read_words.push_back(w);
    }
  };
  for (const PassValue& v : r.regs) reads(v);
  for (const PassFlags& f : r.flags) reads(f.a), reads(f.b);
  for (const PassTest& t : r.tests) reads(t.value);
  for (const auto& st : r.stores) reads(st.second);
  // Flags left by an operation on constants (XOR of a register with itself, say), and not
  // carried from flags before it, are the same every pass.
  if (flags >= 0) {
    const PassFlags& f = r.flags[size_t(flags)];
    if (!f.keeps_carry && f.a.kind == PassValue::Const && f.b.kind == PassValue::Const) {
      r.end_flags_constant = true;
      alu(f.group, f.a.c, f.b.c, false, f.size, &r.end_flags_value);
    }
  }
  *out = std::move(r);
  return true;
}

uint32_t PassEvaluator::flags_of(int i) {
  if (i < 0) return regs_[LOOP_EFLAGS];
  if ((flags_valid_ >> i) & 1) return flag_values_[i];
  const PassFlags& f = p_->flags[size_t(i)];
  uint32_t fl = 0;
  alu(f.group, eval(f.a), eval(f.b), false, f.size, &fl);
  if (f.keeps_carry) fl = (fl & ~CF) | (flags_of(f.carry_from) & CF);
  flag_values_[i] = fl;
  flags_valid_ |= 1u << i;
  return fl;
}

bool PassEvaluator::start(const ReducedPass& pass, const uint32_t* regs, const uint32_t* segment_bases,
                          const PassMemory& memory) {
  p_ = &pass;
  std::memcpy(regs_, regs, sizeof regs_);
  if (pass.words.size() > size_t(MAX_WORDS) || pass.flags.size() > size_t(MAX_FLAGS)) return false;
  for (size_t i = 0; i < pass.words.size(); ++i) {
    const PassWord& w = pass.words[i];
    uint32_t offset = eval(w.base) + w.disp;
    if (w.address_size == 2) offset &= 0xFFFF;
    if (offset > SEGMENT_LIMIT + 1 - w.size) return false;  // the processor faults
    const uint32_t at = segment_bases[w.segment] + offset;
    for (uint32_t b = 0; b < w.size; ++b)
      if (!memory.readable(at + b)) return false;
    for (size_t k = 0; k < i; ++k) {
      const uint32_t o = word_linear_[k], osize = pass.words[k].size;
      if (at < o + osize && o < at + w.size) return false;  // two words overlap
    }
    word_linear_[i] = at;
  }
  for (const auto& s : pass.stores) {
    const uint32_t at = word_linear_[s.first];
    if (at < memory.no_store_end && at + pass.words[s.first].size > memory.no_store_begin) return false;
  }
  return true;
}

bool PassEvaluator::step(uint8_t value, uint8_t* ram) {
  const ReducedPass& p = *p_;
  value_ = value;
  flags_valid_ = 0;
  for (uint8_t w : p.read_words) {
    uint32_t v = 0;
    std::memcpy(&v, ram + word_linear_[w], 4);  // a word lies below the device area: 4 bytes readable
    words_[w] = v & mask_of(p.words[w].size);
  }
  for (const PassTest& t : p.tests) {
    if (t.is_return) {
      if ((eval(t.value) & mask_of(t.size)) != t.target) return false;
    } else if (t.flags >= 0 && (t.cc >> 1) == 2) {
      // JE and JNE, nearly every test a polling loop makes, need only whether the result is
      // zero, worked out without the other flags.
      const PassFlags& f = p.flags[size_t(t.flags)];
      const uint32_t a = eval(f.a), b = eval(f.b);
      uint32_t r = 0;
      switch (f.group) {
        case 0: r = a + b; break;
        case 1: r = a | b; break;
        case 4: r = a & b; break;
        case 6: r = a ^ b; break;
        default: r = a - b; break;  // SUB, CMP (ADC and SBB are never reduced)
      }
      const bool zero = (r & mask_of(f.size)) == 0;
      if (((t.cc & 1) ? !zero : zero) != t.holds) return false;
    } else if (condition(t.cc, flags_of(t.flags)) != t.holds) {
      return false;
    }
  }
  uint32_t next[LOOP_REGISTERS];
  for (size_t k = 0; k < p.changed.size(); ++k) next[k] = eval(p.regs[p.changed[k]]);
  uint32_t flags = regs_[LOOP_EFLAGS];
  if (p.end_flags_constant) flags = (flags & ~ARITHMETIC_FLAGS) | (p.end_flags_value & ARITHMETIC_FLAGS);
  else if (p.end_flags != -2) flags = (flags & ~ARITHMETIC_FLAGS) | (flags_of(p.end_flags) & ARITHMETIC_FLAGS);
  for (const auto& s : p.stores) {
    const uint32_t v = eval(s.second);
    std::memcpy(ram + word_linear_[s.first], &v, p.words[s.first].size);  // little-endian, as the processor stores
  }
  for (size_t k = 0; k < p.changed.size(); ++k) regs_[p.changed[k]] = next[k];
  regs_[LOOP_EFLAGS] = flags;
  return true;
}

}  // namespace runner
