// Program entry: identification before anything is shown, the text screen set up, and the
// one switch read from the first argument.
#include <gtest/gtest.h>

#include "tests/support/scenario.h"
#include "update/switches.h"

namespace {

TEST(Startup, SwitchesComeFromTheFirstTwoCharactersOfTheFirstArgumentOnly) {
  const struct {
    std::vector<std::string> args;
    int boot_block;
    int prompt;
  } cases[] = {
      {{}, 0, 0},           {{"/p"}, 0, 1},        {{"/P"}, 0, 1},  {{"/b"}, 1, 0},     {{"/B"}, 1, 0},
      {{"/Pxyz"}, 0, 1},    {{"/B", "/P"}, 1, 0},  {{"/P", "/B"}, 0, 1}, {{"/"}, 0, 0}, {{"/X"}, 0, 0},
      {{"-P"}, 0, 0},       {{"P"}, 0, 0},         {{"x", "/B"}, 0, 0},  {{"/bp"}, 1, 0},
  };
  for (const auto& c : cases) {
    testkit::Scenario s(sim::Family::Standard);
    s.run("", c.args);
    std::string joined;
    for (const std::string& a : c.args) joined += a + " ";
    EXPECT_EQ(boot_block_switch, c.boot_block) << "args: " << joined;
    EXPECT_EQ(prompt_switch, c.prompt) << "args: " << joined;
  }
}

TEST(Startup, SwitchesStartClearedInEveryRun) {
  testkit::Scenario first(sim::Family::Standard);
  first.run("", {"/B"});
  ASSERT_EQ(boot_block_switch, 1);
  testkit::Scenario second(sim::Family::Standard);
  second.run("", {});
  EXPECT_EQ(boot_block_switch, 0);
}

TEST(Startup, IdentifiesTheBoardBeforeSettingTheModeAndHidesTheCursor) {
  testkit::Scenario s(sim::Family::Pos72);
  s.machine().trace().start([](const sim::TraceEvent& e) {
    return e.kind == sim::TraceKind::PortIn || e.kind == sim::TraceKind::PortOut ||
           e.kind == sim::TraceKind::Interrupt;
  });
  // Leaves at the first prompt (or at once, while there is nothing more to the program).
  s.run("Esc", {"/P"});
  const auto& events = s.machine().trace().events();
  ASSERT_FALSE(events.empty());
  size_t first_interrupt = 0;
  while (first_interrupt < events.size() && events[first_interrupt].kind != sim::TraceKind::Interrupt)
    ++first_interrupt;
  ASSERT_LT(first_interrupt, events.size());
  // All of identification (ending with port 94h restored) happens before the first service call.
  ASSERT_GT(first_interrupt, 79u * 2);
  EXPECT_EQ(events[first_interrupt - 1].kind, sim::TraceKind::PortOut);
  EXPECT_EQ(events[first_interrupt - 1].address, 0x94u);
  // The first service is INT 10h AX=0003h, then the cursor is switched off (INT 10h AH=01h).
  EXPECT_EQ(events[first_interrupt].address, 0x10u);
  EXPECT_EQ(events[first_interrupt].value, 0x00);
  EXPECT_EQ(events[first_interrupt].extra, 0x03);
  ASSERT_LT(first_interrupt + 1, events.size());
  EXPECT_EQ(events[first_interrupt + 1].address, 0x10u);
  EXPECT_EQ(events[first_interrupt + 1].value, 0x01);
  EXPECT_EQ(s.machine().cursor_start() & 0x20, 0x20);
  EXPECT_NE(s.outcome(), "running");
}

}  // namespace
