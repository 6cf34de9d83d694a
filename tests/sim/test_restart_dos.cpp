// DOS booted afresh on a machine that stays on: what the data file fuzzer relies on to call
// the program thousands of times on one simulated PC.
#include <gtest/gtest.h>

#include "platform/host/host_run.h"
#include "platform/platform.h"
#include "tests/support/scenario.h"

namespace {

TEST(RestartDos, GivesTheNextRunAWholeArenaNoFilesAndARunningMachine) {
  testkit::TempDir dir;
  dir.write_file("A.DAT", "abc");
  sim::MachineConfig config;
  config.directory = dir.path();
  sim::Machine machine(config);
  const uint32_t free_at_boot = machine.dos().free_paragraphs();

  uint16_t first_block = 0;
  host::run_function(machine, [&] {
    first_block = far_alloc(0x2000);
    far_alloc(0xE000);  // left allocated, as the program leaves its image at a halt
    open_for_reading("A.DAT");
    write_text("x");
    interrupts_off();
    halt_processor();
  });
  ASSERT_EQ(machine.stop_reason(), sim::StopReason::Halted);
  ASSERT_LT(machine.dos().free_paragraphs(), free_at_boot);

  machine.restart_dos();  // the processor's state is the machine's, not DOS's
  machine.set_interrupt_flag(true);
  EXPECT_FALSE(machine.stopped());
  EXPECT_TRUE(machine.dos().arena_intact());
  EXPECT_EQ(machine.dos().free_paragraphs(), free_at_boot);
  EXPECT_EQ(machine.dos().open_files(), 0u);
  EXPECT_EQ(machine.dos().standard_output(), "");

  uint16_t again = 0;
  bool ran_to_the_end = false;
  host::run_function(machine, [&] {
    again = far_alloc(0x2000);
    ran_to_the_end = true;
  });
  EXPECT_TRUE(ran_to_the_end);
  EXPECT_EQ(again, first_block) << "the same process block and the first fit as after power-on";
  EXPECT_EQ(sim::outcome_text(machine), "exit 0");
}

// The write protection and the free space are the diskette's: DOS booted again keeps them.
TEST(RestartDos, KeepsTheDrivesWriteProtectionAndFreeSpace) {
  testkit::TempDir dir;
  sim::MachineConfig config;
  config.directory = dir.path();
  config.dir_readonly = true;
  config.disk_free_bytes = 4096;
  sim::Machine machine(config);
  machine.restart_dos();
  EXPECT_EQ(machine.dos().free_bytes(), 4096u);
  sim::CpuRegs r;
  r.ax = 0x3C00;  // create, DS:DX the name
  r.ds = 0x9000;
  r.dx = 0;
  const char name[] = "NEW.DAT";
  for (size_t i = 0; i < sizeof name; ++i) machine.poke(0x90000 + uint32_t(i), uint8_t(name[i]));
  machine.dos().int21(r);
  EXPECT_EQ(machine.dos().critical_errors(), 1u) << "a create on a write-protected drive";
}

}  // namespace
