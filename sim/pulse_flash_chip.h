// A 128 KiB bulk-erase flash memory without a write state machine, after Intel's 28F010: the
// command register works only while Vpp is high, and software times the program and erase
// pulses itself, checking each with a margin read in a verify mode. Pulse lengths are measured
// on the virtual clock. Addresses are chip addresses 00000h to 1FFFFh.
#pragma once
#include <array>
#include <cstdint>
#include <vector>

#include "sim/clock.h"

namespace sim {

// How the cells of one chip respond to erasure.
struct PulseFlashParams {
  // Erase time a cell needs, summed over the pulses of one erase sequence.
  uint64_t erase_needed_ns = 30000000;  // three 10 ms pulses
  // Cells differ: each needs up to this much more, fixed per address.
  uint64_t erase_spread_ns = 4000000;
  // Where an erase-verify margin read looks: the address of the read itself, or the address
  // latched with the A0h command write.
  bool erase_verify_at_command_address = false;
};

class PulseFlashChip {
 public:
  static constexpr uint32_t SIZE = 0x20000;
  static constexpr uint32_t ADDRESS_MASK = SIZE - 1;

  // Command bytes.
  static constexpr uint8_t CMD_READ = 0x00;
  static constexpr uint8_t CMD_READ_IDENTIFIER = 0x90;
  static constexpr uint8_t CMD_READ_IDENTIFIER_ALT = 0x80;
  static constexpr uint8_t CMD_ERASE_SETUP = 0x20;  // written twice: setup, then erase
  static constexpr uint8_t CMD_ERASE_VERIFY = 0xA0;
  static constexpr uint8_t CMD_PROGRAM_SETUP = 0x40;
  static constexpr uint8_t CMD_PROGRAM_VERIFY = 0xC0;
  static constexpr uint8_t CMD_RESET = 0xFF;  // written twice, so that one lands as a command

  // Intelligent identifier: Intel, 28F010 (A0 selects the byte).
  static constexpr uint8_t MANUFACTURER_ID = 0x89;
  static constexpr uint8_t DEVICE_ID = 0xB4;

  // Shortest program pulse that programs a byte (tWHWH1).
  static constexpr uint64_t MIN_PROGRAM_PULSE_NS = 10000;
  // Time from a verify command to a valid margin read (tWHGL, write recovery before read).
  static constexpr uint64_t VERIFY_RECOVERY_NS = 6000;

  using Params = PulseFlashParams;

  explicit PulseFlashChip(const Clock& clock, Params params = Params());

  // Bus access.
  uint8_t read(uint32_t addr) {
    addr &= ADDRESS_MASK;
    if (!vpp_) return cell(addr);
    switch (mode_) {
      case Mode::IDENTIFIER:
        return (addr & 1) ? DEVICE_ID : MANUFACTURER_ID;
      case Mode::PROGRAMMING:
      case Mode::ERASING:
        // The array's sense amplifiers are not meant to be used during a pulse.
        return static_cast<uint8_t>(~cell(addr));
      case Mode::PROGRAM_VERIFY:
        return verify_read(program_addr_);
      case Mode::ERASE_VERIFY:
        return verify_read(params_.erase_verify_at_command_address ? erase_verify_addr_ : addr);
      default:
        return cell(addr);
    }
  }
  void write(uint32_t addr, uint8_t value);
  // Write cycles that reached the chip, with or without Vpp.
  uint64_t bus_writes() const { return bus_writes_; }

  // The programming voltage. The command register is reset whenever it is switched.
  void set_vpp(bool on);
  bool vpp() const { return vpp_; }

  // What the command register is doing, for a live view of an update.
  bool in_erase_mode() const {
    return mode_ == Mode::ERASE_SETUP || mode_ == Mode::ERASING || mode_ == Mode::ERASE_VERIFY;
  }
  bool in_program_mode() const {
    return mode_ == Mode::PROGRAM_SETUP || mode_ == Mode::PROGRAMMING || mode_ == Mode::PROGRAM_VERIFY;
  }
  bool awaiting_program_data() const { return mode_ == Mode::PROGRAM_SETUP; }
  uint32_t program_address() const { return program_addr_; }
  uint8_t program_data() const { return program_data_; }

  // The array as a normal read sees it now, for loading and saving an image.
  std::array<uint8_t, SIZE>& contents();

  // Faults.
  void fail_program(uint32_t addr);                       // the byte never programs
  void set_pulses_needed(uint32_t addr, unsigned pulses);  // adequate pulses before it takes
  void fail_erase(bool fail) { erase_fault_ = fail; }      // no cell ever reaches FFh
  // The first `sequences` erase sequences leave every cell short of FFh; later ones erase
  // normally (charge trapped in cells that were never driven to 00h evenly).
  void fail_first_erases(unsigned sequences) { failing_erase_sequences_ = sequences; }
  void clear_faults();

  // Counters for tests.
  unsigned program_pulses() const { return program_pulses_; }          // data writes
  unsigned short_program_pulses() const { return short_program_pulses_; }
  unsigned program_pulses_at(uint32_t addr) const { return per_byte_pulses_[addr & ADDRESS_MASK]; }
  unsigned erase_pulses() const { return erase_pulses_; }
  unsigned erase_sequences() const { return erase_sequences_; }
  uint64_t erase_time_ns() const { return erase_ns_; }  // in the current sequence
  unsigned early_verify_reads() const { return early_verify_reads_; }
  unsigned ignored_writes() const { return ignored_writes_; }  // with Vpp low
  // Bytes that were not 00h when an erase sequence began, and so were over-erased.
  unsigned overerased_count() const { return overerased_; }
  uint32_t first_overerased_address() const { return first_overerased_; }

 private:
  enum class Mode : uint8_t {
    READ,
    IDENTIFIER,
    ERASE_SETUP,
    ERASING,
    ERASE_VERIFY,
    PROGRAM_SETUP,
    PROGRAMMING,
    PROGRAM_VERIFY,
  };
  struct SlowByte {
    uint32_t addr;
    unsigned needed;
    unsigned given;
  };

  // What a cell reads as now: its stored value with the bits the current erase sequence has
  // already raised. Erasure progresses bit by bit towards the cell's own threshold.
  uint8_t cell(uint32_t addr) const {
    if (erase_ns_ == 0) return array_[addr];
    return array_[addr] | erased_bits(addr);
  }
  uint8_t erased_bits(uint32_t addr) const {
    const uint64_t threshold = params_.erase_needed_ns + spread(addr);
    uint64_t bits = erase_ns_ * 8 / threshold;
    if (bits >= 8) {
      if (!erase_fault_ && erase_sequences_ > failing_erase_sequences_) return 0xFF;
      bits = 7;
    }
    const unsigned mask = (1u << bits) - 1;
    const unsigned r = addr & 7;
    return static_cast<uint8_t>((mask << r | mask >> (8 - r)) & 0xFF);
  }
  uint64_t spread(uint32_t addr) const {
    if (params_.erase_spread_ns == 0) return 0;
    const uint64_t h = (addr + 1) * 0x9E3779B97F4A7C15ull;
    return (h >> 32) % (params_.erase_spread_ns + 1);
  }
  uint8_t verify_read(uint32_t addr) {
    if (clock_.now_ns() - verify_cmd_ns_ < VERIFY_RECOVERY_NS) {
      // The margin voltages have not settled: what comes out is not the cell.
      ++early_verify_reads_;
      return static_cast<uint8_t>(~cell(addr));
    }
    return cell(addr);
  }

  void end_pulse();
  void begin_erase_pulse();
  void end_erase_sequence();
  void command(uint32_t addr, uint8_t value);
  SlowByte* slow_byte(uint32_t addr);
  bool never_programs(uint32_t addr) const;

  const Clock& clock_;
  Params params_;
  std::array<uint8_t, SIZE> array_;
  bool vpp_ = false;
  Mode mode_ = Mode::READ;

  uint64_t pulse_start_ns_ = 0;
  uint32_t program_addr_ = 0;  // latched by the program data write
  uint8_t program_data_ = 0;
  uint32_t erase_verify_addr_ = 0;  // latched by the erase-verify command write
  uint64_t verify_cmd_ns_ = 0;

  bool erase_sequence_ = false;  // erase pulses given since the last program pulse
  uint64_t erase_ns_ = 0;        // erase time given in this sequence

  bool erase_fault_ = false;
  unsigned failing_erase_sequences_ = 0;
  std::vector<uint32_t> dead_bytes_;
  std::vector<SlowByte> slow_bytes_;

  std::vector<uint16_t> per_byte_pulses_;
  unsigned program_pulses_ = 0;
  unsigned short_program_pulses_ = 0;
  unsigned erase_pulses_ = 0;
  unsigned erase_sequences_ = 0;
  unsigned early_verify_reads_ = 0;
  unsigned ignored_writes_ = 0;
  unsigned overerased_ = 0;
  uint32_t first_overerased_ = ~0u;
  uint64_t bus_writes_ = 0;
};

}  // namespace sim
