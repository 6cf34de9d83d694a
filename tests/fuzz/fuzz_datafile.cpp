// Arbitrary data files through the program's discovery, screening, loading and check value,
// called directly on one simulated PC per board family that stays powered on: each input
// boots DOS afresh (restart_dos) instead of the whole machine, so thousands of files a second
// are judged. The image pieces live in the simulated RAM, where the sanitizers cannot see an
// overrun, so the memory arena is laid out by hand around them and checked after every input:
//
//   PSP | G0 | W | G1 | H0 | G2 | H1 | G3 | H2 | G4 | H3 | G5 | rest of the arena
//
// G0..G5 are guard blocks filled with a pattern; W is a free block for the windows' small
// blocks; H0..H3 are free blocks of exactly the four piece sizes, separated by the guards, so
// that DOS's first fit puts piece k into hole k. The holes lie on page boundaries with guard
// pages between them, and a memory device that notes every bus cycle answers on the guard
// pages: a read or write past either end of a piece is seen there, while the image's own
// cycles run at RAM speed. Afterwards the control block chain must be whole, every guard
// untouched and every piece in its own hole.
//
// Whether the file is listed and whether it is valid is decided by the checker in this file,
// written from the data file format alone (it calls neither the program nor the host tools).
//
// Input: see decode() below. Files up to 160 KiB are built from a few header bytes, a head
// written at offset 0 and a window written at any offset, so that the fuzzer reaches the
// family mark, the signature area at FFF0h, the stored check words and the end of the image
// with short inputs; a flag stores the right check value for the image.
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "board/family.h"
#include "board/image.h"
#include "platform/host/host_run.h"
#include "platform/platform.h"
#include "sim/board.h"
#include "sim/dos.h"
#include "sim/machine.h"
#include "tests/fuzz/fuzz_support.h"
#include "update/discovery.h"
#include "update/loading.h"

namespace {

using sim::Family;

// ---- The independent checker -----------------------------------------------------------------

constexpr uint32_t IMAGE_SIZE = 0x20000;
constexpr uint32_t PIECE_FILE_START[4] = {0x00000, 0x02000, 0x10000, 0x1E000};
constexpr uint32_t PIECE_BYTES[4] = {0x2000, 0xE000, 0xE000, 0x2000};

// The check value's step in its second form: one CRC-16/CCITT byte step (polynomial 1021h,
// MSB first) with the first byte, XORed with a term that is linear in the second byte. Both
// halves come from tables built bit by bit from that description.
struct StepTables {
  uint16_t crc[256];
  uint16_t h[256];
  StepTables() {
    static constexpr uint16_t H_BITS[8] = {0x2210, 0x4420, 0x8840, 0x1081, 0x2102, 0x4204, 0x8408, 0x0810};
    for (unsigned v = 0; v < 256; ++v) {
      uint16_t c = uint16_t(v << 8);
      for (int i = 0; i < 8; ++i) c = (c & 0x8000) ? uint16_t((c << 1) ^ 0x1021) : uint16_t(c << 1);
      crc[v] = c;
      h[v] = 0;
      for (int bit = 0; bit < 8; ++bit)
        if (v & (1u << bit)) h[v] ^= H_BITS[bit];
    }
  }
};
const StepTables& tables() {
  static const StepTables t;
  return t;
}

uint16_t check_step(uint16_t c, uint8_t b0, uint8_t b1) {
  const StepTables& t = tables();
  return uint16_t((c << 8) ^ t.crc[(c >> 8) ^ b0] ^ t.h[b1]);
}

struct Range {
  uint32_t first, end;  // file offsets, end exclusive
};

struct Layout {
  std::vector<Range> covered;  // in the order they are processed
  uint32_t stored_at;
  int mark;  // byte 2 of the family's images, -1: known by the signature instead
};

Layout layout_of(Family f) {
  switch (f) {
    case Family::ChipsetBlock:
      return {{{0x02010, 0x10000}, {0x10000, 0x1E000}, {0x00000, 0x02000}}, 0x2000, 0x00};
    case Family::Pos72:
      return {{{0x00000, 0x02000}, {0x02000, 0x0FFFC}, {0x10008, 0x1E000}, {0x1E000, 0x20000}}, 0xFFFE, -1};
    case Family::ChipsetPulse:
    case Family::PosE0:
    case Family::Standard:
      break;
  }
  const int mark = f == Family::ChipsetPulse ? 0xE3 : f == Family::PosE0 ? 0xE0 : 0xE2;
  return {{{0x00002, 0x02000}, {0x02000, 0x08000}, {0x08008, 0x10000}, {0x10008, 0x1E000}, {0x1E000, 0x20000}},
          0x0000,
          mark};
}

uint16_t computed_check(const std::vector<uint8_t>& image, Family f) {
  uint16_t c = 0xFFFF;
  for (const Range& r : layout_of(f).covered)
    for (uint32_t i = r.first; i < r.end; i += 2) c = check_step(c, image[i], image[i + 1]);
  return c;
}

uint16_t stored_check(const std::vector<uint8_t>& image, Family f) {
  const uint32_t at = layout_of(f).stored_at;
  return uint16_t(image[at] | image[at + 1] << 8);
}

// The program reads byte 2 and the seven bytes at FFF0h; a file too short to hold them is
// listed on no board (it could never be loaded anyway).
bool listed_on(const std::vector<uint8_t>& file, Family f) {
  if (file.size() < 0xFFF7) return false;
  const bool signature = std::memcmp(file.data() + 0xFFF0, "ZiMoK", 5) == 0;
  if (signature) return f == Family::Pos72 && file[0xFFF5] == 0xCC && file[0xFFF6] == 0x72;
  return layout_of(f).mark == file[2];
}

bool valid_on(const std::vector<uint8_t>& file, Family f) {
  return file.size() >= IMAGE_SIZE && computed_check(file, f) == stored_check(file, f);
}

// Bytes the program reads to screen the file: 3 from the start, 7 from FFF0h, as far as the
// file reaches.
uint64_t screening_bytes(size_t size) {
  return std::min<size_t>(size, 3) + (size > 0xFFF0 ? std::min<size_t>(size - 0xFFF0, 7) : 0);
}

// The checker's own check against the worked values and the known images.
void check_the_checker() {
  const uint16_t ab = check_step(0xFFFF, 0x61, 0x62);
  fuzzkit::require(ab == 0x1F5B && check_step(ab, 0x63, 0x00) == 0xE41B && check_step(0xFFFF, 0, 0) == 0xE1F0 &&
                       check_step(0xFFFF, 0xFF, 0xFF) == 0xEEEF && check_step(0, 0, 1) == 0x2210,
                   "the checker's step does not give the worked values");
  const std::vector<uint8_t> ones(IMAGE_SIZE, 0xFF), zeros(IMAGE_SIZE, 0x00);
  fuzzkit::require(computed_check(ones, Family::ChipsetBlock) == 0xFCAC && computed_check(ones, Family::Pos72) == 0x674A &&
                       computed_check(ones, Family::Standard) == 0x5C8C &&
                       computed_check(zeros, Family::ChipsetBlock) == 0xF082 &&
                       computed_check(zeros, Family::Pos72) == 0x5437 && computed_check(zeros, Family::Standard) == 0x8DB1,
                   "the checker does not give the known check values");
}

// ---- The input --------------------------------------------------------------------------------

constexpr uint8_t FLAG_SEAL = 0x08;       // store the right check value (files of full size)
constexpr uint8_t FLAG_READ_ONLY = 0x10;  // the file is read-only
constexpr uint8_t FLAG_HIDDEN = 0x20;     // the file is hidden (DOS's find with mask 0 skips it)
constexpr uint8_t FLAG_NO_MEMORY = 0x40;  // one piece (byte 1, bits 0-1) finds no memory
constexpr uint8_t FLAG_VANISH = 0x80;     // the file is deleted between the listing and the loading
constexpr uint32_t MAX_FILE_SIZE = 0x28000;
const char* const DEFAULT_NAME = "FUZZ.DAT";

struct Input {
  Family family;
  uint8_t flags;
  unsigned missing_piece;
  std::string host_name;
  std::vector<uint8_t> file;
  bool check_known;  // the stored check value was made to match
};

uint32_t u24(const uint8_t* p) { return uint32_t(p[0] | p[1] << 8 | p[2] << 16); }

// [0] family (bits 0-2, modulo 5) and flags (FLAG_*); [1] bits 0-1 the piece without memory; [2..4]
// file size (modulo 160 KiB + 1); [5] fill byte; [6..8] window offset; [9] name length
// (modulo 13, 0: FUZZ.DAT), then the name; then the head length h, h bytes at offset 0, and
// the remaining bytes at the window offset. Bytes beyond the file size are dropped.
bool decode(const uint8_t* data, size_t size, Input* in) {
  constexpr size_t HEADER = 10;
  if (size < HEADER) return false;
  in->family = sim::ALL_FAMILIES[(data[0] & 0x07) % sim::FAMILY_COUNT];
  in->flags = data[0];
  in->missing_piece = data[1] & 0x03;
  const uint32_t file_size = u24(data + 2) % (MAX_FILE_SIZE + 1);
  const uint8_t fill = data[5];
  const uint32_t window = file_size ? u24(data + 6) % file_size : 0;
  const size_t name_length = data[9] % 13;
  size_t at = HEADER;
  if (size < at + name_length) return false;
  in->host_name.clear();
  for (size_t i = 0; i < name_length; ++i) {
    const char c = char(data[at + i]);
    in->host_name.push_back(c == '/' || c == '\0' ? '_' : c);
  }
  at += name_length;
  if (in->host_name.empty() || in->host_name == "." || in->host_name == "..") in->host_name = DEFAULT_NAME;
  if (in->flags & FLAG_HIDDEN) in->host_name = "." + in->host_name;

  in->file.assign(file_size, fill);
  const size_t head = at < size ? data[at++] : 0;
  for (size_t i = 0; i < head && at < size; ++i, ++at)
    if (i < file_size) in->file[i] = data[at];
  for (uint32_t i = window; at < size; ++i, ++at)
    if (i < file_size) in->file[i] = data[at];
  in->check_known = false;
  if ((in->flags & FLAG_SEAL) && file_size >= IMAGE_SIZE) {
    const uint16_t check = computed_check(in->file, in->family);
    in->check_known = true;
    const uint32_t stored_at = layout_of(in->family).stored_at;
    in->file[stored_at] = uint8_t(check);
    in->file[stored_at + 1] = uint8_t(check >> 8);
  }
  return true;
}

// ---- The guarded arena ------------------------------------------------------------------------

constexpr uint16_t PAGE_PARAGRAPHS = 1u << (sim::PAGE_SHIFT - 4);
constexpr uint16_t WINDOW_PARAGRAPHS = PAGE_PARAGRAPHS - 1;  // the windows' record and cell blocks
constexpr int GUARD_COUNT = 6;
constexpr uint16_t PIECE_PARAGRAPHS[4] = {0x200, 0xE00, 0xE00, 0x200};

// The contents of guard block `guard` when it is `bytes` long (a pattern of its own per guard).
const std::vector<uint8_t>& guard_pattern(int guard, uint32_t bytes) {
  static std::vector<uint8_t> patterns[8];
  std::vector<uint8_t>& p = patterns[guard];
  if (p.size() != bytes) {
    p.resize(bytes);
    for (uint32_t i = 0; i < bytes; ++i) p[i] = uint8_t(0xA5 ^ (guard * 29) ^ (i * 7));
  }
  return p;
}

// The guards and the holes of one layout (data segments and sizes in paragraphs).
struct Arena {
  std::array<uint16_t, GUARD_COUNT> guard{};
  std::array<uint16_t, GUARD_COUNT> guard_size{};
  std::array<uint16_t, 4> hole{};
  uint16_t window = 0;
};

// Answers the bus cycles on the guard pages from the RAM itself. The holes begin and end on
// page boundaries and a guard page lies between any two of them, so that the image's own
// cycles go to the RAM at full speed and any cycle that reaches one of these pages (a read
// past the end of a piece, or before its start) is out of bounds.
class GuardPages : public sim::MemoryDevice {
 public:
  explicit GuardPages(sim::Machine& machine) : machine_(machine) {}
  uint8_t read(uint32_t physical) override {
    note(physical, "read");
    return machine_.ram()[physical];
  }
  void write(uint32_t physical, uint8_t value) override {
    note(physical, "write");
    machine_.ram()[physical] = value;
  }
  std::string stray;  // the first cycle out of bounds

 private:
  void note(uint32_t physical, const char* kind) {
    if (!stray.empty()) return;
    char where[80];
    std::snprintf(where, sizeof where, " at %05Xh, outside every block the program holds", physical);
    stray = std::string(kind) + where;
  }
  sim::Machine& machine_;
};

// One powered-on board of a family with its drive and its guard pages.
struct Rig {
  explicit Rig(Family family, const std::string& directory) {
    sim::MachineConfig config;
    config.board = sim::profile_for(family);
    config.directory = directory;
    config.time_limit_s = 1e9;  // each input costs a few seconds of machine time; the fuzzer's -timeout stops hangs
    machine = std::make_unique<sim::Machine>(config);
    guards = std::make_unique<GuardPages>(*machine);
  }
  std::unique_ptr<sim::Machine> machine;
  std::unique_ptr<GuardPages> guards;
  bool mapped = false;
};

// Keys for the one prompt a rejected file or a memory shortage shows.
class Enters : public sim::KeySource {
 public:
  std::optional<sim::Keystroke> next_key() override {
    ++asked;
    if (asked > 4) return std::nullopt;
    return sim::Keystroke{0x1C, 0x0D};
  }
  int asked = 0;
};

struct Observed {
  bool laid_out = false;
  bool listed = false;  // discovery returned with a file
  uint8_t file_count = 0;
  std::string listed_name;
  bool load_returned = false;
  bool valid = false;
  std::array<uint16_t, 4> segments{};
  std::vector<uint8_t> loaded;  // the pieces of a valid load, in file order
  uint32_t blocks_after_load = 0;
  uint32_t blocks_after_release = 0;
};

// Lays the arena out behind the process block:
//
//   PSP | G0 | W | G1 | H0 | G2 | H1 | G3 | H2 | G4 | H3 | G5 | rest
//
// with W and every hole beginning on a page, each hole exactly one piece long and freed
// again, and G1..G5 filling the pages between. Under a memory shortage one hole stays
// allocated and the rest of the arena is taken too.
bool lay_out(Rig& rig, bool no_memory, unsigned missing_piece, Arena* arena) {
  sim::Dos& dos = rig.machine->dos();
  uint16_t next_mcb = uint16_t(dos.psp_segment() + host::PROCESS_PARAGRAPHS);
  int g = 0;
  // A guard that ends where the next block's data begins on a page.
  auto guard = [&]() {
    const uint32_t page = (uint32_t(next_mcb) + 3 + PAGE_PARAGRAPHS - 1) / PAGE_PARAGRAPHS * PAGE_PARAGRAPHS;
    const uint16_t size = uint16_t(page - next_mcb - 2);
    arena->guard[g] = dos.allocate(size, nullptr);
    arena->guard_size[g] = size;
    next_mcb = uint16_t(arena->guard[g] + size);
    ++g;
  };
  auto block = [&](uint16_t size) {
    const uint16_t seg = dos.allocate(size, nullptr);
    next_mcb = uint16_t(seg + size);
    return seg;
  };
  guard();
  arena->window = block(WINDOW_PARAGRAPHS);
  for (unsigned k = 0; k < 4; ++k) {
    guard();
    arena->hole[k] = block(PIECE_PARAGRAPHS[k]);
  }
  guard();
  for (uint16_t s : arena->guard)
    if (s == 0) return false;
  for (uint16_t s : arena->hole)
    if (s == 0 || s % PAGE_PARAGRAPHS != 0) return false;
  if (arena->window == 0) return false;
  for (int i = 0; i < GUARD_COUNT; ++i) {
    const std::vector<uint8_t>& pattern = guard_pattern(i, arena->guard_size[i] * 16u);
    std::memcpy(rig.machine->ram() + (uint32_t(arena->guard[i]) << 4), pattern.data(), pattern.size());
  }
  // Stale contents in the holes, as memory a program gets from DOS has.
  for (unsigned k = 0; k < 4; ++k)
    std::memset(rig.machine->ram() + (uint32_t(arena->hole[k]) << 4), 0xC3, PIECE_BYTES[k]);
  for (unsigned k = 0; k < 4; ++k)
    if (!(no_memory && k == missing_piece)) dos.release(arena->hole[k]);
  dos.release(arena->window);
  if (no_memory) {  // the rest of the arena taken too: the held hole's piece finds no block
    uint16_t largest = 0;
    dos.allocate(0xFFFF, &largest);
    if (largest && !dos.allocate(largest, nullptr)) return false;
  }
  rig.guards->stray.clear();
  if (!rig.mapped) {
    // The pages wholly inside G1..G5 (G1 shares its first page with W).
    for (int i = 1; i < GUARD_COUNT; ++i) {
      const uint32_t mcb = arena->guard[i] - 1u;
      const uint32_t first = (mcb + PAGE_PARAGRAPHS - 1) / PAGE_PARAGRAPHS * PAGE_PARAGRAPHS;
      const uint32_t end = arena->guard[i] + uint32_t(arena->guard_size[i]) + 1;  // the next block's MCB too
      if (end > first) rig.machine->map_device(first << 4, (end << 4) - 1, rig.guards.get());
    }
    rig.mapped = true;
  }
  return true;
}

Rig& rig_for(Family family, const std::string& directory) {
  static std::unique_ptr<Rig> rigs[5];
  auto& r = rigs[unsigned(family)];
  if (!r) r = std::make_unique<Rig>(family, directory);
  return *r;
}

fuzzkit::ScratchDir& drive() {
  static fuzzkit::ScratchDir dir;
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  check_the_checker();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Input in;
  if (!decode(data, size, &in)) return 0;
  const Family family = in.family;
  const bool no_memory = (in.flags & FLAG_NO_MEMORY) != 0;
  const bool vanish = (in.flags & FLAG_VANISH) != 0 && !no_memory;

  // The drive holds this one file.
  fuzzkit::ScratchDir& dir = drive();
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) std::filesystem::remove(e.path());
  dir.write(in.host_name, in.file);
  const std::string host_path = dir.path() + "/" + in.host_name;
  if (in.flags & FLAG_READ_ONLY) chmod(host_path.c_str(), 0444);

  Rig& rig = rig_for(family, dir.path());
  sim::Machine& m = *rig.machine;
  m.restart_dos();
  Enters keys;
  m.keyboard().set_source(&keys);

  // What DOS shows of the file: its 8.3 name, if a search for *.DAT with mask 0 finds it.
  std::string dos_name;
  for (const sim::DosEntry& e : m.dos().list_directory())
    if (!(e.attribute & (dos_api::ATTR_HIDDEN | dos_api::ATTR_SYSTEM | dos_api::ATTR_DIRECTORY)) &&
        sim::Dos::matches_pattern(e.dos_name, "*.DAT"))
      dos_name = e.dos_name;
  const bool found = !dos_name.empty();
  const bool listed = found && listed_on(in.file, family);
  const bool valid = listed && !vanish && (in.check_known || valid_on(in.file, family));

  static Observed seen;
  seen = Observed{};
  Arena arena;
  host::run_function(m, [&] {
    if (!lay_out(rig, no_memory, in.missing_piece, &arena)) return;
    seen.laid_out = true;
    detect_board_family();
    discover_data_files();  // ends the process when no file is listed
    seen.listed = true;
    seen.file_count = file_count;
    seen.listed_name = file_table[0].text;
    if (vanish) std::remove(host_path.c_str());
    const uint64_t blocks_before = m.dos().allocated_blocks();
    seen.valid = load_data_file(file_table[0].text);  // ends the process when memory is short
    seen.load_returned = true;
    for (unsigned k = 0; k < 4; ++k) seen.segments[k] = flash_image.piece_segment[k];
    seen.blocks_after_load = uint32_t(m.dos().allocated_blocks() - blocks_before);
    if (seen.valid) {
      seen.loaded.resize(IMAGE_SIZE);
      for (unsigned k = 0; k < 4; ++k)
        std::memcpy(seen.loaded.data() + PIECE_FILE_START[k], m.ram() + (uint32_t(seen.segments[k]) << 4),
                    PIECE_BYTES[k]);
      release_image();
      seen.blocks_after_release = uint32_t(m.dos().allocated_blocks() - blocks_before);
    }
  });
  m.keyboard().set_source(nullptr);

  // The machine and its memory.
  fuzzkit::require(seen.laid_out, "the arena could not be laid out");
  fuzzkit::require(m.dos().arena_intact(), "the DOS memory arena is damaged");
  for (int g = 0; g < GUARD_COUNT; ++g) {
    const std::vector<uint8_t>& pattern = guard_pattern(g, arena.guard_size[g] * 16u);
    const uint8_t* at = m.ram() + (uint32_t(arena.guard[g]) << 4);
    const auto differs = std::mismatch(pattern.begin(), pattern.end(), at);
    if (differs.first != pattern.end())
      fuzzkit::fail("guard block " + std::to_string(g) + " was written to at byte " +
                    std::to_string(differs.first - pattern.begin()));
  }
  fuzzkit::require(rig.guards->stray.empty(), "the program made a bus cycle " + rig.guards->stray);
  fuzzkit::require(m.interrupts_enabled(), "interrupts were left masked");
  fuzzkit::require(m.dos().open_files() == 0, "a file was left open");

  // The verdicts against the checker's.
  const std::string outcome = sim::outcome_text(m);
  uint64_t expected_read = found ? screening_bytes(in.file.size()) : 0;
  if (!listed) {
    fuzzkit::require(!seen.listed, "discovery listed " + seen.listed_name + ", which is not meant for this board");
    fuzzkit::require(outcome == "exit 0", "a drive without a file for this board ended in " + outcome);
    fuzzkit::require(keys.asked == 1, "the not-found window took " + std::to_string(keys.asked) + " keys");
  } else {
    fuzzkit::require(seen.listed, "discovery did not list " + dos_name + ", which is meant for this board");
    fuzzkit::require(seen.file_count == 1 && seen.listed_name == dos_name,
                     "the menu lists \"" + seen.listed_name + "\", DOS calls the file " + dos_name);
    if (no_memory) {
      fuzzkit::require(!seen.load_returned && outcome == "exit 0" && keys.asked == 1,
                       "a memory shortage did not end the program after one key (" + outcome + ")");
    } else {
      fuzzkit::require(seen.load_returned, "loading ended the program: " + outcome);
      if (!vanish) expected_read += std::min<size_t>(in.file.size(), IMAGE_SIZE);
      fuzzkit::require(seen.valid == valid, valid ? "a valid image was called not valid"
                                                  : "an image that is not valid was accepted");
      fuzzkit::require(keys.asked == (valid ? 0 : 1), "loading took " + std::to_string(keys.asked) + " keys");
      if (valid) {
        for (unsigned k = 0; k < 4; ++k)
          fuzzkit::require(seen.segments[k] == arena.hole[k],
                           "piece " + std::to_string(k) + " is not in a block of its own size");
        fuzzkit::require(seen.blocks_after_load == 4, "a valid load does not hold four blocks");
        fuzzkit::require(seen.blocks_after_release == 0, "releasing the image left blocks behind");
        fuzzkit::require(std::equal(seen.loaded.begin(), seen.loaded.end(), in.file.begin()),
                         "the pieces do not hold the file's first 131,072 bytes");
      } else {
        fuzzkit::require(seen.blocks_after_load == 0, "a rejected file left blocks allocated");
        for (uint16_t s : seen.segments) fuzzkit::require(s == 0, "a rejected file left a piece referenced");
      }
    }
  }
  fuzzkit::require(m.dos().bytes_read() == expected_read,
                   "the program read " + std::to_string(m.dos().bytes_read()) + " bytes of the file, not " +
                       std::to_string(expected_read));
  // What DOS and the harness took during the input given back within it: libFuzzer runs an
  // input a second time, to look for a leak, whenever it ends with more blocks allocated
  // than freed. (The next input boots DOS again, on the drive holding its own file.)
  seen = Observed{};
  m.restart_dos();
  return 0;
}
