// The boot-block flash's command interface and write state machine.
#include "sim/block_flash_chip.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "sim/board_faults.h"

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

BlockFlashCore::BlockFlashCore(const Clock& clock, uint64_t seed, const FlashChipDescriptor& descriptor)
    : clock_(clock),
      descriptor_(descriptor),
      seed_(seed),
      levels_(size_t(SIZE) * 8, 0),
      marginal_(SIZE, 0),
      per_byte_programs_(SIZE, 0) {
  bool same_map = descriptor.kind == FlashChipKind::BOOT_BLOCK && descriptor.size == SIZE &&
                  descriptor.block_count == BLOCK_COUNT;
  for (unsigned b = 0; same_map && b < BLOCK_COUNT; ++b)
    same_map = descriptor.blocks[b].first == BLOCK_START[b] && descriptor.blocks[b].last == BLOCK_END[b];
  if (!same_map) throw std::invalid_argument(std::string("not a boot-block chip of this model's map: ") + descriptor.part);
  array_.fill(0xFF);
  // How far towards the maximum times this specimen is: mostly near typical, a few slow.
  const uint64_t base = mix(seed ^ 0x28F001ull);
  const double u = unit(base);
  const double slowness = u * u * u * u * u;
  for (unsigned b = 0; b < BLOCK_COUNT; ++b) {
    const double s = std::min(1.0, slowness * (0.8 + 0.4 * unit(base + 1 + b)));
    const uint64_t typ = descriptor.blocks[b].typical_erase_ns;
    const uint64_t max = descriptor.blocks[b].max_erase_ns;
    erase_ns_[b] = typ + uint64_t(double(max - typ) * s);
    const double sp = std::min(1.0, slowness * (0.5 + unit(base + 11 + b)));
    const uint64_t typ_program = descriptor.typical_program_ns;
    program_ns_[b] = typ_program + uint64_t(double(descriptor.max_program_ns - typ_program) * sp);
  }
}

uint8_t BlockFlashCore::read(uint32_t addr) {
  addr &= ADDRESS_MASK;
  if (reset_low_) return 0xFF;  // in reset the outputs float
  if (busy_pending_) settle();
  ++read_count_;
  switch (mode_) {
    case Mode::ARRAY: {
      if (busy_pending_ && op_ == Op::ERASE && block_of(addr) == block_of(op_addr_)) {
        // Read array while the block's erase is suspended: the cells as far as it had got.
        int32_t lv[8];
        byte_levels_in_operation(addr, progress(), lv);
        return marginal_read(addr, lv, nominal_byte(lv));
      }
      if (marginal_[addr] == 0) return array_[addr];
      return marginal_read(addr, &levels_[size_t(addr) * 8], array_[addr]);
    }
    case Mode::IDENTIFIER:
      return (addr & 1) ? descriptor_.device_id : descriptor_.manufacturer_id;
    case Mode::STATUS:
      break;
  }
  ++status_reads_;
  return status();
}

uint8_t BlockFlashCore::nominal_byte(const int32_t* levels) {
  uint8_t v = 0;
  for (unsigned b = 0; b < 8; ++b)
    if (levels[b] < ARRAY_READ_LEVEL) v = uint8_t(v | 1u << b);
  return v;
}

uint8_t BlockFlashCore::marginal_read(uint32_t addr, const int32_t* levels, uint8_t nominal) {
  uint8_t v = nominal;
  const uint64_t count = read_count_ - 1;  // this read's number
  for (unsigned b = 0; b < 8; ++b) {
    const int32_t l = levels[b];
    if (l <= ARRAY_READ_LEVEL - MARGINAL_BAND || l >= ARRAY_READ_LEVEL + MARGINAL_BAND) continue;
    const double u = unit(seed_ ^ mix(count ^ (uint64_t(addr * 8 + b) << 40)));
    const double p_one = double(ARRAY_READ_LEVEL + MARGINAL_BAND - l) / double(2 * MARGINAL_BAND);
    if (u < p_one) v = uint8_t(v | 1u << b);
    else v = uint8_t(v & ~(1u << b));
  }
  return v;
}

void BlockFlashCore::write(uint32_t addr, uint8_t value) {
  addr &= ADDRESS_MASK;
  ++bus_writes_;
  if (reset_low_) return;  // the command interface is held in reset
  if (value == CMD_READ_ARRAY && pending_ == Pending::NONE) ++read_array_writes_;
  if (busy_pending_) settle();
  if (busy()) {
    // While the state machine runs, the command interface takes only read status, and during
    // an erase, erase suspend.
    if (value == CMD_READ_STATUS) {
      mode_ = Mode::STATUS;
    } else if (value == CMD_ERASE_SUSPEND && op_ == Op::ERASE && !suspend_requested_) {
      suspend_requested_ = true;
      suspend_ns_ = clock_.now_ns() + SUSPEND_LATENCY_NS;
      mode_ = Mode::STATUS;
    } else {
      ++writes_while_busy_;
    }
    return;
  }
  if (erase_suspended()) {
    // Suspended: read array, read status and resume; nothing else.
    if (value == CMD_READ_ARRAY) mode_ = Mode::ARRAY;
    else if (value == CMD_READ_STATUS) mode_ = Mode::STATUS;
    else if (value == CMD_ERASE_RESUME) resume_erase();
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
      pending_ = Pending::PROGRAM_SETUP;
      mode_ = Mode::STATUS;
      break;
    default:
      // Erase resume with nothing suspended, and reserved codes: no effect.
      break;
  }
}

bool BlockFlashCore::erase_suspended() const {
  return busy_pending_ && suspend_requested_ && clock_.now_ns() >= suspend_ns_ && suspend_ns_ < op_end_ns_;
}

void BlockFlashCore::resume_erase() {
  // The erase goes on from where it was held: its remaining time starts now.
  const uint64_t held = clock_.now_ns() - suspend_ns_;
  op_start_ns_ += held;
  op_end_ns_ += held;
  suspend_requested_ = false;
  mode_ = Mode::STATUS;
}

void BlockFlashCore::set_vpp(bool on) {
  if (busy_pending_) settle();
  if (!on && busy_pending_) {
    // Vpp lost while the state machine works: the operation is abandoned and reported, its
    // cells left where it had got to.
    cut_ = operation_under_way();
    cut_ns_ = clock_.now_ns();
    const Op op = op_;
    leave_operation(progress());
    status_ |= SR_VPP_LOW | (op == Op::ERASE ? SR_ERASE_ERROR : SR_PROGRAM_ERROR);
  }
  vpp_ = on;
}

void BlockFlashCore::set_reset_low(bool low) {
  if (low && !reset_low_) {
    if (busy_pending_) settle();
    if (busy_pending_) {
      cut_ = operation_under_way();
    cut_ns_ = clock_.now_ns();
      leave_operation(progress());
    }
    mode_ = Mode::ARRAY;
    pending_ = Pending::NONE;
    status_ = 0;
  }
  reset_low_ = low;
}

bool BlockFlashCore::reject_if_blocked(uint32_t addr, uint8_t error_bit) {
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

void BlockFlashCore::begin_op(Op op, uint32_t addr, uint8_t data, uint64_t duration) {
  busy_pending_ = true;
  suspend_requested_ = false;
  op_ = op;
  op_addr_ = addr;
  op_data_ = data;
  op_start_ns_ = clock_.now_ns();
  op_end_ns_ = clock_.now_ns() + std::max<uint64_t>(duration, 1);
  mode_ = Mode::STATUS;
}

void BlockFlashCore::start_erase(uint32_t addr) {
  const unsigned block = block_of(addr);
  ++erase_count_[block];
  if (reject_if_blocked(addr, SR_ERASE_ERROR)) return;
  ++erases_begun_;
  begin_op(Op::ERASE, addr, 0, erase_ns_[block]);
}

void BlockFlashCore::start_program(uint32_t addr, uint8_t data) {
  ++program_count_;
  if (per_byte_programs_[addr] != UINT16_MAX) ++per_byte_programs_[addr];
  if (reject_if_blocked(addr, SR_PROGRAM_ERROR)) return;
  begin_op(Op::PROGRAM, addr, data, program_ns_[block_of(addr)]);
}

const BlockFlashCore::CellFault* BlockFlashCore::program_fault_at(uint32_t addr) const {
  for (const CellFault& f : program_faults_)
    if (f.addr == addr) return &f;
  return nullptr;
}

void BlockFlashCore::settle() {
  if (!busy_pending_ || busy() || erase_suspended()) return;
  if (op_ == Op::PROGRAM) {
    if (const CellFault* f = program_fault_at(op_addr_)) {
      busy_pending_ = false;
      if (f->report == FaultReport::STATUS_ERROR) status_ |= SR_PROGRAM_ERROR;
      return;
    }
    leave_operation(1.0);
    return;
  }
  const bool failed = erase_faults_[block_of(op_addr_)].active &&
                      erase_faults_[block_of(op_addr_)].report == FaultReport::STATUS_ERROR;
  leave_operation(1.0);
  if (failed) status_ |= SR_ERASE_ERROR;
}

double BlockFlashCore::progress() const {
  const uint64_t now = erase_suspended() ? suspend_ns_ : clock_.now_ns();
  const uint64_t span = op_end_ns_ - op_start_ns_;
  return std::min(1.0, double(now - op_start_ns_) / double(span));
}

int32_t BlockFlashCore::program_level(uint32_t cell, double p) const {
  const int32_t l0 = levels_[cell];
  if (op_data_ & (1u << (cell & 7))) return l0;  // a 1 bit is left as it is
  if (program_fault_at(op_addr_)) return l0;
  return int32_t(l0 + (FULL_CHARGE - l0) * p);
}

int32_t BlockFlashCore::erase_level(uint32_t cell, double p) const {
  const unsigned block = block_of(op_addr_);
  const uint32_t first = BLOCK_START[block];
  const uint32_t length = BLOCK_END[block] + 1 - first;
  const uint32_t a = cell >> 3;
  const EraseFault& f = erase_faults_[block];
  const int32_t l0 = levels_[cell];
  // Preconditioning: the bytes driven to 00h in ascending order, one at a time.
  const double pre = std::min(1.0, p / PRECONDITION_SHARE) * length;
  const uint32_t i = a - first;
  if (p <= PRECONDITION_SHARE) {
    if (double(i) + 1.0 <= pre) return FULL_CHARGE;
    if (double(i) < pre) return int32_t(l0 + (FULL_CHARGE - l0) * (pre - double(i)));
    return l0;
  }
  // The state machine preconditions a failing block and gets no further; a byte that will not
  // erase keeps its charge.
  if (f.active && (f.report == FaultReport::STATUS_ERROR || a == f.stuck_addr)) return FULL_CHARGE;
  const double q = (p - PRECONDITION_SHARE) / (1.0 - PRECONDITION_SHARE);
  const double start = unit(uint64_t(a) * 0x51ull + block) * (1.0 - BYTE_ERASE_SHARE);
  const double t = std::clamp((q - start) / BYTE_ERASE_SHARE, 0.0, 1.0);
  return q >= 1.0 ? 0 : int32_t(FULL_CHARGE * (1.0 - t));
}

void BlockFlashCore::erase_byte_levels(uint32_t a, double p, int32_t* lv) const {
  // As erase_level for each of the byte's cells.
  const unsigned block = block_of(op_addr_);
  const uint32_t first = BLOCK_START[block];
  const uint32_t length = BLOCK_END[block] + 1 - first;
  const EraseFault& f = erase_faults_[block];
  const int32_t* l0 = &levels_[size_t(a) * 8];
  const double pre = std::min(1.0, p / PRECONDITION_SHARE) * length;
  const uint32_t i = a - first;
  if (p <= PRECONDITION_SHARE) {
    int32_t out[8];
    for (unsigned b = 0; b < 8; ++b) {
      if (double(i) + 1.0 <= pre) out[b] = FULL_CHARGE;
      else if (double(i) < pre) out[b] = int32_t(l0[b] + (FULL_CHARGE - l0[b]) * (pre - double(i)));
      else out[b] = l0[b];
    }
    std::copy_n(out, 8, lv);
    return;
  }
  int32_t v;
  if (f.active && (f.report == FaultReport::STATUS_ERROR || a == f.stuck_addr)) {
    v = FULL_CHARGE;
  } else {
    const double q = (p - PRECONDITION_SHARE) / (1.0 - PRECONDITION_SHARE);
    const double start = unit(uint64_t(a) * 0x51ull + block) * (1.0 - BYTE_ERASE_SHARE);
    const double t = std::clamp((q - start) / BYTE_ERASE_SHARE, 0.0, 1.0);
    v = q >= 1.0 ? 0 : int32_t(FULL_CHARGE * (1.0 - t));
  }
  std::fill_n(lv, 8, v);
}

void BlockFlashCore::byte_levels_in_operation(uint32_t addr, double p, int32_t* lv) const {
  const int32_t* l0 = &levels_[size_t(addr) * 8];
  if (!busy_pending_ || (op_ == Op::PROGRAM && addr != op_addr_) ||
      (op_ == Op::ERASE && block_of(addr) != block_of(op_addr_))) {
    std::copy_n(l0, 8, lv);
  } else if (op_ == Op::PROGRAM) {
    int32_t out[8];
    for (unsigned b = 0; b < 8; ++b) out[b] = program_level(addr * 8 + b, p);
    std::copy_n(out, 8, lv);
  } else {
    erase_byte_levels(addr, p, lv);
  }
}

int32_t BlockFlashCore::level_in_operation(uint32_t cell, double p) const {
  if (!busy_pending_) return levels_[cell];
  if (op_ == Op::PROGRAM) return (cell >> 3) == op_addr_ ? program_level(cell, p) : levels_[cell];
  const unsigned block = block_of(op_addr_);
  if (block_of(cell >> 3) != block) return levels_[cell];
  return erase_level(cell, p);
}

void BlockFlashCore::leave_operation(double p) {
  uint32_t first = op_addr_, last = op_addr_;
  if (op_ == Op::ERASE) {
    first = BLOCK_START[block_of(op_addr_)];
    last = BLOCK_END[block_of(op_addr_)];
  }
  if (p >= 1.0 && op_ == Op::ERASE) {
    // The erase ran to its end: every cell erased, or for a block that will not erase, every
    // cell preconditioned, or erased but for the one byte that stays.
    const EraseFault& f = erase_faults_[block_of(op_addr_)];
    const bool stuck_block = f.active && f.report == FaultReport::STATUS_ERROR;
    std::fill(levels_.begin() + long(first) * 8, levels_.begin() + long(last + 1) * 8, stuck_block ? FULL_CHARGE : 0);
    std::fill(array_.begin() + first, array_.begin() + last + 1, stuck_block ? 0x00 : 0xFF);
    std::fill(marginal_.begin() + first, marginal_.begin() + last + 1, 0);
    if (f.active && !stuck_block) {
      std::fill_n(levels_.begin() + long(f.stuck_addr) * 8, 8, FULL_CHARGE);
      array_[f.stuck_addr] = 0x00;
    }
  } else if (p >= 1.0) {
    // A byte program that ran to its end: the bits it clears programmed with margin.
    for (unsigned b = 0; b < 8; ++b)
      if (!(op_data_ & (1u << b))) levels_[size_t(op_addr_) * 8 + b] = FULL_CHARGE;
    rebuild_bytes(op_addr_, op_addr_);
  } else {
    for (uint32_t a = first; a <= last; ++a) {
      int32_t* lv = &levels_[size_t(a) * 8];
      if (op_ == Op::ERASE) {
        erase_byte_levels(a, p, lv);
      } else {
        for (unsigned b = 0; b < 8; ++b) lv[b] = program_level(a * 8 + b, p);
      }
    }
    rebuild_bytes(first, last);
  }
  busy_pending_ = false;
  suspend_requested_ = false;
}

void BlockFlashCore::rebuild_bytes(uint32_t first, uint32_t last) {
  for (uint32_t a = first; a <= last; ++a) {
    const int32_t* lv = &levels_[size_t(a) * 8];
    array_[a] = nominal_byte(lv);
    uint8_t m = 0;
    for (unsigned b = 0; b < 8; ++b)
      if (lv[b] > ARRAY_READ_LEVEL - MARGINAL_BAND && lv[b] < ARRAY_READ_LEVEL + MARGINAL_BAND) m = uint8_t(m | 1u << b);
    marginal_[a] = m;
  }
}

const std::array<uint8_t, BlockFlashCore::SIZE>& BlockFlashCore::contents() {
  if (busy_pending_) settle();
  snapshot_ = array_;
  if (busy_pending_) {
    const double p = progress();
    uint32_t first = op_addr_, last = op_addr_;
    if (op_ == Op::ERASE) {
      first = BLOCK_START[block_of(op_addr_)];
      last = BLOCK_END[block_of(op_addr_)];
    }
    for (uint32_t a = first; a <= last; ++a) {
      int32_t lv[8];
      byte_levels_in_operation(a, p, lv);
      snapshot_[a] = nominal_byte(lv);
    }
  }
  return snapshot_;
}

void BlockFlashCore::load(const uint8_t* bytes, size_t count) {
  busy_pending_ = false;
  suspend_requested_ = false;
  pending_ = Pending::NONE;
  mode_ = Mode::ARRAY;
  const uint32_t n = uint32_t(std::min<size_t>(count, SIZE));
  std::copy_n(bytes, n, array_.begin());
  for (uint32_t a = 0; a < n; ++a) {
    for (unsigned b = 0; b < 8; ++b) levels_[size_t(a) * 8 + b] = (bytes[a] >> b) & 1 ? 0 : FULL_CHARGE;
    marginal_[a] = 0;
  }
}

std::vector<uint64_t> BlockFlashCore::specimen_figures() const {
  std::vector<uint64_t> v(erase_ns_.begin(), erase_ns_.end());
  v.insert(v.end(), program_ns_.begin(), program_ns_.end());
  return v;
}

void BlockFlashCore::levels_if_cut_now(uint32_t first, uint32_t last, int32_t* out) const {
  // As save_cells() after a cut: an operation at or past its end complete (progress 1, which
  // settle() would apply), one under way left at its progress (leave_operation).
  const double p = busy_pending_ ? progress() : 0.0;
  for (uint32_t a = first; a <= last && a < SIZE; ++a) byte_levels_in_operation(a, p, out + size_t(a - first) * 8);
}

ChipInterruption BlockFlashCore::operation_under_way() const {
  if (!busy_pending_) return ChipInterruption::NONE;
  if (erase_suspended()) return ChipInterruption::SUSPENDED_ERASE;
  return op_ == Op::ERASE ? ChipInterruption::BLOCK_ERASE : ChipInterruption::BYTE_PROGRAM;
}

bool BlockFlashCore::all_digital() {
  if (busy_pending_) settle();
  if (busy_pending_) return false;
  for (int32_t l : levels_)
    if (l != 0 && l != FULL_CHARGE) return false;
  return true;
}

unsigned BlockFlashCore::partial_cells() {
  if (busy_pending_) settle();
  const double p = busy_pending_ ? progress() : 0.0;
  unsigned n = 0;
  for (uint32_t a = 0; a < SIZE; ++a) {
    int32_t lv[8];
    byte_levels_in_operation(a, p, lv);
    for (unsigned b = 0; b < 8; ++b) n += lv[b] > 0 && lv[b] < FULL_CHARGE;
  }
  return n;
}

ChipCells BlockFlashCore::save_cells() {
  // An operation under way stops here, as the power's end stops it.
  if (busy_pending_) settle();
  if (busy_pending_) leave_operation(progress());
  ChipCells out;
  out.read_count = read_count_;
  for (uint32_t cell = 0; cell < SIZE * 8; ++cell) {
    const int32_t rail = (array_[cell >> 3] >> (cell & 7)) & 1 ? 0 : FULL_CHARGE;
    if (levels_[cell] != rail) out.levels.push_back({cell, levels_[cell]});
  }
  return out;
}

bool BlockFlashCore::restore_cells(const uint8_t* bytes, size_t count, const ChipCells& cells, std::string* why) {
  for (const auto& c : cells.levels) {
    if (c.first >= SIZE * 8) {
      *why = "a cell beyond the chip's 131,072 bytes";
      return false;
    }
    if (c.second < 0 || c.second > FULL_CHARGE) {
      *why = "a cell level outside the chip's range";
      return false;
    }
  }
  load(bytes, count);
  for (const auto& c : cells.levels) levels_[c.first] = c.second;
  read_count_ = cells.read_count;
  rebuild_bytes(0, SIZE - 1);
  return true;
}

void BlockFlashCore::fail_program(uint32_t addr, FaultReport report) {
  addr &= ADDRESS_MASK;
  for (CellFault& f : program_faults_) {
    if (f.addr == addr) {
      f.report = report;
      return;
    }
  }
  program_faults_.push_back({addr, report});
}

void BlockFlashCore::fail_erase(unsigned block, FaultReport report, uint32_t stuck_addr) {
  EraseFault& f = erase_faults_[block];
  f.active = true;
  f.report = report;
  stuck_addr &= ADDRESS_MASK;
  // By default the cell that stays programmed is the block's last byte.
  f.stuck_addr = block_of(stuck_addr) == block ? stuck_addr : BLOCK_END[block];
}

void BlockFlashCore::clear_faults() {
  program_faults_.clear();
  erase_faults_ = {};
  stuck_busy_ = false;
}

}  // namespace sim

namespace sim {

std::unique_ptr<FlashChip> make_block_flash_chip(const FlashChipDescriptor& descriptor, const Clock& clock,
                                                 uint64_t seed, const BoardFaults& f) {
  auto chip = std::make_unique<BlockFlashChip>(clock, seed, descriptor);
  for (uint32_t a : f.unprogrammable_bytes) chip->fail_program(a, BlockFlashChip::FaultReport::STATUS_ERROR);
  for (unsigned b : f.unerasable_blocks)
    if (b < BlockFlashChip::BLOCK_COUNT) chip->fail_erase(b, BlockFlashChip::FaultReport::STATUS_ERROR);
  chip->set_stuck_busy(f.status_never_ready);
  return chip;
}

FlashPhase BlockFlashCore::phase(uint32_t last_address, bool last_was_write) const {
  if (erasing()) return {FlashPhase::ERASING, op_addr_};
  if (programming()) return {FlashPhase::PROGRAMMING, op_addr_};
  if (!vpp_) return {};
  if (mode_ == Mode::ARRAY && !last_was_write) return {FlashPhase::VERIFYING, last_address};
  return {FlashPhase::PROGRAMMING, op_addr_};
}

}  // namespace sim
