// ROMSAVE on every family: the saved file is the flash, the board is left as it was found,
// no write but the block chip's read-array command reaches a flash, ROMFLASH puts the file
// back, and every way a save can fail ends with its message, status 1 and no file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <tuple>

#include "sim/dos.h"
#include "tests/support/chips.h"
#include "tests/support/scenario.h"
#include "tests/update/flow_support.h"
#include "tools/datafile/datafile.h"

namespace {

using flowtest::ALERT;
using flowtest::BODY;

// The name ROMSAVE uses when it is given none, so tests that pass no argument look for this file.
constexpr const char* SAVED = "SAVED.DAT";

// Replaces the hyphens, which GoogleTest does not allow in a parameter's test name.
std::string param_label(sim::Family f) {
  std::string name = sim::family_name(f);
  std::replace(name.begin(), name.end(), '-', '_');
  return name;
}

// Everything of the board a program can change, as one comparable record.
struct BoardState {
  // A flat list whose positions carry the meaning. The order in board_state() and the index rule
  // given at the stream operator below must change together.
  std::vector<int> values;
  bool operator==(const BoardState& o) const { return values == o.values; }
};

// Takes 256 registers of three kinds, 768 values in all, then the adapter slots and the single
// values. Tests call it once before the run and once after, and compare the two.
BoardState board_state(sim::Machine& m) {
  sim::Board& b = m.board();
  BoardState s;
  for (int i = 0; i < 256; ++i) {
    s.values.push_back(b.chipset_register(uint8_t(i)));
    s.values.push_back(b.rom_controller_register(uint8_t(i)));
    s.values.push_back(b.aux_register(uint8_t(i)));
  }
  for (int slot = 0; slot < sim::ADAPTER_SLOTS; ++slot) s.values.push_back(b.adapter_pos2(slot));
  // Port 22h reaches a register only where a chipset answers; the probe writes it on every board.
  s.values.push_back(b.profile().has_chipset ? b.chipset_index() : 0);
  // The last two values are the words at 0:90h and 0:92h, the offset and segment of the
  // critical-error vector, interrupt 24h. A handler left behind by the program would show up here.
  for (int v : {int(b.system_setup()), int(b.adapter_setup()), int(b.system_pos2()),
                int(b.rom_pos2()), int(b.rom_control()), int(b.rom_setup()), int(b.flash_window_open()),
                int(b.flash_window_base()), int(b.flash_window_chip_base()), int(b.flash_reads_from_chip()),
                int(b.flash_writes_reach_chip()), int(b.flash_vpp_on()), int(m.cache_enabled()),
                int(m.peek16(0x24 * 4)), int(m.peek16(0x24 * 4 + 2))})
    s.values.push_back(v);
  return s;
}

// The values by index: 3 * register + 0 chipset, 1 ROM controller, 2 auxiliary; then the
// slots and the single registers.
std::ostream& operator<<(std::ostream& os, const BoardState& s) {
  os << "{";
  // Prints only values other than 0, with the index in decimal and the value in hexadecimal. Index
  // 387 is 3 * 129 + 0, so it stands for chipset register 81h. A value that fell to 0 is simply
  // absent from the second list.
  for (size_t i = 0; i < s.values.size(); ++i)
    if (s.values[i] != 0) os << i << ":" << std::hex << s.values[i] << std::dec << " ";
  return os << "}";
}

// A board whose chip holds `image`; the shadow RAM holds another BIOS, so a read that does
// not reach the chip shows.
void put_in_chip(testkit::Scenario& s, const std::vector<uint8_t>& image) {
  sim::Board& b = s.machine().board();
  // Has to come before the chip is loaded: load_flash fills the chip as well, and in the other
  // order this second BIOS would replace the image under test.
  b.load_flash(datafile::make_random(s.board.family, 1234));
  if (test_support::block_flash(b)) test_support::block_flash(b)->load(image.data(), image.size());
  else test_support::pulse_flash(b)->load(image.data(), image.size());
}

// Counts the writes that a save must not make. On a block chip the read-array commands are part of
// bus_writes() and are taken off, so one such command gives 1 - 1 = 0. A pulse chip has no such
// allowance, and every write counts.
uint64_t chip_writes(sim::Board& b) {
  return test_support::block_flash(b) ? test_support::block_flash(b)->bus_writes() - test_support::block_flash(b)->read_array_writes()
                         : test_support::pulse_flash(b)->bus_writes();
}

// A scenario that runs ROMSAVE. The caller can still change its board, drive and files before
// calling run().
testkit::Scenario save_scenario(sim::Family f) {
  testkit::Scenario s(f);
  s.program = host::Program::Save;
  return s;
}

void expect_line(const sim::ScreenCapture& screen, const std::string& text, uint8_t attribute) {
  // If the text occurs more than once, the colour is checked at the one place find() returns. A
  // missing text ends this helper, not the test that called it.
  const auto at = screen.find(text);
  ASSERT_TRUE(at) << "no \"" << text << "\" on the screen:\n" << screen.text();
  EXPECT_EQ(at->attribute, attribute) << text;
}

// Pads to four capital digits, as the save window shows them: 1ABh becomes "01ABh".
std::string hex4(uint16_t v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04Xh", v);
  return buf;
}

class SaveFlow : public ::testing::TestWithParam<sim::Family> {};

TEST_P(SaveFlow, SavesTheChipAndLeavesTheBoardAsItFoundIt) {
  const sim::Family f = GetParam();
  testkit::Scenario s = save_scenario(f);
  const std::vector<uint8_t> image = datafile::make_random(f, 7);
  put_in_chip(s, image);
  // Taken after the chip is loaded, so the test's own setup does not count as a change made by the
  // program.
  const BoardState before = board_state(s.machine());

  s.run("");
  EXPECT_EQ(s.outcome(), "exit 0");
  // The shadow RAM holds a BIOS from another seed, so a save that read the shadow in place of the
  // chip fails here.
  EXPECT_TRUE(s.dir.read_file(SAVED) == image) << "the file is not what the chip holds";
  EXPECT_EQ(board_state(s.machine()), before);
  EXPECT_TRUE(s.machine().board().flash_contents() == image);
  EXPECT_EQ(chip_writes(s.machine().board()), 0u) << "a write other than read-array reached the flash";
  EXPECT_EQ(s.machine().board().blocked_flash_writes(), 0u) << "a write reached the flash window";
  EXPECT_EQ(s.machine().board().vpp_raises(), 0u) << "reading needs no programming voltage";
  EXPECT_TRUE(s.machine().interrupts_enabled());
  EXPECT_EQ(s.machine().dos().disk_calls_masked(), 0u);
  EXPECT_EQ(s.machine().dos().open_files(), 0u);

  const sim::ScreenCapture screen = s.screen();
  expect_line(screen, "BIOS saved in SAVED.DAT.", BODY);
  // A valid image stores the very value that is computed from it, so the window must show the same
  // number twice.
  const uint16_t check = datafile::stored_check(image, f);
  expect_line(screen, "Check value " + hex4(check) + ", stored " + hex4(check), BODY);
  // The Pos72 image is recognised by a signature and a POS ID, the other families by a family
  // mark.
  expect_line(screen, f == sim::Family::Pos72 ? "Signature ZiMoK, POS ID CCh 72h" : "Family mark", BODY);
  expect_line(screen, "board and accepts it.", BODY);
}

TEST_P(SaveFlow, RomflashPutsTheSavedFileBackBitForBit) {
  const sim::Family f = GetParam();
  const std::vector<uint8_t> original = datafile::make_random(f, 11);
  std::vector<uint8_t> saved;
  {
    testkit::Scenario s = save_scenario(f);
    put_in_chip(s, original);
    s.run("");
    ASSERT_EQ(s.outcome(), "exit 0");
    // The bytes are copied out because the scenario and its directory end with this block; the
    // update below runs on a separate machine.
    saved = s.dir.read_file(SAVED);
  }
  testkit::Scenario update(f);
  // The target starts with a different BIOS, so a run that changed nothing cannot pass.
  update.machine().board().load_flash(datafile::make_random(f, 99));
  update.dir.write_file(SAVED, saved);
  const bool block = f == sim::Family::ChipsetBlock;
  // Without /B the block method would leave the boot block as it was, and the flash would be a
  // mixture of two images instead of the saved file.
  update.run("Enter y n", block ? std::vector<std::string>{"/B"} : std::vector<std::string>{});
  EXPECT_EQ(update.outcome(), block ? "restarted" : "halted");
  EXPECT_TRUE(update.machine().board().flash_contents() == original) << "the flash is not the saved BIOS";
}

INSTANTIATE_TEST_SUITE_P(AllFamilies, SaveFlow, ::testing::ValuesIn(sim::ALL_FAMILIES),
                         [](const auto& info) { return param_label(info.param); });

// ---- Failures ---------------------------------------------------------------------------

enum class Failure { FullDrive, FillsWhileWriting, WriteProtected, ExistingFile, UnstableRead };

// The name goes into the test's label and its printed parameter. Each of the lines must be found
// on the screen in the alert colours, so each has to fit on one row of the window.
struct FailureCase {
  Failure failure;
  const char* name;
  std::vector<std::string> lines;
};
// GoogleTest finds this function through the argument's type and prints the short name; without it
// the parameter would be shown as raw bytes.
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

// The texts depend on numbers set elsewhere: 131072 is the size of the image, and 1ABCDh is the
// address given to the unstable_byte fault in the test below.
const FailureCase FAILURES[] = {
    {Failure::FullDrive, "full_drive", {"The disk has no room", "for 131072 bytes.", "Nothing was written."}},
    {Failure::FillsWhileWriting, "fills_while_writing", {"The disk is full.", "What was written is removed."}},
    {Failure::WriteProtected, "write_protected", {"The disk is write-protected.", "Nothing was written."}},
    {Failure::ExistingFile, "existing_file", {"SAVED.DAT already exists.", "Give another NAME.", "Nothing was written."}},
    {Failure::UnstableRead,
     "unstable_read",
     {"The flash read differently twice,", "at flash offset 1ABCDh.", "No file was written."}},
};

class SaveFailureFlow : public ::testing::TestWithParam<std::tuple<sim::Family, FailureCase>> {};

TEST_P(SaveFailureFlow, EndsWithItsMessageStatusOneAndNoFile) {
  const sim::Family f = std::get<0>(GetParam());
  const FailureCase& c = std::get<1>(GetParam());
  testkit::Scenario s = save_scenario(f);
  const std::vector<uint8_t> existing(1000, 0x5A);
  // These settings are made before put_in_chip(), the first use of the machine in this test.
  switch (c.failure) {
    // One byte less than the 131072 the file needs, the tightest case that must still be refused.
    case Failure::FullDrive: s.disk_free_bytes = 131071; break;
    case Failure::WriteProtected: s.dir_readonly = true; break;
    case Failure::ExistingFile: s.dir.write_file(SAVED, existing); break;
    case Failure::UnstableRead: s.board.faults.unstable_byte = 0x1ABCD; break;
    // Nothing to set yet: this case needs the drive to have room when the save begins, so it is
    // arranged below through a periodic callback.
    case Failure::FillsWhileWriting: break;
  }
  const std::vector<uint8_t> image = datafile::make_random(f, 5);
  put_in_chip(s, image);
  if (c.failure == Failure::FillsWhileWriting) {
    // Another writer takes the disk's room once the file has been started.
    sim::Machine& m = s.machine();
    const std::string path = s.dir.path() + "/" + SAVED;
    // Looks once every millisecond of machine time. The path is captured by value because the
    // callback runs during s.run(), when this block's variables are gone; m refers to the machine
    // that the scenario still holds.
    m.set_periodic(1000000, [&m, path] {
      if (m.dos().free_bytes() == 0) return;
      // The file can be opened as soon as the program has created it. The room then drops to 0,
      // and later calls return at the check above.
      if (std::FILE* file = std::fopen(path.c_str(), "rb")) {
        std::fclose(file);
        m.dos().set_drive(false, 0);
      }
    });
  }
  const BoardState before = board_state(s.machine());
  s.run("");
  EXPECT_EQ(s.outcome(), "exit 1");
  const sim::ScreenCapture screen = s.screen();
  expect_line(screen, "BIOS not saved.", ALERT);
  for (const std::string& line : c.lines) expect_line(screen, line, ALERT);
  if (c.failure == Failure::ExistingFile) {
    // The old content is 1000 bytes of 5Ah, unlike any image, so truncating, replacing or removing
    // the file would show.
    EXPECT_TRUE(s.dir.read_file(SAVED) == existing) << "the existing file was changed";
  } else {
    // Opens the file instead of reading it, because an empty file left behind must count as a
    // failure too.
    FILE* left = std::fopen((s.dir.path() + "/" + SAVED).c_str(), "rb");
    EXPECT_EQ(left, nullptr) << "a file was left";
    if (left) std::fclose(left);
  }
  if (c.failure == Failure::WriteProtected) {
    // Shows that the write protection was met as a DOS critical error, and not merely as a create
    // call that failed.
    EXPECT_GE(s.machine().dos().critical_errors(), 1u);
  }
  // The critical-error vector is DOS's again, and the board is as it was.
  EXPECT_EQ(s.machine().peek16(0x24 * 4), sim::DOS_CRITICAL_DEFAULT_OFFSET);
  // The board must be restored on the failure paths as well, including those that stop before the
  // flash is read.
  EXPECT_EQ(board_state(s.machine()), before);
  EXPECT_EQ(chip_writes(s.machine().board()), 0u);
  EXPECT_EQ(s.machine().dos().disk_calls_masked(), 0u);
}

// Pairs every family with each of the five failures; the label joins both names, so a failed test
// tells which pair it was.
INSTANTIATE_TEST_SUITE_P(AllFamilies, SaveFailureFlow,
                         ::testing::Combine(::testing::ValuesIn(sim::ALL_FAMILIES), ::testing::ValuesIn(FAILURES)),
                         [](const auto& info) {
                           return param_label(std::get<0>(info.param)) + "_" + std::get<1>(info.param).name;
                         });

// A DOS before 3.0 has no create-new: the program searches first.
TEST(SaveOldDosFlow, BeforeDosThreeAnExistingFileIsFoundBySearch) {
  // Both outcomes are needed: a search that always reported a file would pass the first round, and
  // one that never did would pass the second.
  for (bool existing : {true, false}) {
    testkit::Scenario s = save_scenario(sim::Family::Standard);
    s.machine().dos().set_version(0x020B);  // 2.11
    const std::vector<uint8_t> image = datafile::make_random(sim::Family::Standard, 8);
    s.machine().board().load_flash(image);
    const std::vector<uint8_t> old(300, 0x11);
    if (existing) s.dir.write_file(SAVED, old);
    s.run("");
    EXPECT_EQ(s.outcome(), existing ? "exit 1" : "exit 0");
    // An existing file keeps its 300 old bytes, while a new one holds the whole image.
    EXPECT_TRUE(s.dir.read_file(SAVED) == (existing ? old : image));
    if (existing) expect_line(s.screen(), "SAVED.DAT already exists.", ALERT);
  }
}

// A block chip left in its status mode (by whatever ran before) still gives its array.
TEST(SaveBlockChipFlow, ChipLeftInStatusModeIsReadAsItsArray) {
  testkit::Scenario s = save_scenario(sim::Family::ChipsetBlock);
  const std::vector<uint8_t> image = datafile::make_random(sim::Family::ChipsetBlock, 9);
  s.machine().board().load_flash(image);
  sim::BlockFlashChip& chip = *test_support::block_flash(s.machine().board());
  chip.write(0, 0x70);  // read status register
  // Makes sure that the command took effect. Were the chip still in array mode, the test would
  // pass without proving anything.
  ASSERT_FALSE(chip.in_array_mode());
  // Taken after the status command above, so the difference at the end counts the program's writes
  // alone: a single one, the read-array command.
  const uint64_t writes_before = chip.bus_writes();
  s.run("");
  EXPECT_EQ(s.outcome(), "exit 0");
  EXPECT_TRUE(s.dir.read_file(SAVED) == image);
  EXPECT_EQ(chip.bus_writes() - writes_before, 1u);
  EXPECT_EQ(chip.read_array_writes(), 1u);
}

// ---- The file name and what the window says about the file -------------------------------

TEST(SaveNameFlow, NameGetsDatAndOtherExtensionsOrPathsAreRefused) {
  // Names come out in capitals, and .DAT is added where there is no extension. Refused are another
  // extension, a drive, a directory, a name of eleven characters where DOS allows eight, and a
  // second argument.
  struct Case {
    std::vector<std::string> args;
    const char* file;  // nullptr: refused
  } cases[] = {
      {{}, "SAVED.DAT"},     {{"old"}, "OLD.DAT"},     {{"Old.dat"}, "OLD.DAT"}, {{"bios.bin"}, nullptr},
      {{"a:x.dat"}, nullptr}, {{"sub\\x.dat"}, nullptr}, {{"toolongname"}, nullptr}, {{"a", "b"}, nullptr},
  };
  for (const Case& c : cases) {
    testkit::Scenario s = save_scenario(sim::Family::Standard);
    s.machine().board().load_flash(datafile::make_random(sim::Family::Standard, 3));
    s.run("", c.args);
    const std::string what = c.args.empty() ? "(none)" : c.args[0];
    if (c.file) {
      EXPECT_EQ(s.outcome(), "exit 0") << what;
      EXPECT_EQ(s.dir.read_file(c.file).size(), 131072u) << what;
    } else {
      EXPECT_EQ(s.outcome(), "exit 1") << what;
      EXPECT_TRUE(s.screen().find("Usage:  ROMSAVE [NAME]")) << what;
      // A refused name must be caught while the arguments are read, before any file is opened.
      EXPECT_EQ(s.machine().dos().opened_names().size(), 0u) << what << ": a file was touched";
    }
  }
}

// Saving does not judge the content: both images reach the file byte for byte with status 0, and
// only the text in the window tells the user what ROMFLASH will make of the file.
TEST(SaveVerdictFlow, WrongCheckValueAndForeignImageAreSavedAndSaidSo) {
  {
    testkit::Scenario s = save_scenario(sim::Family::Standard);
    const std::vector<uint8_t> image = flowtest::with_wrong_check(sim::Family::Standard);
    s.machine().board().load_flash(image);
    s.run("");
    EXPECT_EQ(s.outcome(), "exit 0");
    EXPECT_TRUE(s.dir.read_file(SAVED) == image);
    expect_line(s.screen(), "The check value does not match.", BODY);
    expect_line(s.screen(), "ROMFLASH lists this file but will", BODY);
  }
  {
    testkit::Scenario s = save_scenario(sim::Family::PosE0);
    // A valid image of the standard family in a PosE0 board. Its check value is right, so the
    // refusal to list it rests on the family mark.
    const std::vector<uint8_t> image = datafile::make_random(sim::Family::Standard, 4);
    s.machine().board().load_flash(image);
    s.run("");
    EXPECT_EQ(s.outcome(), "exit 0");
    EXPECT_TRUE(s.dir.read_file(SAVED) == image);
    expect_line(s.screen(), "Family mark E2h", BODY);
    expect_line(s.screen(), "ROMFLASH will not list this file:", BODY);
  }
}

}  // namespace
