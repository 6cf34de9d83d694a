// The pulse method on the bulk-erase flash of the four pulse families: program pulses and
// verify per mode, the 26-pulse rule, the bank values for pieces 2 and 3 behind a 64 KiB
// window, the read command at the end, the erase walk with its pulse limit, and a whole
// update with each family's write path around it written byte for byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "flash/pulse.h"
#include "flash/timing.h"
#include "platform/platform.h"
#include "tests/flash/flash_rig.h"

namespace {

using flashtest::Rig;
using sim::Family;
using sim::TraceEvent;
using sim::TraceKind;

// Walked only by the whole-update test. The others name the one or two families they need, and the
// tests of pieces 2 and 3 leave out Standard and Pos72.
const Family kPulseBoards[] = {Family::Standard, Family::Pos72, Family::PosE0, Family::ChipsetPulse};

// Linear address of the window's first byte, where commands sent to offset 0 appear in the trace:
// segment D000h or E000h times 16.
uint32_t command_address(Family f) { return f == Family::ChipsetPulse ? 0xD0000 : 0xE0000; }

bool is_exchange(const TraceEvent& e) { return e.kind == TraceKind::Exchange; }

// The hex widths here must match the formats passed to hex_event, because the tests compare the
// two strings whole. An event of another kind becomes "?", which equals no expected string.
std::string text(const TraceEvent& e) {
  char buf[32];
  switch (e.kind) {
    case TraceKind::PortOut: std::snprintf(buf, sizeof buf, "out %x %02x", unsigned(e.address), e.value); break;
    case TraceKind::Exchange: std::snprintf(buf, sizeof buf, "xchg %05x %02x", unsigned(e.address), e.value); break;
    case TraceKind::MemRead: std::snprintf(buf, sizeof buf, "rd %05x %02x", unsigned(e.address), e.value); break;
    default: std::snprintf(buf, sizeof buf, "?"); break;
  }
  return buf;
}

// The format must take exactly two unsigned values. "xchg %05x %02x" with E0000h and C0h gives
// "xchg e0000 c0", the form text() gives the same exchange.
std::string hex_event(const char* fmt, unsigned a, unsigned b) {
  char buf[32];
  std::snprintf(buf, sizeof buf, fmt, a, b);
  return buf;
}

// Host time, for the printed line only. The steady clock keeps a change of the system time out of
// the difference; no expectation rests on it.
double wall_seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

TEST(PulseUpdate, EachFamilysWritePathAroundEraseAndProgramLeavesTheImageInTheChip) {
  for (Family f : kPulseBoards) {
    SCOPED_TRACE(sim::family_name(f));
    const auto t0 = std::chrono::steady_clock::now();
    Rig rig(f);
    rig.with_update_images();
    int16_t erase = -1, program = -1;
    // Both flags start at the failing value, like the two -1 results, so a step that is never
    // reached cannot pass for a good one.
    bool refused = true, open_after_close = true;
    ASSERT_TRUE(rig.run([&] {
      flashtest::open_rom_writing(f);
      // Only Pos72 reads port E1h, where bit 5 clear counts as a refusal. For the other families
      // the && stops before the port read.
      refused = f == Family::Pos72 && (port_read(0xE1) & 0x20) == 0;
      erase = pulse_flash_erase(delay_10ms_count, flashtest::window());
      // Recording starts after the erase and stops before the write path is closed, so the last
      // event kept is the last exchange of the programming call itself.
      rig.record(is_exchange);
      program = pulse_flash_program(PROGRAM_IMAGE, flashtest::window());
      rig.machine().trace().stop();
      flashtest::close_rom_writing(f);
      // Either one left on fails the test: the write path to the chip or the programming voltage.
      open_after_close = rig.board().flash_writes_reach_chip() || rig.board().flash_vpp_on();
    }));
    EXPECT_FALSE(refused);
    EXPECT_EQ(erase, 0);
    EXPECT_EQ(program, 0);
    EXPECT_TRUE(rig.chip() == rig.image()) << "the chip does not hold the image";
    sim::PulseFlashChip& chip = rig.pulse_chip();
    EXPECT_EQ(chip.depleted_cells(), 0u);
    EXPECT_EQ(chip.partial_cells(), 0u);
    EXPECT_EQ(chip.short_program_pulses(), 0u);
    EXPECT_EQ(chip.early_verify_reads(), 0u);
    // The chip's erase time in 10 ms pulses: the walk pulses only for the slowest cells.
    const double pulses_needed = double(chip.chip_erase_time_ns()) / 10e6;
    // A pulse may last up to 10.05 ms, so slightly fewer than the nominal number can be enough.
    // For an erase time of 900 ms, pulses_needed is 90: the lower bound is 90 * 10 / 10.05 =
    // 89.55, cut to 89, and the upper bound is 91, which leaves room for a last pulse that is only
    // partly needed.
    EXPECT_GE(chip.erase_pulses(), unsigned(pulses_needed * 10 / 10.05));
    EXPECT_LE(chip.erase_pulses(), unsigned(pulses_needed) + 1);
    // The call ends with the read command, right after the last verify.
    const auto& ev = rig.events();
    ASSERT_GE(ev.size(), 2u);
    EXPECT_EQ(text(ev.back()), hex_event("xchg %05x %02x", command_address(f), 0x00));
    EXPECT_EQ(text(ev[ev.size() - 2]), hex_event("xchg %05x %02x", command_address(f), 0xC0));
    EXPECT_FALSE(open_after_close);
    EXPECT_FALSE(rig.machine().interrupts_enabled());
    std::printf("[ wall     ] %s: %.2f s wall for %.1f s of machine time\n", sim::family_name(f),
                wall_seconds_since(t0), rig.seconds());
  }
}

TEST(PulseProgram, PieceTwoSharesTheWindowOfPieceZeroAndDiffersOnlyInTheBank) {
  for (Family f : {Family::PosE0, Family::ChipsetPulse}) {
    SCOPED_TRACE(sim::family_name(f));
    Rig rig(f);
    rig.with_update_images(true);
    std::vector<uint8_t> image = rig.image();
    image[0x10000] = uint8_t(image[0] ^ 0x5A);  // tell the two bytes apart
    // The byte was changed in a copy, so the copy has to be handed back before the run. The XOR
    // with a nonzero mask makes the two bytes differ whatever the image holds; were they equal, a
    // byte taken from the wrong piece would go unnoticed.
    rig.set_image(image);
    const uint32_t base = command_address(f);
    rig.record([base](const TraceEvent& e) {
      return (e.kind == TraceKind::PortOut && e.address == 0x102) ||
             ((e.kind == TraceKind::Exchange || e.kind == TraceKind::MemRead) && e.address >= base && e.address < base + 0x10000);
    });
    // A pulse at 10002h means that 10000h and 10001h have had their turn, so the whole cycle of
    // 10000h is in the trace. A run ended by this condition returns false, hence the EXPECT_FALSE
    // below.
    rig.stop_when([&] { return rig.pulse_chip().program_pulses_at(0x10002) > 0; });
    uint8_t low = 0;
    EXPECT_FALSE(rig.run([&] {
      flashtest::open_rom_writing(f);
      // The mask F3h clears bits 2 and 3 and keeps the rest of the port's value. The high bank
      // then sets bit 2 alone: a port reading 0Fh would give low 03h and high 07h.
      low = uint8_t(port_read(0x102) & 0xF3);
      pulse_flash_program(PROGRAM_IMAGE, flashtest::window());
    }));
    const uint8_t high = uint8_t(low | 0x04);
    std::vector<std::string> log;
    for (const TraceEvent& e : rig.events()) log.push_back(text(e));
    const auto first_high = std::find(log.begin(), log.end(), hex_event("out %x %02x", 0x102, high));
    ASSERT_NE(first_high, log.end());
    // Before it, piece 1 ended at the window's last address, in the low bank.
    EXPECT_NE(std::find(log.begin(), first_high, hex_event("xchg %05x %02x", base + 0xFFFF, image[0xFFFF])), first_high);
    // Set-up command 40h and data byte go out in the high bank, since the data write is what picks
    // the chip address. The verify command and its read can use the low bank, because the chip
    // answers for the byte it programmed last. The closing write selects the high bank again for
    // the next byte.
    const std::vector<std::string> expected = {
        hex_event("out %x %02x", 0x102, high),  hex_event("xchg %05x %02x", base, 0x40),
        hex_event("xchg %05x %02x", base, image[0x10000]), hex_event("out %x %02x", 0x102, low),
        hex_event("xchg %05x %02x", base, 0xC0), hex_event("out %x %02x", 0x102, low),
        hex_event("rd %05x %02x", base, image[0x10000]),  // the verify read, low bank, offset 0
        hex_event("out %x %02x", 0x102, high)};
    // Without this check the range built from first_high on the next line could run past the end
    // of the log.
    ASSERT_GE(log.end() - first_high, ptrdiff_t(expected.size()));
    EXPECT_EQ(std::vector<std::string>(first_high, first_high + expected.size()), expected);
    const std::vector<uint8_t> chip = rig.chip();
    // Both halves are read back, so a byte of piece 2 that landed in piece 0, or never reached the
    // upper half, shows here.
    EXPECT_EQ(chip[0x00000], image[0x00000]);
    EXPECT_EQ(chip[0x10000], image[0x10000]);
  }
}

TEST(PulseProgram, ForceZeroGivesEveryByte26PulsesEvenWhenTheFirstVerifies) {
  Rig rig(Family::Standard);
  rig.with_update_images(true);
  // 3 * 26 + 1 = 79: the 79th pulse is the first one at address 3, so addresses 0 to 2 have had
  // their full count by the time the run stops.
  rig.stop_when([&] { return rig.pulse_chip().program_pulses() >= 3 * 26 + 1; });
  EXPECT_FALSE(rig.run([&] {
    flashtest::open_rom_writing(Family::Standard);
    pulse_flash_program(FORCE_ZERO, flashtest::window());
  }));
  const sim::PulseFlashChip& chip = rig.pulse_chip();
  for (uint32_t a = 0; a < 3; ++a) EXPECT_EQ(chip.program_pulses_at(a), 26u) << a;
  EXPECT_GE(chip.program_pulses_at(3), 1u);
  const std::vector<uint8_t> c = rig.chip();
  EXPECT_EQ(c[0], 0x00);
  EXPECT_EQ(c[2], 0x00);
}

TEST(PulseProgram, PreprogramGivesEachByteOnePulseEvenWhenItFails) {
  sim::BoardProfile p = sim::profile_for(Family::PosE0);
  // Byte 5 stays FFh whatever is pulsed into it, so its verify against 00h cannot succeed.
  p.faults.unprogrammable_bytes = {5};
  Rig rig(p);
  rig.with_update_images(true);
  // At one pulse per byte the 20th pulse falls on address 19. The loop below checks addresses 0 to
  // 18, whose turns are over by then; a repeated pulse at any of them would show as a count of 2.
  rig.stop_when([&] { return rig.pulse_chip().program_pulses() >= 20; });
  EXPECT_FALSE(rig.run([&] {
    flashtest::open_rom_writing(Family::PosE0);
    pulse_flash_program(PREPROGRAM_ZERO, flashtest::window());
  }));
  for (uint32_t a = 0; a < 19; ++a) EXPECT_EQ(rig.pulse_chip().program_pulses_at(a), 1u) << a;
  const std::vector<uint8_t> c = rig.chip();
  EXPECT_EQ(c[4], 0x00);
  // Byte 5 still reads FFh while byte 6 reads 00h: the failure neither brought a second pulse nor
  // ended the call.
  EXPECT_EQ(c[5], 0xFF);
  EXPECT_EQ(c[6], 0x00);
}

TEST(PulseProgram, AByteThatVerifiesOnItsTwentySixthPulseCountsAsProgrammed) {
  Rig rig(Family::ChipsetPulse);
  rig.with_update_images(true);
  // 26 is the last count that may still succeed; the next test sets 27 for the same byte and
  // expects failure. Together they pin the limit from both sides.
  rig.pulse_chip().set_pulses_needed(3, 26);
  // Stopping at address 5 lets address 4 finish, whose single pulse shows that the pulse count
  // starts afresh for each byte.
  rig.stop_when([&] { return rig.pulse_chip().program_pulses_at(5) > 0; });
  EXPECT_FALSE(rig.run([&] {
    flashtest::open_rom_writing(Family::ChipsetPulse);
    pulse_flash_program(PROGRAM_IMAGE, flashtest::window());
  }));
  EXPECT_EQ(rig.pulse_chip().program_pulses_at(3), 26u);
  EXPECT_EQ(rig.pulse_chip().program_pulses_at(4), 1u);
  EXPECT_EQ(rig.chip()[3], rig.image()[3]);
}

TEST(PulseProgram, AByteThatFailsItsTwentySixthVerifyEndsTheCallWithTheReadCommand) {
  for (Family f : {Family::Standard, Family::ChipsetPulse}) {
    SCOPED_TRACE(sim::family_name(f));
    Rig rig(f);
    rig.with_update_images(true);
    // One more pulse than the limit allows, so the 26th verify at address 3 still fails.
    rig.pulse_chip().set_pulses_needed(3, 27);
    int16_t result = -1;
    ASSERT_TRUE(rig.run([&] {
      flashtest::open_rom_writing(f);
      rig.record(is_exchange);
      result = pulse_flash_program(PROGRAM_IMAGE, flashtest::window());
    }));
    EXPECT_EQ(result, 1);
    EXPECT_EQ(rig.pulse_chip().program_pulses_at(3), 26u);
    EXPECT_EQ(rig.pulse_chip().program_pulses_at(4), 0u);
    // Addresses 0 to 2 take one pulse each and address 3 takes all 26, which makes 29. Any further
    // pulse would mean the call went on after the failure.
    EXPECT_EQ(rig.pulse_chip().program_pulses(), 3u + 26u);
    ASSERT_FALSE(rig.events().empty());
    // The failing return must also send 00h, or the chip would be left in verify mode instead of
    // giving its array on reads.
    EXPECT_EQ(text(rig.events().back()), hex_event("xchg %05x %02x", command_address(f), 0x00));
  }
}

TEST(PulseErase, PulsesOnlyBeforeAVerifyThatFollowsAReadOtherThanFFh) {
  Rig rig(Family::Pos72);
  rig.power_on_with(flashtest::make_image(1));
  std::vector<TraceEvent> erase_phase;
  int16_t result = -1;
  ASSERT_TRUE(rig.run([&] {
    flashtest::open_rom_writing(Family::Pos72);
    // The pre-programming ends with its read command; keep what follows it.
    bool after_preprogram = false;
    rig.record([&](const TraceEvent& e) {
      if (e.kind != TraceKind::Exchange) return false;
      if (!after_preprogram) {
        // 00h is also the data byte of each pre-programming pulse, so the value alone cannot mark
        // the end. The pulse total must have reached one per byte as well. The event that meets
        // both conditions is dropped too, so what is kept starts with the first erase command.
        after_preprogram = e.value == 0x00 && rig.pulse_chip().program_pulses() == flashtest::IMAGE_SIZE;
        return false;
      }
      return true;
    });
    result = pulse_flash_erase(delay_10ms_count, flashtest::window());
    erase_phase = rig.events();
  }));
  EXPECT_EQ(result, 0);
  ASSERT_GE(erase_phase.size(), 3u);
  // rb starts at 00h: the first verify comes after a pulse of delay_10ms_count passes.
  EXPECT_EQ(erase_phase[0].value, 0x20);
  EXPECT_EQ(erase_phase[1].value, 0x20);
  EXPECT_EQ(erase_phase[2].value, 0xA0);
  // The second 20h starts the erase pulse and the verify command A0h ends it, so the time between
  // these two exchanges is the pulse width.
  const double width_ms = double(erase_phase[2].time_ns - erase_phase[1].time_ns) / 1e6;
  EXPECT_GE(width_ms, 10.0);
  EXPECT_LT(width_ms, 10.05);
  // Counting by value alone works because the erase walk exchanges only commands. In the
  // pre-programming, data bytes would be mixed in.
  const auto count = [&](uint8_t v) {
    return std::count_if(erase_phase.begin(), erase_phase.end(), [v](const TraceEvent& e) { return e.value == v; });
  };
  // One verify per address that reads FFh, and one per read other than FFh, each of which
  // is followed by a pulse (the first pulse follows the initial 00h instead).
  const long pulses = count(0x20) / 2;
  // Each pulse takes two exchanges of 20h, set-up and confirm, so half their number must agree
  // with the chip's own count.
  EXPECT_EQ(long(rig.pulse_chip().erase_pulses()), pulses);
  EXPECT_LE(pulses, long(rig.pulse_chip().chip_erase_time_ns() / 10000000) + 1);
  // With 90 pulses, 89 of them follow a read other than FFh and the first follows the initial 00h.
  // The verifies are then the image size, one passing read per address, plus 89.
  EXPECT_EQ(count(0xA0), long(flashtest::IMAGE_SIZE) + pulses - 1);
  EXPECT_EQ(rig.pulse_chip().depleted_cells(), 0u);
  EXPECT_EQ(rig.pulse_chip().partial_cells(), 0u);
  const std::vector<uint8_t> c = rig.chip();
  EXPECT_TRUE(std::all_of(c.begin(), c.end(), [](uint8_t b) { return b == 0xFF; }));
}

TEST(PulseErase, PiecesTwoAndThreeAreVerifiedThroughTheSameWindowWithTheHighBankCommand) {
  for (Family f : {Family::PosE0, Family::ChipsetPulse}) {
    SCOPED_TRACE(sim::family_name(f));
    Rig rig(f);
    rig.power_on_with(flashtest::make_image(1));
    const uint32_t base = command_address(f);
    bool verifying = false;
    uint8_t high = 0;
    int kept_high = 0;
    rig.record([&](const TraceEvent& e) {
      if (!verifying) {
        // The pre-programming also switches to the high bank, so nothing counts until the first
        // erase verify command A0h has been seen.
        verifying = e.kind == TraceKind::Exchange && e.value == 0xA0;
        if (!verifying) return false;
      }
      if (e.kind == TraceKind::PortOut && e.address == 0x102) {
        // Events are kept from the first high-bank write onward, which drops the verifies of
        // pieces 0 and 1. The filter reads high by reference, so it has to be set before the erase
        // starts.
        if (e.value == high) ++kept_high;
        return kept_high > 0;
      }
      return kept_high > 0 && (e.kind == TraceKind::Exchange || e.kind == TraceKind::MemRead) && e.address >= base &&
             e.address < base + 0x10000;
    });
    // The third high-bank write opens the third verify, so the two before it are complete: four
    // events each, the eight compared below.
    rig.stop_when([&] { return kept_high >= 3; });
    uint8_t low = 0;
    EXPECT_FALSE(rig.run([&] {
      flashtest::open_rom_writing(f);
      low = uint8_t(port_read(0x102) & 0xF3);
      high = uint8_t(low | 0x04);
      pulse_flash_erase(delay_10ms_count, flashtest::window());
    }));
    std::vector<std::string> log;
    for (const TraceEvent& e : rig.events()) log.push_back(text(e));
    // Piece 1 ended with FFh read at its last address: piece 2 starts without a pulse. Each
    // verify command goes to the address under verification, in the high bank; the read
    // is made in the low bank (the chip answers with the latched cell).
    const std::vector<std::string> expected = {
        hex_event("out %x %02x", 0x102, high), hex_event("xchg %05x %02x", base, 0xA0),
        hex_event("out %x %02x", 0x102, low),  hex_event("rd %05x %02x", base + 0, 0xFF),
        hex_event("out %x %02x", 0x102, high), hex_event("xchg %05x %02x", base + 1, 0xA0),
        hex_event("out %x %02x", 0x102, low),  hex_event("rd %05x %02x", base + 1, 0xFF)};
    ASSERT_GE(log.size(), expected.size());
    EXPECT_EQ(std::vector<std::string>(log.begin(), log.begin() + expected.size()), expected);
  }
}

TEST(PulseErase, TheVerifyCommandLatchesTheChipHalfItsBankSelects) {
  for (Family f : {Family::PosE0, Family::ChipsetPulse}) {
    SCOPED_TRACE(sim::family_name(f));
    Rig rig(f);
    std::vector<uint8_t> bios(flashtest::IMAGE_SIZE, 0x00);
    // Window offset 5 reaches chip byte 00005h in the low bank and 10005h in the high bank. With
    // FFh in one and 00h in the other, the value read tells which half was latched.
    bios[0x00005] = 0xFF;  // erased: the low half's byte passes erase verify
    rig.power_on_with(bios);
    const uint16_t window = f == Family::ChipsetPulse ? 0xD000 : 0xE000;
    uint8_t high_latched = 0, low_latched = 0;
    ASSERT_TRUE(rig.run([&] {
      flashtest::open_rom_writing(f);
      read_bank_values();
      // Only the bank in force at the A0h command varies; the read is the same in both calls. A
      // difference between the results can therefore come only from what the command latched.
      const auto verify = [&](uint8_t command_bank) {
        port_write(0x102, command_bank);
        exchange_byte(window, 5, 0xA0);
        port_write(0x102, pos_bank_low);  // the read always in the low bank
        // The refresh waits put time between command and read, which the chip needs before its
        // verify output is valid.
        const uint8_t s = sample_refresh();
        wait_refresh_change(s);
        wait_refresh_match(s);
        begin_readback();
        const uint8_t r = mem_read(window, 5);
        end_readback();
        return r;
      };
      high_latched = verify(pos_bank_high);
      // The low half is verified second, so this also shows that a new verify command replaces the
      // address latched before.
      low_latched = verify(pos_bank_low);
      // Ends verify mode, so that later reads give the array again.
      exchange_byte(window, 0, 0x00);
    }));
    EXPECT_EQ(high_latched, 0x00);  // chip byte 10005h, programmed
    EXPECT_EQ(low_latched, 0xFF);   // chip byte 00005h
  }
}

TEST(PulseErase, The3000PulseLimitCountsTheWholeCall) {
  sim::BoardProfile p = sim::profile_for(Family::Standard);
  p.faults.chip_erase_fails = true;
  Rig rig(p);
  rig.power_on_with(flashtest::make_image(1));
  int16_t result = -1;
  long verifies = 0;
  ASSERT_TRUE(rig.run([&] {
    flashtest::open_rom_writing(Family::Standard);
    // The filter can be on from the start of the call: the pre-programming sends 40h, 00h and C0h
    // but no A0h, so only the erase walk's verifies are counted.
    rig.record([](const TraceEvent& e) { return e.kind == TraceKind::Exchange && e.value == 0xA0; });
    result = pulse_flash_erase(delay_10ms_count, flashtest::window());
    verifies = long(rig.events().size());
  }));
  EXPECT_EQ(result, 1);
  // The erase never succeeds, so the walk cannot pass an address by reading FFh, and the pulse
  // limit is what ends the call with result 1.
  EXPECT_EQ(rig.pulse_chip().erase_pulses(), unsigned(MAX_ERASE_PULSES));
  // Pulses and verifies pair off one to one here. A single address reading FFh would have added a
  // verify without a pulse and made the count 3001.
  EXPECT_EQ(verifies, long(MAX_ERASE_PULSES));  // it returns right after the 3000th verify
}

}  // namespace
