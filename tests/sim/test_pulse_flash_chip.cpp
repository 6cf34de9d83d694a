// The two flash chips at the bus level, against their datasheets: one table of facts (verify
// latches, erase dose, the specimen's spread, the stop timer, over-erase and its recovery,
// partial states, block erase in progress, status while busy), then the pulse chip's
// command-register rules and its injectable faults.
#include "sim/pulse_flash_chip.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "sim/block_flash_chip.h"
#include "tests/support/constants.h"

namespace {

using sim::BlockFlashChip;
using sim::PulseFlashChip;

using testkit::MS;
using testkit::US;
constexpr uint32_t CHIP_SIZE = PulseFlashChip::SIZE;

// Both chips on one virtual clock, driven as software drives them.
struct ChipBench {
  sim::Clock clock;
  PulseFlashChip chip{clock};
  BlockFlashChip block{clock};
  ChipBench() {
    chip.set_vpp(true);
    block.set_vpp(true);
  }

  void fill(uint8_t value) {
    const std::vector<uint8_t> bytes(CHIP_SIZE, value);
    chip.load(bytes.data(), bytes.size());
  }
  // 40h, data at addr, a pulse of width, then C0h (program verify).
  void program_pulse(uint32_t addr, uint8_t data, uint64_t width = 10 * US) {
    chip.write(0, 0x40);
    clock.advance(US);
    chip.write(addr, data);
    clock.advance(width);
    chip.write(0, 0xC0);
  }
  // The program-verify margin read, after the recovery time, at an address other than the
  // byte programmed.
  uint8_t program_verify() {
    clock.advance(6 * US);
    return chip.read(0x15555);
  }
  // Pulses until the byte verifies; the pulses given, or 0 when 26 did not do it.
  unsigned program(uint32_t addr, uint8_t data) {
    for (unsigned n = 1; n <= 26; ++n) {
      program_pulse(addr, data);
      if (program_verify() == data) return n;
    }
    return 0;
  }
  // 20h, 20h, a pulse of width, then A0h (erase verify) at verify_addr.
  void erase_pulse(uint64_t width, uint32_t verify_addr = 0) {
    chip.write(0, 0x20);
    clock.advance(US);
    chip.write(0, 0x20);
    clock.advance(width);
    chip.write(verify_addr, 0xA0);
  }
  // Erase verify of addr (the command at addr), read at an unrelated address.
  uint8_t erase_verify(uint32_t addr) {
    chip.write(addr, 0xA0);
    clock.advance(6 * US);
    return chip.read((addr + 0x4321) & PulseFlashChip::ADDRESS_MASK);
  }
  // The datasheet's quick erase after pre-programming: 10 ms pulses, each address verified
  // with its own command until it reads FFh. Returns the pulses given.
  unsigned quick_erase() {
    for (uint32_t a = 0; a < CHIP_SIZE; ++a) program(a, 0x00);
    unsigned pulses = 0;
    for (uint32_t a = 0; a < CHIP_SIZE; ++a) {
      while (erase_verify(a) != 0xFF && pulses < 1000) {
        erase_pulse(10 * MS, a);
        ++pulses;
      }
    }
    return pulses;
  }
  std::vector<uint8_t> array() {
    const auto& c = chip.contents();
    return std::vector<uint8_t>(c.begin(), c.end());
  }
  // Addresses of the fastest and the slowest bytes to erase, among those that take one pulse.
  std::pair<uint32_t, uint32_t> fastest_and_slowest() {
    uint32_t fast = 0, slow = 0;
    for (uint32_t a = 0; a < CHIP_SIZE; ++a) {
      if (chip.program_pulses_needed(a) != 1) continue;
      if (chip.erase_time_needed_ns(a) < chip.erase_time_needed_ns(fast)) fast = a;
      if (chip.erase_time_needed_ns(a) > chip.erase_time_needed_ns(slow)) slow = a;
    }
    return {fast, slow};
  }
  // Erase pulses of up to 10 ms summing to dose.
  void erase_dose(uint64_t dose) {
    while (dose > 0) {
      const uint64_t w = std::min<uint64_t>(dose, 10 * MS);
      erase_pulse(w);
      dose -= w;
    }
  }

  // The boot-block chip.
  void block_fill(uint8_t value) {
    const std::vector<uint8_t> bytes(CHIP_SIZE, value);
    block.load(bytes.data(), bytes.size());
  }
  void block_erase(uint32_t addr) {
    block.write(addr, 0x20);
    block.write(addr, 0xD0);
  }
};

struct Fact {
  const char* name;
  std::function<void(ChipBench&)> check;
};

const Fact kFacts[] = {
    {"EraseVerifyReturnsTheCellLatchedByTheCommandWrite",
     [](ChipBench& b) {
       b.fill(0x00);
       const auto [fast, slow] = b.fastest_and_slowest();
       const uint64_t dose = (b.chip.erase_time_needed_ns(fast) + b.chip.erase_time_needed_ns(slow)) / 2;
       b.erase_dose(dose);
       // The read goes to the other byte each time: the answer is the latched one.
       b.chip.write(fast, 0xA0);
       b.clock.advance(6 * US);
       EXPECT_EQ(b.chip.read(slow), 0xFF);
       b.chip.write(slow, 0xA0);
       b.clock.advance(6 * US);
       EXPECT_NE(b.chip.read(fast), 0xFF);
       // The half-select bit is part of the latched address: 10000h is not 00000h.
       EXPECT_EQ(b.erase_verify(fast ^ 0x10000) == 0xFF, b.chip.erase_time_needed_ns(fast ^ 0x10000) <= dose);
       EXPECT_EQ(b.chip.erase_verify_address(), fast ^ 0x10000);
     }},
    {"ProgramVerifyReturnsTheByteTheDataWriteLatched",
     [](ChipBench& b) {
       b.program_pulse(0x1234, 0x5A);
       EXPECT_EQ(b.program_verify(), 0x5A);  // read at 15555h
       b.chip.write(0x0777, 0xC0);           // a second C0h latches nothing new
       EXPECT_EQ(b.program_verify(), 0x5A);
     }},
    {"EraseActsOnlyWhileAPulseIsOnAndItsDoseAddsUp",
     [](ChipBench& b) {
       b.fill(0x00);
       const uint32_t a = b.fastest_and_slowest().first;
       const uint64_t need = b.chip.erase_time_needed_ns(a);
       b.erase_dose(need / 2);
       b.clock.advance(5000 * MS);  // erase verify mode, no pulse: nothing happens
       EXPECT_EQ(b.chip.erase_time_ns(), need / 2);
       EXPECT_NE(b.erase_verify(a), 0xFF);
       b.erase_dose(need - need / 2 - 1 * US);
       EXPECT_NE(b.erase_verify(a), 0xFF);
       b.erase_pulse(2 * US);
       EXPECT_EQ(b.erase_verify(a), 0xFF);
     }},
    {"StopTimerEndsAPulseLeftOnTooLong",
     [](ChipBench& b) {
       b.fill(0x00);
       b.erase_pulse(200 * MS);
       EXPECT_EQ(b.chip.erase_time_ns(), PulseFlashChip::ERASE_STOP_NS);
       // A byte that takes two program pulses takes two however long the first one is.
       uint32_t slow = 0;
       while (b.chip.program_pulses_needed(slow) != 2) ++slow;
       b.program_pulse(0x10000 | 3, 0x00);  // ends the erase sequence
       b.fill(0xFF);
       b.program_pulse(slow, 0x00, 5 * MS);
       EXPECT_NE(b.program_verify(), 0x00);
       b.program_pulse(slow, 0x00);
       EXPECT_EQ(b.program_verify(), 0x00);
     }},
    {"SpecimensOfOneSeedAreOneChipAndSeedsSpreadFromFastToSlow",
     [](ChipBench& b) {
       sim::Clock c;
       PulseFlashChip same(c, PulseFlashChip::DEFAULT_SEED), other(c, 2);
       unsigned differ = 0, within = 0;
       const uint64_t t = b.chip.chip_erase_time_ns();
       for (uint32_t a = 0; a < CHIP_SIZE; ++a) {
         ASSERT_EQ(same.erase_time_needed_ns(a), b.chip.erase_time_needed_ns(a));
         ASSERT_EQ(same.program_pulses_needed(a), b.chip.program_pulses_needed(a));
         differ += other.erase_time_needed_ns(a) != b.chip.erase_time_needed_ns(a);
         const uint64_t n = b.chip.erase_time_needed_ns(a);
         within += n >= t / 2 && n <= t;
       }
       EXPECT_GT(differ, CHIP_SIZE / 2);
       EXPECT_GT(within, CHIP_SIZE * 9 / 10);  // most cells need between half and all of it
       uint64_t fastest = ~0ull, slowest = 0;
       unsigned typical = 0;
       for (uint64_t seed = 1; seed <= 60; ++seed) {
         const uint64_t e = PulseFlashChip(c, seed).chip_erase_time_ns();
         fastest = std::min(fastest, e);
         slowest = std::max(slowest, e);
         typical += e >= 700 * MS && e <= 1400 * MS;
       }
       EXPECT_LT(fastest, 700 * MS);
       EXPECT_GT(slowest, 4000 * MS);
       EXPECT_LE(slowest, 10000 * MS);  // the datasheet's maximum chip erase
       EXPECT_GT(typical, 30u);
     }},
    {"QuickEraseOfATypicalChipTakesAboutOneSecondOfPulses",
     [](ChipBench& b) {
       const unsigned pulses = b.quick_erase();
       EXPECT_GE(pulses, 70u);
       EXPECT_LE(pulses, 141u);
       EXPECT_EQ(pulses, (b.chip.chip_erase_time_ns() + 10 * MS - 1) / (10 * MS));
       const auto a = b.array();
       EXPECT_TRUE(std::all_of(a.begin(), a.end(), [](uint8_t v) { return v == 0xFF; }));
       EXPECT_EQ(b.chip.depleted_cells(), 0u);
       EXPECT_EQ(b.chip.partial_cells(), 0u);
     }},
    {"PartlyErasedCellReadsErasedToTheArrayButNotToEraseVerify",
     [](ChipBench& b) {
       b.fill(0x00);
       const uint32_t a = b.fastest_and_slowest().second;
       b.erase_dose(b.chip.erase_time_needed_ns(a) * 3 / 4);
       EXPECT_EQ(b.erase_verify(a), 0x00);
       b.chip.write(0, 0x00);
       EXPECT_EQ(b.chip.read(a), 0xFF);
       EXPECT_GT(b.chip.partial_cells(), 0u);
     }},
    {"PartlyProgrammedCellReadsProgrammedToTheArrayButNotToProgramVerify",
     [](ChipBench& b) {
       // A byte that takes three pulses, given two: two thirds of a full charge, clear of the
       // marginal band.
       uint32_t a = 0;
       while (b.chip.program_pulses_needed(a) != 3) ++a;
       b.program_pulse(a, 0x00);
       b.program_pulse(a, 0x00);
       EXPECT_NE(b.program_verify(), 0x00);
       b.chip.write(0, 0x00);
       EXPECT_EQ(b.chip.read(a), 0x00);
       EXPECT_EQ(b.chip.read(a), 0x00);
     }},
    {"CellsNotPreprogrammedDepleteWithinTheChipEraseAndTheirColumnReadsOne",
     [](ChipBench& b) {
       b.fill(0x00);
       const std::vector<uint8_t> one_byte_ff = [] {
         std::vector<uint8_t> v(CHIP_SIZE, 0x00);
         v[0x0100] = 0xFF;  // never programmed: its cells start the erase with no charge
         return v;
       }();
       b.chip.load(one_byte_ff.data(), one_byte_ff.size());
       const uint64_t t0_us = b.chip.depletion_dose_us_now(0x0100 * 8);
       b.erase_dose(t0_us * US - 2 * MS);
       EXPECT_EQ(b.chip.depleted_cells(), 0u);
       b.erase_dose(4 * MS);
       EXPECT_LT(b.chip.erase_time_ns(), b.chip.chip_erase_time_ns());  // before the slowest byte erases
       EXPECT_EQ(b.chip.depleted_cells(), 8u);
       // Column of 0100h: A0-A6 = 00h. Every byte on it reads FFh, in the array and in verify.
       b.chip.write(0, 0x00);
       EXPECT_EQ(b.chip.read(0x0080), 0xFF);
       EXPECT_EQ(b.chip.read(0x1F000), 0xFF);
       EXPECT_EQ(b.program(0x0080, 0x00), 0u);  // 26 pulses do not verify
       EXPECT_EQ(b.program(0x0081, 0x00), b.chip.program_pulses_needed(0x0081));
       // Programming the depleted byte to 00h brings it back within a few pulses.
       const unsigned k = b.chip.program_pulses_needed(0x0100);
       const unsigned n = b.program(0x0100, 0x00);
       EXPECT_GT(n, 0u);
       EXPECT_LE(n, 3 * k);
       EXPECT_LT(n, 26u);
       EXPECT_EQ(b.chip.depleted_cells(), 0u);
       EXPECT_EQ(b.program(0x0080, 0x00), 1u);  // its cells took their charge all along
     }},
    {"PreprogrammedCellsOutlastTheDatasheetEraseAndDepleteOnlyBeyondIt",
     [](ChipBench& b) {
       b.fill(0x00);
       const auto [fast, slow] = b.fastest_and_slowest();
       (void)slow;
       // The quick erase's dose: the slowest byte's time and one pulse more.
       b.erase_dose(b.chip.chip_erase_time_ns() + 10 * MS);
       EXPECT_EQ(b.chip.depleted_cells(), 0u);
       b.program_pulse(0x20, 0x00);  // ends the sequence: every cell erased with margin
       b.chip.write(0, 0x00);
       EXPECT_EQ(b.chip.read(0x21), 0xFF);
       EXPECT_EQ(b.chip.partial_cells(), 0u);
       // Erasing on, the fastest byte's cells, already below 0, deplete next.
       b.fill(0x00);
       const uint64_t d = b.chip.depletion_dose_us_now(fast * 8);
       b.erase_dose(d * US + 10 * MS);
       EXPECT_GE(b.chip.depleted_cells(), 8u);
     }},
    {"PowerStopMidEraseLeavesPartialCellsAndTheFileHoldsTheirArrayReads",
     [](ChipBench& b) {
       b.fill(0x00);
       b.erase_dose(b.chip.chip_erase_time_ns() / 3);
       b.chip.write(0, 0x20);
       b.chip.write(0, 0x20);
       b.clock.advance(5 * MS);
       b.chip.set_vpp(false);  // mid-pulse: the pulse counts up to here
       EXPECT_EQ(b.chip.erase_time_ns(), b.chip.chip_erase_time_ns() / 3 + 5 * MS);
       const auto file = b.array();
       const long ff = std::count(file.begin(), file.end(), 0xFF);
       EXPECT_GT(ff, 0);
       EXPECT_LT(ff, long(CHIP_SIZE));
       EXPECT_GT(b.chip.partial_cells(), 0u);
       // Loaded again, it is a fresh chip holding those bits.
       b.chip.load(file.data(), file.size());
       EXPECT_EQ(b.array(), file);
       EXPECT_EQ(b.chip.partial_cells(), 0u);
     }},
    {"BlockEraseProceedsSoAPowerLossLeavesTheBlockPartlyErased",
     [](ChipBench& b) {
       b.block_fill(0x55);
       b.block_erase(0x1C000);  // parameter block 1
       const uint64_t t = b.block.erase_time_ns(BlockFlashChip::BLOCK_PARAM1);
       b.clock.advance(t / 10);  // preconditioning to 00h, in ascending order
       auto a = b.block.contents();
       EXPECT_EQ(a[0x1C000], 0x00);
       EXPECT_EQ(a[0x1CFFF], 0x55);
       EXPECT_EQ(a[0x1BFFF], 0x55);
       b.clock.advance(t / 2);
       b.block.set_vpp(false);
       a = b.block.contents();
       const long ff = std::count(a.begin() + 0x1C000, a.begin() + 0x1D000, 0xFF);
       const long zero = std::count(a.begin() + 0x1C000, a.begin() + 0x1D000, 0x00);
       EXPECT_GT(ff, 0);
       EXPECT_GT(zero, 0);
       EXPECT_EQ(ff + zero, 0x1000);
       EXPECT_EQ(b.block.read(0), 0x80 | 0x28);  // Vpp low, erase error
       b.clock.advance(20000 * MS);
       EXPECT_EQ(b.block.contents(), a);  // nothing more happens
       EXPECT_EQ(a[0x1D000], 0x55);
     }},
    {"BlockChipTakesReadStatusWhileBusyAndNothingElse",
     [](ChipBench& b) {
       b.block_erase(0x00000);
       b.block.write(0, 0x90);  // identifier: ignored while busy
       EXPECT_EQ(b.block.read(0), 0x00);
       b.block.write(0, 0x70);
       EXPECT_EQ(b.block.read(0), 0x00);
       EXPECT_EQ(b.block.writes_while_busy(), 1u);
       b.clock.advance(b.block.erase_time_ns(BlockFlashChip::BLOCK_MAIN));
       EXPECT_EQ(b.block.read(0), 0x80);
     }},
    {"BlockTimesAreDrawnPerSpecimenBetweenTypicalAndMaximum",
     [](ChipBench& b) {
       sim::Clock c;
       unsigned beyond_deadline = 0, near_typical = 0;
       for (uint64_t seed = 1; seed <= 100; ++seed) {
         const BlockFlashChip chip(c, seed);
         const uint64_t main = chip.erase_time_ns(BlockFlashChip::BLOCK_MAIN);
         EXPECT_GE(main, BlockFlashChip::TYPICAL_MAIN_ERASE_NS);
         EXPECT_LE(main, BlockFlashChip::MAX_MAIN_ERASE_NS);
         for (unsigned blk = 1; blk < BlockFlashChip::BLOCK_COUNT; ++blk) {
           EXPECT_GE(chip.erase_time_ns(blk), BlockFlashChip::TYPICAL_SMALL_ERASE_NS);
           EXPECT_LT(chip.erase_time_ns(blk), main);
         }
         for (unsigned blk = 0; blk < BlockFlashChip::BLOCK_COUNT; ++blk) {
           EXPECT_GE(chip.program_time_ns(blk), BlockFlashChip::TYPICAL_BYTE_PROGRAM_NS);
           EXPECT_LE(chip.program_time_ns(blk), BlockFlashChip::MAX_BYTE_PROGRAM_NS);
         }
         beyond_deadline += main > 10000 * MS;
         near_typical += main < 4000 * MS;
       }
       EXPECT_GT(beyond_deadline, 0u);
       EXPECT_GT(near_typical, 50u);
       EXPECT_EQ(BlockFlashChip(c, 7).erase_time_ns(0), BlockFlashChip(c, 7).erase_time_ns(0));
       EXPECT_NE(BlockFlashChip(c, 7).erase_time_ns(0), BlockFlashChip(c, 8).erase_time_ns(0));
       (void)b;
     }},
};

void PrintTo(const Fact& f, std::ostream* os) { *os << f.name; }

class FlashDatasheet : public ::testing::TestWithParam<Fact> {};

TEST_P(FlashDatasheet, Holds) {
  ChipBench b;
  GetParam().check(b);
}

INSTANTIATE_TEST_SUITE_P(Facts, FlashDatasheet, ::testing::ValuesIn(kFacts),
                         [](const ::testing::TestParamInfo<Fact>& i) { return std::string(i.param.name); });

class PulseFlashChipTest : public ::testing::Test {
 protected:
  PulseFlashChipTest() = default;
  ChipBench b;
  PulseFlashChip& chip = b.chip;
  sim::Clock& clock = b.clock;
};

TEST_F(PulseFlashChipTest, ProgramPulseTakesEffectOnlyAtTheMinimumWidth) {
  struct Case {
    uint32_t addr;
    uint64_t width;
    bool programs;
  };
  const Case cases[] = {
      {0x00010, PulseFlashChip::MIN_PROGRAM_PULSE_NS - 1, false},
      {0x00020, 2 * US, false},
      {0x1FFF0, PulseFlashChip::MIN_PROGRAM_PULSE_NS, true},
      {0x12345, 15 * US, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.width);
    ASSERT_EQ(chip.program_pulses_needed(c.addr), 1u);
    b.program_pulse(c.addr, 0x5A, c.width);
    EXPECT_EQ(b.program_verify(), c.programs ? 0x5A : 0xFF);
    chip.write(0, 0x00);
    EXPECT_EQ(chip.read(c.addr), c.programs ? 0x5A : 0xFF);
  }
  EXPECT_EQ(chip.program_pulses(), 4u);
  EXPECT_EQ(chip.short_program_pulses(), 2u);
  EXPECT_EQ(chip.program_pulses_at(0x12345), 1u);
}

TEST_F(PulseFlashChipTest, ProgrammingOnlyClearsBits) {
  b.program(0x40, 0xF0);
  b.program(0x40, 0x3C);
  EXPECT_EQ(b.program_verify(), 0x30);
}

TEST_F(PulseFlashChipTest, VerifyReadBeforeRecoveryTimeIsNotTheCell) {
  b.program_pulse(0x80, 0x00);
  clock.advance(PulseFlashChip::VERIFY_RECOVERY_NS - 1);
  EXPECT_NE(chip.read(0), 0x00);
  EXPECT_EQ(chip.early_verify_reads(), 1u);
  clock.advance(1);
  EXPECT_EQ(chip.read(0), chip.program_pulses_needed(0x80) == 1 ? 0x00 : 0xFF);

  b.fill(0x00);
  b.erase_dose(chip.chip_erase_time_ns() + 10 * MS);
  chip.write(0x80, 0xA0);
  clock.advance(PulseFlashChip::VERIFY_RECOVERY_NS - 1);
  EXPECT_NE(chip.read(0x80), 0xFF);
  clock.advance(1);
  EXPECT_EQ(chip.read(0x80), 0xFF);
  EXPECT_EQ(chip.early_verify_reads(), 2u);
}

TEST_F(PulseFlashChipTest, WritesWithVppLowAreIgnored) {
  chip.set_vpp(false);
  b.program_pulse(0x300, 0x00);
  chip.write(0, 0x90);
  EXPECT_EQ(b.program_verify(), 0xFF);  // a plain array read
  EXPECT_EQ(chip.ignored_writes(), 4u);
  b.fill(0x00);
  b.erase_pulse(50 * MS);
  EXPECT_EQ(chip.erase_pulses(), 0u);
  EXPECT_EQ(chip.read(0x300), 0x00);
}

TEST_F(PulseFlashChipTest, CommandRegisterStartsOverWhenVppSwitches) {
  b.fill(0x11);
  chip.write(0, 0x90);
  EXPECT_EQ(chip.read(0), 0x89);
  EXPECT_EQ(chip.read(1), 0xB4);
  chip.set_vpp(false);
  EXPECT_EQ(chip.read(0), 0x11);
  chip.set_vpp(true);
  EXPECT_EQ(chip.read(0), 0x11);
  // Two FFh writes reset it from any state: after program setup the first is taken as data.
  chip.write(0, 0x40);
  chip.write(0, 0xFF);
  chip.write(0, 0xFF);
  EXPECT_EQ(chip.read(0), 0x11);
}

TEST_F(PulseFlashChipTest, ByteThatWillNotProgram) {
  chip.fail_program(0x500);
  EXPECT_EQ(b.program(0x500, 0x00), 0u);
  EXPECT_EQ(b.program(0x501, 0x00), chip.program_pulses_needed(0x501));
}

TEST_F(PulseFlashChipTest, ByteThatNeedsSeveralPulses) {
  chip.set_pulses_needed(0x600, 3);
  b.program_pulse(0x600, 0x00, 5 * US);  // too short: does not count
  EXPECT_EQ(b.program(0x600, 0x00), 3u);
}

TEST_F(PulseFlashChipTest, ChipThatWillNotErase) {
  chip.fail_erase(true);
  b.fill(0x00);
  for (int i = 0; i < 300; ++i) b.erase_pulse(10 * MS);
  EXPECT_NE(b.erase_verify(0x7000), 0xFF);
  for (uint32_t a = 0; a < CHIP_SIZE; a += 0x101) ASSERT_NE(b.erase_verify(a), 0xFF) << a;
}

}  // namespace
