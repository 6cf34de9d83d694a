// The boards' flash paths as hardware: what the window shows before and after the write path
// opens, the shadowed BIOS against the flash behind the read-back routing, the bank bit, the
// guarded and the locking registers, the refusal of the pos-72 board, the rise of Vpp, and
// the devices on the port bus.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "sim/board.h"
#include "sim/machine.h"
#include "sim/refresh.h"

namespace {

using sim::Family;

std::vector<uint8_t> pattern(uint8_t seed) {
  std::vector<uint8_t> v(sim::FLASH_SIZE);
  for (uint32_t i = 0; i < v.size(); ++i) v[i] = uint8_t(i * 7 + seed + (i >> 8));
  return v;
}

struct BoardRig {
  explicit BoardRig(const sim::BoardProfile& p) : machine(config(p)) {}
  explicit BoardRig(Family f) : BoardRig(sim::profile_for(f)) {}
  static sim::MachineConfig config(const sim::BoardProfile& p) {
    sim::MachineConfig c;
    c.board = p;
    return c;
  }
  // Boots with `old_bios`, then the chip gets `chip` behind the shadow's back.
  void flash(const std::vector<uint8_t>& old_bios, const std::vector<uint8_t>& chip) {
    machine.board().load_flash(old_bios);
    board().flash_chip().load(chip.data(), chip.size());
  }
  sim::Board& board() { return machine.board(); }
  void out(uint16_t port, uint8_t v) { machine.port_write(port, v); }
  uint8_t in(uint16_t port) { return machine.port_read(port); }
  void rom_register(uint8_t index, uint8_t v) {
    out(0xE0, index);
    out(0xE4, v);
  }
  uint8_t rd(uint32_t a) { return machine.mem_read(a); }
  sim::Machine machine;
};

TEST(BoardFlash, ReadsOfTheWindowGiveTheShadowedBiosUntilTheRoutingPointsAtTheFlash) {
  const std::vector<uint8_t> old_bios = pattern(1), chip = pattern(99);
  {
    BoardRig r(Family::Standard);
    r.flash(old_bios, chip);
    EXPECT_EQ(r.rd(0xE0000), old_bios[0]);
    EXPECT_EQ(r.rd(0xFFFF0), old_bios[0x1FFF0]);
    r.rom_register(0xA1, 0x7A);
    EXPECT_EQ(r.rd(0xE0000), chip[0]);
    EXPECT_EQ(r.rd(0xFFFF0), chip[0x1FFF0]);
    r.rom_register(0xA1, 0x78);
    EXPECT_EQ(r.rd(0xE0000), old_bios[0]);
  }
  {
    // pos-e0: the flash appears at E0000h-EFFFFh once decoded, bit 2 of 102h picking the half.
    BoardRig r(Family::PosE0);
    r.flash(old_bios, chip);
    r.rom_register(0xA1, 0x7A);
    EXPECT_EQ(r.rd(0xE0010), old_bios[0x10]) << "not decoded yet: the shadow";
    r.out(0x94, 0xF9);
    r.out(0x102, 0x11);
    EXPECT_EQ(r.rd(0xE0010), chip[0x10]);
    r.out(0x102, 0x15);
    EXPECT_EQ(r.rd(0xE0010), chip[0x10010]);
    EXPECT_EQ(r.rd(0xF0010), old_bios[0x10010]) << "F0000h stays the running BIOS";
    r.rom_register(0xA1, 0x78);
    EXPECT_EQ(r.rd(0xE0010), old_bios[0x10]);
  }
  {
    // chipset-pulse: the flash controller in slot 5 decodes D0000h-DFFFFh.
    BoardRig r(Family::ChipsetPulse);
    r.flash(old_bios, chip);
    r.out(0x96, 0x09);
    r.out(0x102, 0x02);  // the network card's ROM at D0000h off
    r.out(0x96, 0x0C);
    r.out(0x102, 0x14);
    EXPECT_EQ(r.rd(0xD0020), 0xFF) << "without the routing, nothing drives the bus";
    r.rom_register(0xA1, 0x7A);
    EXPECT_EQ(r.rd(0xD0020), chip[0x10020]);
    r.out(0x102, 0x10);
    EXPECT_EQ(r.rd(0xD0020), chip[0x20]);
  }
}

TEST(BoardFlash, AnEnabledAdapterRomInTheWindowCorruptsWhatIsRead) {
  BoardRig r(Family::ChipsetPulse);
  std::vector<uint8_t> chip(sim::FLASH_SIZE, 0xFF);
  r.flash(chip, chip);
  r.out(0x96, 0x0C);
  r.out(0x102, 0x10);
  r.rom_register(0xA1, 0x7A);
  EXPECT_EQ(r.rd(0xD0000), 0x55) << "the network card's option ROM drives the bus too";
  EXPECT_EQ(r.rd(0xC8001), 0xAA) << "the disk controller's ROM header";
  r.out(0x96, 0x09);
  r.out(0x102, 0x02);
  EXPECT_EQ(r.rd(0xD0000), 0xFF);
}

TEST(BoardFlash, TheBlockBoardShowsTheFlashAtC0000hOnlyWhileThePathIsOpen) {
  BoardRig r(Family::ChipsetBlock);
  const std::vector<uint8_t> chip = pattern(5);
  r.flash(chip, chip);
  EXPECT_EQ(r.rd(0xC0000), 0xFF);
  const auto chipset = [&](uint8_t index, uint8_t v) {
    r.out(0x22, index);
    r.out(0x23, v);
  };
  chipset(0x81, 0x08);
  EXPECT_FALSE(r.board().flash_window_open()) << "the decoders are off";
  chipset(0x80, 0x11);
  EXPECT_TRUE(r.board().flash_window_open());
  EXPECT_EQ(r.rd(0xC0123), chip[0x123]);
  EXPECT_FALSE(r.board().flash_writes_reach_chip());
  r.machine.mem_write(0xC0000, 0x70);
  EXPECT_EQ(r.board().blocked_flash_writes(), 1u);
  r.out(0x94, 0x7F);
  EXPECT_TRUE(r.board().flash_writes_reach_chip());
  EXPECT_FALSE(r.board().flash_vpp_on());
  r.out(0x24, 0x01);
  EXPECT_FALSE(r.board().flash_vpp_on()) << "port 24h is not decoded for writes yet";
  chipset(0x82, 0x24);
  r.out(0x24, 0x01);
  EXPECT_TRUE(r.board().flash_vpp_on());
  chipset(0x80, 0x01);
  EXPECT_FALSE(r.board().flash_window_open());
  EXPECT_FALSE(r.board().flash_vpp_on());
}

TEST(BoardFlash, TheStandardWritePathNeedsTheGuardedRegisterWrittenTwiceAndVppTakesItsTime) {
  BoardRig r(Family::Standard);
  r.out(0x54, 0x9E);
  r.out(0x55, 0x01);
  EXPECT_EQ(r.board().aux_register(0x9E), 0x00) << "one write is not taken";
  r.out(0x54, 0x9E);
  r.out(0x55, 0x01);
  EXPECT_EQ(r.board().aux_register(0x9E), 0x01);
  r.out(0xE1, 0x6E);
  r.rom_register(0xBB, 0x54);
  EXPECT_TRUE(r.board().flash_writes_reach_chip());
  EXPECT_FALSE(r.board().flash_vpp_on());
  r.machine.clock().advance(4900000);
  EXPECT_FALSE(r.board().flash_vpp_on());
  r.machine.clock().advance(200000);
  EXPECT_TRUE(r.board().flash_vpp_on());
  r.out(0xE1, 0x6E & 0xCF);
  EXPECT_FALSE(r.board().flash_vpp_on());
  EXPECT_FALSE(r.board().flash_writes_reach_chip());
}

TEST(BoardFlash, ThePos72BoardRefusesRomWritingWhileItsWriteProtectIsOnOrByItsSetting) {
  for (bool setting : {false, true}) {
    SCOPED_TRACE(setting);
    sim::BoardProfile p = sim::profile_for(Family::Pos72);
    p.faults.rom_write_refused = setting;
    BoardRig r(p);
    r.out(0xE1, 0x6E);
    EXPECT_EQ(r.in(0xE1), 0x4E) << "write protect still on";
    r.out(0x94, 0xF9);
    r.out(0x102, 0x00);
    r.out(0x94, 0xFF);
    EXPECT_EQ(r.in(0xE1), setting ? 0x4E : 0x6E);
    EXPECT_EQ(r.board().flash_vpp_on() || r.board().flash_writes_reach_chip(), false);
  }
}

TEST(BoardFlash, ThePosE0WriteLockStaysSetUntilReset) {
  BoardRig r(Family::PosE0);
  r.out(0xE3, 0x04);
  r.out(0x94, 0xF9);
  r.out(0x102, 0x31);
  EXPECT_TRUE(r.board().flash_writes_reach_chip());
  r.out(0xE3, 0x84);
  EXPECT_FALSE(r.board().flash_writes_reach_chip());
  r.out(0xE3, 0x04);
  EXPECT_EQ(r.in(0xE3), 0x84);
  EXPECT_FALSE(r.board().flash_writes_reach_chip());
}

TEST(BoardFlash, TheClockAndTheRefreshToggleAnswerOnThePortBus) {
  BoardRig r(Family::Standard);
  r.out(0x70, 0x00);
  EXPECT_EQ(r.in(0x71), 0x00);  // 12:00:00 at power-on
  r.out(0x70, 0x04);
  EXPECT_EQ(r.in(0x71), 0x12);
  r.machine.clock().advance(1500000000);
  r.out(0x70, 0x00);
  EXPECT_EQ(r.in(0x71), 0x01);
}

TEST(BoardFlash, Port61hReadsAsTheRefreshPortAtEveryMomentAroundItsFlips) {
  BoardRig r(Family::Standard);
  sim::SystemControlPort reference(r.machine.clock());
  sim::Board& board = r.board();  // reads without the bus cycle's own clock advance
  for (uint8_t control : {0x00, 0x03, 0x00}) {
    board.port_write(0x61, control);
    reference.write(control);
    for (int i = 0; i < 3000; ++i) {
      // Steps of 1 to 997 ns, hitting each flip's last and first nanosecond now and then.
      r.machine.clock().advance(uint64_t(1 + (i * 7919) % 997));
      ASSERT_EQ(board.port_read(0x61), reference.read()) << "at " << r.machine.clock().now_ns() << " ns";
    }
  }
  // The last nanosecond before a flip and the flip itself.
  const uint64_t start = sim::SystemControlPort::refresh_toggles(r.machine.clock().now_ns()) + 2;
  for (uint64_t n = start; n < start + 50; ++n) {
    const uint64_t flip = (n * 18 * 1000000000ull + sim::SystemControlPort::PIT_HZ - 1) / sim::SystemControlPort::PIT_HZ;
    r.machine.clock().advance(flip - 1 - r.machine.clock().now_ns());
    ASSERT_EQ(board.port_read(0x61), reference.read());
    r.machine.clock().advance(1);
    ASSERT_EQ(board.port_read(0x61), reference.read());
    ASSERT_EQ(sim::SystemControlPort::refresh_toggles(flip), n);
  }
}

// Polls about one flip apart: each must count the flips it passed, one or two, whether it
// lands just before or just after the next flip but one.
TEST(BoardFlash, Port61hPolledAboutOnceAFlipCountsTheFlipsItPassed) {
  BoardRig r(Family::Standard);
  sim::SystemControlPort reference(r.machine.clock());
  sim::Board& board = r.board();
  const uint64_t steps[] = {15084, 15085, 15086, 15087, 30170, 30171, 30172, 1, 45257, 15085};
  for (int i = 0; i < 4000; ++i) {
    r.machine.clock().advance(steps[i % 10] + uint64_t(i % 3));
    ASSERT_EQ(board.port_read(0x61), reference.read()) << "at " << r.machine.clock().now_ns() << " ns";
  }
}

TEST(BoardFlash, LoadedContentsComeBackFromEitherChip) {
  for (Family f : {Family::ChipsetBlock, Family::Standard}) {
    BoardRig r(f);
    const std::vector<uint8_t> bytes = pattern(3);
    r.board().load_flash(bytes);
    EXPECT_EQ(r.board().flash_contents(), bytes);
  }
}

// The board is what its profile's capabilities say, whatever family name it carries: a pos-e0
// profile renamed is still a pos-e0 board on the port bus and in its flash path.
TEST(BoardFlash, TheBoardFollowsItsProfileNotItsFamilyName) {
  sim::BoardProfile p = sim::profile_for(Family::PosE0);
  p.family = Family::Standard;
  BoardRig r(p);
  r.out(0x94, 0x7F);  // system board into setup
  EXPECT_EQ(r.in(0x100), 0xFE);
  EXPECT_EQ(r.in(0x101), 0xE0);
  r.out(0x94, 0xFF);
  EXPECT_EQ(r.in(0xE3), 0x00) << "the ROM setup port answers";
  r.out(0xE1, 0x20);
  EXPECT_FALSE(r.board().flash_vpp_on()) << "no ROM write control port on this board";
  r.out(0xE3, 0x04);
  r.out(0x94, 0xF9);
  r.out(0x102, 0x35);  // window, upper bank, write
  EXPECT_EQ(r.board().flash_window_base(), 0xE0000u);
  EXPECT_EQ(r.board().flash_window_chip_base(), 0x10000u);
  EXPECT_TRUE(r.board().flash_writes_reach_chip());
  EXPECT_TRUE(r.board().flash_vpp_on());
}

// Ports the board does not decode: a missing device floats or keeps the last byte written,
// as the bus does; the devices it has keep their own values.
TEST(BoardFlash, PortsOfDevicesABoardLacksFloatOrKeepTheLastByteWritten) {
  BoardRig standard(Family::Standard);
  for (uint16_t port : {0x22, 0x23, 0x24, 0x94, 0x96}) {
    standard.out(port, 0x00);
    EXPECT_EQ(standard.in(port), 0xFF) << std::hex << port;
  }
  standard.out(0xE3, 0x5A);
  EXPECT_EQ(standard.in(0xE3), 0x5A) << "no ROM setup port: the bus keeps the byte";
  BoardRig block(Family::ChipsetBlock);
  block.out(0xE0, 0xA1);
  block.out(0xE4, 0x33);
  EXPECT_EQ(block.in(0xE4), 0x33) << "no ROM controller on the block board";
  EXPECT_EQ(block.in(0x61) & 0xC0, standard.in(0x61) & 0xC0);
  block.out(0x70, 0x8A);
  EXPECT_EQ(block.in(0x70), 0x8A) << "the CMOS index port is write-only: the bus keeps it";
}

}  // namespace
