// The pulse-programmed flash's command register and its program and erase pulses.
#include "sim/pulse_flash_chip.h"

#include <algorithm>

namespace sim {

PulseFlashChip::PulseFlashChip(const Clock& clock, Params params)
    : clock_(clock), params_(params), per_byte_pulses_(SIZE, 0) {
  array_.fill(0xFF);
}

void PulseFlashChip::write(uint32_t addr, uint8_t value) {
  addr &= ADDRESS_MASK;
  ++bus_writes_;
  if (!vpp_) {
    // Without Vpp the chip is a read-only memory: it has no command register.
    ++ignored_writes_;
    return;
  }
  switch (mode_) {
    case Mode::PROGRAM_SETUP:
      // The write after program setup is the data; its rising edge starts the pulse.
      end_erase_sequence();
      mode_ = Mode::PROGRAMMING;
      program_addr_ = addr;
      program_data_ = value;
      pulse_start_ns_ = clock_.now_ns();
      ++program_pulses_;
      if (per_byte_pulses_[addr] != UINT16_MAX) ++per_byte_pulses_[addr];
      return;
    case Mode::ERASE_SETUP:
      if (value == CMD_ERASE_SETUP) {
        begin_erase_pulse();
        return;
      }
      break;  // the erase is not started; the byte is taken as a new command
    case Mode::PROGRAMMING:
    case Mode::ERASING:
      end_pulse();  // any command write ends the pulse
      break;
    default:
      break;
  }
  command(addr, value);
}

void PulseFlashChip::command(uint32_t addr, uint8_t value) {
  switch (value) {
    case CMD_READ:
    case CMD_RESET:
      mode_ = Mode::READ;
      break;
    case CMD_READ_IDENTIFIER:
    case CMD_READ_IDENTIFIER_ALT:
      mode_ = Mode::IDENTIFIER;
      break;
    case CMD_ERASE_SETUP:
      mode_ = Mode::ERASE_SETUP;
      break;
    case CMD_ERASE_VERIFY:
      mode_ = Mode::ERASE_VERIFY;
      erase_verify_addr_ = addr;
      verify_cmd_ns_ = clock_.now_ns();
      break;
    case CMD_PROGRAM_SETUP:
      mode_ = Mode::PROGRAM_SETUP;
      break;
    case CMD_PROGRAM_VERIFY:
      mode_ = Mode::PROGRAM_VERIFY;
      verify_cmd_ns_ = clock_.now_ns();
      break;
    default:
      mode_ = Mode::READ;  // undefined codes leave the chip reading the array
      break;
  }
}

void PulseFlashChip::begin_erase_pulse() {
  if (!erase_sequence_) {
    // A new erase sequence. Every cell gets the whole erase time, so a cell that does not
    // start from the programmed state ends up beyond erased: count those once, here.
    erase_sequence_ = true;
    ++erase_sequences_;
    for (uint32_t a = 0; a < SIZE; ++a) {
      if (array_[a] != 0x00) {
        if (a < first_overerased_) first_overerased_ = a;
        ++overerased_;
      }
    }
    for (SlowByte& s : slow_bytes_) s.given = 0;
  }
  mode_ = Mode::ERASING;
  pulse_start_ns_ = clock_.now_ns();
  ++erase_pulses_;
}

void PulseFlashChip::end_erase_sequence() {
  if (!erase_sequence_) return;
  // Fold the erasure into the stored cells; the next erase pulse starts a new sequence.
  for (uint32_t a = 0; a < SIZE; ++a) array_[a] = cell(a);
  erase_ns_ = 0;
  erase_sequence_ = false;
}

void PulseFlashChip::end_pulse() {
  const uint64_t width = clock_.now_ns() - pulse_start_ns_;
  if (mode_ == Mode::ERASING) {
    erase_ns_ += width;
    return;
  }
  // Programming moves charge onto the floating gates of the 0 bits; a pulse shorter than the
  // minimum width leaves the cell as it was.
  if (width < MIN_PROGRAM_PULSE_NS) {
    ++short_program_pulses_;
    return;
  }
  if (never_programs(program_addr_)) return;
  if (SlowByte* s = slow_byte(program_addr_)) {
    if (++s->given < s->needed) return;
  }
  array_[program_addr_] &= program_data_;
}

void PulseFlashChip::set_vpp(bool on) {
  if (on == vpp_) return;
  // Switching Vpp off ends a pulse in progress; either way the command register starts over.
  if (!on && (mode_ == Mode::PROGRAMMING || mode_ == Mode::ERASING)) end_pulse();
  mode_ = Mode::READ;
  vpp_ = on;
}

std::array<uint8_t, PulseFlashChip::SIZE>& PulseFlashChip::contents() {
  // Folding keeps the sequence's erase time, so further pulses continue from where they are.
  if (erase_ns_ != 0)
    for (uint32_t a = 0; a < SIZE; ++a) array_[a] = cell(a);
  return array_;
}

PulseFlashChip::SlowByte* PulseFlashChip::slow_byte(uint32_t addr) {
  for (SlowByte& s : slow_bytes_)
    if (s.addr == addr) return &s;
  return nullptr;
}

bool PulseFlashChip::never_programs(uint32_t addr) const {
  return std::find(dead_bytes_.begin(), dead_bytes_.end(), addr) != dead_bytes_.end();
}

void PulseFlashChip::fail_program(uint32_t addr) { dead_bytes_.push_back(addr & ADDRESS_MASK); }

void PulseFlashChip::set_pulses_needed(uint32_t addr, unsigned pulses) {
  addr &= ADDRESS_MASK;
  if (SlowByte* s = slow_byte(addr)) {
    s->needed = pulses;
    return;
  }
  slow_bytes_.push_back({addr, pulses, 0});
}

void PulseFlashChip::clear_faults() {
  erase_fault_ = false;
  failing_erase_sequences_ = 0;
  dead_bytes_.clear();
  slow_bytes_.clear();
}

}  // namespace sim
