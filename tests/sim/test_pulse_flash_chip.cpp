// The pulse-programmed flash: program pulses that must be long enough, verify reads that must
// wait, erase time that accumulates over pulses, over-erasure of bytes not programmed first,
// the Vpp-gated command register, and the injectable faults.
#include "sim/pulse_flash_chip.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

using sim::PulseFlashChip;

constexpr uint64_t US = 1000;
constexpr uint64_t MS = 1000 * US;
// Datasheet minimums: program pulse width (tWHWH1) and verify recovery (tWHGL).
constexpr uint64_t kMinProgramPulseNs = 10 * US;
constexpr uint64_t kVerifyRecoveryNs = 6 * US;

class PulseFlashChipTest : public ::testing::Test {
 protected:
  explicit PulseFlashChipTest(sim::PulseFlashParams params = {}) : chip(clock, params) {
    chip.set_vpp(true);
  }

  // 40h, data at addr, a pulse of width, then C0h (program verify).
  void program_pulse(uint32_t addr, uint8_t data, uint64_t width) {
    chip.write(0, 0x40);
    clock.advance(US);
    chip.write(addr, data);
    clock.advance(width);
    chip.write(0, 0xC0);
  }
  // The verify read after the recovery time, at an address other than the byte programmed.
  uint8_t settled_read(uint32_t addr = 0) {
    clock.advance(kVerifyRecoveryNs);
    return chip.read(addr);
  }
  // 20h, 20h, a pulse of width, then A0h (erase verify).
  void erase_pulse(uint64_t width) {
    chip.write(0, 0x20);
    clock.advance(US);
    chip.write(0, 0x20);
    clock.advance(width);
    chip.write(0, 0xA0);
  }
  unsigned count_erased() {
    const auto& a = chip.contents();
    return static_cast<unsigned>(std::count(a.begin(), a.end(), 0xFF));
  }
  void fill(uint8_t value) { std::fill(chip.contents().begin(), chip.contents().end(), value); }

  sim::Clock clock;
  PulseFlashChip chip;
};

TEST_F(PulseFlashChipTest, ProgramPulseTakesEffectOnlyAtTheMinimumWidth) {
  struct Case {
    uint32_t addr;
    uint64_t width;
    bool programs;
  };
  const Case cases[] = {
      {0x00010, kMinProgramPulseNs - 1, false},
      {0x00020, 2 * US, false},
      {0x1FFF0, kMinProgramPulseNs, true},
      {0x12345, 15 * US, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.width);
    program_pulse(c.addr, 0x5A, c.width);
    // Program verify reads the byte just programmed, whatever address the read goes to.
    EXPECT_EQ(settled_read(0), c.programs ? 0x5A : 0xFF);
    chip.write(0, 0x00);
    EXPECT_EQ(chip.read(c.addr), c.programs ? 0x5A : 0xFF);
  }
  EXPECT_EQ(chip.program_pulses(), 4u);
  EXPECT_EQ(chip.short_program_pulses(), 2u);
  EXPECT_EQ(chip.program_pulses_at(0x12345), 1u);
}

TEST_F(PulseFlashChipTest, ProgrammingOnlyClearsBits) {
  program_pulse(0x40, 0xF0, 10 * US);
  program_pulse(0x40, 0x3C, 10 * US);
  EXPECT_EQ(settled_read(), 0x30);
}

TEST_F(PulseFlashChipTest, VerifyReadBeforeRecoveryTimeIsNotTheCell) {
  program_pulse(0x80, 0x00, 10 * US);
  clock.advance(kVerifyRecoveryNs - 1);
  EXPECT_NE(chip.read(0), 0x00);
  EXPECT_EQ(chip.early_verify_reads(), 1u);
  clock.advance(1);
  EXPECT_EQ(chip.read(0), 0x00);

  fill(0x00);
  erase_pulse(40 * MS);  // enough to erase every cell
  clock.advance(kVerifyRecoveryNs - 1);
  EXPECT_NE(chip.read(0x80), 0xFF);
  clock.advance(1);
  EXPECT_EQ(chip.read(0x80), 0xFF);
  EXPECT_EQ(chip.early_verify_reads(), 2u);
}

TEST_F(PulseFlashChipTest, EraseNeedsEnoughAccumulatedPulseTime) {
  fill(0x00);
  erase_pulse(10 * MS);
  // Erase verify returns each cell's margin read: partly erased, not yet FFh.
  const uint8_t partial = settled_read(0x1000);
  EXPECT_NE(partial, 0x00);
  EXPECT_NE(partial, 0xFF);
  erase_pulse(10 * MS);
  EXPECT_EQ(count_erased(), 0u);
  erase_pulse(12 * MS);  // 32 ms in all: cells differ, some have made it and some not
  const unsigned erased = count_erased();
  EXPECT_GT(erased, 0u);
  EXPECT_LT(erased, PulseFlashChip::SIZE);
  erase_pulse(10 * MS);
  EXPECT_EQ(count_erased(), PulseFlashChip::SIZE);
  EXPECT_EQ(settled_read(0x1FFFF), 0xFF);
  EXPECT_EQ(chip.erase_pulses(), 4u);
  EXPECT_EQ(chip.erase_sequences(), 1u);
  EXPECT_EQ(chip.overerased_count(), 0u);  // every byte was 00h when the pulses began
}

TEST_F(PulseFlashChipTest, BytesNotProgrammedFirstAreRecordedAsOvererased) {
  fill(0x00);
  chip.contents()[0x100] = 0xFF;
  chip.contents()[0x4567] = 0x80;
  erase_pulse(10 * MS);
  EXPECT_EQ(chip.overerased_count(), 2u);
  EXPECT_EQ(chip.first_overerased_address(), 0x100u);
  erase_pulse(30 * MS);  // the same sequence: no second count
  EXPECT_EQ(chip.overerased_count(), 2u);

  // A program pulse ends the sequence. Erasing again without programming every byte to 00h
  // over-erases all the others.
  program_pulse(0x200, 0x00, 10 * US);
  erase_pulse(10 * MS);
  EXPECT_EQ(chip.erase_sequences(), 2u);
  EXPECT_EQ(chip.overerased_count(), 2u + PulseFlashChip::SIZE - 1);
}

TEST_F(PulseFlashChipTest, WritesWithVppLowAreIgnored) {
  chip.set_vpp(false);
  program_pulse(0x300, 0x00, 10 * US);
  chip.write(0, 0x90);
  EXPECT_EQ(settled_read(0x300), 0xFF);  // a plain array read
  EXPECT_EQ(chip.ignored_writes(), 4u);
  fill(0x00);
  erase_pulse(50 * MS);
  EXPECT_EQ(count_erased(), 0u);
  EXPECT_EQ(chip.erase_pulses(), 0u);
}

TEST_F(PulseFlashChipTest, CommandRegisterStartsOverWhenVppSwitches) {
  fill(0x11);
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
  for (int i = 0; i < 30; ++i) {
    program_pulse(0x500, 0x00, 10 * US);
    ASSERT_EQ(settled_read(), 0xFF);
  }
  program_pulse(0x501, 0x00, 10 * US);
  EXPECT_EQ(settled_read(), 0x00);
}

TEST_F(PulseFlashChipTest, ByteThatNeedsSeveralPulses) {
  chip.set_pulses_needed(0x600, 3);
  program_pulse(0x600, 0x00, 5 * US);  // too short: does not count
  EXPECT_EQ(settled_read(), 0xFF);
  program_pulse(0x600, 0x00, 10 * US);
  EXPECT_EQ(settled_read(), 0xFF);
  program_pulse(0x600, 0x00, 10 * US);
  EXPECT_EQ(settled_read(), 0xFF);
  program_pulse(0x600, 0x00, 10 * US);
  EXPECT_EQ(settled_read(), 0x00);
}

TEST_F(PulseFlashChipTest, ChipThatWillNotErase) {
  chip.fail_erase(true);
  fill(0x00);
  for (int i = 0; i < 100; ++i) erase_pulse(10 * MS);
  EXPECT_EQ(count_erased(), 0u);
  EXPECT_NE(settled_read(0x7000), 0x00);  // erasure progresses but never completes
}

class PulseFlashLatchedVerifyTest : public PulseFlashChipTest {
 protected:
  PulseFlashLatchedVerifyTest() : PulseFlashChipTest(latched()) {}
  static sim::PulseFlashParams latched() {
    sim::PulseFlashParams p;
    p.erase_verify_at_command_address = true;
    return p;
  }
};

TEST_F(PulseFlashLatchedVerifyTest, EraseVerifyCanReadTheAddressOfTheCommand) {
  fill(0x00);
  chip.contents()[0x0000] = 0xFF;
  erase_pulse(1 * MS);  // A0h written at address 0
  EXPECT_EQ(settled_read(0x9000), 0xFF);
  chip.write(0x9000, 0xA0);
  EXPECT_NE(settled_read(0), 0xFF);
}

}  // namespace
