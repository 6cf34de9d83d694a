// romflash-bench --power-cuts: a rehearsal of power failures. For every family (the block
// board with and without /B) and every chip specimen of a named set, one good update is run
// and watched: at every change of the flash (each erase pulse and program pulse ended, each
// step of a block erase, each byte the block chip programs), at seeded instants inside those
// operations and on a grid of machine time, the chip is asked what a power cut at that
// instant would leave, without disturbing it, and that is classified: `old` or `new` when the
// whole flash is that image with every cell at margin, `boot block` when the block board's boot
// block (its top 8 KiB) is one image's with every cell there at margin, else `dead`. Keeping
// counters of the bytes that differ from each image, updated from the bytes each operation
// touches, makes one classification cost what the flash changed since the last.
//
// The same run is then repeated (it is deterministic) to copy the chip at the instants picked
// for retries and checks: a retry powers the board on with the chip exactly as the cut left it
// and runs the update again, which must end with the new image at margin; a check cuts the
// power at the same nanosecond in a fresh run and compares flash, cells and the interruption
// the chip records with the copy. Resets are real runs, sampled. One process per configuration
// and specimen, spread over the processors this process may use.
#include "bench/power_cuts.h"

#include "bench/options.h"

#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "sim/block_flash_chip.h"
#include "sim/board.h"
#include "sim/machine.h"
#include "sim/pulse_flash_chip.h"
#include "tools/common/cli.h"
#include "tools/common/files.h"
#include "tools/datafile/datafile.h"
#include "tools/runner/flash_phases.h"
#include "tools/runner/session.h"

namespace {

constexpr uint32_t BOOT_BLOCK = 0x1E000;
constexpr uint64_t SEEDS_SURVEYED = 1000;  // specimens are chosen among seeds 1 to this
constexpr size_t SPECIMENS = 8;            // per chip kind
constexpr unsigned ERASE_STEPS = 100;      // a block erase is looked at in 1 % steps of its time
constexpr unsigned BLOCK_ERASE_SAMPLES = 6;
constexpr unsigned ERASE_PULSE_SAMPLES = 2;
constexpr unsigned PROGRAM_SAMPLE_ONE_IN = 32;  // program operations with a sampled instant inside
const char* const UPDATE_KEYS = "Enter y n";

struct Config {
  sim::Family family;
  bool boot_block_switch;
  std::string name() const {
    return std::string(sim::family_name(family)) + (boot_block_switch ? " /B" : "");
  }
};

enum class Holds : uint8_t { Old, New, Erased, Zeroed, Partial };
const char* holds_name(Holds h) {
  switch (h) {
    case Holds::Old: return "old image";
    case Holds::New: return "new image";
    case Holds::Erased: return "erased (FFh)";
    case Holds::Zeroed: return "zeroed (00h)";
    case Holds::Partial: return "partial";
  }
  return "?";
}
const char* holds_word(Holds h) {
  switch (h) {
    case Holds::Old: return "old";
    case Holds::New: return "new";
    case Holds::Erased: return "erased";
    case Holds::Zeroed: return "zeroed";
    case Holds::Partial: return "partial";
  }
  return "?";
}
// What the board does at the next power-on. Cells without margin are damage: they read as
// chance has it, and the BIOS's own check (or its code) sits on them.
enum class Boots : uint8_t { Old, New, BootBlock, Dead };
const char* boots_name(Boots b) {
  switch (b) {
    case Boots::Old: return "old";
    case Boots::New: return "new";
    case Boots::BootBlock: return "boot block";
    case Boots::Dead: return "dead";
  }
  return "?";
}
const char* boots_cell(Boots b) { return b == Boots::Dead ? "**dead**" : boots_name(b); }
// Whether ROMFLASH can be run again on that board: from its own BIOS or from the boot block's
// diskette start.
bool can_retry(Boots b) { return b != Boots::Dead; }

enum class Retry : uint8_t { NotTried, Recovered, Failed };
const char* retry_name(Retry r) {
  switch (r) {
    case Retry::NotTried: return "not tried";
    case Retry::Recovered: return "recovered";
    case Retry::Failed: return "failed";
  }
  return "?";
}

// Double: a power cut, then a second one during the retry, at second_ns of the retry's own
// machine time.
enum class Kind : uint8_t { Power, Reset, Double };
const char* kind_name(Kind k) { return k == Kind::Power ? "power" : k == Kind::Reset ? "reset" : "double"; }

// Where in the flash's work an instant of the watched run fell.
enum class Where : uint8_t {
  Grid,
  AfterErasePulse,
  AfterProgramPulse,
  InsideErasePulse,
  InsideProgramPulse,
  EraseStep,
  InsideBlockErase,
  AfterByteProgram,
  InsideByteProgram,
};
const char* where_name(Where w) {
  switch (w) {
    case Where::Grid: return "grid";
    case Where::AfterErasePulse: return "after an erase pulse";
    case Where::AfterProgramPulse: return "after a program pulse";
    case Where::InsideErasePulse: return "inside an erase pulse";
    case Where::InsideProgramPulse: return "inside a program pulse";
    case Where::EraseStep: return "block erase step";
    case Where::InsideBlockErase: return "inside a block erase";
    case Where::AfterByteProgram: return "after a byte program";
    case Where::InsideByteProgram: return "inside a byte program";
  }
  return "?";
}

// One cut of a watched run, as the watch classified it.
struct Instant {
  uint64_t ns;
  Holds holds;
  Boots boots;
  Where where;
  Retry retry = Retry::NotTried;
};

// The chip as a cut left it: its array bytes, the cells between the rails, and what it records
// as cut short.
struct ChipLeft {
  std::vector<uint8_t> flash;
  sim::ChipCells cells;
  bool at_margin = false;  // every cell erased or programmed with margin, none depleted
  sim::ChipInterruption interruption = sim::ChipInterruption::NONE;
  uint64_t interruption_ns = 0;
};

// What a chip holds once the power is gone (the chip itself, or a copy of it cut).
ChipLeft left_by(sim::FlashChip& chip) {
  ChipLeft left;
  left.flash = chip.array_now();
  left.cells = chip.save_cells();
  left.at_margin = chip.partial_cells() == 0 && chip.depleted_cells() == 0;
  left.interruption = chip.interruption();
  left.interruption_ns = chip.interruption_ns();
  return left;
}

struct Reference {
  std::vector<uint8_t> old_bios, image, final_flash;
  std::vector<runner::FlashPhase> phases;
  uint64_t end_ns = 0;
  std::string outcome;
};

// A fresh directory for the simulated drive, removed afterwards.
struct Drive {
  std::string path;
  explicit Drive(const std::vector<uint8_t>& image) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "romflash-cuts-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) {
      std::perror("mkdtemp");
      std::exit(2);
    }
    path = tmpl;
    std::ofstream out(path + "/NEW.DAT", std::ios::binary);
    out.write(reinterpret_cast<const char*>(image.data()), std::streamsize(image.size()));
  }
  ~Drive() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

// A board ready for the update: the old BIOS in its flash (or the chip a cut left), the image
// on its drive.
struct Bench {
  Drive drive;
  std::unique_ptr<runner::Session> session;
  Bench(const Config& c, const Reference& ref, uint64_t seed, const ChipLeft* start) : drive(ref.image) {
    sim::MachineConfig config;
    config.board = sim::profile_for(c.family);
    config.directory = drive.path;
    config.chip_seed = seed;
    session = std::make_unique<runner::Session>(config);
    sim::Board& board = session->machine().board();
    if (start) {
      board.load_flash(start->flash);
      std::string why;
      if (!board.flash_chip().restore_cells(start->flash.data(), start->flash.size(), start->cells, &why)) {
        std::fprintf(stderr, "romflash-bench: the chip a cut left does not restore: %s\n", why.c_str());
        _exit(1);
      }
    } else {
      board.load_flash(ref.old_bios);
    }
    session->set_keys(*sim::parse_key_script(UPDATE_KEYS, nullptr));
  }
  sim::Machine& machine() { return session->machine(); }
  void run(const Config& c) {
    std::vector<std::string> args;
    if (c.boot_block_switch) args.push_back("/B");
    session->run(args);
  }
};

// One update, cut (power or reset) at `cut_ns` (0: not cut), on a chip that starts as `start`
// left it (null: the old BIOS, every cell at a rail); the chip it leaves.
ChipLeft run_once(const Config& c, const Reference& ref, uint64_t seed, uint64_t cut_ns, Kind kind,
                  sim::StopReason* reason, const ChipLeft* start = nullptr, uint64_t* end_ns = nullptr,
                  std::string* outcome = nullptr, std::vector<runner::FlashPhase>* phases = nullptr) {
  Bench b(c, ref, seed, start);
  if (cut_ns && kind != Kind::Reset) b.machine().power_off_at(cut_ns);
  if (cut_ns && kind == Kind::Reset) b.machine().reset_at(cut_ns);
  {
    std::unique_ptr<runner::FlashPhaseWatch> watch;
    if (phases) watch = std::make_unique<runner::FlashPhaseWatch>(b.machine());
    b.run(c);
    if (phases) *phases = watch->phases();
  }
  *reason = b.machine().stop_reason();
  if (end_ns) *end_ns = b.machine().clock().now_ns();
  if (outcome) *outcome = b.session->outcome();
  return left_by(b.machine().board().flash_chip());
}

// A boot-block flash board keeps its boot block unless /B asks for it.
bool has_boot_block(sim::Family f) { return sim::family_hardware(f) & sim::HW_BOOT_BLOCK_FLASH; }
uint32_t changeable_end(const Config& c) {
  // Without /B the block board never touches its boot block: erased and zeroed are judged on
  // what the run may change.
  return has_boot_block(c.family) && !c.boot_block_switch ? BOOT_BLOCK : sim::FLASH_SIZE;
}

bool all_of_value(const std::vector<uint8_t>& f, uint32_t end, uint8_t v) {
  return std::all_of(f.begin(), f.begin() + end, [v](uint8_t b) { return b == v; });
}

// A cell between the rails: neither erased (0 or below) nor programmed with margin.
bool between_rails(int32_t level) { return level > 0 && level < sim::CELL_FULL_CHARGE; }

struct Classes {
  Holds holds;
  Boots boots;
};

Classes classify(const Config& c, const Reference& ref, const ChipLeft& left) {
  const std::vector<uint8_t>& flash = left.flash;
  Classes r{Holds::Partial, Boots::Dead};
  const uint32_t changeable = changeable_end(c);
  if (flash == ref.old_bios) r.holds = Holds::Old;
  else if (flash == ref.final_flash) r.holds = Holds::New;
  else if (all_of_value(flash, changeable, 0xFF)) r.holds = Holds::Erased;
  else if (all_of_value(flash, changeable, 0x00)) r.holds = Holds::Zeroed;
  if (left.at_margin && r.holds == Holds::Old) r.boots = Boots::Old;
  else if (left.at_margin && r.holds == Holds::New) r.boots = Boots::New;
  else if (has_boot_block(c.family)) {
    // The boot block starts the board when it is one image's whole, every cell there at margin.
    bool boot_margin = true;
    for (const auto& cell : left.cells.levels)
      if (cell.first / 8 >= BOOT_BLOCK && between_rails(cell.second)) boot_margin = false;
    const auto top_equals = [&](const std::vector<uint8_t>& ref_bytes) {
      return std::equal(ref_bytes.begin() + BOOT_BLOCK, ref_bytes.end(), flash.begin() + BOOT_BLOCK);
    };
    if (boot_margin && (top_equals(ref.old_bios) || top_equals(ref.image))) r.boots = Boots::BootBlock;
  }
  return r;
}

// The owner's next step where the board can take it: the same update again, on the chip as
// the cut left it. It must end with the flash a good update leaves and every cell at margin.
Retry retry_from(const Config& c, const Reference& ref, uint64_t seed, const ChipLeft& left) {
  sim::StopReason reason;
  const ChipLeft after = run_once(c, ref, seed, 0, Kind::Power, &reason, &left);
  return after.flash == ref.final_flash && after.at_margin ? Retry::Recovered : Retry::Failed;
}

std::string seconds(uint64_t ns) {
  char s[32];
  std::snprintf(s, sizeof s, "%.3f", double(ns) / 1e9);
  return s;
}
// As romflash-sim --power-off-at takes it: seconds to the nanosecond.
std::string seconds9(uint64_t ns) {
  char s[40];
  std::snprintf(s, sizeof s, "%llu.%09llu", (unsigned long long)(ns / 1000000000ull),
                (unsigned long long)(ns % 1000000000ull));
  return s;
}

uint64_t mix(uint64_t z) {
  z += 0x9E3779B97F4A7C15ull;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}
// The sweep's own draws (sampled instants, picks), seeded: the same command gives the same cuts.
class Draws {
 public:
  explicit Draws(uint64_t seed) : s_(mix(seed ^ 0x5EEDC075ull)) {}
  uint64_t next() { return s_ = mix(s_); }
  uint64_t below(uint64_t n) { return n ? next() % n : 0; }

 private:
  uint64_t s_;
};

// ---- The watch on one run -------------------------------------------------------------------

// Follows a run's flash and classifies, at each instant it looks, what a power cut then would
// leave, from the levels the chip says the cut would leave in the bytes changed since the last
// look. It looks after every write the board passes the chip (a write ends a pulse or starts
// an operation), at seeded instants inside each operation and at the steps of a block erase
// (the machine's timed events, which fire at the first bus cycle that reaches their time: the
// cycle a real cut at that time would stop), and on a grid.
class CutWatch {
 public:
  CutWatch(sim::Machine& m, const Config& c, const Reference& ref, uint64_t draw_seed, uint64_t grid_ns)
      : machine_(m), chip_(m.board().flash_chip()), ref_(ref), changeable_(changeable_end(c)),
        boot_block_(has_boot_block(c.family)), draws_(draw_seed), grid_ns_(grid_ns) {
    value_ = ref.old_bios;
    margin_.assign(sim::FLASH_SIZE, 1);
    for (uint32_t a = 0; a < sim::FLASH_SIZE; ++a) count(a, +1);
    const sim::FlashActivity act = chip_.activity();
    seen_erases_ = act.erases;
    seen_programs_ = act.programs;
    m.board().observe_flash_writes([this](uint32_t, uint8_t, bool) {
      op_before_ = chip_.operation_under_way();
      machine_.at_time(machine_.clock().now_ns(), [this] { look(); });
    });
    schedule_grid(grid_ns_);
  }
  ~CutWatch() { machine_.board().observe_flash_writes(nullptr); }
  CutWatch(const CutWatch&) = delete;
  CutWatch& operator=(const CutWatch&) = delete;

  const std::vector<Instant>& instants() const { return instants_; }
  // What a cut at the end of the run would leave, as the watch counts it.
  Classes at_end() {
    refresh(chip_.operation_under_way());
    return current();
  }

 private:
  static bool changing(sim::ChipInterruption op) {
    return op == sim::ChipInterruption::ERASE_PULSE || op == sim::ChipInterruption::PROGRAM_PULSE ||
           op == sim::ChipInterruption::BLOCK_ERASE || op == sim::ChipInterruption::BYTE_PROGRAM;
  }
  static bool pulse(sim::ChipInterruption op) {
    return op == sim::ChipInterruption::ERASE_PULSE || op == sim::ChipInterruption::PROGRAM_PULSE;
  }

  // The counters of bytes that keep a cut from leaving one image or another.
  void count(uint32_t a, int d) {
    const uint8_t v = value_[a];
    const bool m = margin_[a];
    ne_old_ += d * (v != ref_.old_bios[a]);
    ne_final_ += d * (v != ref_.final_flash[a]);
    if (a < changeable_) {
      ne_ff_ += d * (v != 0xFF);
      ne_00_ += d * (v != 0x00);
    }
    no_margin_ += d * !m;
    if (a >= BOOT_BLOCK) {
      boot_ne_old_ += d * (v != ref_.old_bios[a]);
      boot_ne_image_ += d * (v != ref_.image[a]);
      boot_no_margin_ += d * !m;
    }
  }

  void widen(uint32_t first, uint32_t last) {
    dirty_first_ = std::min(dirty_first_, first);
    dirty_last_ = dirty_last_ == NONE ? last : std::max(dirty_last_, last);
  }

  // The bytes changed since the last look, as a cut now would leave them.
  void refresh(sim::ChipInterruption op) {
    if (changing(op)) widen(op_first_, op_last_);
    if (dirty_last_ == NONE) return;
    const uint32_t first = dirty_first_, last = std::min<uint32_t>(dirty_last_, sim::FLASH_SIZE - 1);
    levels_.resize(size_t(last - first + 1) * 8);
    chip_.levels_if_cut_now(first, last, levels_.data());
    for (uint32_t a = first; a <= last; ++a) {
      const int32_t* l = &levels_[size_t(a - first) * 8];
      uint8_t v = 0;
      bool m = true;
      for (unsigned b = 0; b < 8; ++b) {
        if (l[b] < sim::CELL_FULL_CHARGE / 2) v = uint8_t(v | 1u << b);
        m = m && chip_.level_at_margin(l[b]);
      }
      if (v == value_[a] && m == bool(margin_[a])) continue;
      count(a, -1);
      value_[a] = v;
      margin_[a] = m;
      count(a, +1);
    }
    dirty_first_ = NONE;
    dirty_last_ = NONE;
    // An operation still under way goes on changing its bytes: they stay to be looked at.
    if (changing(op)) widen(op_first_, op_last_);
  }

  void record(Where where) {
    const uint64_t now = machine_.clock().now_ns();
    if (machine_.stopped() || (!instants_.empty() && instants_.back().ns == now)) return;
    const sim::ChipInterruption op = chip_.operation_under_way();
    refresh(op);
    if (where != Where::EraseStep) {
      if (op == sim::ChipInterruption::ERASE_PULSE) where = Where::InsideErasePulse;
      else if (op == sim::ChipInterruption::PROGRAM_PULSE) where = Where::InsideProgramPulse;
      else if (op == sim::ChipInterruption::BLOCK_ERASE) where = Where::InsideBlockErase;
      else if (op == sim::ChipInterruption::BYTE_PROGRAM) where = Where::InsideByteProgram;
    }
    const Classes k = current();
    instants_.push_back({now, k.holds, k.boots, where});
  }

  Classes current() const {
    Holds holds = Holds::Partial;
    if (ne_old_ == 0) holds = Holds::Old;
    else if (ne_final_ == 0) holds = Holds::New;
    else if (ne_ff_ == 0) holds = Holds::Erased;
    else if (ne_00_ == 0) holds = Holds::Zeroed;
    Boots boots = Boots::Dead;
    if (no_margin_ == 0 && holds == Holds::Old) boots = Boots::Old;
    else if (no_margin_ == 0 && holds == Holds::New) boots = Boots::New;
    else if (boot_block_ && boot_no_margin_ == 0 && (boot_ne_old_ == 0 || boot_ne_image_ == 0)) boots = Boots::BootBlock;
    return {holds, boots};
  }

  // After a write the chip took: a pulse it ended, an operation it started.
  void look() {
    const sim::FlashActivity act = chip_.activity();
    const sim::ChipInterruption op = chip_.operation_under_way();
    if (act.erases != seen_erases_ || act.programs != seen_programs_) {
      seen_erases_ = act.erases;
      seen_programs_ = act.programs;
      if (changing(op)) {
        // The bytes it acts on, as the chip names them when it takes the operation up.
        op_first_ = act.first;
        op_last_ = act.last;
        widen(op_first_, op_last_);
        begin_samples(op);
      }
    }
    if (pulse(op_before_) && !pulse(op))
      record(op_before_ == sim::ChipInterruption::ERASE_PULSE ? Where::AfterErasePulse : Where::AfterProgramPulse);
    op_before_ = op;
  }

  // The instants to look at inside the operation that has just begun, and where it ends.
  void begin_samples(sim::ChipInterruption op) {
    const uint64_t now = machine_.clock().now_ns();
    const uint64_t ends = chip_.operation_ends_ns();
    samples_.clear();
    next_sample_ = 0;
    ++generation_;
    if (op == sim::ChipInterruption::ERASE_PULSE) {
      // A 10 ms pulse and its stop timer.
      for (unsigned i = 0; i < ERASE_PULSE_SAMPLES; ++i)
        samples_.push_back({now + 1 + draws_.below(sim::PulseFlashChip::ERASE_STOP_NS), Where::InsideErasePulse});
    } else if (op == sim::ChipInterruption::PROGRAM_PULSE) {
      if (draws_.below(PROGRAM_SAMPLE_ONE_IN) == 0)
        samples_.push_back({now + 1 + draws_.below(sim::PulseFlashChip::PROGRAM_STOP_NS / 2), Where::InsideProgramPulse});
    } else if (op == sim::ChipInterruption::BLOCK_ERASE && ends > now) {
      for (unsigned k = 1; k <= ERASE_STEPS; ++k) samples_.push_back({now + (ends - now) * k / ERASE_STEPS, Where::EraseStep});
      for (unsigned i = 0; i < BLOCK_ERASE_SAMPLES; ++i)
        samples_.push_back({now + 1 + draws_.below(ends - now), Where::InsideBlockErase});
    } else if (op == sim::ChipInterruption::BYTE_PROGRAM && ends > now) {
      samples_.push_back({ends, Where::AfterByteProgram});
      if (draws_.below(PROGRAM_SAMPLE_ONE_IN) == 0)
        samples_.push_back({now + 1 + draws_.below(ends - now), Where::InsideByteProgram});
    }
    std::sort(samples_.begin(), samples_.end(), [](const Sample& a, const Sample& b) { return a.at_ns < b.at_ns; });
    schedule_sample();
  }

  void schedule_sample() {
    if (next_sample_ >= samples_.size()) return;
    const unsigned g = generation_;
    machine_.at_time(samples_[next_sample_].at_ns, [this, g] {
      if (g != generation_) return;  // an operation begun since has its own
      const uint64_t now = machine_.clock().now_ns();
      Where where = samples_[next_sample_].where;
      while (next_sample_ < samples_.size() && samples_[next_sample_].at_ns <= now) {
        if (samples_[next_sample_].where == Where::EraseStep || samples_[next_sample_].where == Where::AfterByteProgram)
          where = samples_[next_sample_].where;
        ++next_sample_;
      }
      record(where);
      schedule_sample();
    });
  }

  void schedule_grid(uint64_t at_ns) {
    machine_.at_time(at_ns, [this] {
      record(Where::Grid);
      const uint64_t now = machine_.clock().now_ns();
      schedule_grid((now / grid_ns_ + 1) * grid_ns_);
    });
  }

  static constexpr uint32_t NONE = ~0u;
  struct Sample {
    uint64_t at_ns;
    Where where;
  };

  sim::Machine& machine_;
  sim::FlashChip& chip_;
  const Reference& ref_;
  const uint32_t changeable_;
  const bool boot_block_;
  Draws draws_;
  const uint64_t grid_ns_;
  std::vector<uint8_t> value_, margin_;  // per byte, as a cut at the last look leaves it
  long ne_old_ = 0, ne_final_ = 0, ne_ff_ = 0, ne_00_ = 0, no_margin_ = 0;
  long boot_ne_old_ = 0, boot_ne_image_ = 0, boot_no_margin_ = 0;
  uint32_t dirty_first_ = NONE, dirty_last_ = NONE;
  uint32_t op_first_ = 0, op_last_ = 0;  // the operation under way
  std::vector<int32_t> levels_;
  unsigned seen_erases_ = 0, seen_programs_ = 0;
  sim::ChipInterruption op_before_ = sim::ChipInterruption::NONE;
  std::vector<Sample> samples_;
  size_t next_sample_ = 0;
  unsigned generation_ = 0;
  std::vector<Instant> instants_;
};

// The second, identical run: at each chosen instant, a copy of the chip cut there.
class CopyTaker {
 public:
  CopyTaker(sim::Machine& m, const std::vector<uint64_t>& at_ns) : machine_(m), at_(at_ns) {
    copies_.resize(at_.size());
    taken_.assign(at_.size(), 0);
    schedule();
  }
  const std::vector<ChipLeft>& copies() const { return copies_; }
  bool taken(size_t i) const { return taken_[i]; }

 private:
  void schedule() {
    if (next_ >= at_.size()) return;
    machine_.at_time(at_[next_], [this] {
      const uint64_t now = machine_.clock().now_ns();
      // The cut's time is a bus cycle of the watched run: this one, in the same run again.
      if (now == at_[next_]) {
        std::unique_ptr<sim::FlashChip> copy = machine_.board().flash_chip().copy();
        copy->set_vpp(false);
        copies_[next_] = left_by(*copy);
        taken_[next_] = 1;
      }
      ++next_;
      while (next_ < at_.size() && at_[next_] <= now) ++next_;
      schedule();
    });
  }
  sim::Machine& machine_;
  std::vector<uint64_t> at_;
  std::vector<ChipLeft> copies_;
  std::vector<uint8_t> taken_;
  size_t next_ = 0;
};

// ---- The chip specimens ---------------------------------------------------------------------

struct Specimen {
  uint64_t seed;
  std::string why;
  uint64_t figure_ns;  // pulse chip: its chip erase time; block chip: its main block's erase time
};

uint64_t pulse_figure(uint64_t seed) { return sim::PulseFlashChip::specimen_figures_of_seed(seed)[0]; }
uint64_t block_figure(uint64_t seed) {
  sim::Clock clock;
  return sim::BlockFlashChip(clock, seed).erase_time_ns(sim::BlockFlashChip::BLOCK_MAIN);
}

// Every seed's figure, computed on as many threads as the process may use.
std::vector<uint64_t> survey(uint64_t (*figure)(uint64_t), unsigned threads) {
  std::vector<uint64_t> f(SEEDS_SURVEYED + 1, 0);
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < threads; ++t)
    pool.emplace_back([&, t] {
      for (uint64_t s = 1 + t; s <= SEEDS_SURVEYED; s += threads) f[s] = figure(s);
    });
  for (std::thread& th : pool) th.join();
  return f;
}

// The seeds 1 to SEEDS_SURVEYED in order of their figure (ties by seed), among `allowed`.
std::vector<uint64_t> by_figure(const std::vector<uint64_t>& f, const std::function<bool(uint64_t)>& allowed) {
  std::vector<uint64_t> seeds;
  for (uint64_t s = 1; s <= SEEDS_SURVEYED; ++s)
    if (allowed(s)) seeds.push_back(s);
  std::stable_sort(seeds.begin(), seeds.end(), [&](uint64_t a, uint64_t b) { return f[a] < f[b]; });
  return seeds;
}

// The set: the fixed picks, then the seeds whose figures lie nearest to points spread evenly
// between the fastest and the slowest of `sorted` (the slow tail as well as the common middle).
std::vector<Specimen> spread_set(std::vector<Specimen> set, const std::vector<uint64_t>& sorted,
                                 const std::vector<uint64_t>& f) {
  const auto chosen = [&](uint64_t s) {
    return std::any_of(set.begin(), set.end(), [s](const Specimen& x) { return x.seed == s; });
  };
  const size_t others = SPECIMENS > set.size() ? SPECIMENS - set.size() : 0;
  const double lo = double(f[sorted.front()]), hi = double(f[sorted.back()]);
  for (size_t k = 1; k <= others; ++k) {
    const double target = lo + (hi - lo) * double(k) / double(others + 1);
    uint64_t best = 0;
    for (uint64_t s : sorted)
      if (!chosen(s) && (best == 0 || std::fabs(double(f[s]) - target) < std::fabs(double(f[best]) - target))) best = s;
    if (best) set.push_back({best, "spread", f[best]});
  }
  return set;
}

std::vector<Specimen> pulse_specimens(unsigned threads) {
  const std::vector<uint64_t> f = survey(pulse_figure, threads);
  const std::vector<uint64_t> sorted = by_figure(f, [](uint64_t) { return true; });
  const uint64_t d = sim::PulseFlashChip::DEFAULT_SEED;
  std::vector<Specimen> set = {{d, "default", f[d]}};
  set.push_back({sorted.front(), "fastest", f[sorted.front()]});
  set.push_back({sorted.back(), "slowest", f[sorted.back()]});
  return spread_set(set, sorted, f);
}

// The block chip's set, and the specimens whose good update does not complete: their main
// block outlasts the program's status deadline, so they are fault cases, not in the set.
struct BlockSurvey {
  std::vector<Specimen> set;
  std::vector<Specimen> beyond;  // slowest first
  std::string beyond_outcome;    // what the fastest of them gets from a good update
};

// ---- Parallel work --------------------------------------------------------------------------

bool write_all(int fd, const void* data, size_t n) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    const ssize_t w = write(fd, p, n);
    if (w <= 0) return false;
    p += w;
    n -= size_t(w);
  }
  return true;
}

// Runs job(i) for every i of `order` in `jobs` processes, each taking the next item when it is
// done with one (the parent deals them out); each result a string. On a terminal with
// `progress`, the count so far on standard error. False when a worker failed.
bool run_parallel(const std::vector<size_t>& order, unsigned jobs, const std::function<std::string(size_t)>& job,
                  std::vector<std::string>* results, const char* progress) {
  size_t max_index = 0;
  for (size_t i : order) max_index = std::max(max_index, i + 1);
  results->assign(max_index, std::string());
  jobs = std::max(1u, std::min<unsigned>(jobs, unsigned(order.size())));
  struct Worker {
    pid_t pid;
    int to, from;
    size_t busy_with = ~size_t(0);
    std::string buffer;
  };
  std::vector<Worker> workers;
  for (unsigned w = 0; w < jobs; ++w) {
    int down[2], up[2];
    if (pipe(down) != 0 || pipe(up) != 0) {
      std::perror("pipe");
      return false;
    }
    const pid_t pid = fork();
    if (pid < 0) {
      std::perror("fork");
      return false;
    }
    if (pid == 0) {
      close(down[1]);
      close(up[0]);
      for (const Worker& o : workers) {
        close(o.to);
        close(o.from);
      }
      uint64_t item;
      while (read(down[0], &item, sizeof item) == ssize_t(sizeof item)) {
        const std::string r = job(size_t(item));
        const uint64_t head[2] = {item, r.size()};
        if (!write_all(up[1], head, sizeof head) || !write_all(up[1], r.data(), r.size())) _exit(1);
      }
      _exit(0);
    }
    close(down[0]);
    close(up[1]);
    workers.push_back({pid, down[1], up[0], ~size_t(0), std::string()});
  }
  const bool tty = progress && isatty(STDERR_FILENO);
  size_t next = 0, done = 0;
  bool ok = true;
  const auto deal = [&](Worker& w) {
    if (next < order.size()) {
      const uint64_t item = order[next++];
      w.busy_with = size_t(item);
      if (!write_all(w.to, &item, sizeof item)) ok = false;
    } else if (w.to >= 0) {
      close(w.to);
      w.to = -1;
      w.busy_with = ~size_t(0);
    }
  };
  for (Worker& w : workers) deal(w);
  while (done < order.size() && ok) {
    std::vector<pollfd> polls;
    for (const Worker& w : workers) polls.push_back({w.busy_with != ~size_t(0) ? w.from : -1, POLLIN, 0});
    if (poll(polls.data(), polls.size(), -1) < 0) continue;
    for (size_t k = 0; k < workers.size(); ++k) {
      Worker& w = workers[k];
      if (polls[k].fd < 0 || !(polls[k].revents & (POLLIN | POLLHUP))) continue;
      char chunk[65536];
      const ssize_t n = read(w.from, chunk, sizeof chunk);
      if (n <= 0) {
        ok = false;
        break;
      }
      w.buffer.append(chunk, size_t(n));
      uint64_t head[2];
      if (w.buffer.size() < sizeof head) continue;
      std::memcpy(head, w.buffer.data(), sizeof head);
      if (w.buffer.size() < sizeof head + head[1]) continue;
      if (head[0] < results->size()) (*results)[head[0]] = w.buffer.substr(sizeof head, head[1]);
      w.buffer.erase(0, sizeof head + head[1]);
      ++done;
      if (tty) std::fprintf(stderr, "\r%s: %zu of %zu", progress, done, order.size());
      deal(w);
    }
  }
  if (tty) std::fprintf(stderr, "\n");
  for (Worker& w : workers) {
    if (w.to >= 0) close(w.to);
    close(w.from);
    int status = 0;
    waitpid(w.pid, &status, 0);
    ok = ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  return ok && done == order.size();
}

BlockSurvey block_specimens(const Config& c, const Reference& ref, unsigned jobs) {
  const std::vector<uint64_t> f = survey(block_figure, jobs);
  const std::vector<uint64_t> sorted = by_figure(f, [](uint64_t) { return true; });  // fastest first
  // Whether a specimen's good update ends with the new image at margin: the slowest main
  // blocks outlast the status deadline. Searched from the slow end, several seeds a round.
  const auto completes = [&](const std::vector<size_t>& at) {
    std::vector<std::string> r;
    const std::function<std::string(size_t)> job = [&](size_t i) {
      Bench b(c, ref, sorted[i], nullptr);
      b.run(c);
      sim::FlashChip& chip = b.machine().board().flash_chip();
      const ChipLeft left = left_by(chip);
      const bool updated = left.flash == ref.final_flash && left.at_margin;
      // A status wait that ran out shows on the chip: the program's next commands came while
      // the state machine was still busy with the erase it had given up on.
      const auto* block = dynamic_cast<const sim::BlockFlashChip*>(&chip);
      const bool in_time = block && block->writes_while_busy() == 0;
      return std::string(updated && in_time ? "1" : "0") + b.session->outcome() + " at " +
             seconds(b.machine().clock().now_ns()) + " s, " +
             (in_time ? "no status wait ran out" : "a status wait ran out") + ", the flash " +
             (updated ? "updated" : holds_word(classify(c, ref, left).holds));
    };
    if (!run_parallel(at, jobs, job, &r, nullptr)) std::exit(1);
    return r;
  };
  // The completing seeds are those up to some index of `sorted` (a longer erase only fails
  // sooner): find the first that fails.
  size_t lo = 0, hi = sorted.size();  // sorted[lo] completes (the fastest does); sorted[hi] fails or is the end
  std::string first_fail_outcome;
  {
    const std::vector<std::string> r = completes({lo, hi - 1});
    if (r[lo].empty() || r[lo][0] != '1') {
      std::fprintf(stderr, "romflash-bench: the fastest block specimen (seed %llu) does not complete its update\n",
                   (unsigned long long)sorted[lo]);
      std::exit(1);
    }
    if (r[hi - 1][0] == '1') lo = hi - 1;
    else {
      hi = hi - 1;
      first_fail_outcome = r[hi].substr(1);
    }
  }
  while (hi - lo > 1) {
    std::vector<size_t> at;
    const size_t n = std::min<size_t>(std::max(1u, jobs), hi - lo - 1);
    for (size_t k = 1; k <= n; ++k) at.push_back(lo + (hi - lo) * k / (n + 1));
    at.erase(std::unique(at.begin(), at.end()), at.end());
    const std::vector<std::string> r = completes(at);
    size_t new_lo = lo, new_hi = hi;
    for (size_t i : at) {
      if (r[i][0] == '1') new_lo = std::max(new_lo, i);
      else if (i < new_hi) {
        new_hi = i;
        first_fail_outcome = r[i].substr(1);
      }
    }
    if (new_lo >= new_hi) break;
    lo = new_lo;
    hi = new_hi;
  }
  BlockSurvey s;
  const uint64_t d = sim::BlockFlashChip::DEFAULT_SEED;
  s.set = {{d, "default", f[d]}};
  s.set.push_back({sorted[lo], "slowest within the deadline", f[sorted[lo]]});
  if (sorted.front() != d) s.set.push_back({sorted.front(), "fastest", f[sorted.front()]});
  const std::vector<uint64_t> within(sorted.begin(), sorted.begin() + long(lo) + 1);
  s.set = spread_set(s.set, within, f);
  for (size_t i = sorted.size(); i-- > hi;) s.beyond.push_back({sorted[i], "beyond the deadline", f[sorted[i]]});
  s.beyond_outcome = first_fail_outcome;
  return s;
}

// ---- One configuration and specimen ---------------------------------------------------------

struct UnitSummary {
  uint64_t seed = 0;
  uint64_t end_ns = 0;
  uint32_t cuts = 0, by_class[4] = {}, retries = 0, recovered = 0, failed = 0, replays = 0, replays_differ = 0;
  uint32_t resets = 0, doubles = 0, copies_differ = 0;
  uint8_t good = 0;  // the watched run ended with the new image at margin
  uint64_t dead_first = 0, dead_last = 0, dead_before = 0, dead_after = 0;  // 0: no dead cut
  uint64_t first_change = 0, last_change = 0;  // the first and last instant whose class changed
};

struct UnitResult {
  UnitSummary s;
  std::string table;     // the default seed's tables
  std::string messages;  // replays that differ, retries that failed
};

std::string pack(const UnitResult& r) {
  std::string out(reinterpret_cast<const char*>(&r.s), sizeof r.s);
  const uint64_t n[2] = {r.table.size(), r.messages.size()};
  out.append(reinterpret_cast<const char*>(n), sizeof n);
  return out + r.table + r.messages;
}
UnitResult unpack(const std::string& in) {
  UnitResult r;
  if (in.size() < sizeof r.s + 16) return r;
  std::memcpy(&r.s, in.data(), sizeof r.s);
  uint64_t n[2];
  std::memcpy(n, in.data() + sizeof r.s, sizeof n);
  r.table = in.substr(sizeof r.s + 16, n[0]);
  r.messages = in.substr(sizeof r.s + 16 + n[0], n[1]);
  return r;
}

struct Row {
  uint64_t ns, second_ns;
  Kind kind;
  Holds holds;
  Boots boots;
  Retry retry;
};

// Runs of instants that leave the same state, from the first of a run to its last.
std::string state_runs(const std::vector<Instant>& in) {
  std::string t = "\n\n| cut at (s) | cuts | flash holds | next power-on |\n|---|---|---|---|\n";
  for (size_t a = 0; a < in.size();) {
    size_t b = a;
    while (b + 1 < in.size() && in[b + 1].holds == in[a].holds && in[b + 1].boots == in[a].boots) ++b;
    const std::string from = seconds(in[a].ns), to = seconds(in[b].ns);
    char line[200];
    std::snprintf(line, sizeof line, "| %s | %zu | %s | %s |\n", a == b ? from.c_str() : (from + " - " + to).c_str(),
                  b - a + 1, holds_name(in[a].holds), boots_cell(in[a].boots));
    t += line;
    a = b + 1;
  }
  return t;
}

// `q` distinct instants of `mine` (indexes into the run, in time order) spread over their
// stretch of time; where time gives fewer (instants bunched), spread by their order instead.
void spread_over_time(const std::vector<Instant>& in, const std::vector<size_t>& mine, size_t q,
                      std::vector<size_t>* picks) {
  if (mine.empty() || q == 0) return;
  if (q >= mine.size()) {
    picks->insert(picks->end(), mine.begin(), mine.end());
    return;
  }
  std::vector<uint8_t> taken(mine.size(), 0);
  size_t n = 0;
  const uint64_t t0 = in[mine.front()].ns, t1 = in[mine.back()].ns;
  for (size_t k = 0; k < q; ++k) {
    const uint64_t t = t0 + (q > 1 ? (t1 - t0) / (q - 1) * k : 0);
    size_t j = size_t(std::lower_bound(mine.begin(), mine.end(), t, [&](size_t i, uint64_t v) { return in[i].ns < v; }) -
                      mine.begin());
    if (j >= mine.size()) j = mine.size() - 1;
    if (!taken[j]) {
      taken[j] = 1;
      ++n;
    }
  }
  for (size_t k = 0; n < q && k < mine.size(); ++k) {
    const size_t j = (k * 7919) % mine.size();  // a stride through the order, every index once
    if (!taken[j]) {
      taken[j] = 1;
      ++n;
    }
  }
  for (size_t j = 0; j < mine.size(); ++j)
    if (taken[j]) picks->push_back(mine[j]);
}

// The instants picked for retries: the first of each stretch of a retryable class, and in all
// `want` spread over the classes (equal shares, a class with fewer instants leaving its share
// to the others) and over each class's stretch of time.
std::vector<size_t> pick_retries(const std::vector<Instant>& in, size_t want) {
  std::vector<size_t> picks;
  for (size_t i = 0; i < in.size(); ++i)
    if (can_retry(in[i].boots) && (i == 0 || in[i - 1].boots != in[i].boots || in[i - 1].holds != in[i].holds))
      picks.push_back(i);
  std::vector<std::vector<size_t>> classes;
  for (Boots c : {Boots::Old, Boots::BootBlock, Boots::New}) {
    std::vector<size_t> mine;
    for (size_t i = 0; i < in.size(); ++i)
      if (in[i].boots == c) mine.push_back(i);
    if (!mine.empty()) classes.push_back(mine);
  }
  std::sort(classes.begin(), classes.end(), [](const auto& a, const auto& b) { return a.size() < b.size(); });
  size_t left = want > picks.size() ? want - picks.size() : 0;
  for (size_t k = 0; k < classes.size(); ++k) {
    const size_t share = (left + (classes.size() - k) - 1) / (classes.size() - k);
    const size_t q = std::min(share, classes[k].size());
    spread_over_time(in, classes[k], q, &picks);
    left -= std::min(left, q);
  }
  std::sort(picks.begin(), picks.end());
  picks.erase(std::unique(picks.begin(), picks.end()), picks.end());
  // Shares that overlapped the stretches' first instants: more of the largest classes.
  for (auto c = classes.rbegin(); picks.size() < want && c != classes.rend(); ++c) {
    for (size_t k = 0; picks.size() < want && k < c->size(); ++k) {
      const size_t i = (*c)[(k * 7919) % c->size()];
      const auto at = std::lower_bound(picks.begin(), picks.end(), i);
      if (at == picks.end() || *at != i) picks.insert(at, i);
    }
  }
  return picks;
}

// The instants a real cut checks: one of each kind of place the run shows, then any.
std::vector<size_t> pick_replays(const std::vector<Instant>& in, size_t want, Draws& draws) {
  std::vector<size_t> picks;
  for (unsigned w = 0; w <= unsigned(Where::InsideByteProgram) && picks.size() < want; ++w) {
    if (Where(w) == Where::Grid) continue;
    std::vector<size_t> mine;
    for (size_t i = 0; i < in.size(); ++i)
      if (in[i].where == Where(w)) mine.push_back(i);
    if (!mine.empty()) picks.push_back(mine[draws.below(mine.size())]);
  }
  // Inside operations first, as the chip's own state is most at stake there.
  std::stable_sort(picks.begin(), picks.end(), [&](size_t a, size_t b) {
    const auto inside = [&](size_t i) {
      return in[i].where == Where::InsideErasePulse || in[i].where == Where::InsideProgramPulse ||
             in[i].where == Where::InsideBlockErase || in[i].where == Where::InsideByteProgram;
    };
    return inside(a) && !inside(b);
  });
  if (picks.size() > want) picks.resize(want);
  while (picks.size() < want && !in.empty()) picks.push_back(draws.below(in.size()));
  std::sort(picks.begin(), picks.end());
  picks.erase(std::unique(picks.begin(), picks.end()), picks.end());
  return picks;
}

bool same_left(const ChipLeft& a, const ChipLeft& b, std::string* what) {
  if (a.flash != b.flash) *what = "flash bytes";
  else if (a.cells.levels != b.cells.levels) *what = "cell levels";
  else if (a.cells.read_count != b.cells.read_count) *what = "read count";
  else if (a.interruption != b.interruption || a.interruption_ns != b.interruption_ns) *what = "interruption";
  else return true;
  return false;
}

struct UnitPlan {
  const Config* config;
  const Reference* ref;
  uint64_t seed;
  bool tables;  // the default seed: phases and tables
  size_t retries_wanted;
  const romflash_bench::PowerCutOptions* o;
  std::string csv_part;  // where this unit writes its CSV rows ("" for none)
};

// The cuts a real run followed (a retry, a double cut, a reset), one row each, in time order:
// what --list adds to the default seed's tables.
std::string followed_cuts(const std::vector<Instant>& in, const std::vector<Row>& extra) {
  std::vector<Row> rows;
  for (const Instant& i : in)
    if (i.retry != Retry::NotTried) rows.push_back({i.ns, 0, Kind::Power, i.holds, i.boots, i.retry});
  rows.insert(rows.end(), extra.begin(), extra.end());
  std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.ns < b.ns; });
  std::string t =
      "\n| cut at (s) | kind | second cut (s) | flash holds | next power-on | retry |\n|---|---|---|---|---|---|\n";
  for (const Row& r : rows) {
    char line[240];
    std::snprintf(line, sizeof line, "| %s | %s | %s | %s | %s | %s |\n", seconds9(r.ns).c_str(), kind_name(r.kind),
                  r.kind == Kind::Double ? seconds9(r.second_ns).c_str() : "", holds_name(r.holds),
                  boots_cell(r.boots), retry_name(r.retry));
    t += line;
  }
  return t;
}

UnitResult run_unit(const UnitPlan& u) {
  const Config& c = *u.config;
  const Reference& ref = *u.ref;
  UnitResult out;
  out.s.seed = u.seed;
  const uint64_t grid_ns = uint64_t(u.o->step_s * 1e9 + 0.5);
  const uint64_t draw_seed = mix(u.seed * 131 + uint64_t(c.family) * 7 + c.boot_block_switch);
  Draws draws(draw_seed ^ 0xA11CE);

  // The watched run.
  std::vector<Instant> in;
  std::vector<runner::FlashPhase> phases;
  {
    Bench b(c, ref, u.seed, nullptr);
    std::unique_ptr<runner::FlashPhaseWatch> phase_watch;
    if (u.tables) phase_watch = std::make_unique<runner::FlashPhaseWatch>(b.machine());
    CutWatch watch(b.machine(), c, ref, draw_seed, grid_ns);
    b.run(c);
    if (phase_watch) phases = phase_watch->phases();
    in = watch.instants();
    out.s.end_ns = b.machine().clock().now_ns();
    const Classes counted = watch.at_end();
    const ChipLeft end = left_by(b.machine().board().flash_chip());
    out.s.good = end.flash == ref.final_flash && end.at_margin;
    const Classes real = classify(c, ref, end);
    if (counted.holds != real.holds || counted.boots != real.boots) {
      ++out.s.copies_differ;
      out.messages += "replay differs: " + c.name() + " chip seed " + std::to_string(u.seed) +
                      ": at the run's end the watch counts " + holds_word(counted.holds) + "/" +
                      boots_name(counted.boots) + ", the chip holds " + holds_word(real.holds) + "/" +
                      boots_name(real.boots) + "\n";
    }
    if (u.tables) {
      out.table += "Good update, chip seed " + std::to_string(u.seed) + ": " + b.session->outcome() + " at " +
                   seconds(out.s.end_ns) + " s. Phases:";
      for (const runner::FlashPhase& p : phases) out.table += " " + p.name + " " + seconds(p.at_ns) + " s;";
    }
  }
  if (!out.s.good)
    out.messages += "romflash-bench: " + c.name() + " chip seed " + std::to_string(u.seed) +
                    ": the good update did not end with the new image at margin\n";

  // What to copy in the second run.
  std::vector<size_t> retry_at = pick_retries(in, u.retries_wanted);
  std::vector<size_t> replay_at = pick_replays(in, u.o->replays, draws);
  std::vector<uint64_t> copy_ns;
  for (size_t i : retry_at) copy_ns.push_back(in[i].ns);
  for (size_t i : replay_at) copy_ns.push_back(in[i].ns);
  std::sort(copy_ns.begin(), copy_ns.end());
  copy_ns.erase(std::unique(copy_ns.begin(), copy_ns.end()), copy_ns.end());
  std::vector<ChipLeft> copies;
  {
    Bench b(c, ref, u.seed, nullptr);
    CopyTaker taker(b.machine(), copy_ns);
    b.run(c);
    copies = taker.copies();
    for (size_t k = 0; k < copy_ns.size(); ++k) {
      if (!taker.taken(k)) {
        out.messages += "replay differs: " + c.name() + " chip seed " + std::to_string(u.seed) + " cut " +
                        std::to_string(copy_ns[k]) + " ns: the repeated run never stopped there\n";
        ++out.s.replays_differ;
      }
    }
  }
  const auto copy_of = [&](uint64_t ns) -> const ChipLeft& {
    return copies[size_t(std::lower_bound(copy_ns.begin(), copy_ns.end(), ns) - copy_ns.begin())];
  };
  const auto id = [&](uint64_t ns) {
    return c.name() + " chip seed " + std::to_string(u.seed) + " cut " + std::to_string(ns) + " ns (--power-off-at " +
           seconds9(ns) + ")";
  };
  // The copies classify as the watch did: its counters are right.
  for (uint64_t ns : copy_ns) {
    const Instant& i = *std::lower_bound(in.begin(), in.end(), ns, [](const Instant& a, uint64_t v) { return a.ns < v; });
    const Classes k = classify(c, ref, copy_of(ns));
    if (k.holds != i.holds || k.boots != i.boots) {
      ++out.s.copies_differ;
      out.messages += "replay differs: " + id(ns) + ": the watch classified " + holds_word(i.holds) + "/" +
                      boots_name(i.boots) + ", the chip cut there holds " + holds_word(k.holds) + "/" +
                      boots_name(k.boots) + "\n";
    }
  }
  // Real cuts at the sampled instants, each in a fresh run.
  for (size_t i : replay_at) {
    sim::StopReason reason;
    const ChipLeft real = run_once(c, ref, u.seed, in[i].ns, Kind::Power, &reason);
    std::string what;
    ++out.s.replays;
    if (reason != sim::StopReason::PowerOff || !same_left(real, copy_of(in[i].ns), &what)) {
      ++out.s.replays_differ;
      out.messages += "replay differs: " + id(in[i].ns) + " " + where_name(in[i].where) + ": " +
                      (reason != sim::StopReason::PowerOff ? std::string("the real cut did not stop the run") : what) +
                      "\n";
    }
  }
  std::vector<Row> extra;
  const auto note_retry = [&](Retry r, uint64_t ns, const char* what) {
    ++out.s.retries;
    if (r == Retry::Recovered) ++out.s.recovered;
    if (r == Retry::Failed) {
      ++out.s.failed;
      out.messages += "romflash-bench: " + id(ns) + " " + what + ": the retry did not end with the new image\n";
    }
  };
  // Retries, every fourth of them cut again.
  for (size_t k = 0; k < retry_at.size(); ++k) {
    Instant& i = in[retry_at[k]];
    const ChipLeft& left = copy_of(i.ns);
    i.retry = retry_from(c, ref, u.seed, left);
    note_retry(i.retry, i.ns, "power");
    if (k % 4 == 2 && out.s.end_ns > 0) {
      const uint64_t second = 1 + draws.below(out.s.end_ns);
      sim::StopReason reason;
      const ChipLeft again = run_once(c, ref, u.seed, second, Kind::Power, &reason, &left);
      const Classes cls = classify(c, ref, again);
      Row r{i.ns, second, Kind::Double, cls.holds, cls.boots, Retry::NotTried};
      if (reason != sim::StopReason::PowerOff) {
        // The retry ended before its cut: it had to recover by itself.
        r.retry = cls.boots == Boots::New ? Retry::Recovered : Retry::Failed;
        note_retry(r.retry, i.ns, "double (retry ended before its cut)");
      } else if (can_retry(cls.boots)) {
        r.retry = retry_from(c, ref, u.seed, again);
        note_retry(r.retry, i.ns, "double");
      }
      extra.push_back(r);
      ++out.s.doubles;
    }
  }
  // Resets, sampled over the flash work.
  {
    uint64_t from = 0, to = out.s.end_ns;
    for (size_t i = 1; i < in.size(); ++i)
      if (in[i].holds != in[0].holds || in[i].boots != in[0].boots) {
        from = in[i].ns > 2000000000ull ? in[i].ns - 2000000000ull : 0;
        break;
      }
    for (unsigned k = 0; k < u.o->resets && to > from; ++k) {
      const uint64_t at = from + 1 + draws.below(to - from);
      sim::StopReason reason;
      const ChipLeft left = run_once(c, ref, u.seed, at, Kind::Reset, &reason);
      const Classes cls = classify(c, ref, left);
      Row r{at, 0, Kind::Reset, cls.holds, cls.boots, Retry::NotTried};
      if (reason == sim::StopReason::Reset && can_retry(cls.boots)) {
        r.retry = retry_from(c, ref, u.seed, left);
        note_retry(r.retry, at, "reset");
      }
      extra.push_back(r);
      ++out.s.resets;
    }
  }

  // Counts, the dead window, the rows.
  out.s.cuts = uint32_t(in.size() + extra.size());
  for (const Instant& i : in) ++out.s.by_class[size_t(i.boots)];
  for (const Row& r : extra) ++out.s.by_class[size_t(r.boots)];
  for (size_t i = 0; i < in.size(); ++i) {
    if (i > 0 && (in[i].boots != in[i - 1].boots)) {
      if (!out.s.first_change) out.s.first_change = in[i].ns;
      out.s.last_change = in[i].ns;
    }
    if (in[i].boots != Boots::Dead) continue;
    if (!out.s.dead_first) {
      out.s.dead_first = in[i].ns;
      out.s.dead_before = i > 0 ? in[i - 1].ns : 0;
    }
    out.s.dead_last = in[i].ns;
    out.s.dead_after = i + 1 < in.size() ? in[i + 1].ns : out.s.end_ns;
  }
  if (u.tables) out.table += state_runs(in);
  if (u.tables && u.o->list) out.table += followed_cuts(in, extra);
  if (!u.csv_part.empty()) {
    std::vector<Row> rows;
    rows.reserve(in.size() + extra.size());
    for (const Instant& i : in) rows.push_back({i.ns, 0, Kind::Power, i.holds, i.boots, i.retry});
    rows.insert(rows.end(), extra.begin(), extra.end());
    std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.ns < b.ns; });
    std::string text;
    const std::string head = std::string(sim::family_name(c.family)) + "," + (c.boot_block_switch ? "1" : "0") + "," +
                             std::to_string(u.seed) + ",";
    for (const Row& r : rows) {
      text += head + std::to_string(r.ns) + "," + kind_name(r.kind) + "," +
              (r.kind == Kind::Double ? std::to_string(r.second_ns) : "") + "," + holds_word(r.holds) + "," +
              boots_name(r.boots) + "," + retry_name(r.retry) + "\n";
    }
    std::ofstream f(u.csv_part, std::ios::binary);
    f << text;
    if (!f) out.messages += "romflash-bench: cannot write " + u.csv_part + "\n";
  }
  return out;
}

void print_usage() {
  std::printf(
      "Usage: romflash-bench --power-cuts [--family NAME]... [--seed N]... [--step S] [--retries N]\n"
      "                     [--replays N] [--resets N] [--jobs N] [--csv FILE] [--list] [--specimens]\n\n"
      "Rehearses power cuts during good updates, for every family (boot-block boards with and\n"
      "without /B) and each chip specimen of a named set: the default seed and, among seeds 1 to\n"
      "1000, the fastest and slowest pulse chips (by chip erase time), the slowest block chip whose\n"
      "good update completes within the status deadline (by main block erase time; slower ones\n"
      "are listed apart as fault cases), and others spread over those figures (--specimens prints\n"
      "the set and stops; --seed N, repeatable, takes these seeds instead).\n\n"
      "Each configuration and specimen runs one good update, watched: at every change of the flash\n"
      "(each erase and program pulse ended, each 1 %% step of a block erase, each byte the block\n"
      "chip programs), at seeded instants inside those operations, and every S seconds (default\n"
      "0.1), what a power cut then would leave is classified: what the flash holds (old image, new\n"
      "image, erased, zeroed, partial) and what the board does at the next power-on: old or new\n"
      "(the whole flash that image, every cell at margin), boot block (the block board's\n"
      "1E000h-1FFFFh one image's, at margin: it starts from there and ROMFLASH runs again) or\n"
      "dead. The default seed's tables follow the run in stretches of equal state, with the window\n"
      "in which a cut leaves a dead board; a table row per specimen gives that window for each.\n"
      "--list adds, for the default seed, a row for every cut a real run followed (retries,\n"
      "double cuts, resets).\n\n"
      "Retries: at least N per configuration (default 100), spread over the run and the classes\n"
      "where the board can run ROMFLASH again: the same update on the chip exactly as the cut left\n"
      "it, which must end with the new image at margin; every fourth is cut again during the retry\n"
      "(a double cut). Checks: on N instants per specimen (default 4, inside operations first) a\n"
      "real cut in a fresh run must leave the same flash, cells and interruption as the watch's copy\n"
      "(else 'replay differs: ...'). Resets: N real reset runs per specimen (default 2).\n"
      "Last, a line per board: 'power cuts NAME: N cuts, old N, new N, boot block N, dead N;\n"
      "retries N, recovered N'. --csv FILE writes one row per cut, every specimen\n"
      "(family,boot_block_switch,chip_seed,cut_ns,kind,second_cut_ns,holds,boots,retry); a cut\n"
      "replays alone with romflash-sim --chip-seed N --power-off-at S (S = cut_ns as seconds to 9\n"
      "decimals) over the same files. FILE is checked before the sweep and replaced in one step.\n"
      "N processes run the work (default: one per processor the process may use, its CPU\n"
      "affinity); on a terminal the progress is shown on standard error.\n\n"
      "Exit status: 0 when every retry recovered and every check agreed, 1 when a worker failed,\n"
      "a retry did not recover, a replay differed or a good update did not complete, 2 for a\n"
      "usage error, 3 when the --csv file cannot be written.\n");
}

// Every family, the boot-block boards both with and without /B.
std::vector<Config> configs_for(std::vector<sim::Family> families) {
  if (families.empty()) families.assign(std::begin(sim::ALL_FAMILIES), std::end(sim::ALL_FAMILIES));
  std::vector<Config> configs;
  for (sim::Family f : families) {
    configs.push_back({f, false});
    if (has_boot_block(f)) configs.push_back({f, true});
  }
  return configs;
}

std::string specimen_line(const char* kind, const Specimen& s) {
  char line[160];
  std::snprintf(line, sizeof line, "specimen %s seed %llu: %s, %s %.6f s\n", kind, (unsigned long long)s.seed,
                s.why.c_str(), std::strcmp(kind, "pulse") == 0 ? "chip erase" : "main block erase",
                double(s.figure_ns) / 1e9);
  return line;
}

// Writes the rows of the parts, in order, to `path`: a regular file through a temporary one
// renamed over it, a special file (a FIFO, /dev/null) in place.
bool write_csv(const std::string& path, const std::vector<std::string>& parts, std::string* error) {
  struct stat st{};
  const bool special = stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode);
  const std::string target = special ? path : path + ".tmp";
  {
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    out << "family,boot_block_switch,chip_seed,cut_ns,kind,second_cut_ns,holds,boots,retry\n";
    for (const std::string& p : parts) {
      std::ifstream in(p, std::ios::binary);
      out << in.rdbuf();
    }
    out.close();
    if (!out) {
      *error = path + ": cannot write";
      if (!special) std::remove(target.c_str());
      return false;
    }
  }
  if (!special && std::rename(target.c_str(), path.c_str()) != 0) {
    *error = path + ": cannot write (" + std::strerror(errno) + ")";
    std::remove(target.c_str());
    return false;
  }
  return true;
}

}  // namespace

// The benchmark's conventions: usage error 2, a path that cannot be used 3.
const toolkit::ToolConventions POWER_CUTS_TOOL{"romflash-bench", 2, 3, 3};

int power_cuts_main(int argc, char** argv) {
  const romflash_bench::PowerCutOptions o = romflash_bench::parse_power_cut_options(argc, argv);
  if (o.help) {
    print_usage();
    return 0;
  }
  if (!o.csv_file.empty()) {
    // Checked before a sweep of minutes, so that it never ends in a refusal.
    std::string why = toolkit::check_output_file(o.csv_file);
    struct stat st{};
    if (why.empty() && stat(o.csv_file.c_str(), &st) == 0 && S_ISREG(st.st_mode))
      why = toolkit::check_writable_file(o.csv_file);
    if (!why.empty()) return toolkit::input_error(POWER_CUTS_TOOL, "--csv", o.csv_file, why);
  }
  const std::vector<Config> configs = configs_for(o.families);
  const unsigned jobs = o.jobs ? o.jobs : toolkit::usable_processors();
  // A worker that dies shows as its pipe closing, not as a signal to this process.
  std::signal(SIGPIPE, SIG_IGN);
  const auto started = std::chrono::steady_clock::now();

  // The good runs on the default chip: the flash a good update leaves, and its phases.
  std::vector<Reference> refs(configs.size());
  for (size_t k = 0; k < configs.size(); ++k) {
    refs[k].image = datafile::make_random(configs[k].family, 7);
    refs[k].old_bios = datafile::make_random(configs[k].family, 99);
  }
  {
    std::vector<size_t> order(configs.size());
    for (size_t k = 0; k < order.size(); ++k) order[k] = k;
    std::vector<std::string> r;
    const std::function<std::string(size_t)> job = [&](size_t k) {
      sim::StopReason reason;
      const std::vector<uint8_t> f =
          run_once(configs[k], refs[k], sim::PulseFlashChip::DEFAULT_SEED, 0, Kind::Power, &reason).flash;
      return std::string(f.begin(), f.end());
    };
    if (!run_parallel(order, jobs, job, &r, nullptr)) return 1;
    for (size_t k = 0; k < configs.size(); ++k) refs[k].final_flash.assign(r[k].begin(), r[k].end());
  }

  // The specimens.
  const bool any_pulse = std::any_of(configs.begin(), configs.end(), [](const Config& c) { return !has_boot_block(c.family); });
  const auto block_config = std::find_if(configs.begin(), configs.end(), [](const Config& c) { return has_boot_block(c.family); });
  std::vector<Specimen> pulse_set, block_set;
  BlockSurvey block_survey;
  if (o.seeds.empty() || o.specimens_only) {
    if (any_pulse || o.specimens_only) pulse_set = pulse_specimens(jobs);
    if (block_config != configs.end()) {
      block_survey = block_specimens(*block_config, refs[size_t(block_config - configs.begin())], jobs);
      block_set = block_survey.set;
    }
  } else {
    for (uint64_t s : o.seeds) {
      pulse_set.push_back({s, "given", pulse_figure(s)});
      block_set.push_back({s, "given", block_figure(s)});
    }
  }
  std::string specimen_text;
  for (const Specimen& s : pulse_set) specimen_text += specimen_line("pulse", s);
  for (const Specimen& s : block_set) specimen_text += specimen_line("block", s);
  std::string beyond_text;
  if (!block_survey.beyond.empty()) {
    const Specimen& fastest = block_survey.beyond.back();
    char line[400];
    std::snprintf(line, sizeof line,
                  "block specimens beyond the status deadline (fault cases, not in the set): %zu of %llu seeds, main "
                  "block erase %.3f to %.3f s; the fastest of them, seed %llu: %s\n",
                  block_survey.beyond.size(), (unsigned long long)SEEDS_SURVEYED, double(fastest.figure_ns) / 1e9,
                  double(block_survey.beyond.front().figure_ns) / 1e9, (unsigned long long)fastest.seed,
                  block_survey.beyond_outcome.c_str());
    beyond_text = line;
  }
  if (o.specimens_only) {
    std::printf("%s%s", specimen_text.c_str(), beyond_text.c_str());
    return 0;
  }

  // The units: each configuration with each specimen of its chip kind, longest first.
  std::string parts_dir;
  if (!o.csv_file.empty()) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "romflash-cut-rows-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) {
      std::perror("mkdtemp");
      return 1;
    }
    parts_dir = tmpl;
  }
  std::vector<UnitPlan> plans;
  std::vector<size_t> plan_config;
  for (size_t k = 0; k < configs.size(); ++k) {
    const std::vector<Specimen>& set = has_boot_block(configs[k].family) ? block_set : pulse_set;
    for (const Specimen& s : set) {
      UnitPlan p{&configs[k], &refs[k], s.seed, s.seed == sim::PulseFlashChip::DEFAULT_SEED,
                 (o.retries + set.size() - 1) / set.size(), &o, ""};
      if (!parts_dir.empty()) p.csv_part = parts_dir + "/" + std::to_string(plans.size()) + ".csv";
      plans.push_back(p);
      plan_config.push_back(k);
    }
  }
  std::vector<size_t> order(plans.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return !has_boot_block(plans[a].config->family) && has_boot_block(plans[b].config->family);
  });
  std::vector<std::string> packed;
  const std::function<std::string(size_t)> job = [&](size_t i) { return pack(run_unit(plans[i])); };
  const bool workers_ok = run_parallel(order, jobs, job, &packed, "configurations and specimens done");
  std::vector<UnitResult> results;
  for (const std::string& p : packed) results.push_back(unpack(p));
  if (!workers_ok) {
    std::fprintf(stderr, "romflash-bench: a worker failed\n");
    return 1;
  }
  const double wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

  size_t total = 0;
  for (const UnitResult& r : results) total += r.s.cuts;
  std::printf("Power cuts during a good update (%zu cuts over %zu configurations and specimens: every change of the "
              "flash, seeded instants inside its operations, a %.3g s grid, sampled resets and double cuts; %u "
              "processes, %.1f s wall)\n\n%s%s",
              total, plans.size(), o.step_s, jobs, wall_s, specimen_text.c_str(), beyond_text.c_str());
  bool as_promised = true;
  for (size_t k = 0; k < configs.size(); ++k) {
    std::printf("\n### %s\n\n", configs[k].name().c_str());
    for (size_t i = 0; i < plans.size(); ++i)
      if (plan_config[i] == k && !results[i].table.empty()) std::printf("%s", results[i].table.c_str());
    std::printf("\n| chip seed | good update ends (s) | cuts | dead after a cut from - to (s) | for (s) | retries | recovered |\n"
                "|---|---|---|---|---|---|---|\n");
    for (size_t i = 0; i < plans.size(); ++i) {
      if (plan_config[i] != k) continue;
      const UnitSummary& s = results[i].s;
      std::string window = "never", length = "-";
      if (s.dead_first) {
        window = seconds(s.dead_first) + " - " + seconds(s.dead_last);
        length = seconds(s.dead_last - s.dead_first);
      }
      std::printf("| %llu | %s | %u | %s | %s | %u | %u |\n", (unsigned long long)s.seed, seconds(s.end_ns).c_str(),
                  s.cuts, window.c_str(), length.c_str(), s.retries, s.recovered);
    }
  }
  std::printf("\n");
  for (size_t k = 0; k < configs.size(); ++k) {
    size_t n = 0, by_class[4] = {}, retries = 0, recovered = 0;
    for (size_t i = 0; i < plans.size(); ++i) {
      if (plan_config[i] != k) continue;
      const UnitSummary& s = results[i].s;
      n += s.cuts;
      for (int c = 0; c < 4; ++c) by_class[c] += s.by_class[c];
      retries += s.retries;
      recovered += s.recovered;
      if (!results[i].messages.empty()) std::fprintf(stderr, "%s", results[i].messages.c_str());
      as_promised = as_promised && s.failed == 0 && s.replays_differ == 0 && s.copies_differ == 0 && s.good;
    }
    std::printf("power cuts %s: %zu cuts, old %zu, new %zu, boot block %zu, dead %zu; retries %zu, recovered %zu\n",
                configs[k].name().c_str(), n, by_class[size_t(Boots::Old)], by_class[size_t(Boots::New)],
                by_class[size_t(Boots::BootBlock)], by_class[size_t(Boots::Dead)], retries, recovered);
  }
  int status = as_promised ? 0 : 1;
  if (!o.csv_file.empty()) {
    std::vector<std::string> parts;
    for (const UnitPlan& p : plans) parts.push_back(p.csv_part);
    std::string error;
    if (!write_csv(o.csv_file, parts, &error)) {
      std::fprintf(stderr, "romflash-bench: --csv %s\n", error.c_str());
      status = 3;
    }
    std::error_code ec;
    std::filesystem::remove_all(parts_dir, ec);
  }
  if (!as_promised) std::fprintf(stderr, "romflash-bench: a run not as promised (see above)\n");
  return status;
}
