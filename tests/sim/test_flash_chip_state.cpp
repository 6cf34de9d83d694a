// The flash chips as the same chips across power cycles, and the datasheet behaviours that go
// with it: one table of device rows. A chip cut mid-operation, saved and restored goes on as the
// chip it was (and not as a fresh chip from its flash file); the state file's checks; over-erase
// continuous in the starting charge; marginal array reads beside steady margin reads; RP# low
// and erase suspend on the boot-block chip; the command codes the datasheets do not list.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "sim/block_flash_chip.h"
#include "sim/board_profile.h"
#include "sim/chip_state.h"
#include "sim/pulse_flash_chip.h"
#include "tests/support/constants.h"
#include "tests/support/scenario.h"
#include "tools/common/cli.h"
#include "tools/runner/chip_state_file.h"

namespace {

using sim::BlockFlashChip;
using sim::PulseFlashChip;

using testkit::MS;
using testkit::US;
constexpr uint32_t SIZE = PulseFlashChip::SIZE;
constexpr uint32_t CELLS = SIZE * 8;
constexpr int32_t FULL = sim::CELL_FULL_CHARGE;

std::vector<uint8_t> random_pattern(uint8_t seed) {
  std::vector<uint8_t> v(SIZE);
  uint32_t x = 0x12345u * (seed + 1);
  for (uint8_t& b : v) b = uint8_t((x = x * 1103515245u + 12345u) >> 16);
  return v;
}

struct Pulse {
  sim::Clock clock;
  PulseFlashChip chip{clock};
  Pulse() { chip.set_vpp(true); }
  void pulse(uint32_t addr, uint8_t data, uint64_t width = 10 * US) {
    chip.write(0, 0x40);
    chip.write(addr, data);
    clock.advance(width);
    chip.write(0, 0xC0);
    clock.advance(6 * US);
  }
  void erase_dose(uint64_t dose) {
    for (; dose > 0;) {
      const uint64_t w = std::min<uint64_t>(dose, 10 * MS);
      chip.write(0, 0x20);
      chip.write(0, 0x20);
      clock.advance(w);
      chip.write(0, 0xA0);
      dose -= w;
    }
  }
  uint8_t erase_verify(uint32_t addr) {
    chip.write(addr, 0xA0);
    clock.advance(6 * US);
    return chip.read(addr);
  }
};

struct Block {
  sim::Clock clock;
  BlockFlashChip chip{clock};
  Block() { chip.set_vpp(true); }
  void erase(uint32_t addr) {
    chip.write(addr, 0x20);
    chip.write(addr, 0xD0);
  }
  void program(uint32_t addr, uint8_t v) {
    chip.write(addr, 0x40);
    chip.write(addr, v);
  }
  uint8_t status() {
    chip.write(0, 0x70);
    return chip.read(0);
  }
};

// The saved chip, through the file format, into a chip of the same seed.
template <class Chip>
sim::ChipState round_trip(Chip& from, Chip& into) {
  const std::vector<uint8_t> flash = from.array_now();
  const sim::ChipState s = sim::capture_chip_state(from, 1, sim::StateCause::POWER_CUT, 0, flash);
  sim::ChipState back;
  std::string why;
  EXPECT_TRUE(sim::decode_chip_state(sim::encode_chip_state(s), &back, &why)) << why;
  EXPECT_EQ(sim::state_mismatch(back, into), "");
  EXPECT_TRUE(into.restore_cells(flash.data(), flash.size(), back.cells, &why)) << why;
  return back;
}
template <class Chip>
unsigned differing_cells(const Chip& a, const Chip& b) {
  unsigned n = 0;
  for (uint32_t c = 0; c < CELLS; ++c) n += a.cell_level(c) != b.cell_level(c);
  return n;
}

// A flash file and a state file beside it in a scratch folder, for the run-level checks.
struct Files {
  testkit::TempDir dir;
  std::string flash = dir.path() + "/flash.bin";
  void write(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  }
  // A pulse chip's state for the given flash bytes (their hash), with this seed.
  void state_for(const std::vector<uint8_t>& flash_bytes, uint64_t seed, sim::ChipKind kind = sim::ChipKind::PULSE_28F010) {
    sim::ChipState s;
    s.kind = kind;
    s.seed = seed;
    s.flash_sha256 = sim::sha256(flash_bytes);
    write(runner::chip_state_path(flash), sim::encode_chip_state(s));
  }
};
std::string thrown(const std::function<void()>& f) {
  try {
    f();
  } catch (const toolkit::UsageError& e) {
    return std::string("usage: ") + e.what();
  } catch (const toolkit::InputError& e) {
    return std::string("input: ") + e.what();
  }
  return "";
}

struct Row {
  const char* name;
  std::function<void()> check;
};

const Row kRows[] = {
    {"PulseChipCutMidErasePulseContinuesAsTheSameChip",
     [] {
       Pulse a, b, fresh;
       a.chip.load(random_pattern(1).data(), SIZE);
       for (uint32_t x = 0; x < SIZE; x += 7) a.pulse(x, 0x00);  // some bytes charged, most not
       a.erase_dose(a.chip.chip_erase_time_ns() / 3);
       a.chip.write(0, 0x20);
       a.chip.write(0, 0x20);
       a.clock.advance(4 * MS);
       a.chip.set_vpp(false);  // the cut, mid-pulse
       EXPECT_EQ(a.chip.interruption(), sim::ChipInterruption::ERASE_PULSE);
       const unsigned partial = a.chip.partial_cells();
       ASSERT_GT(partial, 0u);
       const sim::ChipState s = round_trip(a.chip, b.chip);
       EXPECT_EQ(s.interrupted, sim::ChipInterruption::ERASE_PULSE);
       EXPECT_EQ(differing_cells(a.chip, b.chip), 0u);
       EXPECT_EQ(b.chip.partial_cells(), partial);
       // The next erase goes on from there on both; a chip made from the flash file alone
       // is another chip.
       fresh.chip.load(a.chip.array_now().data(), SIZE);
       EXPECT_EQ(fresh.chip.partial_cells(), 0u);
       for (Pulse* p : {&a, &b, &fresh}) {
         p->chip.set_vpp(true);
         p->erase_dose(p->chip.chip_erase_time_ns() * 3 / 4);
         p->pulse(0x10, 0x00);  // ends the sequence
       }
       EXPECT_EQ(differing_cells(a.chip, b.chip), 0u);
       EXPECT_GT(differing_cells(a.chip, fresh.chip), 1000u);
       // The cells the first third took below 0 deplete on the chip that remembers them.
       EXPECT_GT(a.chip.depleted_cells(), 1000u);
       EXPECT_EQ(fresh.chip.depleted_cells(), 0u);
     }},
    {"PulseChipCutMidProgramPulseKeepsTheHalfCharge",
     [] {
       Pulse a, b, fresh;
       a.chip.set_pulses_needed(0x4321, 4);
       b.chip.set_pulses_needed(0x4321, 4);
       fresh.chip.set_pulses_needed(0x4321, 4);
       a.pulse(0x4321, 0x00);
       a.chip.write(0, 0x40);
       a.chip.write(0x4321, 0x00);
       a.clock.advance(12 * US);
       a.chip.set_vpp(false);  // mid second pulse: it has taken
       EXPECT_EQ(a.chip.interruption(), sim::ChipInterruption::PROGRAM_PULSE);
       EXPECT_EQ(a.chip.cell_level(0x4321 * 8), FULL / 2);
       round_trip(a.chip, b.chip);
       EXPECT_EQ(b.chip.cell_level(0x4321 * 8), FULL / 2);
       fresh.chip.load(a.chip.array_now().data(), SIZE);
       EXPECT_NE(fresh.chip.cell_level(0x4321 * 8), FULL / 2);
       // Two more pulses finish it on the continued chip.
       b.chip.set_vpp(true);
       b.pulse(0x4321, 0x00);
       b.pulse(0x4321, 0x00);
       EXPECT_EQ(b.chip.read(0), 0x00);  // program verify
     }},
    {"BlockChipCutMidBlockEraseContinuesPartlyErased",
     [] {
       Block a, b, fresh;
       a.chip.load(random_pattern(2).data(), SIZE);
       a.erase(0x00000);
       a.clock.advance(a.chip.erase_time_ns(BlockFlashChip::BLOCK_MAIN) * 6 / 10);
       a.chip.set_vpp(false);
       EXPECT_EQ(a.chip.interruption(), sim::ChipInterruption::BLOCK_ERASE);
       const unsigned partial = a.chip.partial_cells();
       ASSERT_GT(partial, 10000u);
       const sim::ChipState s = round_trip(a.chip, b.chip);
       EXPECT_EQ(s.cells.levels.size(), partial);
       EXPECT_EQ(differing_cells(a.chip, b.chip), 0u);
       fresh.chip.load(a.chip.array_now().data(), SIZE);
       EXPECT_EQ(fresh.chip.partial_cells(), 0u);
     }},
    {"BlockChipCutMidByteProgramLeavesTheClearedBitsPartlyCharged",
     [] {
       Block a, b;
       a.program(0x1234, 0x0F);
       a.clock.advance(a.chip.program_time_ns(0) / 2);
       a.chip.set_vpp(false);
       EXPECT_EQ(a.chip.interruption(), sim::ChipInterruption::BYTE_PROGRAM);
       EXPECT_EQ(a.chip.partial_cells(), 4u);
       EXPECT_EQ(a.chip.cell_level(0x1234 * 8 + 0), 0);  // a 1 bit: not programmed
       EXPECT_GT(a.chip.cell_level(0x1234 * 8 + 7), FULL / 4);
       EXPECT_LT(a.chip.cell_level(0x1234 * 8 + 7), FULL * 3 / 4);
       round_trip(a.chip, b.chip);
       EXPECT_EQ(b.chip.partial_cells(), 4u);
       EXPECT_EQ(differing_cells(a.chip, b.chip), 0u);
       EXPECT_FALSE(b.chip.all_digital());
     }},
    {"DamagedTruncatedOrForeignStateFilesAreRefusedWithTheReason",
     [] {
       Pulse p;
       p.pulse(5, 0x00);
       sim::ChipState s = sim::capture_chip_state(p.chip, 1, sim::StateCause::POWER_CUT, 0, p.chip.array_now());
       s.cells.levels.push_back({77, FULL / 3});
       const std::vector<uint8_t> good = sim::encode_chip_state(s);
       struct Case {
         const char* what;
         std::function<void(std::vector<uint8_t>&)> spoil;
         const char* reason;
       };
       const Case cases[] = {
           {"intact", [](std::vector<uint8_t>&) {}, ""},
           {"last byte cut", [](std::vector<uint8_t>& v) { v.pop_back(); }, "damaged or truncated"},
           {"cut in the header", [](std::vector<uint8_t>& v) { v.resize(40); }, "truncated"},
           {"a level changed", [](std::vector<uint8_t>& v) { v[v.size() - 6] ^= 0x01; }, "damaged"},
           {"another magic", [](std::vector<uint8_t>& v) { v[0] = 'X'; }, "not a chip state file"},
           {"version 2", [](std::vector<uint8_t>& v) { v[8] = 2; }, "version 2"},
           {"garbage", [](std::vector<uint8_t>& v) { v.assign(300, 0xA5); }, "not a chip state file"},
       };
       for (const Case& c : cases) {
         SCOPED_TRACE(c.what);
         std::vector<uint8_t> v = good;
         c.spoil(v);
         sim::ChipState back;
         std::string why;
         EXPECT_EQ(sim::decode_chip_state(v, &back, &why), *c.reason == 0);
         EXPECT_NE(why.find(c.reason), std::string::npos) << why;
         if (*c.reason == 0) {
           EXPECT_EQ(back.cells.levels, s.cells.levels);
         }
       }
       // Another kind of chip, or a specimen the seed does not give.
       sim::Clock clock;
       BlockFlashChip block(clock);
       EXPECT_NE(sim::state_mismatch(s, block).find("28F001BX-T"), std::string::npos);
       s.specimen[0] += 1;
       EXPECT_NE(sim::state_mismatch(s, p.chip).find("specimen"), std::string::npos);
     }},
    {"StateForAnotherFlashFileIsIgnoredWithANote",
     [] {
       Files f;
       const std::vector<uint8_t> flash = random_pattern(3);
       f.write(f.flash, flash);
       f.state_for(random_pattern(4), 9);
       uint64_t seed = 1;
       const runner::ChipStateStart start = runner::check_chip_state(f.flash, sim::profile_for(sim::Family::Standard), false, &seed);
       EXPECT_FALSE(start.continue_chip);
       EXPECT_EQ(seed, 1u);
       EXPECT_EQ(start.note.rfind("note: ", 0), 0u);
       EXPECT_NE(start.note.find(f.flash + ".cells"), std::string::npos);
       // Even a seed that would conflict does not matter then.
       EXPECT_EQ(thrown([&] { runner::check_chip_state(f.flash, sim::profile_for(sim::Family::Standard), true, &seed); }), "");
     }},
    {"StateOfTheOtherChipKindOrUnreadableIsRefusedBeforeTheRun",
     [] {
       Files f;
       const std::vector<uint8_t> flash = random_pattern(3);
       f.write(f.flash, flash);
       f.state_for(flash, 1, sim::ChipKind::BLOCK_28F001BX);
       uint64_t seed = 1;
       const std::string why = thrown([&] { runner::check_chip_state(f.flash, sim::profile_for(sim::Family::PosE0), false, &seed); });
       EXPECT_EQ(why.rfind("input: --flash " + f.flash + ".cells: holds a 28F001BX-T", 0), 0u) << why;
       f.write(runner::chip_state_path(f.flash), std::vector<uint8_t>(20, 0));
       EXPECT_NE(thrown([&] { runner::check_chip_state(f.flash, sim::profile_for(sim::Family::PosE0), false, &seed); })
                     .find("not a chip state file"),
                 std::string::npos);
     }},
    {"ASeedOtherThanTheStatesIsAUsageErrorNamingBoth",
     [] {
       Files f;
       const std::vector<uint8_t> flash = random_pattern(3);
       f.write(f.flash, flash);
       f.state_for(flash, 9);
       uint64_t seed = 4;
       const std::string why = thrown([&] { runner::check_chip_state(f.flash, sim::profile_for(sim::Family::Pos72), true, &seed); });
       EXPECT_EQ(why.rfind("usage: --chip-seed 4 ", 0), 0u) << why;
       EXPECT_NE(why.find("chip seed 9"), std::string::npos) << why;
       seed = 9;
       EXPECT_TRUE(runner::check_chip_state(f.flash, sim::profile_for(sim::Family::Pos72), true, &seed).continue_chip);
       seed = 4;  // not given: the state's seed is taken
       EXPECT_TRUE(runner::check_chip_state(f.flash, sim::profile_for(sim::Family::Pos72), false, &seed).continue_chip);
       EXPECT_EQ(seed, 9u);
     }},
    {"DepletionPointGrowsContinuouslyWithTheStartingCharge",
     [] {
       Pulse p;
       // Three bytes of one speed class: no charge, a quarter, full.
       const uint32_t none = 0x100, quarter = 0x200, full = 0x300;
       p.chip.set_pulses_needed(quarter, 4);
       p.pulse(quarter, 0x00);
       p.pulse(full, 0x00);
       p.pulse(full, 0x00);
       p.pulse(full, 0x00);
       p.pulse(full, 0x00);
       ASSERT_EQ(p.chip.cell_level(quarter * 8), FULL / 4);
       ASSERT_EQ(p.chip.cell_level(full * 8), FULL);
       const double t0 = PulseFlashChip::DEFAULT_DEPLETION_LAW.chip_share * double(p.chip.chip_erase_time_ns() / 1000);
       struct Case {
         uint32_t addr;
         double charge;  // of a full charge
       };
       for (const Case& c : {Case{none, 0.0}, Case{quarter, 0.25}, Case{full, 1.0}}) {
         const double n = double(p.chip.erase_time_needed_ns(c.addr) / 1000);
         EXPECT_NEAR(double(p.chip.depletion_dose_us_now(c.addr * 8)), c.charge * n + t0, 2.0) << c.charge;
       }
       // Erased past the quarter's depletion point, short of the full charge's: only the cells
       // that started with less have depleted.
       const uint64_t between = (p.chip.depletion_dose_us_now(quarter * 8) + p.chip.depletion_dose_us_now(full * 8)) / 2;
       p.erase_dose(between * US);
       p.pulse(0x1FFFF, 0xFF);  // ends the sequence
       EXPECT_LT(p.chip.cell_level(none * 8), PulseFlashChip::DEPLETION_LEVEL);
       EXPECT_LT(p.chip.cell_level(quarter * 8), PulseFlashChip::DEPLETION_LEVEL);
       EXPECT_GE(p.chip.cell_level(full * 8), PulseFlashChip::DEPLETION_LEVEL);
       EXPECT_LT(p.chip.cell_level(full * 8), 0);  // on its way there
     }},
    {"MarginalCellsReadDifferentlyFromReadToReadAndMarginReadsDoNot",
     [] {
       Pulse p;
       p.chip.set_pulses_needed(0x700, 2);
       p.pulse(0x700, 0x00);  // half a charge: on the threshold
       p.chip.write(0, 0x00);
       unsigned zeros = 0, ones = 0;
       const uint64_t before = p.chip.read_count();
       for (int i = 0; i < 64; ++i) (p.chip.read(0x700) & 1 ? ones : zeros)++;
       EXPECT_GT(zeros, 8u);
       EXPECT_GT(ones, 8u);
       EXPECT_EQ(p.chip.read_count(), before + 64);
       // The file's look and the verify reads stay put, and do not advance the count.
       for (int i = 0; i < 8; ++i) EXPECT_EQ(p.chip.contents()[0x700], 0x00);
       EXPECT_EQ(p.chip.read_count(), before + 64);
       p.chip.write(0, 0xC0);
       p.clock.advance(6 * US);
       for (int i = 0; i < 16; ++i) ASSERT_EQ(p.chip.read(0), 0xFF);  // not programmed with margin
       // The same chip seed and the same reads before give the same reads: a continued chip
       // reads on as it would have.
       Pulse q;
       q.chip.set_pulses_needed(0x700, 2);
       q.pulse(0x700, 0x00);
       q.chip.write(0, 0x00);
       for (int i = 0; i < 64; ++i) (void)q.chip.read(0x700);
       q.chip.write(0, 0xC0);
       q.clock.advance(6 * US);
       for (int i = 0; i < 16; ++i) (void)q.chip.read(0);
       ASSERT_EQ(q.chip.read_count(), p.chip.read_count());
       p.chip.write(0, 0x00);
       q.chip.write(0, 0x00);
       unsigned same = 0;
       for (int i = 0; i < 32; ++i) same += p.chip.read(0x700) == q.chip.read(0x700);
       EXPECT_EQ(same, 32u);
       // The boot-block chip's interrupted program: bits on the threshold read both ways too.
       Block b;
       b.program(0x800, 0x00);
       b.clock.advance(b.chip.program_time_ns(0) / 2);
       b.chip.set_reset_low(true);
       b.chip.set_reset_low(false);
       unsigned differ = 0;
       const uint8_t first = b.chip.read(0x800);
       for (int i = 0; i < 64; ++i) differ += b.chip.read(0x800) != first;
       EXPECT_GT(differ, 0u);
       EXPECT_EQ(b.chip.contents()[0x800], b.chip.contents()[0x800]);
     }},
    {"RpLowAbortsAnEraseOrAProgramWhereItHadGotAndClearsTheStatus",
     [] {
       Block b;
       b.chip.load(random_pattern(5).data(), SIZE);
       b.chip.write(0, 0x20);
       b.chip.write(0, 0x00);  // a sequence error first: status bits to clear
       ASSERT_EQ(b.status() & 0x30, 0x30);
       b.chip.write(0, 0x50);
       b.erase(0x1C000);
       b.clock.advance(b.chip.erase_time_ns(BlockFlashChip::BLOCK_PARAM1) / 2);
       b.chip.set_reset_low(true);
       EXPECT_EQ(b.chip.interruption(), sim::ChipInterruption::BLOCK_ERASE);
       EXPECT_EQ(b.chip.read(0x1C000), 0xFF);  // in reset the outputs float
       b.chip.write(0x1C000, 0x20);             // and writes are not taken
       b.chip.write(0x1C000, 0xD0);
       b.chip.set_reset_low(false);
       EXPECT_TRUE(b.chip.in_array_mode());
       EXPECT_FALSE(b.chip.busy());
       EXPECT_EQ(b.chip.erase_count(BlockFlashChip::BLOCK_PARAM1), 1u);
       const auto a = b.chip.contents();
       const long ff = std::count(a.begin() + 0x1C000, a.begin() + 0x1D000, 0xFF);
       EXPECT_GT(ff, 0);
       EXPECT_LT(ff, 0x1000);
       EXPECT_EQ(b.status(), 0x80);  // ready, no error bit
       b.clock.advance(20000 * MS);
       EXPECT_EQ(b.chip.contents(), a);  // nothing more happens
       // A byte program cut by RP#: the bits it was clearing partly charged, status clear.
       b.chip.write(0, 0xFF);
       b.program(0x10, 0x00);
       b.clock.advance(b.chip.program_time_ns(0) / 3);
       b.chip.set_reset_low(true);
       b.chip.set_reset_low(false);
       EXPECT_EQ(b.chip.interruption(), sim::ChipInterruption::BYTE_PROGRAM);
       EXPECT_EQ(b.status(), 0x80);
       unsigned partial_bits = 0;
       for (unsigned bit = 0; bit < 8; ++bit) {
         const int32_t l = b.chip.cell_level(0x10 * 8 + bit);
         partial_bits += l > 0 && l < FULL;
       }
       EXPECT_GT(partial_bits, 0u);
     }},
    {"EraseSuspendLetsOtherBlocksBeReadAndResumeFinishes",
     [] {
       Block b;
       const std::vector<uint8_t> old = random_pattern(6);
       b.chip.load(old.data(), SIZE);
       const uint64_t t = b.chip.erase_time_ns(BlockFlashChip::BLOCK_MAIN);
       b.erase(0x00000);
       b.clock.advance(t / 2);
       b.chip.write(0, 0xB0);
       EXPECT_EQ(b.chip.read(0) & 0xC0, 0x00);  // still erasing: the hold takes its latency
       b.clock.advance(BlockFlashChip::SUSPEND_LATENCY_NS);
       EXPECT_EQ(b.chip.read(0), 0xC0);  // ready and suspended
       EXPECT_EQ(b.chip.operation_under_way(), sim::ChipInterruption::SUSPENDED_ERASE);
       b.chip.write(0, 0xFF);
       EXPECT_EQ(b.chip.read(0x1D123), old[0x1D123]);  // another block reads as the array
       b.chip.write(0x1D123, 0x40);                   // nothing but read array, status, resume
       b.chip.write(0x1D123, 0x00);
       EXPECT_EQ(b.chip.read(0x1D123), old[0x1D123]);
       b.clock.advance(5000 * MS);  // a hold of any length stops the erase where it is
       EXPECT_EQ(b.status(), 0xC0);
       b.chip.write(0, 0xD0);  // resume
       EXPECT_EQ(b.chip.read(0) & 0xC0, 0x00);
       b.clock.advance(t - t / 2 - BlockFlashChip::SUSPEND_LATENCY_NS - 1000);
       EXPECT_TRUE(b.chip.busy());
       b.clock.advance(2000);
       EXPECT_EQ(b.status(), 0x80);
       const auto a = b.chip.contents();
       EXPECT_TRUE(std::all_of(a.begin(), a.begin() + 0x1C000, [](uint8_t v) { return v == 0xFF; }));
       EXPECT_EQ(a[0x1D123], old[0x1D123]);
       EXPECT_TRUE(b.chip.all_digital());
     }},
    {"CodesTheDatasheetsDoNotListAreNoCommands",
     [] {
       Pulse p;
       p.chip.load(random_pattern(7).data(), SIZE);
       p.chip.write(0, 0x80);  // not the identifier on this chip
       EXPECT_EQ(p.chip.read(0), random_pattern(7)[0]);
       p.chip.write(0, 0x90);
       EXPECT_EQ(p.chip.read(0), 0x89);
       Block b;
       b.chip.write(0x300, 0x10);  // not a program setup on the 28F001BX
       b.chip.write(0x300, 0x00);
       b.clock.advance(MS);
       b.chip.write(0, 0xFF);
       EXPECT_EQ(b.chip.read(0x300), 0xFF);
       EXPECT_EQ(b.chip.program_count(), 0u);
     }},
};

void PrintTo(const Row& r, std::ostream* os) { *os << r.name; }

class ChipAcrossPowerCycles : public ::testing::TestWithParam<Row> {};

TEST_P(ChipAcrossPowerCycles, Holds) { GetParam().check(); }

INSTANTIATE_TEST_SUITE_P(Rows, ChipAcrossPowerCycles, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& i) { return std::string(i.param.name); });

}  // namespace
