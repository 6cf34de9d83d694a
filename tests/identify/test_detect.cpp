// Board identification on simulated boards: the family found and the exact port cycles.
#include <gtest/gtest.h>

#include "board/family.h"
#include "platform/host/host_run.h"
#include "platform/platform.h"
#include "tests/support/scenario.h"

namespace {

struct Detected {
  BoardFamily family;
  std::vector<std::string> ports;  // port cycles and pauses, in order
};

// Starts the trace before detection runs, so ports begins with the first access detection makes.
// The filter drops other event kinds, and the whole list can then be compared: one extra or
// missing access fails a test.
Detected detect_on(const sim::BoardProfile& profile) {
  sim::MachineConfig config;
  config.board = profile;
  sim::Machine machine(config);
  machine.trace().start([](const sim::TraceEvent& e) {
    return e.kind == sim::TraceKind::PortIn || e.kind == sim::TraceKind::PortOut ||
           e.kind == sim::TraceKind::IoDelay;
  });
  // FAMILY_STANDARD only fills the field until the lambda stores what detection found.
  Detected d{FAMILY_STANDARD, {}};
  host::run_function(machine, [&] {
    detect_board_family();
    d.family = board_family();
  });
  d.ports = testkit::port_log(machine.trace().events());
  return d;
}

// Takes the Pos72 profile for its POS hardware and swaps in the ID bytes, so the family found must
// follow from the ID and not from the profile.
sim::BoardProfile pos_board(uint8_t low, uint8_t high) {
  sim::BoardProfile p = sim::profile_for(sim::Family::Pos72);
  p.pos_id_low = low;
  p.pos_id_high = high;
  return p;
}

// Gives 79 pairs, for index 80h to CEh, each an index write and a data read of FFh with no pause
// between. FFh counts as no answer; a caller that wants one at CEh overwrites the last entry.
std::vector<std::string> probe_without_answer() {
  std::vector<std::string> log;
  char buf[32];
  for (unsigned index = 0x80; index <= 0xCE; ++index) {
    std::snprintf(buf, sizeof buf, "out 22 %02x", index);
    log.push_back(buf);
    log.push_back("in 23 ff");
  }
  return log;
}

// The reads of the port 24h test after an answer, with the pause after every access.
std::vector<std::string> board_id_test(uint8_t reg80, uint8_t port24) {
  char v[16], set[16], cleared[16], id[16];
  std::snprintf(v, sizeof v, "in 23 %02x", reg80);
  std::snprintf(set, sizeof set, "out 23 %02x", reg80 | 0x10);
  // Bit 4 ends clear whatever the register held: 01h is written as 11h and then 01h, FFh as FFh
  // and then EFh.
  std::snprintf(cleared, sizeof cleared, "out 23 %02x", (reg80 | 0x10) & 0xEF);
  std::snprintf(id, sizeof id, "in 24 %02x", port24);
  // Index 80h is selected again before each data access, and port 24h is read between the two
  // writes, while bit 4 is set.
  return {"out 22 84", "pause", "out 23 24", "pause", "out 22 83", "pause", "out 23 10", "pause",
          "out 22 80", "pause", v,           "pause", "out 22 80", "pause", set,         "pause",
          id,          "pause", "out 22 80", "pause", cleared,     "pause"};
}

TEST(BoardIdentification, StandardBoardProbesEveryIndexThenThePosIdAndRestoresPort94) {
  const Detected d = detect_on(sim::profile_for(sim::Family::Standard));
  EXPECT_EQ(d.family, FAMILY_STANDARD);
  std::vector<std::string> expected = probe_without_answer();
  // No POS hardware: port 94h and the POS registers read FFh.
  for (const char* s : {"in 94 ff", "out 94 7f", "in 100 ff", "in 100 ff", "in 100 ff", "in 100 ff", "out 94 ff"})
    expected.push_back(s);
  // The low ID byte FFh fails each of the four ID tests, so port 100h is read four times and port
  // 101h not at all.
  EXPECT_EQ(d.ports, expected);
}

TEST(BoardIdentification, ChipsetAnswerAtFirstIndexStopsTheProbeAndSkipsThePosStage) {
  sim::BoardProfile p = sim::profile_for(sim::Family::ChipsetPulse);
  p.pos_id_low = 0xFE;  // a POS ID that must never be read
  p.pos_id_high = 0xE0;
  const Detected d = detect_on(p);
  EXPECT_EQ(d.family, FAMILY_CHIPSET_PULSE);
  // The 01h read back is not FFh, so the probe ends at its first pair. No port 94h entry follows
  // the port 24h test, which shows the POS stage was skipped.
  std::vector<std::string> expected = {"out 22 80", "in 23 01"};
  for (const std::string& s : board_id_test(0x01, 0xFD)) expected.push_back(s);
  EXPECT_EQ(d.ports, expected);
}

TEST(BoardIdentification, AnswerOnlyAtLastIndexCountsAndIndexCfIsNeverProbed) {
  sim::BoardProfile p = sim::profile_for(sim::Family::ChipsetBlock);
  // One index is the whole range, so the 78 indexes before it read FFh and only the last step of
  // the probe can find the chipset.
  p.chipset_first_index = p.chipset_last_index = 0xCE;
  p.chipset_reset[0xCE] = 0x5A;
  const Detected d = detect_on(p);
  EXPECT_EQ(d.family, FAMILY_CHIPSET_BLOCK);
  std::vector<std::string> expected = probe_without_answer();
  expected.back() = "in 23 5a";
  // Registers 80h-84h do not exist on this chipset, so port 24h stays undecoded.
  for (const std::string& s : board_id_test(0xFF, 0xFF)) expected.push_back(s);
  EXPECT_EQ(d.ports, expected);
}

TEST(BoardIdentification, Port24ValueSeparatesTheChipsetFamilies) {
  const struct {
    uint8_t port24;
    BoardFamily family;
  } cases[] = {{0xFD, FAMILY_CHIPSET_PULSE}, {0xFE, FAMILY_CHIPSET_BLOCK}, {0xFF, FAMILY_CHIPSET_BLOCK},
               {0x00, FAMILY_CHIPSET_BLOCK}};
  // The profile stays ChipsetBlock in each case, so a result of FAMILY_CHIPSET_PULSE can come only
  // from the FDh at port 24h.
  for (const auto& c : cases) {
    sim::BoardProfile p = sim::profile_for(sim::Family::ChipsetBlock);
    p.port24_id = c.port24;
    EXPECT_EQ(detect_on(p).family, c.family) << "port 24h reads " << int(c.port24);
  }
}

TEST(BoardIdentification, ChipsetRegistersAreLeftAsTheTestProgrammedThem) {
  sim::BoardProfile p = sim::profile_for(sim::Family::ChipsetBlock);
  p.chipset_reset[0x80] = 0x13;  // bit 4 already set before detection
  sim::MachineConfig config;
  config.board = p;
  sim::Machine machine(config);
  host::run_function(machine, [] { detect_board_family(); });
  // 13h with bit 4 set is still 13h, and clearing bit 4 gives 03h: detection does not put the
  // former 13h back.
  EXPECT_EQ(machine.board().chipset_register(0x80), 0x03);
  EXPECT_EQ(machine.board().chipset_register(0x83), 0x10);
  EXPECT_EQ(machine.board().chipset_register(0x84), 0x24);
  EXPECT_EQ(machine.board().chipset_index(), 0x80);
}

// The E0 family needs low byte FEh with E0h, E1h or E3h. The 72h family accepts low bytes that
// differ from CCh in bits 4 and 5 alone, so CDh and FEh fall back to standard.
TEST(BoardIdentification, PosIdTable) {
  const struct {
    uint8_t low, high;
    BoardFamily family;
  } cases[] = {
      {0xFE, 0xE0, FAMILY_POS_E0}, {0xFE, 0xE1, FAMILY_POS_E0}, {0xFE, 0xE3, FAMILY_POS_E0},
      {0xFE, 0xE2, FAMILY_STANDARD}, {0xCC, 0x72, FAMILY_POS_72}, {0xDC, 0x72, FAMILY_POS_72},
      {0xEC, 0x72, FAMILY_POS_72}, {0xFC, 0x72, FAMILY_POS_72}, {0xCD, 0x72, FAMILY_STANDARD},
      {0xCC, 0x73, FAMILY_STANDARD}, {0xFE, 0x72, FAMILY_STANDARD},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detect_on(pos_board(c.low, c.high)).family, c.family)
        << std::hex << "POS ID " << int(c.low) << " " << int(c.high);
  }
}

// FEh passes the low-byte check three times, and each time port 101h is read anew. The fourth test
// stops after port 100h, because FEh is no low byte of the 72h family.
TEST(BoardIdentification, PosStageReadsEachTestAfreshAndRestoresSetup) {
  const Detected d = detect_on(pos_board(0xFE, 0xE1));
  EXPECT_EQ(d.family, FAMILY_POS_E0);
  std::vector<std::string> expected = probe_without_answer();
  for (const char* s : {"in 94 ff", "out 94 7f", "in 100 fe", "in 101 e1", "in 100 fe", "in 101 e1", "in 100 fe",
                        "in 101 e1", "in 100 fe", "out 94 ff"})
    expected.push_back(s);
  EXPECT_EQ(d.ports, expected);
}

TEST(BoardIdentification, PosSetupRegisterEndsWithItsFormerValue) {
  sim::BoardProfile p = pos_board(0xCC, 0x72);
  sim::MachineConfig config;
  config.board = p;
  sim::Machine machine(config);
  host::run_function(machine, [] {
    // With the power-on FFh, a detection that wrote a fixed FFh at the end would pass unnoticed;
    // F9h shows that the value read is the one restored.
    port_write(0x94, 0xF9);  // a setup value other than the power-on one
    detect_board_family();
  });
  EXPECT_EQ(machine.board().system_setup(), 0xF9);
}

}  // namespace
