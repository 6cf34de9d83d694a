// The pulse-programmed flash's command register, its cells' charge and its bit lines.
#include "sim/pulse_flash_chip.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "sim/board_faults.h"
#include <cmath>
#include <map>
#include <memory>
#include <mutex>

namespace sim {

namespace {

// The cells' figures of one specimen: drawn once per seed and shared by its chips.
struct Specimen {
  std::vector<uint32_t> need_us;
  std::vector<uint8_t> pulses;
  uint32_t slowest_us = 0;
};

class SplitMix {
 public:
  explicit SplitMix(uint64_t seed) : s_(seed) {}
  uint64_t next() {
    uint64_t z = (s_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  double unit() { return double(next() >> 11) * (1.0 / 9007199254740992.0); }

 private:
  uint64_t s_;
};

// Draws the specimen of a seed byte by byte, in address order: each(addr, need_us, pulses).
// Returns the slowest byte's erase time.
template <class Each>
uint32_t draw_bytes(uint64_t seed, Each&& each) {
  SplitMix rng(seed ^ 0x28F010ull);
  // The chip erase time: mostly about a second, some fast, some slow up to 9.5 s.
  const double u = rng.unit();
  double chip_s;
  if (u < 0.15) chip_s = 0.3 + 0.4 * rng.unit();
  else if (u < 0.85) chip_s = 0.7 + 0.7 * rng.unit();
  else chip_s = 1.4 * std::pow(9.5 / 1.4, rng.unit());
  const double chip_us = chip_s * 1e6;
  uint32_t slowest_us = 0;
  for (uint32_t a = 0; a < PulseFlashChip::SIZE; ++a) {
    double g;
    if (rng.unit() < 0.03) g = 0.2 + 0.3 * rng.unit();
    else g = 0.5 + 0.5 * (rng.unit() + rng.unit() + rng.unit()) / 3.0;
    const uint32_t need = std::max<uint32_t>(1, uint32_t(chip_us * g + 0.5));
    slowest_us = std::max(slowest_us, need);
    const double w = rng.unit();
    each(a, need, uint8_t(w < 0.95 ? 1 : w < 0.985 ? 2 : w < 0.995 ? 3 : 4));
  }
  return slowest_us;
}

std::shared_ptr<const Specimen> draw_specimen(uint64_t seed) {
  auto sp = std::make_shared<Specimen>();
  sp->need_us.resize(PulseFlashChip::SIZE);
  sp->pulses.resize(PulseFlashChip::SIZE);
  uint32_t* need_us = sp->need_us.data();
  uint8_t* pulses = sp->pulses.data();
  sp->slowest_us = draw_bytes(seed, [&](uint32_t a, uint32_t need, uint8_t k) {
    need_us[a] = need;
    pulses[a] = k;
  });
  return sp;
}

std::shared_ptr<const Specimen> specimen(uint64_t seed) {
  static std::mutex m;
  static std::map<uint64_t, std::shared_ptr<const Specimen>> cache;
  std::lock_guard<std::mutex> lock(m);
  auto& slot = cache[seed];
  if (!slot) slot = draw_specimen(seed);
  return slot;
}

// The leak cache's key outside an erase sequence (no dose reaches it).
constexpr uint64_t OUTSIDE_SEQUENCE = ~0ull - 1;

uint64_t mix64(uint64_t z) {
  z += 0x9E3779B97F4A7C15ull;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

}  // namespace

PulseFlashCore::PulseFlashCore(const Clock& clock, uint64_t seed, const FlashChipDescriptor& descriptor)
    : clock_(clock),
      descriptor_(descriptor),
      seed_(seed),
      marginal_(SIZE, 0),
      level_(size_t(SIZE) * 8, 0),
      depleted_count_(COLUMNS * 8, 0),
      column_depletion_us_(COLUMNS * 8, 0),
      per_byte_pulses_(SIZE, 0) {
  if (descriptor.kind != FlashChipKind::PULSE || descriptor.size != SIZE || descriptor.block_count != 1)
    throw std::invalid_argument(std::string("not a pulse chip of this model's size: ") + descriptor.part);
  const auto sp = specimen(seed);
  need_us_ = sp->need_us.data();
  pulses_ = sp->pulses.data();
  slowest_us_ = sp->slowest_us;
  specimen_ = sp;
  array_.fill(0xFF);  // every cell erased
}

unsigned PulseFlashCore::pulses_needed(uint32_t addr) const {
  for (const SlowByte& s : slow_bytes_)
    if (s.addr == addr) return s.needed;
  return pulses_[addr];
}

uint64_t PulseFlashCore::dose_now_ns() const {
  uint64_t d = dose_ns_;
  if (mode_ == Mode::ERASING) d += std::min(clock_.now_ns() - pulse_start_ns_, ERASE_STOP_NS);
  return std::min(d, dose_cap_ns_);
}

inline uint64_t PulseFlashCore::depletion_dose_us(int32_t level, const ByteLaw& law) {
  const int64_t l0 = level;
  if (l0 < DEPLETION_LEVEL) return 0;
  // A byte that will not program is stuck at the erased level: it takes no charge and loses
  // none.
  if (law.dead) return ~0ull;
  const double t0 = law.t0_us;
  // Below 0: the part of T0 still to go. Charged: first down to 0, then all of T0.
  if (l0 <= 0) return std::max<uint64_t>(1, uint64_t(t0 * double(l0 - DEPLETION_LEVEL) / double(-DEPLETION_LEVEL)));
  return uint64_t(l0) * law.need_us / FULL_CHARGE + uint64_t(t0);
}

uint64_t PulseFlashCore::depletion_dose_us(uint32_t cell) const { return depletion_dose_us(level_[cell], byte_law(cell >> 3)); }

inline int32_t PulseFlashCore::level_in_sequence(int32_t level, uint64_t dose_us, const ByteLaw& law) {
  const int32_t l0 = level;
  if (law.dead) return l0;
  // Above 0 the byte's own erase rate; below it the steady way towards depletion, T0 per
  // half a full charge.
  uint64_t below_us = dose_us;  // the dose spent below 0
  int32_t start = l0;
  if (l0 > 0) {
    const uint64_t to_zero = uint64_t(l0) * law.need_us / FULL_CHARGE;
    if (dose_us <= to_zero) return int32_t(int64_t(l0) - int64_t(dose_us * FULL_CHARGE / law.need_us));
    below_us = dose_us - to_zero;
    start = 0;
  }
  const double t0 = std::max(1.0, law.t0_us);
  const double l = double(start) + double(DEPLETION_LEVEL) * double(below_us) / t0;
  return int32_t(std::max<double>(l, DEPLETION_FLOOR));
}

int32_t PulseFlashCore::level_in_sequence(uint32_t cell, uint64_t dose_us) const {
  if (!erase_sequence_) return level_[cell];
  return level_in_sequence(level_[cell], dose_us, byte_law(cell >> 3));
}

inline int32_t PulseFlashCore::folded_level(int32_t level, uint64_t dose_us, const ByteLaw& law) {
  const int32_t f = level_in_sequence(level, dose_us, law);
  // The depletion point is reached exactly when the level passes DEPLETION_LEVEL; rounding
  // must not put a cell on the other side of it from what the bit lines showed.
  if (dose_us >= depletion_dose_us(level, law)) return std::min(f, DEPLETION_LEVEL - 1);
  return std::max(f, DEPLETION_LEVEL);
}

bool PulseFlashCore::depleted_at(uint32_t cell, uint64_t dose_us) const {
  if (!erase_sequence_) return level_[cell] < DEPLETION_LEVEL;
  return dose_us >= depletion_dose_us(cell);
}

uint8_t PulseFlashCore::leak_mask(uint32_t column, uint64_t dose_us) {
  if (dose_us != leak_dose_us_) {
    for (uint32_t c = 0; c < COLUMNS; ++c) {
      uint8_t m = 0;
      for (unsigned b = 0; b < 8; ++b) {
        const bool leaks = erase_sequence_ ? dose_us >= column_depletion_us_[c * 8 + b]
                                           : depleted_count_[c * 8 + b] != 0;
        if (leaks) m = uint8_t(m | 1u << b);
      }
      leak_[c] = m;
    }
    leak_dose_us_ = dose_us;
  }
  return leak_[column];
}

uint8_t PulseFlashCore::sense(uint32_t addr, Sense how, uint64_t dose_ns) {
  const uint64_t dose_us = dose_ns / 1000;
  const uint8_t leak = leak_mask(addr & COLUMN_MASK, erase_sequence_ ? dose_us : OUTSIDE_SEQUENCE);
  if (!erase_sequence_ && how == Sense::ARRAY) return uint8_t(array_[addr] | leak);
  const int32_t one_below = how == Sense::ARRAY ? ARRAY_READ_LEVEL : how == Sense::ERASE_VERIFY ? 1 : FULL_CHARGE;
  uint8_t v = leak;
  const uint32_t cell = addr * 8;
  const int64_t erased = erased_charge(addr, dose_us);
  for (unsigned b = 0; b < 8; ++b)
    if (level_at(cell + b, erased) < one_below) v = uint8_t(v | 1u << b);
  return v;
}

uint8_t PulseFlashCore::verify_read(uint32_t addr, Sense how) {
  const uint8_t v = sense(addr, how, dose_now_ns());
  if (clock_.now_ns() - verify_cmd_ns_ < VERIFY_RECOVERY_NS) {
    // The margin voltages have not settled: what comes out is not the cell.
    ++early_verify_reads_;
    return static_cast<uint8_t>(~v);
  }
  return v;
}

uint8_t PulseFlashCore::read(uint32_t addr) {
  addr &= ADDRESS_MASK;
  if (vpp_ && mode_ != Mode::READ) {
    switch (mode_) {
      case Mode::IDENTIFIER:
        return (addr & 1) ? descriptor_.device_id : descriptor_.manufacturer_id;
      case Mode::PROGRAMMING:
      case Mode::ERASING:
        // The array's sense amplifiers are not meant to be used during a pulse.
        return static_cast<uint8_t>(~sense(addr, Sense::ARRAY, dose_now_ns()));
      case Mode::PROGRAM_VERIFY:
        return verify_read(program_addr_, Sense::PROGRAM_VERIFY);
      case Mode::ERASE_VERIFY:
        return verify_read(erase_verify_addr_, Sense::ERASE_VERIFY);
      default:
        break;
    }
  }
  return marginal_read(addr, sense(addr, Sense::ARRAY, dose_now_ns()));
}

void PulseFlashCore::write(uint32_t addr, uint8_t value) {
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
      fold_sequence();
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

void PulseFlashCore::command(uint32_t addr, uint8_t value) {
  switch (value) {
    case CMD_READ:
    case CMD_RESET:
      mode_ = Mode::READ;
      break;
    case CMD_READ_IDENTIFIER:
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

void PulseFlashCore::begin_erase_pulse() {
  if (!erase_sequence_) {
    // A new erase sequence: each cell's depletion point follows from the charge it starts with.
    erase_sequence_ = true;
    ++erase_sequences_;
    dose_ns_ = 0;
    std::fill(column_depletion_us_.begin(), column_depletion_us_.end(), ~0ull);
    uint64_t shortest_us = ~0ull;  // the least dose that erases a charged cell
    const int32_t* level = level_.data();
    uint64_t* column = column_depletion_us_.data();
    for (uint32_t addr = 0; addr < SIZE; ++addr) {
      const ByteLaw law = byte_law(addr);
      uint64_t* m = column + (addr & COLUMN_MASK) * 8;
      const int32_t* l = level + addr * 8;
      for (unsigned b = 0; b < 8; ++b) {
        m[b] = std::min(m[b], depletion_dose_us(l[b], law));
        if (l[b] > 0) shortest_us = std::min(shortest_us, uint64_t(l[b]) * law.need_us / FULL_CHARGE);
      }
    }
    const bool failing = erase_fault_ || erase_sequences_ <= failing_erase_sequences_;
    dose_cap_ns_ = failing && shortest_us != ~0ull ? shortest_us * 900 : ~0ull;  // 90 % of it
    leak_dose_us_ = ~0ull;
  }
  mode_ = Mode::ERASING;
  pulse_start_ns_ = clock_.now_ns();
  ++erase_pulses_;
}

void PulseFlashCore::fold_sequence() {
  if (!erase_sequence_) return;
  const uint64_t dose_us = dose_now_ns() / 1000;
  int32_t* level = level_.data();
  for (uint32_t addr = 0; addr < SIZE; ++addr) {
    const ByteLaw law = byte_law(addr);
    int32_t* l = level + addr * 8;
    for (unsigned b = 0; b < 8; ++b) l[b] = folded_level(l[b], dose_us, law);
  }
  erase_sequence_ = false;
  dose_ns_ = 0;
  dose_cap_ns_ = ~0ull;
  rebuild_after_levels();
}

void PulseFlashCore::rebuild_after_levels() {
  for (uint32_t a = 0; a < SIZE; ++a) {
    uint8_t v = 0;
    for (unsigned b = 0; b < 8; ++b)
      if (level_[a * 8 + b] < ARRAY_READ_LEVEL) v = uint8_t(v | 1u << b);
    array_[a] = v;
    remark_marginal(a);
  }
  recount_depleted();
}

void PulseFlashCore::remark_marginal(uint32_t addr) { marginal_[addr] = marginal_bits(addr); }

uint8_t PulseFlashCore::marginal_bits(uint32_t addr) const {
  uint8_t m = 0;
  for (unsigned b = 0; b < 8; ++b) {
    const int32_t l = level_[addr * 8 + b];
    if (l > ARRAY_READ_LEVEL - MARGINAL_BAND && l < ARRAY_READ_LEVEL + MARGINAL_BAND) m = uint8_t(m | 1u << b);
  }
  return m;
}

uint8_t PulseFlashCore::marginal_read(uint32_t addr, uint8_t nominal) {
  const uint64_t count = read_count_++;
  uint8_t bits = 0;
  int32_t levels[8];
  if (!erase_sequence_) {
    bits = marginal_[addr];
    if (bits == 0) return nominal;
    for (unsigned b = 0; b < 8; ++b) levels[b] = level_[addr * 8 + b];
  } else {
    const uint64_t dose_us = dose_now_ns() / 1000;
    const int64_t erased = erased_charge(addr, dose_us);
    for (unsigned b = 0; b < 8; ++b) {
      levels[b] = level_at(addr * 8 + b, erased);
      if (levels[b] > ARRAY_READ_LEVEL - MARGINAL_BAND && levels[b] < ARRAY_READ_LEVEL + MARGINAL_BAND)
        bits = uint8_t(bits | 1u << b);
    }
    if (bits == 0) return nominal;
  }
  const uint8_t leak = leak_mask(addr & COLUMN_MASK, erase_sequence_ ? dose_now_ns() / 1000 : OUTSIDE_SEQUENCE);
  uint8_t v = nominal;
  for (unsigned b = 0; b < 8; ++b) {
    if (!(bits & (1u << b)) || (leak & (1u << b))) continue;
    // The chance of reading 1 falls across the band from its lower edge to its upper one.
    const uint64_t r = mix64(seed_ ^ mix64(count ^ (uint64_t(addr * 8 + b) << 40)));
    const double u = double(r >> 11) * (1.0 / 9007199254740992.0);
    const double p_one = double(ARRAY_READ_LEVEL + MARGINAL_BAND - levels[b]) / double(2 * MARGINAL_BAND);
    if (u < p_one) v = uint8_t(v | 1u << b);
    else v = uint8_t(v & ~(1u << b));
  }
  return v;
}

void PulseFlashCore::recount_depleted() {
  std::fill(depleted_count_.begin(), depleted_count_.end(), 0);
  for (uint32_t cell = 0; cell < SIZE * 8; ++cell)
    if (level_[cell] < DEPLETION_LEVEL) ++depleted_count_[((cell >> 3) & COLUMN_MASK) * 8 + (cell & 7)];
  leak_dose_us_ = ~0ull;
}

void PulseFlashCore::end_pulse() {
  const uint64_t width = clock_.now_ns() - pulse_start_ns_;
  if (mode_ == Mode::ERASING) {
    dose_ns_ = std::min(dose_ns_ + std::min(width, ERASE_STOP_NS), dose_cap_ns_);
    return;
  }
  // Programming moves charge onto the floating gates of the 0 bits; a pulse shorter than the
  // minimum width leaves the cell as it was.
  if (width < descriptor_.typical_program_ns) {
    ++short_program_pulses_;
    return;
  }
  apply_program_pulse();
}

int32_t PulseFlashCore::program_step(uint32_t addr) const {
  const int32_t k = int32_t(std::max(1u, pulses_needed(addr)));
  return (FULL_CHARGE + k - 1) / k;
}

int32_t PulseFlashCore::after_program_pulse(int32_t level, int32_t step) {
  return std::min((level < DEPLETION_LEVEL ? level : std::max(level, 0)) + step, FULL_CHARGE);
}

void PulseFlashCore::apply_program_pulse() {
  const uint32_t addr = program_addr_;
  if (never_programs(addr)) return;
  const int32_t step = program_step(addr);
  uint8_t v = array_[addr];
  uint8_t marginal = marginal_[addr];  // the bits not programmed keep their levels
  for (unsigned b = 0; b < 8; ++b) {
    if (program_data_ & (1u << b)) continue;
    int32_t& f = level_[addr * 8 + b];
    const bool was_depleted = f < DEPLETION_LEVEL;
    f = after_program_pulse(f, step);
    if (was_depleted && f >= DEPLETION_LEVEL) {
      --depleted_count_[(addr & COLUMN_MASK) * 8 + b];
      leak_dose_us_ = ~0ull;
    }
    if (f >= ARRAY_READ_LEVEL) v = uint8_t(v & ~(1u << b));
    if (f > ARRAY_READ_LEVEL - MARGINAL_BAND && f < ARRAY_READ_LEVEL + MARGINAL_BAND) marginal = uint8_t(marginal | 1u << b);
    else marginal = uint8_t(marginal & ~(1u << b));
  }
  array_[addr] = v;
  marginal_[addr] = marginal;
}

void PulseFlashCore::set_vpp(bool on) {
  if (on == vpp_) return;
  // Switching Vpp off ends a pulse in progress (the chip notes what it cut short); either way
  // the command register starts over.
  if (!on && (mode_ == Mode::PROGRAMMING || mode_ == Mode::ERASING)) end_pulse();
  mode_ = Mode::READ;
  vpp_ = on;
}

const std::array<uint8_t, PulseFlashCore::SIZE>& PulseFlashCore::contents() {
  const uint64_t dose = dose_now_ns();
  for (uint32_t a = 0; a < SIZE; ++a) snapshot_[a] = sense(a, Sense::ARRAY, dose);
  return snapshot_;
}

void PulseFlashCore::load(const uint8_t* bytes, size_t count) {
  if (mode_ == Mode::ERASING || mode_ == Mode::PROGRAMMING) mode_ = Mode::READ;
  erase_sequence_ = false;
  dose_ns_ = 0;
  dose_cap_ns_ = ~0ull;
  const uint32_t n = uint32_t(std::min<size_t>(count, SIZE));
  for (uint32_t a = 0; a < n; ++a) {
    for (unsigned b = 0; b < 8; ++b) level_[a * 8 + b] = (bytes[a] >> b) & 1 ? 0 : FULL_CHARGE;
    array_[a] = bytes[a];
    marginal_[a] = 0;
  }
  recount_depleted();
}

namespace {
// The chip erase time, and a digest of every byte's erase time and pulse count in address
// order.
uint64_t digest_step(uint64_t digest, uint32_t need_us, uint8_t pulses) {
  return mix64(digest ^ (uint64_t(need_us) << 8 | pulses));
}
std::vector<uint64_t> figures_of(const uint32_t* need_us, const uint8_t* pulses, uint32_t slowest_us) {
  uint64_t digest = 0;
  for (uint32_t a = 0; a < PulseFlashChip::SIZE; ++a) digest = digest_step(digest, need_us[a], pulses[a]);
  return {uint64_t(slowest_us) * 1000, digest};
}
}  // namespace

std::vector<uint64_t> PulseFlashCore::specimen_figures() const { return figures_of(need_us_, pulses_, slowest_us_); }

std::vector<uint64_t> PulseFlashCore::specimen_figures_of_seed(uint64_t seed) {
  // Digested as drawn: a survey of many seeds holds no specimen's cells.
  uint64_t digest = 0;
  const uint32_t slowest_us = draw_bytes(seed, [&](uint32_t, uint32_t need, uint8_t k) { digest = digest_step(digest, need, k); });
  return {uint64_t(slowest_us) * 1000, digest};
}

void PulseFlashCore::levels_if_cut_now(uint32_t first, uint32_t last, int32_t* out) const {
  // As save_cells() after a cut: a program pulse that has lasted its minimum width adds its
  // step (apply_program_pulse), an erase pulse's dose counts up to now (dose_now_ns), and the
  // sequence is folded with its depletion clamp (fold_sequence). A program pulse starts only
  // after a fold, so the two never meet.
  const bool program_lands = mode_ == Mode::PROGRAMMING && clock_.now_ns() - pulse_start_ns_ >= descriptor_.typical_program_ns &&
                             !never_programs(program_addr_);
  const int32_t step = program_lands ? program_step(program_addr_) : 0;
  const uint64_t dose_us = dose_now_ns() / 1000;
  const bool plain_cells = dead_bytes_.empty();
  const int32_t* level = level_.data();
  for (uint32_t a = first; a <= last && a < SIZE; ++a) {
    const ByteLaw law = erase_sequence_ ? byte_law(a) : ByteLaw{};
    for (unsigned b = 0; b < 8; ++b) {
      const int32_t l0 = level[a * 8 + b];
      int32_t f = l0;
      if (erase_sequence_) {
        const uint64_t to_zero = l0 > 0 ? uint64_t(l0) * law.need_us / FULL_CHARGE : 0;
        if (plain_cells && l0 > 0 && dose_us < to_zero) {
          // Still charged, short of its depletion point (which lies T0 beyond its zero).
          f = int32_t(int64_t(l0) - int64_t(dose_us * FULL_CHARGE / law.need_us));
        } else {
          f = folded_level(l0, dose_us, law);
        }
      }
      if (program_lands && a == program_addr_ && !(program_data_ & (1u << b))) f = after_program_pulse(f, step);
      out[size_t(a - first) * 8 + b] = f;
    }
  }
}

ChipInterruption PulseFlashCore::operation_under_way() const {
  if (mode_ == Mode::ERASING) return ChipInterruption::ERASE_PULSE;
  if (mode_ == Mode::PROGRAMMING) return ChipInterruption::PROGRAM_PULSE;
  if (erase_sequence_) return ChipInterruption::ERASE_SEQUENCE;
  return ChipInterruption::NONE;
}

bool PulseFlashCore::all_digital() {
  if (mode_ == Mode::ERASING || mode_ == Mode::PROGRAMMING) return false;
  const uint64_t dose_us = dose_now_ns() / 1000;
  const int32_t* level = level_.data();
  for (uint32_t addr = 0; addr < SIZE; ++addr) {
    const ByteLaw law = erase_sequence_ ? byte_law(addr) : ByteLaw{};
    for (unsigned b = 0; b < 8; ++b) {
      const int32_t l0 = level[addr * 8 + b];
      const int32_t l = erase_sequence_ ? level_in_sequence(l0, dose_us, law) : l0;
      if (l != FULL_CHARGE && (l > 0 || l < DEPLETION_LEVEL)) return false;
      if (erase_sequence_ && dose_us >= depletion_dose_us(l0, law)) return false;
    }
  }
  return true;
}

ChipCells PulseFlashCore::save_cells() {
  // A pulse under way ends here, as the power's end ends it; the erase sequence is folded
  // into the levels (a cell's future depends on its level alone, so nothing is lost).
  if (mode_ == Mode::ERASING || mode_ == Mode::PROGRAMMING) {
    end_pulse();
    mode_ = Mode::READ;
  }
  fold_sequence();
  ChipCells out;
  out.read_count = read_count_;
  for (uint32_t a = 0; a < SIZE; ++a) {
    const uint8_t file = uint8_t(array_[a] | leak_mask(a & COLUMN_MASK, OUTSIDE_SEQUENCE));
    for (unsigned b = 0; b < 8; ++b) {
      const uint32_t cell = a * 8 + b;
      const int32_t rail = (file >> b) & 1 ? 0 : FULL_CHARGE;
      if (level_[cell] != rail) out.levels.push_back({cell, level_[cell]});
    }
  }
  return out;
}

bool PulseFlashCore::restore_cells(const uint8_t* bytes, size_t count, const ChipCells& cells, std::string* why) {
  for (const auto& c : cells.levels) {
    if (c.first >= SIZE * 8) {
      *why = "a cell beyond the chip's 131,072 bytes";
      return false;
    }
    if (c.second < DEPLETION_FLOOR || c.second > FULL_CHARGE) {
      *why = "a cell level outside the chip's range";
      return false;
    }
  }
  load(bytes, count);
  for (const auto& c : cells.levels) level_[c.first] = c.second;
  read_count_ = cells.read_count;
  rebuild_after_levels();
  return true;
}

unsigned PulseFlashCore::depleted_cells() {
  const uint64_t dose_us = dose_now_ns() / 1000;
  const int32_t* level = level_.data();
  unsigned n = 0;
  if (!erase_sequence_) {
    for (uint32_t cell = 0; cell < SIZE * 8; ++cell) n += level[cell] < DEPLETION_LEVEL;
    return n;
  }
  for (uint32_t addr = 0; addr < SIZE; ++addr) {
    const ByteLaw law = byte_law(addr);
    for (unsigned b = 0; b < 8; ++b) n += dose_us >= depletion_dose_us(level[addr * 8 + b], law);
  }
  return n;
}

unsigned PulseFlashCore::partial_cells() {
  const uint64_t dose_us = dose_now_ns() / 1000;
  const int32_t* level = level_.data();
  unsigned n = 0;
  for (uint32_t addr = 0; addr < SIZE; ++addr) {
    const int64_t erased = erased_charge(addr, dose_us);
    const ByteLaw law = erase_sequence_ ? byte_law(addr) : ByteLaw{};
    for (unsigned b = 0; b < 8; ++b) {
      const uint32_t cell = addr * 8 + b;
      const int32_t f = level_at(cell, erased);
      const bool depleted = erase_sequence_ ? dose_us >= depletion_dose_us(level[cell], law) : level[cell] < DEPLETION_LEVEL;
      n += f > 0 && f < FULL_CHARGE && !depleted;
    }
  }
  return n;
}

bool PulseFlashCore::never_programs(uint32_t addr) const {
  return std::find(dead_bytes_.begin(), dead_bytes_.end(), addr) != dead_bytes_.end();
}

void PulseFlashCore::fail_program(uint32_t addr) { dead_bytes_.push_back(addr & ADDRESS_MASK); }

void PulseFlashCore::set_pulses_needed(uint32_t addr, unsigned pulses) {
  addr &= ADDRESS_MASK;
  for (SlowByte& s : slow_bytes_) {
    if (s.addr == addr) {
      s.needed = pulses;
      return;
    }
  }
  slow_bytes_.push_back({addr, pulses});
}

void PulseFlashCore::clear_faults() {
  erase_fault_ = false;
  failing_erase_sequences_ = 0;
  dead_bytes_.clear();
  slow_bytes_.clear();
}

}  // namespace sim

namespace sim {

std::unique_ptr<FlashChip> make_pulse_flash_chip(const FlashChipDescriptor& descriptor, const Clock& clock,
                                                 uint64_t seed, const BoardFaults& f) {
  auto chip = std::make_unique<PulseFlashChip>(clock, seed, descriptor);
  for (uint32_t a : f.unprogrammable_bytes) chip->fail_program(a);
  for (const auto& s : f.slow_bytes) chip->set_pulses_needed(s.first, s.second);
  chip->fail_erase(f.chip_erase_fails);
  chip->fail_first_erases(f.failing_first_erases);
  return chip;
}

FlashPhase PulseFlashCore::phase(uint32_t last_address, bool /*last_was_write*/) const {
  if (!vpp_) return {};
  if (in_erase_mode()) return {FlashPhase::ERASING, last_address};
  if (in_program_mode()) return {FlashPhase::PROGRAMMING, program_addr_};
  return {};  // between passes
}

}  // namespace sim
