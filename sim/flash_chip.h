// What the board sees of its flash chip: bus cycles, the Vpp pin (and, on chips that have it,
// RP# at its high voltage), the array as it stands, and enough of the chip's state for a live
// view and for the tools that watch a run. Each chip model describes itself with a descriptor: its identifier, size, blocks and
// datasheet times. A board profile names the descriptor of the chip it carries, and the
// descriptor builds the chip.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "sim/clock.h"

namespace sim {

struct BoardFaults;
class FlashChip;
struct FlashChipDescriptor;

// One erase block: its chip addresses and its erase time, typical and maximum. A bulk-erase
// chip has one block, the whole chip.
struct FlashBlock {
  uint32_t first;
  uint32_t last;
  uint64_t typical_erase_ns;
  uint64_t max_erase_ns;
};

// How a chip is erased and programmed: the whole array by timed pulses the program gives and
// verifies, or by blocks and bytes behind a write state machine with a boot block.
enum class FlashChipKind : uint8_t { PULSE, BOOT_BLOCK };

struct FlashChipDescriptor {
  const char* part;  // the part number, for reports
  uint8_t manufacturer_id;
  uint8_t device_id;
  uint32_t size;
  unsigned block_count;
  std::array<FlashBlock, 4> blocks;
  // One byte program: the program time of a chip with a write state machine, or the shortest
  // pulse that moves charge and the chip's stop timer on a pulse-programmed one.
  uint64_t typical_program_ns;
  uint64_t max_program_ns;
  // Builds a specimen of the chip this descriptor describes: the model of its kind, with the
  // figures above.
  std::unique_ptr<FlashChip> (*build)(const FlashChipDescriptor& descriptor, const Clock& clock, uint64_t seed,
                                      const BoardFaults& faults);
  FlashChipKind kind;

  // A specimen of this chip on the given clock, with the faults the board was built with.
  std::unique_ptr<FlashChip> make(const Clock& clock, uint64_t seed, const BoardFaults& faults) const {
    return build(*this, clock, seed, faults);
  }
};

// What a chip keeps from one power-on to the next beyond the bytes an array read gives: the
// level of every cell that is not where its array bit puts it (off the rails, or hidden behind
// a leaking bit line), and how far its marginal-read generator has got. A level is the cell's
// charge in units of CELL_FULL_CHARGE: a 0 bit programmed with margin holds CELL_FULL_CHARGE,
// a 1 bit erased with margin 0 or less; the rail of a cell is the one its array bit names.
constexpr int32_t CELL_FULL_CHARGE = 1 << 16;
struct ChipCells {
  uint64_t read_count = 0;  // the program's bus reads the chip has answered
  std::vector<std::pair<uint32_t, int32_t>> levels;  // cell (address * 8 + bit), level; ascending
};

// What a loss of Vpp, a power cut or a reset cut short: the state kept names it.
enum class ChipInterruption : uint8_t {
  NONE = 0,
  ERASE_PULSE = 1,     // a pulse chip's erase pulse was on
  PROGRAM_PULSE = 2,   // a pulse chip's program pulse was on
  ERASE_SEQUENCE = 3,  // a pulse chip between the erase pulses of one erase
  BLOCK_ERASE = 4,     // a write state machine's block erase
  BYTE_PROGRAM = 5,    // a write state machine's byte program
  SUSPENDED_ERASE = 6, // a block erase held by erase suspend
};
const char* interruption_name(ChipInterruption what);

// What the chip is doing, as a live view reports it.
struct FlashPhase {
  enum Kind : uint8_t { IDLE, ERASING, PROGRAMMING, VERIFYING };
  Kind kind = IDLE;
  uint32_t address = 0;  // the chip address the phase has reached
};

// What the chip itself is doing now, read from its own state (no bus cycle needed), and what
// it has done since it was made: for tools that watch a run.
struct FlashActivity {
  FlashPhase::Kind operation = FlashPhase::IDLE;  // ERASING or PROGRAMMING while one is under way
  uint32_t first = 0, last = 0;  // the chip addresses it acts on: the byte, or the block or chip erased
  unsigned erases = 0;    // erase pulses given, or block erases begun
  unsigned programs = 0;  // program pulses given, or program commands taken
};

class FlashChip {
 public:
  virtual ~FlashChip() = default;
  virtual const FlashChipDescriptor& descriptor() const = 0;

  // Bus cycles at chip addresses.
  virtual uint8_t read(uint32_t addr) = 0;
  virtual void write(uint32_t addr, uint8_t value) = 0;
  // Pins: 12 V on Vpp, and RP# at its high voltage (boot block unlocked) on chips that have one.
  virtual void set_vpp(bool on) = 0;
  virtual bool vpp() const = 0;
  virtual void set_reset_high_voltage(bool /*on*/) {}

  // The array as a normal read would see it now; loading makes a fresh chip holding the bytes.
  virtual std::vector<uint8_t> array_now() = 0;
  virtual void load(const uint8_t* bytes, size_t count) = 0;

  // For a live view: the chip's phase given the latest bus cycle the board passed it; whether
  // the next write is a program command's data; how many whole-chip erases it has begun.
  virtual FlashPhase phase(uint32_t last_address, bool last_was_write) const = 0;
  virtual bool next_write_is_program_data() const { return false; }
  virtual unsigned chip_erases() const { return 0; }

  // Cells an array read cannot tell from good ones: neither erased nor programmed with margin,
  // and over-erased (depleted) ones.
  virtual unsigned partial_cells() = 0;
  virtual unsigned depleted_cells() { return 0; }

  // The chip kept between power cycles (the state file beside the flash file). The specimen's
  // figures as the seed draws them, so that a saved chip is known for the same specimen.
  virtual std::vector<uint64_t> specimen_figures() const = 0;
  // Every cell at a rail, no operation under way: the flash file alone says all.
  virtual bool all_digital() = 0;
  // The cells as they stand now, an operation under way counted up to this instant and then
  // left (what the power's end leaves).
  virtual ChipCells save_cells() = 0;
  // The chip as saved: the array bytes a flash file holds and the cells kept beside it. False
  // with the reason when the cells do not fit this chip (an address beyond it).
  virtual bool restore_cells(const uint8_t* bytes, size_t count, const ChipCells& cells, std::string* why) = 0;
  // The operation the latest loss of Vpp or reset cut short, and the machine time of it.
  virtual ChipInterruption interruption() const { return interruption_; }
  uint64_t interruption_ns() const { return interruption_ns_; }
  // Whatever is under way now, as a power cut would find it.
  virtual ChipInterruption operation_under_way() const = 0;
  // RP# driven low (a reset), on chips that have the pin.
  virtual void set_reset_low(bool /*low*/) {}

  // For tools and reports: the chip's own operation and counts; how many program pulses or
  // commands the byte at addr has taken.
  virtual FlashActivity activity() const = 0;
  virtual unsigned programs_at(uint32_t addr) const = 0;

  // For a rehearsal that watches a run and asks at each moment what a power cut then would
  // leave, without disturbing the chip. A copy of the chip as it stands (on the same clock,
  // used at the same instant: set_vpp(false) on it is the cut, array_now() and save_cells()
  // what the cut leaves).
  virtual std::unique_ptr<FlashChip> copy() const = 0;
  // The levels a power cut at this instant would leave in the cells of bytes [first, last], as
  // save_cells() would keep them (an operation under way counted up to now and then left):
  // levels[(addr - first) * 8 + bit].
  virtual void levels_if_cut_now(uint32_t first, uint32_t last, int32_t* levels) const = 0;
  // Whether a cell left at `level` is at margin: erased or programmed with margin, not
  // depleted (what partial_cells() and depleted_cells() count against).
  virtual bool level_at_margin(int32_t level) const = 0;
  // When the operation under way ends by itself (a write state machine's), 0 when it has no
  // end of its own (a pulse the program ends) or nothing is under way.
  virtual uint64_t operation_ends_ns() const { return 0; }

 protected:
  void note_interruption(ChipInterruption what, uint64_t now_ns) {
    if (what == ChipInterruption::NONE) return;
    interruption_ = what;
    interruption_ns_ = now_ns;
  }

 private:
  ChipInterruption interruption_ = ChipInterruption::NONE;
  uint64_t interruption_ns_ = 0;
};

// A chip model whose state and rules live in a plain core class (no virtual calls inside the
// per-cycle work, nor the dynamic-type checks an instrumented build adds to a polymorphic
// class's member accesses), offered to the board through the FlashChip interface. What every
// such chip passes straight on to its core is said here once; the chip adds what differs.
template <class Core>
class FlashChipOnCore : public FlashChip, public Core {
 public:
  using Core::Core;

  const FlashChipDescriptor& descriptor() const override { return Core::descriptor(); }
  uint8_t read(uint32_t addr) override { return Core::read(addr); }
  void write(uint32_t addr, uint8_t value) override { Core::write(addr, value); }
  bool vpp() const override { return Core::vpp(); }
  std::vector<uint8_t> array_now() override { return Core::array_now(); }
  void load(const uint8_t* bytes, size_t count) override { Core::load(bytes, count); }
  FlashPhase phase(uint32_t last_address, bool last_was_write) const override {
    return Core::phase(last_address, last_was_write);
  }
  unsigned partial_cells() override { return Core::partial_cells(); }
  std::vector<uint64_t> specimen_figures() const override { return Core::specimen_figures(); }
  bool all_digital() override { return Core::all_digital(); }
  ChipCells save_cells() override { return Core::save_cells(); }
  bool restore_cells(const uint8_t* bytes, size_t count, const ChipCells& cells, std::string* why) override {
    return Core::restore_cells(bytes, count, cells, why);
  }
  ChipInterruption operation_under_way() const override { return Core::operation_under_way(); }
  FlashActivity activity() const override { return Core::activity(); }
  void levels_if_cut_now(uint32_t first, uint32_t last, int32_t* levels) const override {
    Core::levels_if_cut_now(first, last, levels);
  }
  bool level_at_margin(int32_t level) const override { return Core::level_at_margin(level); }
};

}  // namespace sim
