// The boot-block flash's command interface and write state machine.
#include "sim/block_flash_chip.h"

#include "sim/board_faults.h"

#include <algorithm>

namespace sim {

namespace {

uint64_t mix(uint64_t z) {
  z += 0x9E3779B97F4A7C15ull;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}
double unit(uint64_t z) { return double(mix(z) >> 11) * (1.0 / 9007199254740992.0); }

}  // namespace

BlockFlashChip::BlockFlashChip(const Clock& clock, uint64_t seed) : clock_(clock), per_byte_programs_(SIZE, 0) {
  array_.fill(0xFF);
  // How far towards the maximum times this specimen is: mostly near typical, a few slow.
  const uint64_t base = mix(seed ^ 0x28F001ull);
  const double u = unit(base);
  const double slowness = u * u * u * u * u;
  for (unsigned b = 0; b < BLOCK_COUNT; ++b) {
    const double s = std::min(1.0, slowness * (0.8 + 0.4 * unit(base + 1 + b)));
    const uint64_t typ = b == BLOCK_MAIN ? TYPICAL_MAIN_ERASE_NS : TYPICAL_SMALL_ERASE_NS;
    const uint64_t max = b == BLOCK_MAIN ? MAX_MAIN_ERASE_NS : MAX_SMALL_ERASE_NS;
    erase_ns_[b] = typ + uint64_t(double(max - typ) * s);
    const double sp = std::min(1.0, slowness * (0.5 + unit(base + 11 + b)));
    program_ns_[b] = TYPICAL_BYTE_PROGRAM_NS + uint64_t(double(MAX_BYTE_PROGRAM_NS - TYPICAL_BYTE_PROGRAM_NS) * sp);
  }
}

void BlockFlashChip::write(uint32_t addr, uint8_t value) {
  addr &= ADDRESS_MASK;
  ++bus_writes_;
  if (value == CMD_READ_ARRAY && pending_ == Pending::NONE) ++read_array_writes_;
  if (busy_pending_) settle();
  if (busy()) {
    // While the state machine runs, the command interface takes only read status.
    if (value == CMD_READ_STATUS) mode_ = Mode::STATUS;
    else ++writes_while_busy_;
    return;
  }
  if (pending_ == Pending::PROGRAM_SETUP) {
    pending_ = Pending::NONE;
    start_program(addr, value);
    return;
  }
  if (pending_ == Pending::ERASE_SETUP) {
    pending_ = Pending::NONE;
    if (value == CMD_ERASE_CONFIRM) {
      start_erase(addr);
    } else {
      // The two-cycle erase guards against stray writes: anything but the confirm is a
      // command sequence error and nothing is erased.
      status_ |= SR_SEQUENCE_ERROR;
      ++sequence_errors_;
      mode_ = Mode::STATUS;
    }
    return;
  }
  switch (value) {
    case CMD_READ_ARRAY:
      mode_ = Mode::ARRAY;
      break;
    case CMD_READ_IDENTIFIER:
      mode_ = Mode::IDENTIFIER;
      break;
    case CMD_READ_STATUS:
      mode_ = Mode::STATUS;
      break;
    case CMD_CLEAR_STATUS:
      status_ = 0;
      break;
    case CMD_ERASE_SETUP:
      pending_ = Pending::ERASE_SETUP;
      mode_ = Mode::STATUS;
      break;
    case CMD_PROGRAM_SETUP:
    case CMD_PROGRAM_SETUP_ALT:
      pending_ = Pending::PROGRAM_SETUP;
      mode_ = Mode::STATUS;
      break;
    default:
      // Erase resume with nothing suspended, and reserved codes: no effect.
      break;
  }
}

void BlockFlashChip::set_vpp(bool on) {
  if (busy_pending_) settle();
  if (!on && busy_pending_) {
    // Vpp lost while the state machine works: the operation is abandoned and reported, an
    // erase leaving its block where it had got to.
    if (op_ == Op::ERASE) {
      const double p = double(clock_.now_ns() - op_start_ns_) / double(op_end_ns_ - op_start_ns_);
      erase_progress(array_.data(), std::min(p, 1.0));
    }
    status_ |= SR_VPP_LOW | (op_ == Op::ERASE ? SR_ERASE_ERROR : SR_PROGRAM_ERROR);
    busy_pending_ = false;
  }
  vpp_ = on;
}

bool BlockFlashChip::reject_if_blocked(uint32_t addr, uint8_t error_bit) {
  mode_ = Mode::STATUS;
  // Without Vpp, or with an earlier Vpp error not yet cleared, the state machine refuses.
  if (!vpp_ || (status_ & SR_VPP_LOW)) {
    status_ |= SR_VPP_LOW | error_bit;
    ++rejected_ops_;
    return true;
  }
  // The boot block changes only while RP# is at its high voltage.
  if (block_of(addr) == BLOCK_BOOT && !boot_unlocked_) {
    status_ |= error_bit;
    ++rejected_ops_;
    return true;
  }
  return false;
}

void BlockFlashChip::begin_op(Op op, uint32_t addr, uint8_t data, uint64_t duration) {
  busy_pending_ = true;
  op_ = op;
  op_addr_ = addr;
  op_data_ = data;
  op_start_ns_ = clock_.now_ns();
  op_end_ns_ = clock_.now_ns() + std::max<uint64_t>(duration, 1);
  mode_ = Mode::STATUS;
}

void BlockFlashChip::start_erase(uint32_t addr) {
  const unsigned block = block_of(addr);
  ++erase_count_[block];
  if (reject_if_blocked(addr, SR_ERASE_ERROR)) return;
  ++erases_begun_;
  begin_op(Op::ERASE, addr, 0, erase_ns_[block]);
}

void BlockFlashChip::start_program(uint32_t addr, uint8_t data) {
  ++program_count_;
  if (per_byte_programs_[addr] != UINT16_MAX) ++per_byte_programs_[addr];
  if (reject_if_blocked(addr, SR_PROGRAM_ERROR)) return;
  begin_op(Op::PROGRAM, addr, data, program_ns_[block_of(addr)]);
}

const BlockFlashChip::CellFault* BlockFlashChip::program_fault_at(uint32_t addr) const {
  for (const CellFault& f : program_faults_)
    if (f.addr == addr) return &f;
  return nullptr;
}

void BlockFlashChip::settle() {
  if (busy()) return;
  busy_pending_ = false;
  if (op_ == Op::PROGRAM) {
    if (const CellFault* f = program_fault_at(op_addr_)) {
      if (f->report == FaultReport::STATUS_ERROR) status_ |= SR_PROGRAM_ERROR;
      return;
    }
    array_[op_addr_] &= op_data_;  // programming can only clear bits
    return;
  }
  erase_progress(array_.data(), 1.0);
  if (erase_faults_[block_of(op_addr_)].active &&
      erase_faults_[block_of(op_addr_)].report == FaultReport::STATUS_ERROR)
    status_ |= SR_ERASE_ERROR;
}

void BlockFlashChip::erase_progress(uint8_t* out, double p) const {
  const unsigned block = block_of(op_addr_);
  const uint32_t first = BLOCK_START[block];
  const uint32_t length = BLOCK_END[block] + 1 - first;
  const EraseFault& f = erase_faults_[block];
  // Preconditioning: the bytes driven to 00h in ascending order.
  const double pre = std::min(1.0, p / PRECONDITION_SHARE);
  const uint32_t zeroed = p >= PRECONDITION_SHARE ? length : uint32_t(pre * length);
  std::fill(out + first, out + first + zeroed, 0x00);
  if (p <= PRECONDITION_SHARE) return;
  // The state machine preconditions a failing block and gets no further.
  if (f.active && f.report == FaultReport::STATUS_ERROR) return;
  const double q = (p - PRECONDITION_SHARE) / (1.0 - PRECONDITION_SHARE);
  for (uint32_t i = 0; i < length; ++i) {
    const uint32_t a = first + i;
    // Each byte erases at its own point of the erase: all of them by its end.
    if (q >= 1.0 || unit(uint64_t(a) * 0x51ull + block) < q) out[a] = 0xFF;
  }
  if (q >= 1.0 && f.active) out[f.stuck_addr] = 0x00;
}

const std::array<uint8_t, BlockFlashChip::SIZE>& BlockFlashChip::contents() {
  if (busy_pending_) settle();
  snapshot_ = array_;
  if (busy_pending_ && op_ == Op::ERASE) {
    const double p = double(clock_.now_ns() - op_start_ns_) / double(op_end_ns_ - op_start_ns_);
    erase_progress(snapshot_.data(), std::min(p, 1.0));
  }
  return snapshot_;
}

void BlockFlashChip::load(const uint8_t* bytes, size_t count) {
  busy_pending_ = false;
  pending_ = Pending::NONE;
  mode_ = Mode::ARRAY;
  std::copy_n(bytes, std::min<size_t>(count, SIZE), array_.begin());
}

void BlockFlashChip::fail_program(uint32_t addr, FaultReport report) {
  addr &= ADDRESS_MASK;
  for (CellFault& f : program_faults_) {
    if (f.addr == addr) {
      f.report = report;
      return;
    }
  }
  program_faults_.push_back({addr, report});
}

void BlockFlashChip::fail_erase(unsigned block, FaultReport report, uint32_t stuck_addr) {
  EraseFault& f = erase_faults_[block];
  f.active = true;
  f.report = report;
  stuck_addr &= ADDRESS_MASK;
  // By default the cell that stays programmed is the block's last byte.
  f.stuck_addr = block_of(stuck_addr) == block ? stuck_addr : BLOCK_END[block];
}

void BlockFlashChip::clear_faults() {
  program_faults_.clear();
  erase_faults_ = {};
  stuck_busy_ = false;
}

}  // namespace sim

namespace sim {

namespace {

std::unique_ptr<FlashChip> make_block_chip(const Clock& clock, uint64_t seed, const BoardFaults& f) {
  auto chip = std::make_unique<BlockFlashChip>(clock, seed);
  for (uint32_t a : f.unprogrammable_bytes) chip->fail_program(a, BlockFlashChip::FaultReport::STATUS_ERROR);
  for (unsigned b : f.unerasable_blocks)
    if (b < BlockFlashChip::BLOCK_COUNT) chip->fail_erase(b, BlockFlashChip::FaultReport::STATUS_ERROR);
  chip->set_stuck_busy(f.status_never_ready);
  return chip;
}

}  // namespace

const FlashChipDescriptor BlockFlashChip::DESCRIPTOR = {
    "28F001BX-T",
    MANUFACTURER_ID,
    DEVICE_ID,
    SIZE,
    BLOCK_COUNT,
    {{{BLOCK_START[BLOCK_MAIN], BLOCK_END[BLOCK_MAIN], TYPICAL_MAIN_ERASE_NS, MAX_MAIN_ERASE_NS},
      {BLOCK_START[BLOCK_PARAM1], BLOCK_END[BLOCK_PARAM1], TYPICAL_SMALL_ERASE_NS, MAX_SMALL_ERASE_NS},
      {BLOCK_START[BLOCK_PARAM2], BLOCK_END[BLOCK_PARAM2], TYPICAL_SMALL_ERASE_NS, MAX_SMALL_ERASE_NS},
      {BLOCK_START[BLOCK_BOOT], BLOCK_END[BLOCK_BOOT], TYPICAL_SMALL_ERASE_NS, MAX_SMALL_ERASE_NS}}},
    TYPICAL_BYTE_PROGRAM_NS,
    MAX_BYTE_PROGRAM_NS,
    make_block_chip,
    FlashChipKind::BOOT_BLOCK,
};

FlashPhase BlockFlashChip::phase(uint32_t last_address, bool last_was_write) const {
  if (erasing()) return {FlashPhase::ERASING, op_addr_};
  if (programming()) return {FlashPhase::PROGRAMMING, op_addr_};
  if (!vpp_) return {};
  if (mode_ == Mode::ARRAY && !last_was_write) return {FlashPhase::VERIFYING, last_address};
  return {FlashPhase::PROGRAMMING, op_addr_};
}

}  // namespace sim
