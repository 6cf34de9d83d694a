// Arbitrary key sequences through the whole program. The first byte picks the board family
// (bits 0-2) and the switches /B (bit 3) and /P (bit 4); every further byte is one key from
// KEY_NAMES. The drive holds a valid image for the board, one with a wrong check value, one a
// byte short and one for another family; the flash holds an old BIOS. The machine stops
// after TIME_LIMIT_S of machine time, which may cut a reprogramming run short.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "sim/board.h"
#include "sim/machine.h"
#include "tests/fuzz/fuzz_support.h"
#include "tools/datafile/datafile.h"
#include "tools/runner/session.h"

namespace {

// The keys the program answers, and a few it must ignore or ring the bell at.
const char* const KEY_NAMES[] = {"Enter", "Esc", "y", "Y", "n", "N", "Up", "Down", "PgUp", "PgDn", "Home",
                                 "End", "Space", "x", "F1", "a", "b", "n", "Tab", "Left", "Right", "1", "/", "Del"};
constexpr size_t KEY_COUNT = sizeof KEY_NAMES / sizeof KEY_NAMES[0];
constexpr size_t MAX_KEYS = 64;
constexpr double TIME_LIMIT_S = 2.5;
constexpr uint8_t SWITCH_B = 0x08;
constexpr uint8_t SWITCH_P = 0x10;

// The drive of one family, made once.
struct Drive {
  explicit Drive(sim::Family family) : old_bios(datafile::make_random(family, 99)) {
    const sim::Family other = family == sim::Family::Standard ? sim::Family::Pos72 : sim::Family::Standard;
    std::vector<uint8_t> bad = datafile::make_random(family, 3);
    datafile::write_stored_check(bad, family, uint16_t(datafile::stored_check(bad, family) ^ 0x0101));
    std::vector<uint8_t> short_file = datafile::make_random(family, 4);
    short_file.pop_back();
    files = {{"NEW.DAT", datafile::make_random(family, 7)},
             {"BADCHECK.DAT", bad},
             {"SHORT.DAT", short_file},
             {"OTHER.DAT", datafile::make_random(other, 5)}};
    for (const auto& [name, bytes] : files) dir.write(name, bytes);
  }
  fuzzkit::ScratchDir dir;
  std::map<std::string, std::vector<uint8_t>> files;
  std::vector<uint8_t> old_bios;
};

Drive& drive_for(sim::Family family) {
  static std::map<sim::Family, std::unique_ptr<Drive>> drives;
  auto& d = drives[family];
  if (!d) d = std::make_unique<Drive>(family);
  return *d;
}

const std::vector<sim::Keystroke>& key_table() {
  static const std::vector<sim::Keystroke> table = [] {
    std::vector<sim::Keystroke> t;
    for (const char* name : KEY_NAMES) t.push_back(fuzzkit::keys_of(name).front());
    return t;
  }();
  return table;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const sim::Family family = sim::ALL_FAMILIES[(data[0] & 0x07) % (sizeof sim::ALL_FAMILIES / sizeof sim::ALL_FAMILIES[0])];
  std::vector<std::string> args;
  if (data[0] & SWITCH_B) args.push_back("/B");
  if (data[0] & SWITCH_P) args.push_back("/P");
  std::vector<sim::Keystroke> keys;
  for (size_t i = 1; i < size && keys.size() < MAX_KEYS; ++i) keys.push_back(key_table()[data[i] % KEY_COUNT]);

  Drive& drive = drive_for(family);
  sim::MachineConfig config;
  config.board = sim::profile_for(family);
  config.directory = drive.dir.path();
  config.time_limit_s = TIME_LIMIT_S;
  runner::Session session(config);
  session.machine().board().load_flash(drive.old_bios);
  session.set_keys(keys);
  session.run(args);

  const std::string outcome = session.outcome();
  const bool known = outcome == "exit 0" || outcome == "waiting for key" || outcome == "halted" ||
                     outcome == "restarted" || outcome == "time limit";
  fuzzkit::require(known, "the run ended in " + outcome);
  sim::Machine& m = session.machine();
  fuzzkit::require(m.dos().arena_intact(), "the DOS memory arena is damaged");
  if (outcome == "halted") fuzzkit::require(!m.interrupts_enabled(), "halted with interrupts enabled");
  // The flash is written only after the last chance to cancel, and interrupts are masked
  // from then on.
  if (m.board().flash_contents() != drive.old_bios)
    fuzzkit::require(!m.interrupts_enabled(), "the flash changed while interrupts were enabled");
  for (const auto& [name, bytes] : drive.files)
    fuzzkit::require(drive.dir.read(name) == bytes, "the data file " + name + " changed");
  return 0;
}
