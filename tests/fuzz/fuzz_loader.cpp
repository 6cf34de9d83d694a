// Arbitrary program files through DOS's loader for the emulated run (romflash-sim --exe) and
// the first instructions of that run. One machine and one emulated processor (the default
// model, the interpreter) serve every input: before each, the machine's RAM is put back as it
// was at power-on and DOS booted afresh (restart_dos); the processor drops its decoded code
// and starts afresh at each run (runner::Emulator, the object run_emulated itself uses).
//
// Input: the file's contents, as they are (an MZ .EXE, or anything else, which DOS takes
// for a .COM image).
//
// Checks, against a reading of the file written here from the MZ format alone:
// - the file is refused exactly when DOS could not load it (no EXE header and not 1 to
//   65,280 bytes; a header cut short; sizes that do not fit the file; more memory than the
//   arena can give, counted in 32 bits), with the reason that applies, on one line that
//   names the file and holds no control character; an accepted one is read as it is (the
//   load module, the fixups, the header's fields);
// - loading succeeds exactly when the largest free block holds the minimum; the process block
//   is the size DOS gives (an EXE its maximum within what is free, a .COM all of it), owned by
//   the PSP, below the end of conventional memory and holding the image; CS:IP, SS:SP, DS and
//   ES are as the header (or the .COM rule) and the block say;
// - the loader changed no byte of RAM but the process block, its control block and the free
//   block's after it, and the words the fixups name (which DOS patches wherever the header
//   puts them); inside the block, the image stands with its fixups applied, and a .COM's
//   stack holds its zero word; the memory control block chain is whole unless a fixup lay
//   outside the block;
// - the run, limited to RUN_BUDGET_NS of machine time, ends in one of run_emulated's
//   outcomes (an exit, a halt, a restart, a wait for a key, the time limit) or fails with a
//   processor fault's message on one line, the machine still running;
// - no exception escapes (and AddressSanitizer watches every host access).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "sim/dos.h"
#include "sim/machine.h"
#include "tests/fuzz/fuzz_support.h"
#include "tools/runner/dos_loader.h"
#include "tools/runner/emulated.h"

namespace {

using fuzzkit::fail;
using fuzzkit::require;

// The first instructions: 1 ms of a 386DX at 33 MHz (33,000 clocks, several thousand
// instructions), enough for a program's start-up code to make its first DOS and BIOS calls.
// Translating new code is most of an execution's cost, so a longer run costs rate.
constexpr uint64_t RUN_BUDGET_NS = 1000000;
// Under Unicorn every run but the first flushes the translated code, at a cost that grows
// with the buffer (about 15 ms a run with Unicorn's 1 GiB, 4 with this); a run's first
// instructions need far less. The interpreter does not use it.
constexpr uint32_t TRANSLATION_BUFFER_BYTES = 16u << 20;
const std::string NAME = "P.EXE";

// ---- The file as the MZ format describes it ----------------------------------------------

enum class Kind { Com, Exe, NotProgram, CutShort, DoesNotFit, TooLarge };

struct Reading {
  Kind kind = Kind::NotProgram;
  uint32_t header_bytes = 0, module_end = 0;
  uint16_t relocations = 0, relocation_table = 0, min_extra = 0, max_extra = 0;
  uint16_t ss = 0, sp = 0, ip = 0, cs = 0;
  uint64_t minimum = 0;  // paragraphs of the smallest process block: PSP, image, minimum
};

uint16_t le16(const uint8_t* data, size_t at) { return uint16_t(data[at] | data[at + 1] << 8); }

// The most a program can be given: all of conventional memory above DOS, less the arena's
// first control block (a machine configured with less memory refuses more when loading).
constexpr uint32_t MOST_PARAGRAPHS = uint32_t(sim::ARENA_END_SEGMENT - sim::ARENA_FIRST_SEGMENT) - 1;

Reading read_file(const uint8_t* data, size_t size) {
  Reading r;
  const bool mz = size >= 2 && ((data[0] == 'M' && data[1] == 'Z') || (data[0] == 'Z' && data[1] == 'M'));
  if (!mz) {
    r.kind = size >= 1 && size <= 0xFF00 ? Kind::Com : Kind::NotProgram;
    r.minimum = 16 + (uint64_t(size) + 15) / 16 + 1;  // and one paragraph of stack
    return r;
  }
  if (size < 0x1C) {
    r.kind = Kind::CutShort;
    return r;
  }
  const uint64_t last = le16(data, 2), pages = le16(data, 4);
  r.relocations = le16(data, 6);
  r.header_bytes = uint32_t(le16(data, 8)) * 16;
  r.min_extra = le16(data, 0x0A);
  r.max_extra = le16(data, 0x0C);
  r.ss = le16(data, 0x0E);
  r.sp = le16(data, 0x10);
  r.ip = le16(data, 0x14);
  r.cs = le16(data, 0x16);
  r.relocation_table = le16(data, 0x18);
  // The last page holds `last` bytes, unless that is 0 (a whole page).
  const uint64_t end = last != 0 && pages > 0 ? (pages - 1) * 512 + last : pages * 512;
  if (r.header_bytes < 0x1C || end > size || end < r.header_bytes ||
      uint64_t(r.relocation_table) + 4ull * r.relocations > size) {
    r.kind = Kind::DoesNotFit;
    return r;
  }
  r.module_end = uint32_t(end);
  r.minimum = 16 + (end - r.header_bytes + 15) / 16 + r.min_extra;
  r.kind = r.minimum > MOST_PARAGRAPHS ? Kind::TooLarge : Kind::Exe;
  return r;
}

// ---- The machine -------------------------------------------------------------------------

struct Rig {
  Rig() {
    sim::MachineConfig config;
    config.directory = drive.path();
    config.time_limit_s = 1e9;  // each run has its own budget (arm_budget)
    machine = std::make_unique<sim::Machine>(config);
    emulator = std::make_unique<runner::Emulator>(*machine, TRANSLATION_BUFFER_BYTES);
    power_on_ram.assign(machine->ram(), machine->ram() + sim::MEMORY_SIZE);
  }
  fuzzkit::ScratchDir drive;  // empty
  std::unique_ptr<sim::Machine> machine;
  std::unique_ptr<runner::Emulator> emulator;
  std::vector<uint8_t> power_on_ram, before, expected;
  // The budget of the current run: one pending machine event at a time, moved on to each
  // run's deadline as the clock reaches it.
  uint64_t deadline_ns = 0;
  bool event_pending = false;
};

Rig& rig() {
  static Rig r;
  return r;
}

void budget_event() {
  Rig& r = rig();
  r.event_pending = false;
  sim::Machine& m = *r.machine;
  if (m.clock().now_ns() < r.deadline_ns) {
    r.event_pending = true;
    m.at_time(r.deadline_ns, budget_event);
  } else if (!m.stopped()) {
    m.stop(sim::StopReason::TimeLimit);
  }
}

void arm_budget() {
  Rig& r = rig();
  r.deadline_ns = r.machine->clock().now_ns() + RUN_BUDGET_NS;
  if (!r.event_pending) {
    r.event_pending = true;
    r.machine->at_time(r.deadline_ns, budget_event);
  }
}

std::string hex(uint32_t v) {
  char text[16];
  std::snprintf(text, sizeof text, "%05X", v);
  return text;
}

// ---- One input ---------------------------------------------------------------------------

void check_reading(const uint8_t* data, size_t size, const Reading& want, bool read, const runner::DosProgram& p,
                   const std::string& error) {
  const bool loadable = want.kind == Kind::Com || want.kind == Kind::Exe;
  require(read == loadable, read ? "a file DOS cannot load was read: " + std::to_string(size) + " bytes"
                                 : "a file DOS can load was refused: " + error);
  if (!read) {
    require(fuzzkit::one_clean_line(error), "the refusal is not one clean line: " + error);
    const char* reason = want.kind == Kind::NotProgram ? "not a program DOS can load"
                         : want.kind == Kind::CutShort ? "EXE header cut short"
                         : want.kind == Kind::DoesNotFit ? "EXE header does not fit the file"
                                                         : "needs ";
    require(error.compare(0, NAME.size() + 2, NAME + ": ") == 0 && error.find(reason) == NAME.size() + 2,
            "the refusal gives the wrong reason (expected \"" + std::string(reason) + "\"): " + error);
    return;
  }
  require(p.exe == (want.kind == Kind::Exe), "read as the wrong kind of program");
  if (!p.exe) {
    require(p.image.size() == size && std::equal(p.image.begin(), p.image.end(), data),
            "the .COM image is not the file");
    return;
  }
  require(p.image.size() == want.module_end - want.header_bytes &&
              std::equal(p.image.begin(), p.image.end(), data + want.header_bytes),
          "the load module is not the file's bytes after the header");
  require(p.relocations.size() == want.relocations, "the fixups are not the header's count");
  for (size_t i = 0; i < p.relocations.size(); ++i) {
    const size_t at = want.relocation_table + 4 * i;
    require(p.relocations[i].first == le16(data, at) && p.relocations[i].second == le16(data, at + 2),
            "fixup " + std::to_string(i) + " is not the table's");
  }
  require(p.min_extra == want.min_extra && p.max_extra == want.max_extra && p.initial_cs == want.cs &&
              p.initial_ip == want.ip && p.initial_ss == want.ss && p.initial_sp == want.sp,
          "the header's fields were not read as they are");
}

// The loader's writes: the process block as DOS gives it, the registers, and no byte of RAM
// changed but those the block, its control blocks and the fixups account for. True when a
// fixup lay outside the block.
bool check_load(const runner::DosProgram& p, const Reading& want, uint16_t largest, const runner::LoadedProcess& lp) {
  Rig& r = rig();
  sim::Machine& m = *r.machine;
  const uint8_t* ram = m.ram();
  const uint32_t mcb = (uint32_t(lp.psp) - 1) << 4;
  const uint32_t owner = m.peek16(mcb + 1), paragraphs = m.peek16(mcb + 3);
  require(lp.psp > sim::ARENA_FIRST_SEGMENT && owner == lp.psp, "the process block is not the PSP's own");
  const uint64_t image_paragraphs = (p.image.size() + 15) / 16;
  const uint64_t dos_gives =
      p.exe ? std::clamp<uint64_t>(16 + image_paragraphs + p.max_extra, want.minimum, largest) : largest;
  require(paragraphs == dos_gives, "a process block of " + std::to_string(paragraphs) + " paragraphs, not the " +
                                       std::to_string(dos_gives) + " DOS gives (minimum " +
                                       std::to_string(want.minimum) + ", " + std::to_string(largest) + " free)");
  const uint32_t block = uint32_t(lp.psp) << 4, block_end = (uint32_t(lp.psp) + paragraphs) << 4;
  require(block_end <= uint32_t(sim::ARENA_END_SEGMENT) << 4, "the process block passes the end of memory");
  const uint16_t load_segment = uint16_t(p.exe ? lp.psp + 16 : lp.psp);
  require(lp.image_base == (uint32_t(load_segment) << 4) + (p.exe ? 0 : 0x100), "the image is not at the load segment");
  require(lp.image_base + p.image.size() <= block_end, "the image passes the end of its block");
  require(lp.ds == lp.psp && lp.es == lp.psp, "DS and ES are not the PSP");
  if (p.exe) {
    require(lp.cs == uint16_t(load_segment + p.initial_cs) && lp.ip == p.initial_ip &&
                lp.ss == uint16_t(load_segment + p.initial_ss) && lp.sp == p.initial_sp,
            "CS:IP or SS:SP is not the header's from the load segment");
  } else {
    const uint32_t sp = std::min<uint32_t>(0x10000, paragraphs * 16) - 2;
    require(lp.cs == lp.psp && lp.ss == lp.psp && lp.ip == 0x100 && lp.sp == sp, "a .COM's CS:IP or SS:SP is wrong");
  }

  // RAM as it should be: the image copied in, the fixups made in load order, the .COM's
  // stack word; the PSP and the control blocks (the process block's and the free block's
  // split off after it) are DOS's and not compared.
  std::vector<uint8_t>& e = r.expected;
  e = r.before;
  std::copy(p.image.begin(), p.image.end(), e.begin() + lp.image_base);
  bool outside = false;
  const auto in_block = [&](uint32_t a) { return a >= block && a < block_end; };
  if (p.exe) {
    for (const auto& [offset, segment] : p.relocations) {
      const uint32_t at = (uint32_t(uint16_t(load_segment + segment)) << 4) + offset;
      const uint32_t lo = at & (sim::MEMORY_SIZE - 1), hi = (at + 1) & (sim::MEMORY_SIZE - 1);
      const uint16_t v = uint16_t((e[lo] | e[hi] << 8) + load_segment);
      e[lo] = uint8_t(v);
      e[hi] = uint8_t(v >> 8);
      outside = outside || !in_block(lo) || !in_block(hi);
    }
  } else {
    e[block + lp.sp] = e[block + lp.sp + 1] = 0;
  }
  const auto same = [&](uint32_t from, uint32_t to) {  // [from, to)
    if (from >= to || std::memcmp(ram + from, e.data() + from, to - from) == 0) return;
    uint32_t a = from;
    while (ram[a] == e[a]) ++a;
    fail("the loader left " + hex(a) + " holding " + std::to_string(ram[a]) + ", not " + std::to_string(e[a]) +
         " (process block " + hex(block) + "-" + hex(block_end - 1) + ")");
  };
  same(0, mcb);
  same(block + 0x100, block_end);
  same(std::min<uint32_t>(block_end + 16, sim::MEMORY_SIZE), sim::MEMORY_SIZE);
  if (!outside) require(m.dos().arena_intact(), "the memory control block chain is damaged after loading");
  return outside;
}

void check_run(bool ok, const std::string& error) {
  sim::Machine& m = *rig().machine;
  if (ok) {
    const sim::StopReason s = m.stop_reason();
    require(s == sim::StopReason::Exit || s == sim::StopReason::Halted || s == sim::StopReason::Restarted ||
                s == sim::StopReason::WaitingForKey || s == sim::StopReason::TimeLimit,
            "the run ended in " + sim::outcome_text(m));
    return;
  }
  require(fuzzkit::one_clean_line(error), "the fault message is not one clean line: " + error);
  require(error.rfind("processor exception ", 0) == 0 || error.rfind("emulator: ", 0) == 0 ||
              error.rfind("emulation ended for no known reason", 0) == 0,
          "the run failed with a message that is not a processor fault: " + error);
  require(!m.stopped(), "the run failed with the machine stopped (" + sim::outcome_text(m) + "): " + error);
}

void one_input(const uint8_t* data, size_t size) {
  Rig& r = rig();
  sim::Machine& m = *r.machine;
  std::memcpy(m.ram(), r.power_on_ram.data(), sim::MEMORY_SIZE);
  m.restart_dos();
  uint16_t largest = 0;
  m.dos().allocate(0xFFFF, &largest);
  r.before.assign(m.ram(), m.ram() + sim::MEMORY_SIZE);

  const Reading want = read_file(data, size);
  runner::DosProgram program;
  std::string error;
  const bool read = runner::parse_dos_program(std::vector<uint8_t>(data, data + size), NAME, &program, &error);
  check_reading(data, size, want, read, program, error);
  if (!read) return;

  runner::LoadedProcess process;
  error.clear();
  const bool loaded = runner::load_dos_program(m, program, "", &process, &error);
  require(loaded == (want.minimum <= largest), loaded ? "loaded into less than its minimum" : "refused: " + error);
  if (!loaded) {
    require(fuzzkit::one_clean_line(error) && error.rfind("not enough memory to load the program", 0) == 0,
            "the memory refusal is not one clean line: " + error);
    require(std::memcmp(m.ram(), r.before.data(), sim::MEMORY_SIZE) == 0, "a refused load changed memory");
    return;
  }
  check_load(program, want, largest, process);

  arm_budget();
  error.clear();
  const bool ran = r.emulator->run_loaded(program, process, &error);
  check_run(ran, error);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    one_input(data, size);
  } catch (const std::exception& e) {
    fail(std::string("an exception escaped: ") + e.what());
  } catch (...) {
    fail("an exception escaped");
  }
  return 0;
}
