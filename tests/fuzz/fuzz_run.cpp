// Whole runs of the program: arbitrary keys and switches on every board family, a board fault
// and a seed that sets the old BIOS and the time of day at power-on, with enough machine
// time for a whole good update. The drive holds two good images for the board, one with a
// wrong check value, one a byte short and one for another family; the flash holds an old
// BIOS. Every run must end as the program promises, with the flash holding the old BIOS, the
// chosen image or what the result admits.
//
// Input: [0] family (bits 0-2, modulo 5); [1] the program's arguments (SWITCHES); [2] the
// fault (FAULTS, modulo its size) and [3..5] its parameter; [6..7] the seed; every further
// byte is one key (KEY_NAMES, modulo its size), at most MAX_KEYS.
//
// With ROMFLASH_FUZZ_STAGES set, the file it names holds after every input how many inputs
// reached each stage, on one line: "menu N, confirmation N, ..."; a %p in the name stands
// for the process id.
#include <unistd.h>

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "sim/board.h"
#include "sim/machine.h"
#include "sim/screen.h"
#include "tests/fuzz/fuzz_support.h"
#include "tools/datafile/datafile.h"
#include "tools/runner/session.h"

namespace {

using sim::Family;

// The keys the program answers, and a few it must ignore or ring the bell at.
const char* const KEY_NAMES[] = {"Enter", "Esc", "y", "Y", "n", "N", "Up", "Down", "PgUp", "PgDn", "Home",
                                 "End", "Space", "x", "F1", "a", "b", "n", "Tab", "Left", "Right", "1", "/", "Del"};
constexpr size_t KEY_COUNT = sizeof KEY_NAMES / sizeof KEY_NAMES[0];
constexpr size_t MAX_KEYS = 64;

// The first argument is the only one the program looks at.
const std::vector<std::vector<std::string>> SWITCHES = {
    {}, {"/B"}, {"/P"}, {"/b"}, {"/p"}, {"/B", "/P"}, {"/P", "/B"}, {"/BP"},
    {"/X"}, {"B"}, {"-B"}, {"/"}, {""}, {"/Boot"}, {"x", "/B"}, {"/p", "extra", "words"},
};

// Machine time: a good update takes some 20 s on a pulse board and 10 s on the block board.
constexpr double TIME_LIMIT_S = 60.0;
// Faults whose runs can last minutes (the pulse method's retry, ten-second time-outs) run
// with this lower limit, and there the time limit counts as an end like any other.
constexpr double LONG_FAULT_TIME_LIMIT_S = 25.0;

// The faults the board configuration offers. Each row sets one from the 24-bit parameter.
struct FaultRow {
  const char* name;
  void (*apply)(sim::BoardFaults& f, uint32_t parameter);
  bool long_run;
  bool vpp_off_like = false;  // the flash cannot change at all
};

const FaultRow FAULTS[] = {
    {"none", [](sim::BoardFaults&, uint32_t) {}, false},
    {"program", [](sim::BoardFaults& f, uint32_t p) { f.unprogrammable_bytes = {p % sim::FLASH_SIZE}; }, true},
    {"pulses",
     [](sim::BoardFaults& f, uint32_t p) { f.slow_bytes = {{p % sim::FLASH_SIZE, 1 + (p >> 17) % 40}}; }, true},
    {"erase-block", [](sim::BoardFaults& f, uint32_t p) { f.unerasable_blocks = {p % 4}; }, true},
    {"erase", [](sim::BoardFaults& f, uint32_t) { f.chip_erase_fails = true; }, true},
    {"erase-once", [](sim::BoardFaults& f, uint32_t p) { f.failing_first_erases = 1 + p % 3; }, true},
    {"busy", [](sim::BoardFaults& f, uint32_t) { f.status_never_ready = true; }, true},
    {"vpp-off", [](sim::BoardFaults& f, uint32_t) { f.vpp_missing = true; }, true, true},
    {"rtc-stopped", [](sim::BoardFaults& f, uint32_t) { f.rtc_stopped = true; }, true},
    {"rom-write-refused", [](sim::BoardFaults& f, uint32_t) { f.rom_write_refused = true; }, true},
    {"rtc-absent", [](sim::BoardFaults& f, uint32_t) { f.rtc_absent = true; }, true},
    {"rtc-fast", [](sim::BoardFaults& f, uint32_t p) { f.rtc_rate = 2 + p % 39; }, true},
    {"refresh-stuck", [](sim::BoardFaults& f, uint32_t p) { f.refresh_stuck_at_s = (p % 2500) / 100.0; }, true},
    {"vpp-drop", [](sim::BoardFaults& f, uint32_t p) { f.vpp_drop_at_s = (p % 2500) / 100.0; }, true},
};
constexpr size_t FAULT_COUNT = sizeof FAULTS / sizeof FAULTS[0];

constexpr uint32_t BOOT_BLOCK = 0x1E000;  // the block board's boot block: written only under /B

// The drive of one family, made once.
struct Drive {
  explicit Drive(Family family) {
    const Family other = family == Family::Standard ? Family::Pos72 : Family::Standard;
    std::vector<uint8_t> bad = datafile::make_random(family, 3);
    datafile::write_stored_check(bad, family, uint16_t(datafile::stored_check(bad, family) ^ 0x0101));
    std::vector<uint8_t> short_file = datafile::make_random(family, 4);
    short_file.pop_back();
    images = {{"NEW.DAT", datafile::make_random(family, 7)}, {"ALT.DAT", datafile::make_random(family, 8)}};
    files = images;
    files["BADCHECK.DAT"] = bad;
    files["SHORT.DAT"] = short_file;
    files["OTHER.DAT"] = datafile::make_random(other, 5);
    for (const auto& [name, bytes] : files) dir.write(name, bytes);
  }
  fuzzkit::ScratchDir dir;
  std::map<std::string, std::vector<uint8_t>> images;  // the good ones
  std::map<std::string, std::vector<uint8_t>> files;
};

Drive& drive_for(Family family) {
  static std::map<Family, std::unique_ptr<Drive>> drives;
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

// What the screen showed while the program waited for keys.
struct Seen {
  bool menu = false, confirmation = false, warning = false;
  std::string confirmed;  // the file named by the latest "Are you sure?"
};

// Hands out the keys; before each one (and once more when they have run out) looks at the
// screen the program waits on.
class WatchingKeys : public sim::KeySource {
 public:
  WatchingKeys(sim::Machine& machine, std::vector<sim::Keystroke> keys, Seen* seen,
               const std::map<std::string, std::vector<uint8_t>>& images)
      : machine_(machine), keys_(std::move(keys)), seen_(seen), images_(images) {}
  std::optional<sim::Keystroke> next_key() override {
    const sim::ScreenCapture screen(machine_);
    if (screen.find("Select Data File.")) seen_->menu = true;
    if (screen.find("WARNING!")) seen_->warning = true;
    if (screen.find("Are you sure?")) {
      seen_->confirmation = true;
      seen_->confirmed.clear();
      for (const auto& entry : images_)
        if (screen.find(entry.first)) seen_->confirmed = entry.first;
    }
    if (next_ >= keys_.size()) return std::nullopt;
    return keys_[next_++];
  }

 private:
  sim::Machine& machine_;
  std::vector<sim::Keystroke> keys_;
  size_t next_ = 0;
  Seen* seen_;
  const std::map<std::string, std::vector<uint8_t>>& images_;
};

// ---- Stages -----------------------------------------------------------------------------------

const char* const STAGE_NAMES[] = {"menu", "confirmation", "warning", "reprogramming", "result", "restart", "halt"};
constexpr size_t STAGE_COUNT = sizeof STAGE_NAMES / sizeof STAGE_NAMES[0];
uint64_t g_stages[STAGE_COUNT] = {};

void write_stages() {
  static const std::string path = [] {
    const char* p = std::getenv("ROMFLASH_FUZZ_STAGES");
    std::string s = p ? p : "";
    const size_t at = s.find("%p");  // one file per process (libFuzzer's -fork and -jobs)
    if (at != std::string::npos) s.replace(at, 2, std::to_string(getpid()));
    return s;
  }();
  if (path.empty()) return;
  const std::string tmp = path + ".tmp";
  std::FILE* f = std::fopen(tmp.c_str(), "w");
  if (!f) return;
  for (size_t i = 0; i < STAGE_COUNT; ++i)
    std::fprintf(f, "%s%s %llu", i ? ", " : "", STAGE_NAMES[i], static_cast<unsigned long long>(g_stages[i]));
  std::fprintf(f, "\n");
  std::fclose(f);
  std::rename(tmp.c_str(), path.c_str());
}

bool names_boot_switch(const std::vector<std::string>& args) {
  return !args.empty() && args[0].size() >= 2 && args[0][0] == '/' && std::toupper(uint8_t(args[0][1])) == 'B';
}

}  // namespace

// What every input shares is made before the first: an input that allocates more than it
// frees makes libFuzzer run it a second time to look for a leak, and the first input of each
// family would otherwise be run twice for making that family's drive.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  for (Family family : sim::ALL_FAMILIES) drive_for(family);
  key_table();
  write_stages();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  constexpr size_t HEADER = 8;
  if (size < HEADER) return 0;
  const Family family = sim::ALL_FAMILIES[(data[0] & 0x07) % sim::FAMILY_COUNT];
  const std::vector<std::string>& args = SWITCHES[data[1] % SWITCHES.size()];
  const FaultRow& fault = FAULTS[data[2] % FAULT_COUNT];
  const uint32_t parameter = uint32_t(data[3] | data[4] << 8 | data[5] << 16);
  const uint16_t seed = uint16_t(data[6] | data[7] << 8);
  std::vector<sim::Keystroke> keys;
  for (size_t i = HEADER; i < size && keys.size() < MAX_KEYS; ++i) keys.push_back(key_table()[data[i] % KEY_COUNT]);

  Drive& drive = drive_for(family);
  sim::MachineConfig config;
  config.board = sim::profile_for(family);
  fault.apply(config.board.faults, parameter);
  config.directory = drive.dir.path();
  config.time_limit_s = fault.long_run ? LONG_FAULT_TIME_LIMIT_S : TIME_LIMIT_S;
  config.rtc_start_seconds = seed % 86400u;
  config.chip_seed = seed;  // the flash chip's specimen
  runner::Session session(config);
  const std::vector<uint8_t> old_bios = datafile::make_random(family, 1000u + seed);
  sim::Machine& m = session.machine();
  m.board().load_flash(old_bios);
  Seen seen;
  WatchingKeys source(m, keys, &seen, drive.images);
  session.set_key_source(&source);
  session.run(args);

  const std::string outcome = session.outcome();
  const sim::ScreenCapture screen(m);
  const bool updated = bool(screen.find("System BIOS is updated."));
  const bool failed = bool(screen.find("BIOS update failed."));
  const bool refused = bool(screen.find("is  not allowed."));
  const bool reprogrammed = !m.interrupts_enabled();  // masked from the start of the run, never unmasked
  const uint64_t reached[STAGE_COUNT] = {seen.menu, seen.confirmation, seen.warning, reprogrammed,
                                         updated || failed, outcome == "restarted", outcome == "halted"};
  for (size_t i = 0; i < STAGE_COUNT; ++i) g_stages[i] += reached[i];
  write_stages();

  const std::string where = std::string(sim::family_name(family)) + ", fault " + fault.name + ": ";
  const bool known = outcome == "exit 0" || outcome == "waiting for key" || outcome == "halted" ||
                     outcome == "restarted" || outcome == "time limit";
  fuzzkit::require(known, where + "the run ended in " + outcome);
  fuzzkit::require(m.dos().arena_intact(), where + "the DOS memory arena is damaged");
  for (const auto& [name, bytes] : drive.files)
    fuzzkit::require(drive.dir.read(name) == bytes, where + "the data file " + name + " changed");
  if (outcome == "halted") fuzzkit::require(reprogrammed, where + "halted with interrupts enabled");
  fuzzkit::require(!(updated && failed), where + "both results are shown");

  const std::vector<uint8_t> flash = m.board().flash_contents();
  const bool block = family == Family::ChipsetBlock;
  // The chosen image, where the run would have written it: on the block board the boot
  // block is written only under /B.
  auto holds_image = [&](const std::vector<uint8_t>& image) {
    const uint32_t end = block ? BOOT_BLOCK : sim::FLASH_SIZE;
    if (!std::equal(image.begin(), image.begin() + end, flash.begin())) return false;
    if (!block) return true;
    return std::equal(flash.begin() + BOOT_BLOCK, flash.end(),
                      (names_boot_switch(args) ? image : old_bios).begin() + BOOT_BLOCK);
  };
  if (!reprogrammed) fuzzkit::require(flash == old_bios, where + "the flash changed before the run had begun");
  if (refused) fuzzkit::require(flash == old_bios, where + "the flash changed where updating is not allowed");
  if (block && !names_boot_switch(args))
    fuzzkit::require(std::equal(flash.begin() + BOOT_BLOCK, flash.end(), old_bios.begin() + BOOT_BLOCK),
                     where + "the boot block changed without /B");
  if (reprogrammed) fuzzkit::require(!seen.confirmed.empty(), where + "the run began without a confirmed file");
  if (updated) {
    fuzzkit::require(!seen.confirmed.empty() && holds_image(drive.images.at(seen.confirmed)),
                     where + "\"System BIOS is updated.\" over a flash that is not " + seen.confirmed);
  }
  if (fault.vpp_off_like) fuzzkit::require(flash == old_bios, where + "the flash changed without its 12 V");
  if (&fault == &FAULTS[0]) {
    // A sound board: a run that began ends in a good update within the time limit.
    fuzzkit::require(outcome != "time limit", where + "a good update did not end within the time limit");
    fuzzkit::require(!failed, where + "the update failed on a sound board");
    if (reprogrammed && !refused)
      fuzzkit::require(holds_image(drive.images.at(seen.confirmed)), where + "the flash is not the chosen image after " + outcome);
  }
  return 0;
}
