// The boot-block flash: operations that take time, status bits that stick, the guards of the
// two-cycle commands, the boot block lock and Vpp, and the injectable faults.
#include "sim/block_flash_chip.h"
#include "tests/support/constants.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

using sim::BlockFlashChip;
using Report = BlockFlashChip::FaultReport;

// Drives the simulated chip through its command bytes and mostly compares whole status bytes, so a
// stray error bit fails a check as surely as a missing one. The helpers program and erase just
// write a two-cycle command and return; simulated time passes when a test advances the clock or
// polls with wait_ready. Error bits outlive the operation that set them, so a test writes 50h
// before it expects a clean status again. Cells are checked through read_array, which takes the
// chip out of status mode, or through contents(), which needs no command.
constexpr uint8_t READY = 0x80;
using testkit::MS;
using testkit::US;

class BlockFlashChipTest : public ::testing::Test {
 protected:
  // Program and erase fail with Vpp low, so it is raised here and the Vpp tests lower it
  // themselves.
  BlockFlashChipTest() { chip.set_vpp(true); }

  void program(uint32_t addr, uint8_t value) {
    chip.write(addr, 0x40);
    chip.write(addr, value);
  }
  void erase(uint32_t addr) {
    chip.write(addr, 0x20);
    chip.write(addr, 0xD0);
  }
  // Polls status as software would, in 1 us steps, and returns the status once ready.
  uint8_t wait_ready(uint64_t limit_ns = 10000 * MS) {
    uint64_t waited = 0;
    uint8_t st;
    while (!((st = chip.read(0)) & READY) && waited < limit_ns) {
      // After the first millisecond the step grows to 1 ms, which keeps an erase of seconds to
      // thousands of polls instead of millions. Both lines choose the step from the same old value
      // of waited, so the count agrees with the clock.
      clock.advance(waited < MS ? US : MS);
      waited += waited < MS ? US : MS;
    }
    // At the limit this is the last busy status, with bit 7 clear, so the caller has to compare
    // the result to notice a timeout.
    return st;
  }
  void fill(uint8_t value) {
    const std::vector<uint8_t> bytes(BlockFlashChip::SIZE, value);
    chip.load(bytes.data(), bytes.size());
  }
  // FFh is ignored while the chip is busy, so the operation must have ended first. Latched error
  // bits survive it.
  uint8_t read_array(uint32_t addr) {
    chip.write(0, 0xFF);
    return chip.read(addr);
  }

  // Must stay declared before chip, which is constructed from it.
  sim::Clock clock;
  BlockFlashChip chip{clock};
};

TEST_F(BlockFlashChipTest, ProgramIsBusyForItsTimeThenReportsInStatusModeUntilReadArray) {
  program(0x1234, 0xA5);
  const uint64_t start = clock.now_ns();
  // While busy, every read returns status with bit 7 clear, not the array.
  EXPECT_EQ(chip.read(0x1234), 0x00);
  EXPECT_EQ(chip.read(0x0000), 0x00);
  EXPECT_EQ(wait_ready(), READY);
  const uint64_t took = clock.now_ns() - start;
  EXPECT_GE(took, chip.program_time_ns(BlockFlashChip::BLOCK_MAIN));
  // Polling in 1 us steps can notice the end one step late, hence the margin.
  EXPECT_LE(took, chip.program_time_ns(BlockFlashChip::BLOCK_MAIN) + 2 * US);
  // Still status mode after the operation.
  EXPECT_EQ(chip.read(0x1234), READY);
  EXPECT_EQ(read_array(0x1234), 0xA5);
  EXPECT_EQ(chip.program_count(), 1u);
  EXPECT_EQ(chip.program_count_at(0x1234), 1u);
}

TEST_F(BlockFlashChipTest, ProgrammingOnlyClearsBits) {
  program(0x100, 0xF0);
  wait_ready();
  // F0h AND 3Ch is 30h: bits 2 and 3 ask for a 1 where the cell already holds 0.
  program(0x100, 0x3C);
  EXPECT_EQ(wait_ready(), READY);  // no error: the 0 bits simply stay 0
  EXPECT_EQ(read_array(0x100), 0x30);
}

TEST_F(BlockFlashChipTest, EraseTakesSecondsAndClearsOnlyTheAddressedBlock) {
  struct Case {
    uint32_t addr_in_block;
    unsigned block;
  };
  const Case cases[] = {
      {0x0ABCD, BlockFlashChip::BLOCK_MAIN},
      {0x1C800, BlockFlashChip::BLOCK_PARAM1},
      {0x1DFFF, BlockFlashChip::BLOCK_PARAM2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.block);
    // Zeros make erased bytes stand out as FFh, and refilling removes what the previous case
    // erased.
    fill(0x00);
    erase(c.addr_in_block);
    const uint64_t start = clock.now_ns();
    EXPECT_EQ(chip.read(c.addr_in_block), 0x00);
    // One millisecond before the end the chip must still be busy. The fresh wait_ready call then
    // starts in 1 us steps again and stays within the margin checked below.
    clock.advance(chip.erase_time_ns(c.block) - MS);
    EXPECT_EQ(chip.read(0) & READY, 0);
    EXPECT_EQ(wait_ready(), READY);
    EXPECT_LE(clock.now_ns() - start, chip.erase_time_ns(c.block) + MS);
    const auto& a = chip.contents();
    for (uint32_t x = 0; x < BlockFlashChip::SIZE; x += 0x100) {
      const bool inside = x >= BlockFlashChip::BLOCK_START[c.block] && x <= BlockFlashChip::BLOCK_END[c.block];
      ASSERT_EQ(a[x], inside ? 0xFF : 0x00) << std::hex << x;
    }
    // The loop samples addresses ending in 00h, so it never reaches the block's last byte.
    EXPECT_EQ(a[BlockFlashChip::BLOCK_END[c.block]], 0xFF);
    EXPECT_EQ(chip.erase_count(c.block), 1u);
  }
}

TEST_F(BlockFlashChipTest, EraseSetupWithoutConfirmIsASequenceErrorStickyUntilClear) {
  fill(0x00);
  chip.write(0x1C000, 0x20);
  // FFh is consumed as the second cycle and not obeyed as read array, so the next read gives
  // status B0h: ready plus both error bits.
  chip.write(0x1C000, 0xFF);  // not the confirm
  EXPECT_EQ(chip.read(0), READY | 0x30);
  EXPECT_EQ(chip.sequence_errors(), 1u);
  EXPECT_EQ(chip.contents()[0x1C000], 0x00);
  // A later successful program does not clear the error bits; 50h does.
  program(0x10, 0x00);
  EXPECT_EQ(wait_ready(), READY | 0x30);
  chip.write(0, 0xFF);
  chip.write(0, 0x70);
  EXPECT_EQ(chip.read(0), READY | 0x30);
  chip.write(0, 0x50);
  EXPECT_EQ(chip.read(0), READY);
}

TEST_F(BlockFlashChipTest, LockedBootBlockRejectsEraseAndProgram) {
  fill(0x00);
  erase(0x1E000);
  EXPECT_EQ(wait_ready(), READY | 0x20);
  // Without this the program below would report B0h, with the erase error still set, instead of
  // 90h.
  chip.write(0, 0x50);
  program(0x1FFFF, 0x00);
  EXPECT_EQ(wait_ready(), READY | 0x10);
  EXPECT_EQ(chip.contents()[0x1E000], 0x00);
  EXPECT_EQ(chip.rejected_operations(), 2u);

  chip.set_boot_block_unlocked(true);
  chip.write(0, 0x50);
  erase(0x1F000);
  EXPECT_EQ(wait_ready(), READY);
  EXPECT_EQ(chip.contents()[0x1E000], 0xFF);
  EXPECT_EQ(chip.contents()[0x1FFFF], 0xFF);
  // The refused erase counts as well as the one that worked.
  EXPECT_EQ(chip.erase_count(BlockFlashChip::BLOCK_BOOT), 2u);
}

TEST_F(BlockFlashChipTest, VppLowFailsOperationsUntilTheStatusIsCleared) {
  chip.set_vpp(false);
  program(0x200, 0x00);
  EXPECT_EQ(wait_ready(), READY | 0x18);
  // The bits add up: 18h from the program, then 20h from the erase, gives 38h.
  erase(0x200);
  EXPECT_EQ(wait_ready(), READY | 0x38);
  EXPECT_EQ(read_array(0x200), 0xFF);
  // With Vpp back but the Vpp error still latched, the state machine still refuses.
  chip.set_vpp(true);
  program(0x200, 0x00);
  EXPECT_EQ(wait_ready(), READY | 0x38);
  EXPECT_EQ(read_array(0x200), 0xFF);
  chip.write(0, 0x50);
  program(0x200, 0x00);
  EXPECT_EQ(wait_ready(), READY);
  EXPECT_EQ(read_array(0x200), 0x00);
}

TEST_F(BlockFlashChipTest, VppLostDuringEraseAbandonsIt) {
  fill(0x00);
  erase(0x1D000);
  clock.advance(100 * MS);
  chip.set_vpp(false);
  // The erase ends at once with its error bit and the Vpp bit, without waiting for the rest of its
  // time.
  EXPECT_EQ(chip.read(0), READY | 0x28);
  clock.advance(5000 * MS);
  EXPECT_EQ(read_array(0x1D000), 0x00);
}

TEST_F(BlockFlashChipTest, CommandsWrittenWhileBusyAreIgnored) {
  erase(0x1C000);
  chip.write(0, 0xFF);
  chip.write(0, 0x50);
  // The array of this unloaded chip would read FFh, so 00h proves that the FFh command had no
  // effect.
  EXPECT_EQ(chip.read(0x1C000), 0x00);  // still status, still busy
  EXPECT_EQ(chip.writes_while_busy(), 2u);
  EXPECT_EQ(wait_ready(), READY);
}

TEST_F(BlockFlashChipTest, IdentifierCodes) {
  chip.write(0, 0x90);
  EXPECT_EQ(chip.read(0), 0x89);
  EXPECT_EQ(chip.read(1), 0x94);
  chip.write(0, 0xFF);
  EXPECT_EQ(chip.read(0), 0xFF);
}

TEST_F(BlockFlashChipTest, ByteThatWillNotProgram) {
  chip.fail_program(0x300, Report::STATUS_ERROR);
  chip.fail_program(0x301, Report::SILENT);
  program(0x300, 0x12);
  EXPECT_EQ(wait_ready(), READY | 0x10);
  chip.write(0, 0x50);
  program(0x301, 0x12);
  // The silent fault reports success, so reading the cell back is the one way to find it.
  EXPECT_EQ(wait_ready(), READY);
  program(0x302, 0x12);
  EXPECT_EQ(wait_ready(), READY);
  EXPECT_EQ(read_array(0x300), 0xFF);
  EXPECT_EQ(read_array(0x301), 0xFF);
  EXPECT_EQ(read_array(0x302), 0x12);
}

TEST_F(BlockFlashChipTest, BlockThatWillNotErase) {
  fill(0x55);
  chip.fail_erase(BlockFlashChip::BLOCK_PARAM1, Report::STATUS_ERROR);
  chip.fail_erase(BlockFlashChip::BLOCK_PARAM2, Report::SILENT, 0x1D123);
  chip.fail_erase(BlockFlashChip::BLOCK_MAIN, Report::SILENT);
  erase(0x1C000);
  EXPECT_EQ(wait_ready(), READY | 0x20);
  // The failed erase leaves 00h here, neither the old 55h nor the erased FFh.
  EXPECT_EQ(read_array(0x1C000), 0x00);
  chip.write(0, 0x50);
  erase(0x1D000);
  EXPECT_EQ(wait_ready(), READY);
  EXPECT_EQ(read_array(0x1D122), 0xFF);
  EXPECT_EQ(read_array(0x1D123), 0x00);
  erase(0x0000);
  EXPECT_EQ(wait_ready(), READY);
  EXPECT_EQ(read_array(0x1BFFE), 0xFF);
  EXPECT_EQ(read_array(0x1BFFF), 0x00);  // the default stuck cell: the block's last byte
}

TEST_F(BlockFlashChipTest, StuckBusyNeverBecomesReady) {
  chip.set_stuck_busy(true);
  program(0x10, 0x00);
  // Bit 7 never rises, so the 30 s limit is what ends this loop.
  EXPECT_EQ(wait_ready(30000 * MS), 0x00);
  chip.write(0, 0xFF);
  EXPECT_EQ(chip.read(0x10), 0x00);  // still status, bit 7 clear
}

}  // namespace
