// The boot-block flash's command interface and write state machine.
#include "sim/block_flash_chip.h"

#include <algorithm>

namespace sim {

BlockFlashChip::BlockFlashChip(const Clock& clock, Timing timing)
    : clock_(clock), timing_(timing), per_byte_programs_(SIZE, 0) {
  array_.fill(0xFF);
}

void BlockFlashChip::write(uint32_t addr, uint8_t value) {
  addr &= ADDRESS_MASK;
  ++bus_writes_;
  if (value == CMD_READ_ARRAY && pending_ == Pending::NONE) ++read_array_writes_;
  if (busy_pending_) settle();
  if (busy()) {
    // While the state machine runs, the command interface only answers status reads.
    ++writes_while_busy_;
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
    // Vpp lost while the state machine works: the operation is abandoned and reported.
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
  op_end_ns_ = clock_.now_ns() + duration;
  mode_ = Mode::STATUS;
}

void BlockFlashChip::start_erase(uint32_t addr) {
  const unsigned block = block_of(addr);
  ++erase_count_[block];
  if (reject_if_blocked(addr, SR_ERASE_ERROR)) return;
  begin_op(Op::ERASE, addr, 0, block == BLOCK_MAIN ? timing_.main_erase_ns : timing_.param_boot_erase_ns);
}

void BlockFlashChip::start_program(uint32_t addr, uint8_t data) {
  ++program_count_;
  if (per_byte_programs_[addr] != UINT16_MAX) ++per_byte_programs_[addr];
  if (reject_if_blocked(addr, SR_PROGRAM_ERROR)) return;
  begin_op(Op::PROGRAM, addr, data, timing_.byte_program_ns);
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
  const unsigned block = block_of(op_addr_);
  uint8_t* first = array_.data() + BLOCK_START[block];
  uint8_t* last = array_.data() + BLOCK_END[block] + 1;
  const EraseFault& f = erase_faults_[block];
  if (f.active && f.report == FaultReport::STATUS_ERROR) {
    // The state machine preconditions every byte to 00h before erasing; it got no further.
    std::fill(first, last, 0x00);
    status_ |= SR_ERASE_ERROR;
    return;
  }
  std::fill(first, last, 0xFF);
  if (f.active) array_[f.stuck_addr] = 0x00;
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
