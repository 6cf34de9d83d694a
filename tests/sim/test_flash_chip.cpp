// The flash chips as the board reaches them: each descriptor gives the part's datasheet
// identifier, size and block map, and builds a chip that answers that identifier through the
// common interface.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <vector>

#include "sim/block_flash_chip.h"
#include "sim/board_faults.h"
#include "sim/clock.h"
#include "sim/pulse_flash_chip.h"

namespace {

struct ChipCase {
  const sim::FlashChipDescriptor* descriptor;
  uint8_t manufacturer, device;
  std::vector<uint32_t> block_sizes;  // from the bottom of the chip
};

TEST(FlashChipDescriptor, EachChipIsBuiltFromItsDescriptorAndIdentifiesAsItsPart) {
  const ChipCase cases[] = {
      // 28F001BX-T: 112 KiB main, two 4 KiB parameter and an 8 KiB boot block at the top.
      {&sim::BlockFlashChip::DESCRIPTOR, 0x89, 0x94, {0x1C000, 0x1000, 0x1000, 0x2000}},
      // 28F010: one bulk-erase array.
      {&sim::PulseFlashChip::DESCRIPTOR, 0x89, 0xB4, {0x20000}},
  };
  for (const ChipCase& c : cases) {
    const sim::FlashChipDescriptor& d = *c.descriptor;
    SCOPED_TRACE(d.part);
    EXPECT_EQ(d.manufacturer_id, c.manufacturer);
    EXPECT_EQ(d.device_id, c.device);
    EXPECT_EQ(d.size, 0x20000u);
    ASSERT_EQ(d.block_count, c.block_sizes.size());
    uint32_t next = 0;
    for (unsigned b = 0; b < d.block_count; ++b) {
      EXPECT_EQ(d.blocks[b].first, next) << "block " << b;
      EXPECT_EQ(d.blocks[b].last + 1 - d.blocks[b].first, c.block_sizes[b]) << "block " << b;
      EXPECT_LT(d.blocks[b].typical_erase_ns, d.blocks[b].max_erase_ns);
      next = d.blocks[b].last + 1;
    }
    EXPECT_LT(d.typical_program_ns, d.max_program_ns);

    sim::Clock clock;
    const std::unique_ptr<sim::FlashChip> chip = d.make(clock, 1, sim::BoardFaults{});
    EXPECT_EQ(&chip->descriptor(), &d);
    chip->set_vpp(true);  // the pulse chip's command register needs 12 V
    chip->write(0, 0x90);
    EXPECT_EQ(chip->read(0), c.manufacturer);
    EXPECT_EQ(chip->read(1), c.device);
  }
}

// A second part of a kind the models know is a descriptor, not a class: the chip it builds
// answers with that descriptor's identifier and takes its times. A part the model cannot be
// (another size or block map) is refused rather than modelled wrongly.
TEST(FlashChipDescriptor, AnotherPartOfAKnownKindIsANewDescriptor) {
  sim::Clock clock;
  sim::FlashChipDescriptor slow_block = sim::BlockFlashChip::DESCRIPTOR;
  slow_block.part = "slower boot-block part";
  slow_block.manufacturer_id = 0x31;
  slow_block.device_id = 0x42;
  slow_block.blocks[sim::BlockFlashChip::BLOCK_MAIN].typical_erase_ns = 20000000000ull;
  slow_block.blocks[sim::BlockFlashChip::BLOCK_MAIN].max_erase_ns = 30000000000ull;
  sim::FlashChipDescriptor other_pulse = sim::PulseFlashChip::DESCRIPTOR;
  other_pulse.manufacturer_id = 0x01;
  other_pulse.device_id = 0xA7;
  for (const sim::FlashChipDescriptor* d : {&slow_block, &other_pulse}) {
    SCOPED_TRACE(d->part);
    const std::unique_ptr<sim::FlashChip> chip = d->make(clock, 1, sim::BoardFaults{});
    EXPECT_EQ(&chip->descriptor(), d);
    chip->set_vpp(true);
    chip->write(0, 0x90);
    EXPECT_EQ(chip->read(0), d->manufacturer_id);
    EXPECT_EQ(chip->read(1), d->device_id);
  }
  const sim::BlockFlashChip block(clock, 1, slow_block);
  EXPECT_GE(block.erase_time_ns(sim::BlockFlashChip::BLOCK_MAIN), 20000000000ull);
  EXPECT_LE(block.erase_time_ns(sim::BlockFlashChip::BLOCK_MAIN), 30000000000ull);

  sim::FlashChipDescriptor bigger = sim::PulseFlashChip::DESCRIPTOR;
  bigger.size = 0x40000;
  bigger.blocks[0].last = 0x3FFFF;
  EXPECT_THROW(bigger.make(clock, 1, sim::BoardFaults{}), std::invalid_argument);
  sim::FlashChipDescriptor bottom_boot = sim::BlockFlashChip::DESCRIPTOR;
  bottom_boot.blocks[0] = {0x00000, 0x01FFF, 800000000, 7000000000ull};
  EXPECT_THROW(bottom_boot.make(clock, 1, sim::BoardFaults{}), std::invalid_argument);
}

// The board's faults reach the chip it builds: a byte that never programs stays erased.
TEST(FlashChipDescriptor, TheChipGetsTheBoardsFaults) {
  sim::BoardFaults faults;
  faults.unprogrammable_bytes = {0x1234};
  sim::Clock clock;
  const auto block = sim::BlockFlashChip::DESCRIPTOR.make(clock, 1, faults);
  block->set_vpp(true);
  for (uint32_t a : {0x1234u, 0x1235u}) {
    block->write(a, 0x40);
    block->write(a, 0x00);
    clock.advance(1000000);
  }
  EXPECT_EQ(block->read(0) & 0x10, 0x10) << "the status reports the failed program";
  block->write(0, 0x50);
  block->write(0, 0xFF);
  EXPECT_EQ(block->read(0x1234), 0xFF);
  EXPECT_EQ(block->read(0x1235), 0x00);
}

}  // namespace
