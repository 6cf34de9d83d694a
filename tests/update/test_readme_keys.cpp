// The diskette's README.TXT against the program: every key it names for a screen does what
// it says there, and every key a screen reacts to is named. The section "Keys in each
// screen" is read as the user reads it: a screen's heading, then its keys, each with what it
// does; each (screen, key) must match a check below, which brings the program to that
// screen, presses real keys standing for the key's label and looks at what happens.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "tests/support/scenario.h"
#include "tests/support/chips.h"
#include "tools/datafile/datafile.h"

namespace {

using sim::Family;

struct ReadmeKey {
  std::string screen, key, action;
};

std::string readme_path() {
  return (std::filesystem::path(__FILE__).parent_path().parent_path().parent_path() / "platform/dos/README.TXT")
      .string();
}

// The (screen, key, action) lines of the section.
std::vector<ReadmeKey> readme_keys() {
  std::ifstream in(readme_path());
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  size_t i = 0;
  while (i + 1 < lines.size() && !(lines[i] == "Keys in each screen" && lines[i + 1].rfind("---", 0) == 0)) ++i;
  std::vector<ReadmeKey> keys;
  std::string screen;
  const auto is_key_line = [](const std::string& l) { return l.size() > 2 && l.compare(0, 2, "  ") == 0 && l[2] != ' '; };
  for (i += 2; i < lines.size(); ++i) {
    const std::string& l = lines[i];
    if (i + 1 < lines.size() && lines[i + 1].rfind("---", 0) == 0) break;  // the next section
    if (!l.empty() && l[0] != ' ') {
      if (i + 1 < lines.size() && is_key_line(lines[i + 1])) screen = l;
      continue;
    }
    if (is_key_line(l)) {
      const size_t gap = l.find("  ", 2);
      if (gap == std::string::npos) continue;
      const size_t action = l.find_first_not_of(' ', gap);
      keys.push_back({screen, l.substr(2, gap - 2), l.substr(action)});
    } else if (!keys.empty() && l.find_first_not_of(' ') != std::string::npos) {
      keys.back().action += " " + l.substr(l.find_first_not_of(' '));  // continuation
    }
  }
  return keys;
}

// ---- The program at each screen ----------------------------------------------------------------

struct Setup {
  Family family = Family::Standard;
  std::vector<std::string> args;
  std::string keys;  // keys that bring the program to the screen
  enum Files { TwoGood, None, OneBad } files = TwoGood;
  uint32_t memory_kib = 580;
  bool rom_write_refused = false;
  bool refresh_stuck = false;  // the timer check stops the run: "Refresh timer stopped."
  bool rtc_absent = false;     // on chipset-block: "Real time clock failed."
};

const char* MENU = "Select Data File.";
const char* CONFIRMATION = "Are you sure?";
const char* WARNING = "Would you like to cancel this operation?";

struct KeyRun {
  std::unique_ptr<testkit::Scenario> s;
  int bells_at_screen = 0;
  std::string screen_before;
  std::vector<uint8_t> first_image;
  std::string pressed;
  bool shows(const char* text) { return s->screen().text().find(text) != std::string::npos; }
  std::string outcome() { return s->outcome(); }
};

// Runs to the screen (to read its bells and text), then again with `pressed` after it.
KeyRun run_at(const Setup& setup, const std::string& pressed) {
  KeyRun r;
  r.pressed = pressed;
  for (int pass = 0; pass < 2; ++pass) {
    sim::BoardProfile board = sim::profile_for(setup.family);
    board.faults.rom_write_refused = setup.rom_write_refused;
    if (setup.refresh_stuck) board.faults.refresh_stuck_at_s = 0;
    board.faults.rtc_absent = setup.rtc_absent;
    auto s = std::make_unique<testkit::Scenario>(board);
    s->memory_kib = setup.memory_kib;
    if (setup.files == Setup::TwoGood) {
      r.first_image = datafile::make_random(setup.family, 1);
      s->dir.write_file("A.DAT", r.first_image);
      s->dir.write_file("B.DAT", datafile::make_random(setup.family, 2));
    } else if (setup.files == Setup::OneBad) {
      std::vector<uint8_t> bad = datafile::make_random(setup.family, 3);
      bad[0x4000] ^= 1;
      s->dir.write_file("BAD.DAT", bad);
    }
    const std::string keys = pass == 0 ? setup.keys : setup.keys + " " + pressed;
    s->run(keys, setup.args);
    if (pass == 0) {
      EXPECT_EQ(s->outcome(), "waiting for key") << "the screen is not reached with '" << setup.keys << "'";
      r.bells_at_screen = s->bells();
      r.screen_before = s->screen().text();
    }
    r.s = std::move(s);
  }
  return r;
}

struct Check {
  const char* screen;  // a text of the README heading
  const char* key;     // the README's label of the key
  const char* word;    // what its action must say
  Setup setup;
  std::vector<std::string> pressed;  // real keys for the label
  std::function<void(KeyRun&)> expect;
};

void ends(KeyRun& r) { EXPECT_EQ(r.outcome(), "exit 0"); }
void back_to_menu(KeyRun& r) {
  EXPECT_EQ(r.outcome(), "waiting for key");
  EXPECT_TRUE(r.shows(MENU)) << r.s->screen().text();
  EXPECT_FALSE(r.shows(CONFIRMATION));
}
void beeps_and_stays(KeyRun& r) {
  EXPECT_EQ(r.outcome(), "waiting for key");
  // A key with a character beeps once; an arrow or function key comes as two characters,
  // 00h and its scan code, and beeps for each.
  const bool character = r.pressed.size() == 1 || r.pressed == "Esc" || r.pressed == "Enter";
  EXPECT_EQ(r.s->bells(), r.bells_at_screen + (character ? 1 : 2));
  EXPECT_EQ(r.s->screen().text(), r.screen_before);
}
void update_runs(KeyRun& r) {
  EXPECT_EQ(r.outcome(), "halted");
  EXPECT_TRUE(r.shows("System BIOS is updated.")) << r.s->screen().text();
  EXPECT_EQ(r.s->machine().board().flash_contents(), r.first_image);
}
// The timer check's window: a restart with the flash as the board had it.
void restarted_as_it_was(KeyRun& r) {
  EXPECT_EQ(r.outcome(), "restarted");
  EXPECT_TRUE(r.shows("BIOS ROM not changed.")) << r.s->screen().text();
  sim::Board& board = r.s->machine().board();
  if (const sim::PulseFlashChip* chip = test_support::pulse_flash(board)) {
    EXPECT_EQ(chip->program_pulses() + chip->erase_pulses(), 0u);
  } else {
    EXPECT_EQ(test_support::block_flash(board)->program_count(), 0u);
    EXPECT_EQ(test_support::block_flash(board)->erase_count(sim::BlockFlashChip::BLOCK_MAIN), 0u);
  }
}
// The confirmation names the file; the menu has stayed where it was.
std::function<void(KeyRun&)> confirms(const char* name) {
  return [name](KeyRun& r) {
    EXPECT_TRUE(r.shows(CONFIRMATION)) << r.s->screen().text();
    EXPECT_NE(r.s->screen().text().find(name), std::string::npos) << r.s->screen().text();
  };
}

std::vector<Check> checks() {
  const Setup diskette{Family::Standard, {"/P"}, ""};
  const Setup menu{Family::Standard, {}, ""};
  const Setup confirmation{Family::Standard, {}, "Enter"};
  const Setup warning{Family::Standard, {}, "Enter y"};
  return {
      {"Diskette prompt", "Esc", "ends the program", diskette, {"Esc"}, ends},
      {"Diskette prompt", "any other key", "data files are looked for", diskette, {"Enter", "a", "Down"},
       [](KeyRun& r) { EXPECT_TRUE(r.shows(MENU)); }},
      {"not found", "any key", "ends the program", {Family::Standard, {}, "", Setup::None}, {"Enter", "Esc", "x"}, ends},
      {"File menu", "Up, Down", "move the highlight", menu, {"Down Enter"}, confirms("B.DAT")},
      {"File menu", "Up, Down", "Up on the first line goes to the last", menu, {"Up Enter"}, confirms("B.DAT")},
      {"File menu", "Up, Down", "Down on the last line to the first", menu, {"Down Down Enter"}, confirms("A.DAT")},
      {"File menu", "Enter", "chooses the highlighted file", menu, {"Enter"}, confirms("A.DAT")},
      {"File menu", "a letter", "not the file with that letter", menu, {"B", "b"}, confirms("A.DAT")},
      {"File menu", "a letter", "other letters do nothing", menu, {"Z"}, back_to_menu},
      {"File menu", "Esc", "ends the program", menu, {"Esc"}, ends},
      {"File menu", "Esc", "\"Insert the Reference Diskette\" window comes first", {Family::Standard, {"/P"}, "Enter"},
       {"Esc"}, [](KeyRun& r) { EXPECT_TRUE(r.shows("Insert the Reference")) << r.s->screen().text(); }},
      {"File menu", "Esc", "any key ends it", {Family::Standard, {"/P"}, "Enter"}, {"Esc Enter", "Esc x"}, ends},
      {"File menu", "other keys", "do nothing", menu, {"PgDn", "F1", "Right", "Space"}, back_to_menu},
      {"Are you sure?", "Y", "loaded and checked", confirmation, {"y", "Y"},
       [](KeyRun& r) { EXPECT_TRUE(r.shows(WARNING)) << r.s->screen().text(); }},
      {"Are you sure?", "N", "back to the menu", confirmation, {"n", "N"}, back_to_menu},
      {"Are you sure?", "other keys", "beep", confirmation, {"Esc", "Enter", "x", "Down"}, beeps_and_stays},
      {"not valid", "any key", "back to the menu", {Family::Standard, {}, "Enter y", Setup::OneBad}, {"Enter", "Esc", "q"},
       back_to_menu},
      {"Not enough memory", "any key", "ends the program", {Family::Standard, {}, "Enter y", Setup::TwoGood, 60},
       {"Enter", "Esc"}, ends},
      {"Would you like to cancel", "Y", "back to the menu", warning, {"y", "Y"}, back_to_menu},
      {"Would you like to cancel", "N", "the update starts", warning, {"n", "N"}, update_runs},
      {"Would you like to cancel", "other keys", "beep", warning, {"Esc", "Enter", "x", "F1"}, beeps_and_stays},
      {"Reference Diskette\" before the update", "any key", "the update starts",
       {Family::Standard, {"/P"}, "Enter Enter y n"}, {"Enter", "x"}, update_runs},
      {"not allowed", "any key", "restarts the machine",
       {Family::Pos72, {}, "Enter y n", Setup::TwoGood, 580, true}, {"Enter", "x"},
       [](KeyRun& r) { EXPECT_EQ(r.outcome(), "restarted"); }},
      {"timer check", "any key", "restarts the machine, nothing erased",
       {Family::Standard, {}, "Enter y n", Setup::TwoGood, 580, false, true}, {"Enter", "x"}, restarted_as_it_was},
      {"timer check", "any key", "restarts the machine, nothing erased",
       {Family::ChipsetBlock, {}, "Enter y n", Setup::TwoGood, 580, false, false, true}, {"Enter", "Esc"},
       restarted_as_it_was},
  };
}

TEST(DisketteReadme, EveryKeyItNamesIsCheckedAndEveryCheckedKeyIsNamed) {
  const std::vector<ReadmeKey> keys = readme_keys();
  ASSERT_GE(keys.size(), 10u) << "no key section found in " << readme_path();
  const std::vector<Check> all = checks();
  std::vector<bool> used(all.size(), false);
  for (const ReadmeKey& k : keys) {
    SCOPED_TRACE(k.screen + " / " + k.key + ": " + k.action);
    bool matched = false;
    for (size_t i = 0; i < all.size(); ++i) {
      if (k.screen.find(all[i].screen) == std::string::npos || k.key != all[i].key) continue;
      matched = true;
      used[i] = true;
      EXPECT_NE(k.action.find(all[i].word), std::string::npos) << "the README does not say: " << all[i].word;
    }
    EXPECT_TRUE(matched) << "a key the README names is not checked against the program";
  }
  for (size_t i = 0; i < all.size(); ++i)
    EXPECT_TRUE(used[i]) << "the README does not name " << all[i].key << " at " << all[i].screen;
  // "Esc leaves the menu" must not be joined by the old claim that a letter picks its file.
  std::ifstream in(readme_path());
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text.find("first letter"), std::string::npos);
}

TEST(DisketteReadme, EachKeyDoesWhatItSays) {
  for (const Check& c : checks()) {
    for (const std::string& pressed : c.pressed) {
      SCOPED_TRACE(std::string(c.screen) + " / " + c.key + ": " + pressed);
      KeyRun r = run_at(c.setup, pressed);
      c.expect(r);
    }
  }
}

}  // namespace
