// DOS's program loader at the edges of its sizes: a load module that fills conventional
// memory to the last paragraph loads and runs, one byte more is refused when the file is
// read, headers whose sizes would wrap 16 bits are refused, not copied past the memory, and
// the memory figure the front-end holds --memory to is exactly what loading needs.
#include <gtest/gtest.h>

#include "tests/support/mz_file.h"
#include "tests/support/scenario.h"
#include "tools/runner/dos_loader.h"
#include "tools/runner/emulated.h"

namespace {

std::unique_ptr<sim::Machine> machine_with(uint32_t memory_kib, const std::string& directory) {
  sim::MachineConfig config;
  config.directory = directory;
  config.dos_memory_kib = memory_kib;
  return std::make_unique<sim::Machine>(config);
}

// Paragraphs of load module that leave exactly the PSP beside it in the largest block.
const uint32_t FILLING_MODULE = (runner::largest_program_block_paragraphs() - 16) * 16;

TEST(DosLoader, SizesAtTheEdgesAreLoadedOrRefusedWhenRead) {
  testkit::TempDir dir;
  const struct Case {
    const char* what;
    uint32_t module_bytes;
    uint16_t min_extra;
    bool readable;
    const char* word;  // in the refusal
  } cases[] = {
      {"fills the memory", FILLING_MODULE, 0, true, ""},
      {"one byte more", FILLING_MODULE + 1, 0, false, "more than the 608 KiB"},
      {"image and minimum together too large", 16, uint16_t(runner::largest_program_block_paragraphs() - 16), false,
       "more than"},
      {"the 16-bit paragraph count would wrap", 0xFFFF1, 0, false, "1048561 bytes"},
      {"minimum at its largest", 16, 0xFFFF, false, "65535 paragraphs"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    dir.write_file("P.EXE", testkit::make_exe(c.module_bytes, c.min_extra));
    runner::DosProgram program;
    std::string error;
    EXPECT_EQ(runner::read_dos_program(dir.path() + "/P.EXE", &program, &error), c.readable) << error;
    EXPECT_NE(error.find(c.word), std::string::npos) << error;
    if (c.readable) {
      EXPECT_EQ(program.image.size(), c.module_bytes);
    }
  }
}

TEST(DosLoader, HeaderDescribingMorePagesThanTheFileHoldsIsRefused) {
  testkit::TempDir dir;
  std::vector<uint8_t> file = testkit::make_exe(64, 0);
  file[4] = 0xFF;  // 65,535 pages: 32 MiB
  file[5] = 0xFF;
  dir.write_file("P.EXE", file);
  runner::DosProgram program;
  std::string error;
  EXPECT_FALSE(runner::read_dos_program(dir.path() + "/P.EXE", &program, &error));
  EXPECT_NE(error.find("does not fit the file"), std::string::npos) << error;
}

struct MemoryCase {
  uint32_t module_bytes;
  uint16_t min_extra;
  uint32_t needed_kib;
};
const MemoryCase MEMORY_CASES[] = {
    {16, 0, 1},                // MCB, PSP and one paragraph
    {16, 0x200, 9},            // and 8 KiB more
    {FILLING_MODULE, 0, 608},  // all of it
};

// The program that fills the memory loads with the figure the loader names and is refused
// by DOS one KiB below it; its last byte is in place.
TEST(DosLoader, TheMemoryFigureIsTheEdge) {
  testkit::TempDir dir;
  for (const MemoryCase& c : MEMORY_CASES) {
    SCOPED_TRACE(c.module_bytes);
    std::vector<uint8_t> file = testkit::make_exe(c.module_bytes, c.min_extra);
    file.back() = 0xA5;
    dir.write_file("P.EXE", file);
    runner::DosProgram program;
    std::string error;
    ASSERT_TRUE(runner::read_dos_program(dir.path() + "/P.EXE", &program, &error)) << error;
    EXPECT_EQ(runner::memory_needed_kib(program), c.needed_kib);

    auto machine = machine_with(c.needed_kib, dir.path());
    runner::LoadedProcess process;
    ASSERT_TRUE(runner::load_dos_program(*machine, program, "", &process, &error)) << error;
    EXPECT_EQ(machine->peek(process.image_base + c.module_bytes - 1), 0xA5);
    EXPECT_TRUE(machine->dos().arena_intact());

    if (c.needed_kib > 1) {
      auto small = machine_with(c.needed_kib - 1, dir.path());
      EXPECT_FALSE(runner::load_dos_program(*small, program, "", &process, &error));
      EXPECT_NE(error.find("needs " + std::to_string(c.needed_kib) + " KiB"), std::string::npos) << error;
    }
  }
}

// And each of them runs there under the x86 emulator (with the emulated runs: Unicorn itself
// is left out of the sanitizer build's tests).
TEST(EmulatedProgramLoader, ProgramsRunWithTheMemoryFigure) {
  testkit::TempDir dir;
  for (const MemoryCase& c : MEMORY_CASES) {
    SCOPED_TRACE(c.module_bytes);
    dir.write_file("P.EXE", testkit::make_exe(c.module_bytes, c.min_extra));
    runner::DosProgram program;
    std::string error;
    ASSERT_TRUE(runner::read_dos_program(dir.path() + "/P.EXE", &program, &error)) << error;
    auto machine = machine_with(c.needed_kib, dir.path());
    ASSERT_TRUE(runner::run_emulated(*machine, program, {}, &error)) << error;
    EXPECT_EQ(sim::outcome_text(*machine), "exit 7");
  }
}

// Fixups wherever the header puts them, up to FFFF:FFFF from the load segment: the address
// wraps as the processor's would, never past the simulated memory.
TEST(DosLoader, RelocationsAtTheTopOfTheAddressSpaceStayInMemory) {
  testkit::TempDir dir;
  dir.write_file("P.EXE", testkit::make_exe(32, 0, 7, {{0xFFFF, 0xFFFF}, {0x0010, 0x0000}, {0xFFFE, 0x0FFF}}));
  runner::DosProgram program;
  std::string error;
  ASSERT_TRUE(runner::read_dos_program(dir.path() + "/P.EXE", &program, &error)) << error;
  auto machine = machine_with(580, dir.path());
  runner::LoadedProcess process;
  ASSERT_TRUE(runner::load_dos_program(*machine, program, "", &process, &error)) << error;
  const uint16_t load_segment = uint16_t(process.psp + 0x10);
  // The word at offset 10h of the image was 9090h and has the load segment added.
  EXPECT_EQ(machine->peek16(process.image_base + 0x10), uint16_t(0x9090 + load_segment));
}

}  // namespace

namespace {

// One engine for run after run, as a harness keeps it: each program runs its own code,
// although the one before it had the same code at the same addresses translated (the exit
// status is an immediate operand of the first instruction), and its registers and hooks
// are the first run's.
TEST(EmulatedProgramLoader, AReusedEngineRunsEachProgramAsAFreshOneWould) {
  testkit::TempDir dir;
  auto machine = machine_with(580, dir.path());
  runner::Emulator emulator(*machine);
  for (const uint8_t status : {7, 9, 7, 3}) {
    SCOPED_TRACE(int(status));
    dir.write_file("P.EXE", testkit::make_exe(64, 0, status, {{0x0010, 0x0000}}));
    runner::DosProgram program;
    std::string error;
    ASSERT_TRUE(runner::read_dos_program(dir.path() + "/P.EXE", &program, &error)) << error;
    machine->restart_dos();
    ASSERT_TRUE(emulator.run(program, {}, &error)) << error;
    EXPECT_EQ(sim::outcome_text(*machine), "exit " + std::to_string(status));
  }
}

}  // namespace

namespace {

// Debug registers: the emulator library brings the host process down once a program arms
// an instruction breakpoint in DR7, so a block that writes DR7 (or DR5, its alias) ends the
// run as a processor fault, the machine still running; writing an address register alone
// is harmless and runs on to the exit.
TEST(EmulatedProgramLoader, WritesToTheDebugControlRegisterAreRefusedNotRun) {
  // mov eax, 8130h / mov dr0, eax / mov eax, 1 / mov DRn, eax / nops / mov ax, 4C05h / int 21h
  const auto program_writing = [](uint8_t modrm) {
    std::vector<uint8_t> code = {0x66, 0xB8, 0x30, 0x81, 0x00, 0x00, 0x0F, 0x23, 0xC0,
                                 0x66, 0xB8, 0x01, 0x00, 0x00, 0x00, 0x0F, 0x23, modrm};
    code.insert(code.end(), 16, 0x90);
    code.insert(code.end(), {0xB8, 0x05, 0x4C, 0xCD, 0x21});
    return code;
  };
  const struct {
    const char* what;
    uint8_t modrm;
    bool refused;
  } cases[] = {
      {"DR7 arms the breakpoint", 0xF8, true},
      {"DR5, which the 386 takes for DR7", 0xE8, true},
      {"DR1 only", 0xC8, false},
  };
  testkit::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    dir.write_file("P.COM", program_writing(c.modrm));
    runner::DosProgram program;
    std::string error;
    ASSERT_TRUE(runner::read_dos_program(dir.path() + "/P.COM", &program, &error)) << error;
    auto machine = machine_with(580, dir.path());
    const bool ran = runner::run_emulated(*machine, program, {}, &error);
    if (c.refused) {
      EXPECT_FALSE(ran);
      EXPECT_NE(error.find("debug register DR7"), std::string::npos) << error;
      EXPECT_FALSE(machine->stopped());
    } else {
      EXPECT_TRUE(ran) << error;
      EXPECT_EQ(sim::outcome_text(*machine), "exit 5");
    }
  }
}

}  // namespace
