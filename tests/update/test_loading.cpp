// Loading and validation through the program on simulated boards: a file short, with a wrong
// check value, gone or longer; the stored word's place per family; buffers released on
// every rejection; the not-enough-memory exit.
#include <gtest/gtest.h>

#include "tests/update/flow_support.h"

namespace {

using flowtest::Lines;
using flowtest::Pieces;
using sim::Family;

using flowtest::MENU_TEXT_COLUMN;
using flowtest::MENU_TITLE;
constexpr uint64_t SCREENING_BYTES = 10;

Lines not_valid(const std::string& name) {
  return {{16, "Data file"}, {18, name}, {20, "is  not  valid"}, {22, "Press Enter to continue"}};
}

// A valid image goes on past loading with all four pieces held, no bell and no window about
// the file; the real-mode program then reaches the warning.
void expect_loaded(testkit::Scenario& s) {
  const sim::ScreenCapture screen = s.screen();
  EXPECT_FALSE(screen.find("is  not  valid"));
  EXPECT_FALSE(screen.find("Not enough memory"));
  EXPECT_EQ(flowtest::image_pieces(s.machine()), (Pieces{2, 2}));
}

TEST(LoadingFlow, StoredWordIsTakenFromTheFamilysPlace) {
  for (Family family : sim::ALL_FAMILIES) {
    SCOPED_TRACE(sim::family_name(family));
    // Valid when stamped at the family's place, whatever the other places hold.
    testkit::Scenario good(family);
    good.dir.write_file("GOOD.DAT", flowtest::image_for(family, 3));
    good.run("Enter y");
    expect_loaded(good);
    EXPECT_EQ(good.bells(), 0);

    testkit::Scenario bad(family);
    bad.dir.write_file("BAD.DAT", flowtest::with_wrong_check(family, 3));
    bad.run("Enter y");
    EXPECT_EQ(bad.outcome(), "waiting for key");
    flowtest::expect_popup(bad.screen(), not_valid("BAD.DAT"), flowtest::ALERT, flowtest::ALERT);
    EXPECT_EQ(bad.bells(), 1);
  }
}

// Short by one byte: listed, then rejected. The file is closed before the window shows; the
// pieces are released once it is gone, and the menu comes back on the same file.
TEST(LoadingFlow, ShortFileIsNotValidAndTheMenuComesBackOnIt) {
  std::vector<uint8_t> short_file = flowtest::image_for(Family::Standard);
  short_file.pop_back();
  auto fill = [&](testkit::Scenario& s) {
    s.dir.write_file("A.DAT", flowtest::image_for(Family::Standard));
    s.dir.write_file("SHORT.DAT", short_file);
  };

  testkit::Scenario at_window(Family::Standard);
  fill(at_window);
  at_window.run("Down Enter y");
  EXPECT_EQ(at_window.outcome(), "waiting for key");
  flowtest::expect_popup(at_window.screen(), not_valid("SHORT.DAT"), flowtest::ALERT, flowtest::ALERT);
  EXPECT_EQ(at_window.bells(), 1);
  EXPECT_EQ(at_window.machine().dos().open_files(), 0u);
  EXPECT_EQ(at_window.machine().dos().bytes_read(), 2 * SCREENING_BYTES + 131071);

  testkit::Scenario back(Family::Standard);
  fill(back);
  back.run("Down Enter y Enter");
  EXPECT_EQ(back.outcome(), "waiting for key");
  const sim::ScreenCapture screen = back.screen();
  ASSERT_TRUE(screen.find(MENU_TITLE));
  EXPECT_EQ(screen.cell(12, MENU_TEXT_COLUMN).attribute, flowtest::HIGHLIGHT) << "SHORT.DAT still highlighted";
  EXPECT_EQ(flowtest::image_pieces(back.machine()), (Pieces{0, 0}));
  EXPECT_TRUE(back.machine().dos().arena_intact());

  // After the rejection a good file loads.
  testkit::Scenario then_good(Family::Standard);
  fill(then_good);
  then_good.run("Down Enter y Enter Up Enter y");
  expect_loaded(then_good);
  EXPECT_EQ(then_good.bells(), 1);
}

TEST(LoadingFlow, FileGoneSinceTheListIsNotValid) {
  testkit::Scenario s(Family::ChipsetBlock);
  s.dir.write_file("GONE.DAT", flowtest::image_for(Family::ChipsetBlock));
  // The diskette changes while "Are you sure?" is up: the file is removed before the y.
  flowtest::HookedKeys keys("Enter y", 1, [&] { s.dir.remove_file("GONE.DAT"); });
  s.session().set_key_source(&keys);
  s.session().run({});
  EXPECT_EQ(s.outcome(), "waiting for key");
  flowtest::expect_popup(s.screen(), not_valid("GONE.DAT"), flowtest::ALERT, flowtest::ALERT);
  EXPECT_EQ(flowtest::image_pieces(s.machine()), (Pieces{0, 0})) << "nothing is allocated for a file not opened";
  EXPECT_EQ(s.machine().dos().open_files(), 0u);
}

TEST(LoadingFlow, LongerFileIsValidFromItsFirst131072BytesAndTheRestIsNeverRead) {
  std::vector<uint8_t> longer = flowtest::image_for(Family::Pos72);
  longer.resize(200000, 0x33);
  testkit::Scenario s(Family::Pos72);
  s.dir.write_file("LONGER.DAT", longer);
  s.run("Enter y");
  expect_loaded(s);
  EXPECT_EQ(s.machine().dos().bytes_read(), SCREENING_BYTES + 131072);
}

// Memory for about one image: a rejection that kept its pieces would leave no room for
// the next load.
TEST(LoadingFlow, RepeatedBadChoicesNeverRunOutOfMemory) {
  testkit::Scenario s(Family::PosE0);
  s.memory_kib = 200;
  s.dir.write_file("BAD.DAT", flowtest::with_wrong_check(Family::PosE0));
  s.dir.write_file("GOOD.DAT", flowtest::image_for(Family::PosE0));
  std::string keys;
  constexpr int REJECTIONS = 12;
  for (int i = 0; i < REJECTIONS; ++i) keys += "Enter y Enter ";
  s.run(keys + "Down Enter y");
  expect_loaded(s);
  EXPECT_EQ(s.bells(), REJECTIONS);
  EXPECT_TRUE(s.machine().dos().arena_intact());
}

// Room for pieces 0, 1 and 3 but not 2: every request is made before any is looked at, so
// three pieces are held when the window shows, and the file stays open to the end.
TEST(LoadingFlow, NotEnoughMemoryEndsTheProgramAfterItsWindow) {
  const Lines no_memory = {{16, "Not enough memory"}, {17, "to run this program."}, {19, "Restart a system"},
                           {20, "from the DOS diskette"}, {21, "and try again."}, {22, "Press Enter to exit"}};
  auto scenario = [] {
    auto s = std::make_unique<testkit::Scenario>(Family::Standard);
    s->memory_kib = 84;
    s->dir.write_file("STD.DAT", flowtest::image_for(Family::Standard));
    return s;
  };
  auto waiting = scenario();
  waiting->run("Enter y");
  EXPECT_EQ(waiting->outcome(), "waiting for key");
  flowtest::expect_popup(waiting->screen(), no_memory, flowtest::ALERT, flowtest::ALERT);
  EXPECT_EQ(waiting->bells(), 1);
  EXPECT_EQ(flowtest::image_pieces(waiting->machine()), (Pieces{2, 1}));
  EXPECT_EQ(waiting->machine().dos().open_files(), 1u);
  EXPECT_EQ(waiting->machine().dos().bytes_read(), SCREENING_BYTES) << "nothing read without all pieces";

  auto done = scenario();
  done->run("Enter y x");
  EXPECT_EQ(done->outcome(), "exit 0");
  EXPECT_EQ(done->bells(), 1);
  EXPECT_EQ(done->screen().cell(14, 47).ch, ' ');
}

}  // namespace
