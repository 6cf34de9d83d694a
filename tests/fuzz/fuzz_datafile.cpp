// Arbitrary bytes as a data file. The first byte picks the board family, the rest is FUZZ.DAT,
// the only file on the simulated drive. The keys choose it (Enter), confirm (y), answer the
// window that follows (y: cancel at the warning, or leave the "not valid" window) and leave
// the menu (Esc). The program's screening, loading and check value are held against the
// host's data file library, and the run must leave the machine and the drive as it found
// them.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "sim/board.h"
#include "sim/machine.h"
#include "sim/screen.h"
#include "tests/fuzz/fuzz_support.h"
#include "tools/datafile/datafile.h"
#include "tools/runner/session.h"

namespace {

const char* const FILE_NAME = "FUZZ.DAT";
const char* const KEYS = "Enter y y Esc";
constexpr size_t VERDICT_KEY = 2;  // the key that answers the warning or the "not valid" window
// Screening and loading read at most 128 KiB from the diskette: about 3 s of machine time.
constexpr double TIME_LIMIT_S = 60.0;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const sim::Family family = sim::ALL_FAMILIES[data[0] % (sizeof sim::ALL_FAMILIES / sizeof sim::ALL_FAMILIES[0])];
  const std::vector<uint8_t> file(data + 1, data + size);
  static fuzzkit::ScratchDir dir;
  dir.write(FILE_NAME, file);

  sim::MachineConfig config;
  config.board = sim::profile_for(family);
  config.directory = dir.path();
  config.time_limit_s = TIME_LIMIT_S;
  runner::Session session(config);
  const std::vector<uint8_t> flash_before = session.machine().board().flash_contents();

  bool saw_warning = false, saw_not_valid = false;
  fuzzkit::TappedKeys keys(fuzzkit::keys_of(KEYS), VERDICT_KEY, [&] {
    const sim::ScreenCapture screen(session.machine());
    saw_warning = bool(screen.find("WARNING!"));
    saw_not_valid = bool(screen.find("is  not  valid"));
  });
  session.set_key_source(&keys);
  session.run({});

  const std::string outcome = session.outcome();
  fuzzkit::require(outcome == "exit 0" || outcome == "waiting for key", "the run ended in " + outcome);
  fuzzkit::require(session.machine().dos().arena_intact(), "the DOS memory arena is damaged");
  fuzzkit::require(session.machine().dos().open_files() == 0, "a file was left open");
  fuzzkit::require(session.machine().interrupts_enabled(), "interrupts were left masked");
  fuzzkit::require(session.machine().board().flash_contents() == flash_before, "the flash changed");
  fuzzkit::require(dir.read(FILE_NAME) == file, "the data file changed");

  // The verdicts, as the host library gives them.
  const bool listed = datafile::listed_on(file, family);
  const bool valid = listed && file.size() >= datafile::IMAGE_SIZE &&
                     datafile::compute_check(file, family) == datafile::stored_check(file, family);
  int opens = 0;
  for (const std::string& name : session.machine().dos().opened_names()) opens += name == FILE_NAME;
  if (!listed) {
    fuzzkit::require(opens <= 1, "a file that screening rejects was loaded");
    fuzzkit::require(!saw_warning && !saw_not_valid, "a file that screening rejects reached the loading stage");
  } else {
    fuzzkit::require(opens == 2, "a listed file was not screened once and loaded once (" + std::to_string(opens) +
                                     " opens)");
    fuzzkit::require(saw_warning == valid, valid ? "a valid image did not reach the warning"
                                                 : "an image that is not valid reached the warning");
    fuzzkit::require(saw_not_valid == !valid, valid ? "a valid image was called not valid"
                                                    : "an image that is not valid was not reported");
  }
  return 0;
}
