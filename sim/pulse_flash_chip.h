// A 128 KiB bulk-erase flash memory without a write state machine, after Intel's 28F010: the
// command register works only while Vpp is high, and software times the program and erase
// pulses itself, checking each with a margin read in a verify mode. Pulse lengths are measured
// on the virtual clock. Addresses are chip addresses 00000h to 1FFFFh.
//
// Command register, as the datasheet has it (Intel's command definitions for the 28F010 and
// its 28F020 sibling, which share the command set: read 00h, intelligent identifier 90h, erase
// setup/erase 20h 20h, erase verify A0h, program setup 40h, program verify C0h, reset FFh FFh;
// no other code is listed, so 80h and every other code leave the chip reading the array):
// - 20h, 20h: erase setup, erase; the pulse starts with the second write and acts on every cell.
// - A0h: erase verify. Ends an erase pulse and latches the address of this write; the margin
//   read that follows returns that cell, whatever address the read itself uses.
// - 40h, data: program setup, then the data write, which latches address and data and starts
//   the program pulse. C0h: program verify; ends the pulse and latches no new address: the
//   margin read returns the byte last programmed.
// - 00h read, 90h identifier, FFh FFh reset. Any command write ends a pulse.
// - A verify read sooner than 6 us after its command, or any read during a pulse, does not
//   return the cell.
//
// Cells hold analogue state. Every bit cell has a charge level in units of FULL_CHARGE, the
// charge of a bit programmed with margin; 0 is erased with margin. Reads turn levels into bits
// at three thresholds:
//   array read         bit is 0 while the level is at least FULL_CHARGE / 2;
//   erase-verify read  bit is 1 only at level 0 or below (erased with margin);
//   program-verify     bit is 0 only at FULL_CHARGE (programmed with margin).
// So a partly erased cell can read 1 in an array read and still 0 in erase verify, and a cell
// given too few program pulses can read 0 in an array read and still 1 in program verify.
//
// Marginal reads. A cell whose level lies within MARGINAL_BAND of the array-read threshold
// reads 0 on one array read and 1 on the next: the chance of a 1 falls linearly from 1 at the
// band's lower edge to 0 at its upper edge. The draws come from a generator keyed by the chip
// seed, the cell and the count of bus reads the chip has answered (only the program's reads
// count; the flash file, the live view and a rehearsal's look at the array take the nominal
// value). Margin reads (erase and program verify) have thresholds of their own, far from the
// band, and are never marginal.
//
// Erase. Each byte's cells need a cumulative erase time (the dose) to go from FULL_CHARGE to 0;
// a partly charged cell needs proportionally less. The dose is the summed width of the erase
// pulses, each counted only up to the stop timer (ERASE_STOP_NS): the chip ends a pulse left on
// longer. The erase times are drawn from the chip seed: the specimen's chip erase time (its
// slowest byte) is about 1 s for most seeds (0.7 to 1.4 s), with fast specimens down to 0.3 s
// and slow ones up to 9.5 s, near the datasheet's 10 s maximum. Within a specimen most bytes
// need between half and all of its erase time; a few per cent are faster (0.2 to 0.5 of it).
// The eight cells of a byte share its erase time and its program pulses.
//
// Program. A pulse of at least MIN_PROGRAM_PULSE_NS adds FULL_CHARGE / k to the 0 bits of its
// data, never beyond FULL_CHARGE (the stop timer ends the pulse: a longer one does no more); a
// shorter pulse does nothing. k is drawn per byte from the seed: 1 for 95 % of the bytes, 2 for
// 3.5 %, 3 or 4 for the rest, well inside the datasheet's 25-pulse limit. A cell erased past 0
// but not depleted programs as from 0 (the first pulse's injection swamps the difference).
//
// Over-erase (depletion), continuous in the charge. Erase goes on past the erased level: below
// 0 a cell moves towards depletion at a steady rate, reaching DEPLETION_LEVEL (-FULL_CHARGE / 2)
// after a further dose T0 and going on down to DEPLETION_FLOOR. A cell's future depends only on
// its level now, so its depletion point in an erase is the dose that brings it to 0 (its
// charge's share of its byte's erase time n) plus T0, or for a cell already below 0 the part of
// T0 it has still to go: depletion dose = n * level / FULL_CHARGE + T0 for a charged cell,
// T0 * (1 - level / DEPLETION_LEVEL) for one at or below 0. The law has
//   T0 = own_share * n + chip_share * S   (S the specimen's chip erase time)
// bounded by the two datasheet facts about it:
// - a chip erased without pre-programming over-erases within its erase: a cell that starts with
//   no charge depletes before the slowest byte is erased, T0 < S for every n <= S, so
//   own_share + chip_share < 1;
// - the datasheet's own algorithm (every byte programmed to 00h and verified, then erased)
//   never over-erases any specimen: its fastest byte (about 0.2 S) with full charge must outlast
//   the walk's dose (S and at most one more 10 ms pulse): 0.2 S (1 + own_share) + chip_share S
//   > S + 10 ms, so chip_share > 0.8 - 0.2 own_share and own_share < 0.25.
// The model's law (DEFAULT_DEPLETION_LAW) takes own_share 0 and chip_share 0.98: a cell that
// starts an erase with no charge depletes at 98 % of the chip's erase time, late in the erase;
// tests/flash/test_depletion_laws.cpp runs the program against laws across these bounds.
// A depleted cell conducts even when not selected, so every cell on its bit line reads 1:
// the bit line (column) of data bit b is bit b of the 1,024 bytes that share address bits
// A0 to A6 (the array is 1,024 rows, A7 to A16, by 128 byte columns). Program pulses lift a
// depleted cell as they lift any cell: from the floor (-2 FULL_CHARGE) it is back above the
// depletion level within 1.5 k pulses and programmed with margin within 3 k (at most 12,
// fewer than the 26 of a forced zeroing).
//
// A chip built not to erase (fail_erase, fail_first_erases) stops dosing at 90 % of what its
// quickest charged cell needs, so erase verify never passes a charged cell.
//
// The flash file holds array reads at the cells' nominal levels. Loading one makes a fresh
// chip of the specimen holding those bits: 0 bits fully programmed, 1 bits erased. A chip
// kept between power cycles (save_cells, restore_cells: the state file beside the flash file)
// keeps every cell whose level its array bit does not give: cells between the rails, erased
// cells' depth below 0 and depleted cells, and the cells a leaking bit line hides. A chip whose
// every cell is programmed with margin, or erased with margin and not depleted, counts as all
// digital: the flash file says all there is (the depth of an erased cell is then not kept).
#pragma once
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "sim/clock.h"
#include "sim/flash_chip.h"

namespace sim {

std::unique_ptr<FlashChip> make_pulse_flash_chip(const FlashChipDescriptor& descriptor, const Clock& clock,
                                                 uint64_t seed, const BoardFaults& faults);

// Intel 28F010: the intelligent identifier (A0 selects the byte), one bulk-erase block, its
// chip erase typical and maximum, and for a byte program the shortest pulse that moves charge
// (tWHWH1) and the stop timer (a program pulse does nothing more after it).
inline constexpr FlashChipDescriptor INTEL_28F010 = {
    "28F010", 0x89, 0xB4, 0x20000, 1, {{{0, 0x1FFFF, 1000000000ull, 10000000000ull}}}, 10000, 25000,
    make_pulse_flash_chip, FlashChipKind::PULSE,
};

// The chip's command register and cells. It has no virtual interface of its own, so its
// member functions reach its state without a dynamic type behind each access (what an
// instrumented build checks at every member access of a polymorphic class): the per-cycle
// paths and the loops over every cell stay plain. PulseFlashChip below is the chip the board
// sees through FlashChip.
class PulseFlashCore {
 public:
  // The chip a board carries unless its profile names another descriptor of this kind. The
  // array is sized at compile time, so a descriptor of another size needs SIZE changed with it.
  static constexpr const FlashChipDescriptor& DESCRIPTOR = INTEL_28F010;
  static constexpr uint32_t SIZE = DESCRIPTOR.size;
  static constexpr uint32_t ADDRESS_MASK = SIZE - 1;
  // Bit lines: bytes that share address bits A0 to A6.
  static constexpr uint32_t COLUMNS = 128;
  static constexpr uint32_t COLUMN_MASK = COLUMNS - 1;

  // Command bytes.
  static constexpr uint8_t CMD_READ = 0x00;
  static constexpr uint8_t CMD_READ_IDENTIFIER = 0x90;
  static constexpr uint8_t CMD_ERASE_SETUP = 0x20;  // written twice: setup, then erase
  static constexpr uint8_t CMD_ERASE_VERIFY = 0xA0;
  static constexpr uint8_t CMD_PROGRAM_SETUP = 0x40;
  static constexpr uint8_t CMD_PROGRAM_VERIFY = 0xC0;
  static constexpr uint8_t CMD_RESET = 0xFF;  // written twice, so that one lands as a command

  // The default chip's figures, as tests name them; the model reads its own descriptor's.
  static constexpr uint8_t MANUFACTURER_ID = DESCRIPTOR.manufacturer_id;
  static constexpr uint8_t DEVICE_ID = DESCRIPTOR.device_id;
  static constexpr uint64_t MIN_PROGRAM_PULSE_NS = DESCRIPTOR.typical_program_ns;
  static constexpr uint64_t PROGRAM_STOP_NS = DESCRIPTOR.max_program_ns;
  // The stop timer of an erase pulse: it stops dosing after this.
  static constexpr uint64_t ERASE_STOP_NS = 10500000;
  // Time from a verify command to a valid margin read (tWHGL, write recovery before read).
  static constexpr uint64_t VERIFY_RECOVERY_NS = 6000;

  // Charge levels (see above).
  static constexpr int32_t FULL_CHARGE = 1 << 16;
  static constexpr int32_t ARRAY_READ_LEVEL = FULL_CHARGE / 2;
  static constexpr int32_t DEPLETION_LEVEL = -FULL_CHARGE / 2;
  static constexpr int32_t DEPLETION_FLOOR = -2 * FULL_CHARGE;

  // Marginal reads: half the width of the band around ARRAY_READ_LEVEL (a sixteenth of a full
  // charge each way; the datasheets give no figure, this is the model's).
  static constexpr int32_t MARGINAL_BAND = FULL_CHARGE / 16;

  static constexpr uint64_t DEFAULT_SEED = 1;

  // The depletion law (see above): T0 = own_share * n + chip_share * S.
  struct DepletionLaw {
    double own_share;
    double chip_share;
  };
  static constexpr DepletionLaw DEFAULT_DEPLETION_LAW = {0.0, 0.98};

  PulseFlashCore(const Clock& clock, uint64_t seed, const FlashChipDescriptor& descriptor);

  const FlashChipDescriptor& descriptor() const { return descriptor_; }

  // Bus access.
  uint8_t read(uint32_t addr);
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
  bool next_write_is_program_data() const { return awaiting_program_data(); }
  unsigned chip_erases() const { return erase_sequences(); }
  // A live view's phase: erasing (at the latest address, the erase-verify walk's), or
  // programming at the latched address; the verify reads are part of each pulse cycle.
  FlashPhase phase(uint32_t last_address, bool last_was_write) const;
  uint32_t program_address() const { return program_addr_; }
  uint8_t program_data() const { return program_data_; }
  uint32_t erase_verify_address() const { return erase_verify_addr_; }

  // The array as a normal read would see it now, in any mode, mid-pulse included (a pulse in
  // progress counts up to this instant): what a flash file saved now holds.
  const std::array<uint8_t, SIZE>& contents();
  // A fresh chip of this specimen holding these bytes (a flash file loaded at power-on).
  void load(const uint8_t* bytes, size_t count);
  std::vector<uint8_t> array_now() {
    const auto& a = contents();
    return std::vector<uint8_t>(a.begin(), a.end());
  }

  // Kept between power cycles (see above).
  std::vector<uint64_t> specimen_figures() const;
  bool all_digital();
  ChipCells save_cells();
  bool restore_cells(const uint8_t* bytes, size_t count, const ChipCells& cells, std::string* why);
  ChipInterruption operation_under_way() const;
  // Bus reads answered so far (the marginal-read generator's count).
  uint64_t read_count() const { return read_count_; }

  // The law of over-erase for the erase sequences that start from now on.
  void set_depletion_law(DepletionLaw law) { law_ = law; }
  DepletionLaw depletion_law() const { return law_; }
  // The dose (us) at which the cell would deplete if an erase sequence started now.
  uint64_t depletion_dose_us_now(uint32_t cell) const { return depletion_dose_us(cell); }
  // A cell's level now, outside an erase sequence (tests).
  int32_t cell_level(uint32_t cell) const { return level_[cell]; }

  // The specimen, for tests: cumulative erase time byte addr needs from full charge, the chip's
  // erase time (its slowest byte), the program pulses the byte needs.
  uint64_t erase_time_needed_ns(uint32_t addr) const { return uint64_t(need_us_[addr & ADDRESS_MASK]) * 1000; }
  uint64_t chip_erase_time_ns() const { return uint64_t(slowest_us_) * 1000; }
  unsigned program_pulses_needed(uint32_t addr) const { return pulses_needed(addr & ADDRESS_MASK); }
  // Cells now: depleted, and neither erased with margin nor programmed with margin.
  unsigned depleted_cells();
  unsigned partial_cells();
  // The command register's erase or program cycle, and the pulses given.
  FlashActivity activity() const {
    if (in_erase_mode()) return {FlashPhase::ERASING, 0, SIZE - 1, erase_pulses_, program_pulses_};
    if (in_program_mode()) return {FlashPhase::PROGRAMMING, program_addr_, program_addr_, erase_pulses_, program_pulses_};
    return {FlashPhase::IDLE, 0, 0, erase_pulses_, program_pulses_};
  }
  unsigned programs_at(uint32_t addr) const { return program_pulses_at(addr); }

  // What a power cut now would leave (see FlashChip).
  void levels_if_cut_now(uint32_t first, uint32_t last, int32_t* levels) const;
  bool level_at_margin(int32_t level) const {
    return level >= FULL_CHARGE || (level <= 0 && level >= DEPLETION_LEVEL);
  }
  // The figures specimen_figures() gives for a chip of this seed, drawn afresh and not kept
  // (a survey of many seeds need not hold every specimen's cells).
  static std::vector<uint64_t> specimen_figures_of_seed(uint64_t seed);

  // Faults.
  void fail_program(uint32_t addr);                       // the byte never programs (nor depletes)
  void set_pulses_needed(uint32_t addr, unsigned pulses);  // adequate pulses before it takes
  void fail_erase(bool fail) { erase_fault_ = fail; }      // no cell ever reaches erased
  // The first `sequences` erase sequences leave every cell short of erased; later ones erase
  // normally (charge trapped in cells that were never driven to 00h evenly).
  void fail_first_erases(unsigned sequences) { failing_erase_sequences_ = sequences; }
  void clear_faults();

  // Counters for tests.
  unsigned program_pulses() const { return program_pulses_; }          // data writes
  unsigned short_program_pulses() const { return short_program_pulses_; }
  unsigned program_pulses_at(uint32_t addr) const { return per_byte_pulses_[addr & ADDRESS_MASK]; }
  unsigned erase_pulses() const { return erase_pulses_; }
  unsigned erase_sequences() const { return erase_sequences_; }
  uint64_t erase_time_ns() const { return dose_ns_; }  // dose given in the current sequence
  unsigned early_verify_reads() const { return early_verify_reads_; }
  unsigned ignored_writes() const { return ignored_writes_; }  // with Vpp low

 protected:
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
  enum class Sense : uint8_t { ARRAY, ERASE_VERIFY, PROGRAM_VERIFY };
  struct SlowByte {
    uint32_t addr;
    unsigned needed;
  };

  unsigned pulses_needed(uint32_t addr) const;
  // The dose the current sequence has given, up to now when a pulse is on.
  uint64_t dose_now_ns() const;
  // Every cell's level at the given dose of the current sequence, folded into level_.
  void fold_sequence();
  void begin_erase_pulse();
  void end_pulse();
  void command(uint32_t addr, uint8_t value);
  void apply_program_pulse();
  // What one program pulse that lasts its width adds to a 0 bit's cell at addr, and the level
  // it leaves a cell at `level` with (a depleted cell climbs from where it is, others from 0).
  int32_t program_step(uint32_t addr) const;
  static int32_t after_program_pulse(int32_t level, int32_t step);
  // The byte as a read with this sense sees it at the given dose (bit lines included).
  uint8_t sense(uint32_t addr, Sense how, uint64_t dose_ns);
  uint8_t leak_mask(uint32_t column, uint64_t dose_ns);
  uint8_t verify_read(uint32_t addr, Sense how);
  // How far the sequence dose has brought byte addr's cells down, in charge units; the level
  // of one cell so brought down (no depletion clamp); whether a cell has depleted.
  int64_t erased_charge(uint32_t addr, uint64_t dose_us) const {
    return erase_sequence_ ? int64_t(dose_us * FULL_CHARGE / need_us_[addr]) : 0;
  }
  int32_t level_at(uint32_t cell, int64_t erased) const {
    return int32_t(std::max<int64_t>(int64_t(level_[cell]) - erased, INT32_MIN / 2));
  }
  bool depleted_at(uint32_t cell, uint64_t dose_us) const;
  uint64_t depletion_dose_us(uint32_t cell) const;
  // What the erase laws need of one byte, found once for its eight cells: its erase time, its
  // over-erase dose T0 under the law, and whether it is a byte that never programs.
  struct ByteLaw {
    uint32_t need_us;
    double t0_us;
    bool dead;
  };
  ByteLaw byte_law(uint32_t addr) const {
    return {need_us_[addr], overshoot_us(addr), !dead_bytes_.empty() && never_programs(addr)};
  }
  // (Inlined even in instrumented builds: the loops over every cell call them a million times.)
  [[gnu::always_inline]] static uint64_t depletion_dose_us(int32_t level, const ByteLaw& law);
  [[gnu::always_inline]] static int32_t level_in_sequence(int32_t level, uint64_t dose_us, const ByteLaw& law);
  // A cell's level when the sequence is folded at this dose: the level the laws give, clamped
  // to the side of DEPLETION_LEVEL its depletion point puts it on.
  [[gnu::always_inline]] static int32_t folded_level(int32_t level, uint64_t dose_us, const ByteLaw& law);
  void recount_depleted();
  bool never_programs(uint32_t addr) const;
  // The over-erase dose T0 of byte addr's cells (us), under the law.
  double overshoot_us(uint32_t addr) const { return law_.own_share * need_us_[addr] + law_.chip_share * slowest_us_; }
  // A cell's level at the given dose of the current sequence (below 0 included).
  int32_t level_in_sequence(uint32_t cell, uint64_t dose_us) const;
  // The bits of byte addr whose levels lie in the marginal band; an array read through them.
  uint8_t marginal_bits(uint32_t addr) const;
  uint8_t marginal_read(uint32_t addr, uint8_t nominal);
  void remark_marginal(uint32_t addr);
  void rebuild_after_levels();

  const Clock& clock_;
  const FlashChipDescriptor& descriptor_;
  uint64_t seed_;
  DepletionLaw law_ = DEFAULT_DEPLETION_LAW;
  bool vpp_ = false;
  Mode mode_ = Mode::READ;
  uint64_t read_count_ = 0;
  std::vector<uint8_t> marginal_;  // per byte, outside a sequence: its bits in the marginal band

  // The specimen, shared by the chips of one seed.
  std::shared_ptr<const void> specimen_;
  const uint32_t* need_us_ = nullptr;  // per byte
  const uint8_t* pulses_ = nullptr;    // per byte: program pulses for full charge
  uint32_t slowest_us_ = 0;

  // Cell levels: at the start of the current erase sequence, or now outside one.
  std::vector<int32_t> level_;  // SIZE * 8, cell = addr * 8 + bit
  std::array<uint8_t, SIZE> array_;     // array reads of level_ (outside a sequence)
  std::array<uint8_t, SIZE> snapshot_;  // what contents() hands out
  // Bit lines: depleted cells per column and bit (outside a sequence); during a sequence, the
  // smallest dose at which a cell of the column and bit depletes.
  std::vector<uint16_t> depleted_count_;     // COLUMNS * 8
  std::vector<uint64_t> column_depletion_us_;  // COLUMNS * 8
  std::array<uint8_t, COLUMNS> leak_{};  // columns' leaking bits at leak_dose_us_
  uint64_t leak_dose_us_ = ~0ull;

  uint64_t pulse_start_ns_ = 0;
  uint32_t program_addr_ = 0;  // latched by the program data write
  uint8_t program_data_ = 0;
  uint32_t erase_verify_addr_ = 0;  // latched by the erase-verify command write
  uint64_t verify_cmd_ns_ = 0;

  bool erase_sequence_ = false;  // erase pulses given since the last program pulse
  uint64_t dose_ns_ = 0;         // erase dose given in this sequence (ended pulses)
  uint64_t dose_cap_ns_ = ~0ull;  // a faulty erase stops short of erasing any cell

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
  uint64_t bus_writes_ = 0;
};

// The pulse chip as the board carries it: the FlashChip interface over the core, each call
// passed straight on. Everything else of the core (its figures, faults and counters) is the
// chip's own public interface.
class PulseFlashChip final : public FlashChipOnCore<PulseFlashCore> {
 public:
  // A specimen of the chip `descriptor` describes: a pulse chip of SIZE bytes. The descriptor
  // outlives the chip (the board profiles name static ones).
  explicit PulseFlashChip(const Clock& clock, uint64_t seed = DEFAULT_SEED,
                          const FlashChipDescriptor& descriptor = DESCRIPTOR)
      : FlashChipOnCore(clock, seed, descriptor) {}

  void set_vpp(bool on) override {
    // Switching Vpp off cuts short what is under way.
    if (!on && vpp_) note_interruption(PulseFlashCore::operation_under_way(), clock_.now_ns());
    PulseFlashCore::set_vpp(on);
  }
  bool next_write_is_program_data() const override { return awaiting_program_data(); }
  unsigned chip_erases() const override { return erase_sequences(); }
  unsigned depleted_cells() override { return PulseFlashCore::depleted_cells(); }
  unsigned programs_at(uint32_t addr) const override { return program_pulses_at(addr); }
  std::unique_ptr<FlashChip> copy() const override { return std::make_unique<PulseFlashChip>(*this); }
};

}  // namespace sim
