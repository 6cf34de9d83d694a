// A 128 KiB top-boot-block flash memory with an internal write state machine, after Intel's
// 28F001BX-T: command bytes start block erases and byte programs, which run on the virtual clock
// and report through the status register. Addresses are chip addresses 00000h to 1FFFFh.
//
// Commands as the 28F001BX command definitions list them (Intel 28F001BX-T/-B datasheet,
// table 3): FFh read array/reset, 90h intelligent identifier, 70h read status, 50h clear status,
// 20h D0h erase setup/confirm, B0h D0h erase suspend/resume, 40h program setup. Other codes are
// reserved there; the model takes them as no command (10h, an alternate program setup on later
// boot-block parts, is not listed for this one and does nothing).
//
// Times (12 V Vpp) are drawn per specimen from the chip seed, and per block within it, between
// the typical and the maximum figures below; the main block always takes longer than the small
// ones. Most seeds give near-typical chips; the slowest main blocks (up to 14 s) take longer
// than a ten-second status time-out allows.
//
// Cells hold levels, as on the pulse chip: a bit's charge in units of CELL_FULL_CHARGE, 0 bits
// programmed with margin at CELL_FULL_CHARGE, 1 bits erased at 0. An array read gives 0 while a
// level is at least half of it; a cell within MARGINAL_BAND of that threshold reads 0 or 1 from
// one read to the next, drawn from a generator keyed by the chip seed, the cell and the count of
// bus reads (the program's reads only; the flash file holds the nominal value).
//
// A block erase runs as the state machine does it: first every byte of the block is
// preconditioned to 00h, in ascending order (the first quarter of the erase time), then the
// cells erase, each byte's charge falling over a quarter of the remaining time from a point of
// its own. A byte program lifts the bits it clears to full charge over the program time. An
// operation cut short (Vpp lost, power cut, RP# low) leaves its cells where it had got to: the
// byte being preconditioned and the bits being programmed partly charged, the erasing bytes
// partly erased. While the state machine is busy only read status (70h) and, during an erase,
// erase suspend (B0h) are accepted.
//
// Erase suspend: B0h during a block erase holds the erase after SUSPEND_LATENCY_NS (then status
// bits 7 and 6 set); read array then reads every block, the suspended one as far as its erase
// had got; the only other commands taken are read status and D0h, which resumes the erase
// where it stopped (SR.6 clear, busy again).
//
// RP#: low resets the write state machine: an operation in progress is aborted, its block or
// byte left as far as it had got; the command interface returns to read array and the status
// register is cleared. While RP# is low the chip neither drives the bus nor takes writes. RP#
// at its high voltage (set_reset_high_voltage) unlocks the boot block. Which boards drive the
// pin from their reset line is their wiring; the five families' profiles do not.
//
// The chip kept between power cycles (save_cells, restore_cells) keeps the cells off the rails;
// one whose every cell is at a rail with no operation under way is all digital.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "sim/clock.h"
#include "sim/flash_chip.h"

namespace sim {

std::unique_ptr<FlashChip> make_block_flash_chip(const FlashChipDescriptor& descriptor, const Clock& clock,
                                                 uint64_t seed, const BoardFaults& faults);

// Intel 28F001BX-T: the intelligent identifier, the top-boot block map (112 KiB main block,
// two 4 KiB parameter blocks, 8 KiB boot block) with each block's erase time, and the byte
// program time, typical and maximum (12 V Vpp).
inline constexpr FlashChipDescriptor INTEL_28F001BX_T = {
    "28F001BX-T",
    0x89,
    0x94,
    0x20000,
    4,
    {{{0x00000, 0x1BFFF, 2400000000ull, 14000000000ull},
      {0x1C000, 0x1CFFF, 800000000, 7000000000ull},
      {0x1D000, 0x1DFFF, 800000000, 7000000000ull},
      {0x1E000, 0x1FFFF, 800000000, 7000000000ull}}},
    10000,
    40000,
    make_block_flash_chip,
    FlashChipKind::BOOT_BLOCK,
};

// The chip's command interface, write state machine and cells. It has no virtual interface of
// its own, so its member functions reach its state without a dynamic type behind each access
// (what an instrumented build checks at every member access of a polymorphic class).
// BlockFlashChip below is the chip the board sees through FlashChip.
class BlockFlashCore {
 public:
  // The chip a board carries unless its profile names another descriptor of this kind. The
  // array and the block map are fixed at compile time: a descriptor of this kind has this size
  // and these blocks, and its own identifier and times.
  static constexpr const FlashChipDescriptor& DESCRIPTOR = INTEL_28F001BX_T;
  static constexpr uint32_t SIZE = DESCRIPTOR.size;
  static constexpr uint32_t ADDRESS_MASK = SIZE - 1;

  enum Block : unsigned { BLOCK_MAIN = 0, BLOCK_PARAM1 = 1, BLOCK_PARAM2 = 2, BLOCK_BOOT = 3 };
  static constexpr unsigned BLOCK_COUNT = 4;
  static_assert(DESCRIPTOR.block_count == BLOCK_COUNT, "the block map has four blocks");
  static constexpr uint32_t BLOCK_START[BLOCK_COUNT] = {DESCRIPTOR.blocks[0].first, DESCRIPTOR.blocks[1].first,
                                                        DESCRIPTOR.blocks[2].first, DESCRIPTOR.blocks[3].first};
  static constexpr uint32_t BLOCK_END[BLOCK_COUNT] = {DESCRIPTOR.blocks[0].last, DESCRIPTOR.blocks[1].last,
                                                      DESCRIPTOR.blocks[2].last, DESCRIPTOR.blocks[3].last};

  // Command bytes.
  static constexpr uint8_t CMD_READ_ARRAY = 0xFF;
  static constexpr uint8_t CMD_READ_IDENTIFIER = 0x90;
  static constexpr uint8_t CMD_READ_STATUS = 0x70;
  static constexpr uint8_t CMD_CLEAR_STATUS = 0x50;
  static constexpr uint8_t CMD_ERASE_SETUP = 0x20;
  static constexpr uint8_t CMD_ERASE_CONFIRM = 0xD0;
  static constexpr uint8_t CMD_PROGRAM_SETUP = 0x40;
  static constexpr uint8_t CMD_ERASE_SUSPEND = 0xB0;
  static constexpr uint8_t CMD_ERASE_RESUME = 0xD0;  // the same code as erase confirm

  // Status register bits.
  static constexpr uint8_t SR_READY = 0x80;          // write state machine idle
  static constexpr uint8_t SR_ERASE_SUSPENDED = 0x40;  // erase held by erase suspend
  static constexpr uint8_t SR_ERASE_ERROR = 0x20;    // erase failed (or sequence error)
  static constexpr uint8_t SR_PROGRAM_ERROR = 0x10;  // program failed (or sequence error)
  static constexpr uint8_t SR_VPP_LOW = 0x08;        // programming voltage absent
  // Erase setup not followed by erase confirm.
  static constexpr uint8_t SR_SEQUENCE_ERROR = SR_ERASE_ERROR | SR_PROGRAM_ERROR;

  // The default chip's figures, as tests name them; the model reads its own descriptor's.
  static constexpr uint8_t MANUFACTURER_ID = DESCRIPTOR.manufacturer_id;
  static constexpr uint8_t DEVICE_ID = DESCRIPTOR.device_id;
  static constexpr uint64_t TYPICAL_BYTE_PROGRAM_NS = DESCRIPTOR.typical_program_ns;
  static constexpr uint64_t MAX_BYTE_PROGRAM_NS = DESCRIPTOR.max_program_ns;
  static constexpr uint64_t TYPICAL_SMALL_ERASE_NS = DESCRIPTOR.blocks[BLOCK_BOOT].typical_erase_ns;
  static constexpr uint64_t MAX_SMALL_ERASE_NS = DESCRIPTOR.blocks[BLOCK_BOOT].max_erase_ns;
  static constexpr uint64_t TYPICAL_MAIN_ERASE_NS = DESCRIPTOR.blocks[BLOCK_MAIN].typical_erase_ns;
  static constexpr uint64_t MAX_MAIN_ERASE_NS = DESCRIPTOR.blocks[BLOCK_MAIN].max_erase_ns;
  // The share of an erase spent preconditioning the block to 00h, and the share of the rest
  // over which one byte's charge falls.
  static constexpr double PRECONDITION_SHARE = 0.25;
  static constexpr double BYTE_ERASE_SHARE = 0.25;
  // From B0h to the erase held. The 28F001BX datasheet text at hand gives no figure for it;
  // this is the model's (the order of later Intel boot-block parts' suspend latency).
  static constexpr uint64_t SUSPEND_LATENCY_NS = 20000;

  // Cell levels.
  static constexpr int32_t FULL_CHARGE = CELL_FULL_CHARGE;
  static constexpr int32_t ARRAY_READ_LEVEL = FULL_CHARGE / 2;
  static constexpr int32_t MARGINAL_BAND = FULL_CHARGE / 16;  // the model's figure, as on the pulse chip

  static constexpr uint64_t DEFAULT_SEED = 1;

  // How an injected cell fault shows itself.
  enum class FaultReport {
    STATUS_ERROR,  // the state machine's own verify fails: the status error bit is set
    SILENT,        // status reports success, but the array is wrong
  };

  BlockFlashCore(const Clock& clock, uint64_t seed, const FlashChipDescriptor& descriptor);

  const FlashChipDescriptor& descriptor() const { return descriptor_; }

  // Bus access.
  uint8_t read(uint32_t addr);
  void write(uint32_t addr, uint8_t value);
  // Write cycles that reached the chip, and how many of them were the read-array command.
  uint64_t bus_writes() const { return bus_writes_; }
  uint64_t read_array_writes() const { return read_array_writes_; }

  // Pins: Vpp present (12 V on the Vpp pin) and RP# at its high voltage (boot block unlocked).
  void set_vpp(bool on);
  void set_boot_block_unlocked(bool unlocked) { boot_unlocked_ = unlocked; }
  void set_reset_low(bool low);
  bool vpp() const { return vpp_; }

  // What the write state machine is doing, for a live view of an update.
  bool erasing() const { return busy() && op_ == Op::ERASE; }
  bool erase_suspended() const;
  bool programming() const { return busy() && op_ == Op::PROGRAM; }
  bool in_array_mode() const { return mode_ == Mode::ARRAY; }
  uint32_t operation_address() const { return op_addr_; }
  // The state machine's operation (an erase acts on the whole block), and its counts.
  FlashActivity activity() const {
    FlashActivity a{FlashPhase::IDLE, 0, 0, erases_begun_, program_count_};
    if (programming()) a = {FlashPhase::PROGRAMMING, op_addr_, op_addr_, erases_begun_, program_count_};
    if (erasing()) {
      const unsigned b = block_of(op_addr_);
      a = {FlashPhase::ERASING, BLOCK_START[b], BLOCK_END[b], erases_begun_, program_count_};
    }
    return a;
  }
  unsigned programs_at(uint32_t addr) const { return program_count_at(addr); }

  // What a power cut now would leave (see FlashChip).
  void levels_if_cut_now(uint32_t first, uint32_t last, int32_t* levels) const;
  bool level_at_margin(int32_t level) const { return level <= 0 || level >= FULL_CHARGE; }
  uint64_t operation_ends_ns() const { return busy_pending_ && !stuck_busy_ ? op_end_ns_ : 0; }

  // The array as it stands at this instant, an erase in progress included (what a flash file
  // saved now holds); loading makes a fresh, idle chip holding these bytes.
  const std::array<uint8_t, SIZE>& contents();
  void load(const uint8_t* bytes, size_t count);
  std::vector<uint8_t> array_now() {
    const auto& a = contents();
    return std::vector<uint8_t>(a.begin(), a.end());
  }
  // A live view's phase: the state machine's operation, or, with Vpp on and the array read,
  // the verify reads of the latest address.
  FlashPhase phase(uint32_t last_address, bool last_was_write) const;

  // Kept between power cycles.
  std::vector<uint64_t> specimen_figures() const;
  bool all_digital();
  ChipCells save_cells();
  bool restore_cells(const uint8_t* bytes, size_t count, const ChipCells& cells, std::string* why);
  ChipInterruption operation_under_way() const;
  unsigned partial_cells();
  uint64_t read_count() const { return read_count_; }
  int32_t cell_level(uint32_t cell) const { return levels_[cell]; }

  // This specimen's times.
  uint64_t erase_time_ns(unsigned block) const { return erase_ns_[block]; }
  uint64_t program_time_ns(unsigned block) const { return program_ns_[block]; }

  // The status register as a 70h read would return it now.
  uint8_t status() {
    if (busy_pending_) settle();
    return static_cast<uint8_t>(status_ | (busy() ? 0 : SR_READY) | (erase_suspended() ? SR_ERASE_SUSPENDED : 0));
  }
  bool busy() const {
    return busy_pending_ && !erase_suspended() && (stuck_busy_ || clock_.now_ns() < op_end_ns_);
  }

  static unsigned block_of(uint32_t addr) {
    addr &= ADDRESS_MASK;
    return addr < BLOCK_START[1] ? BLOCK_MAIN : addr < BLOCK_START[2] ? BLOCK_PARAM1
                                              : addr < BLOCK_START[3] ? BLOCK_PARAM2
                                                                      : BLOCK_BOOT;
  }

  // Faults.
  // The byte at addr never takes a program: with STATUS_ERROR the program reports 10h after the
  // state machine gives up; with SILENT it reports success and the byte keeps its old value.
  void fail_program(uint32_t addr, FaultReport report);
  // The block will not erase: with STATUS_ERROR the erase reports 20h and leaves the block
  // preconditioned to 00h; with SILENT it reports success but stuck_addr (by default the
  // block's last byte) reads 00h.
  void fail_erase(unsigned block, FaultReport report, uint32_t stuck_addr = ~0u);
  // The state machine never finishes: status bit 7 stays 0 for every operation started.
  void set_stuck_busy(bool stuck) { stuck_busy_ = stuck; }
  void clear_faults();

  // Counters for tests.
  unsigned erase_count(unsigned block) const { return erase_count_[block]; }
  unsigned program_count() const { return program_count_; }
  unsigned program_count_at(uint32_t addr) const { return per_byte_programs_[addr & ADDRESS_MASK]; }
  unsigned sequence_errors() const { return sequence_errors_; }
  unsigned rejected_operations() const { return rejected_ops_; }  // Vpp low, locked, SR.3 set
  unsigned writes_while_busy() const { return writes_while_busy_; }
  unsigned status_reads() const { return status_reads_; }

 protected:
  // What a loss of Vpp or a reset cut short, for the chip to note (FlashChip's record).
  ChipInterruption cut_ = ChipInterruption::NONE;
  uint64_t cut_ns_ = 0;

  enum class Mode : uint8_t { ARRAY, IDENTIFIER, STATUS };
  enum class Pending : uint8_t { NONE, ERASE_SETUP, PROGRAM_SETUP };
  enum class Op : uint8_t { ERASE, PROGRAM };

  struct CellFault {
    uint32_t addr;
    FaultReport report;
  };
  struct EraseFault {
    bool active = false;
    FaultReport report = FaultReport::STATUS_ERROR;
    uint32_t stuck_addr = ~0u;
  };

  void start_erase(uint32_t addr);
  void start_program(uint32_t addr, uint8_t data);
  bool reject_if_blocked(uint32_t addr, uint8_t error_bit);
  void begin_op(Op op, uint32_t addr, uint8_t data, uint64_t duration);
  void settle();
  // How far the operation has got, 0 to 1 (held while suspended).
  double progress() const;
  // A cell's level at fraction p of the operation under way.
  int32_t erase_level(uint32_t cell, double p) const;
  int32_t program_level(uint32_t cell, double p) const;
  int32_t level_in_operation(uint32_t cell, double p) const;
  // The eight cells of byte addr at fraction p, as level_in_operation gives each (the erase's
  // figures for the byte found once).
  void byte_levels_in_operation(uint32_t addr, double p, int32_t* levels) const;
  void erase_byte_levels(uint32_t addr, double p, int32_t* levels) const;
  // The operation's state at fraction p made the cells' own; the operation ends.
  void leave_operation(double p);
  // The nominal byte of these eight levels, and an array read through the marginal band.
  static uint8_t nominal_byte(const int32_t* levels);
  uint8_t marginal_read(uint32_t addr, const int32_t* levels, uint8_t nominal);
  void rebuild_bytes(uint32_t first, uint32_t last);
  void resume_erase();
  const CellFault* program_fault_at(uint32_t addr) const;

  const Clock& clock_;
  const FlashChipDescriptor& descriptor_;
  uint64_t seed_;
  std::vector<int32_t> levels_;    // SIZE * 8, cell = addr * 8 + bit
  std::vector<uint8_t> marginal_;  // per byte: its bits whose levels lie in the marginal band
  uint64_t read_count_ = 0;
  bool reset_low_ = false;
  bool suspend_requested_ = false;
  uint64_t suspend_ns_ = 0;  // when the erase is held
  std::array<uint64_t, BLOCK_COUNT> erase_ns_{};
  std::array<uint64_t, BLOCK_COUNT> program_ns_{};
  std::array<uint8_t, SIZE> array_;
  std::array<uint8_t, SIZE> snapshot_;
  Mode mode_ = Mode::ARRAY;
  Pending pending_ = Pending::NONE;
  uint8_t status_ = 0;  // error bits; SR_READY is computed
  bool vpp_ = false;
  bool boot_unlocked_ = false;

  // The operation the state machine is running, applied when it ends.
  bool busy_pending_ = false;
  Op op_ = Op::ERASE;
  uint32_t op_addr_ = 0;
  uint8_t op_data_ = 0;
  uint64_t op_start_ns_ = 0;
  uint64_t op_end_ns_ = 0;

  bool stuck_busy_ = false;
  std::vector<CellFault> program_faults_;
  std::array<EraseFault, BLOCK_COUNT> erase_faults_{};

  std::array<unsigned, BLOCK_COUNT> erase_count_{};
  std::vector<uint16_t> per_byte_programs_;
  unsigned program_count_ = 0;
  unsigned erases_begun_ = 0;  // erases the state machine took up (not refused)
  unsigned sequence_errors_ = 0;
  unsigned rejected_ops_ = 0;
  unsigned writes_while_busy_ = 0;
  unsigned status_reads_ = 0;
  uint64_t bus_writes_ = 0;
  uint64_t read_array_writes_ = 0;
};

// The block chip as the board carries it: the FlashChip interface over the core, each call
// passed straight on. Everything else of the core (its figures, faults and counters) is the
// chip's own public interface.
class BlockFlashChip final : public FlashChipOnCore<BlockFlashCore> {
 public:
  // A specimen of the chip `descriptor` describes: a chip of this kind, size and block map.
  // The descriptor outlives the chip (the board profiles name static ones).
  explicit BlockFlashChip(const Clock& clock, uint64_t seed = DEFAULT_SEED,
                          const FlashChipDescriptor& descriptor = DESCRIPTOR)
      : FlashChipOnCore(clock, seed, descriptor) {}

  void set_vpp(bool on) override {
    BlockFlashCore::set_vpp(on);
    note_cut();
  }
  void set_reset_high_voltage(bool on) override { set_boot_block_unlocked(on); }
  void set_reset_low(bool low) override {
    BlockFlashCore::set_reset_low(low);
    note_cut();
  }
  unsigned programs_at(uint32_t addr) const override { return program_count_at(addr); }
  std::unique_ptr<FlashChip> copy() const override { return std::make_unique<BlockFlashChip>(*this); }
  uint64_t operation_ends_ns() const override { return BlockFlashCore::operation_ends_ns(); }

 private:
  void note_cut() {
    note_interruption(cut_, cut_ns_);
    cut_ = ChipInterruption::NONE;
  }
};

}  // namespace sim
