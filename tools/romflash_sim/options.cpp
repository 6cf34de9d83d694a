#include "tools/romflash_sim/options.h"

#include <cerrno>
#include <cstdlib>

namespace romflash_sim {

std::string usage_text() {
  return R"(Usage: romflash-sim [OPTIONS] [-- PROGRAM-ARGS...]

Runs the romflash program on a simulated PC system board. Without --keys, on a terminal,
the simulated screen is shown live and the keyboard is yours; with --keys the run is
headless and ends when the program waits for a key the script does not have.

Options:
  --board NAME      board family: chipset-block, chipset-pulse, pos-e0, pos-72 or standard
                    (default: standard)
  --dir DIR         host directory serving as the current DOS drive and directory
                    (default: the current directory); nothing outside it is ever opened
  --flash FILE      131,072-byte flash contents: loaded at power-on if FILE exists, written
                    back when the run ends
  --keys "KEYS"     headless run with this key script: space-separated keys, a single
                    character stands for itself (a Y / 1), names stand for keys:
                    Enter Esc Space Tab Backspace Up Down Left Right PgUp PgDn Home End
                    Ins Del F1..F10
  --screen          print the final 80x25 text screen as 25 lines of UTF-8
  --screen-attrs    print the final screen's attribute bytes as 25 lines of 80 two-digit
                    hexadecimal values, after the --screen lines and before "stdout: ..."
  --png FILE        write the final screen as a 720x400 PNG picture
  --trace FILE      write one line per port access, flash-window access, recovery pause
                    and software interrupt, with the machine time
  --exe PROGRAM     run this real-mode DOS program (ROMFLASH.EXE, any MZ .EXE or .COM)
                    under x86 emulation on the same simulated PC, instead of the host build
  --memory KIB      conventional memory free for programs, in KiB (default 580)
  --fault NAME[=ARG]
                    build a fault into the board; repeatable. ADDR is a flash offset
                    (data file offset) in hexadecimal, 0 to 1FFFF:
                    program=ADDR       the byte at ADDR will not program
                    pulses=ADDR:N      pulse flash: the byte needs N program pulses after
                                       each erase before it takes
                    erase[=BLOCK]      the flash will not erase: the whole pulse flash, or
                                       the boot-block flash's block main (default), param1,
                                       param2 or boot
                    boot-erase         the boot-block flash's boot block will not erase
                    erase-once         the pulse flash will not erase the first time,
                                       then erases normally
                    busy               the boot-block flash's status never becomes ready
                    vpp-off            the board's programming voltage never comes on
                    rtc-stopped        the real-time clock has stopped
                    rom-write-refused  the board refuses ROM writing: port E1h bit 5
                                       reads 0 (pos-72; standard boards too)
  --time-limit S    stop the machine after S seconds of machine time (default 3600)
  --chip-seed N     which specimen of its flash chip the board carries, 0 to
                    18446744073709551615 (default 1): erase and program times are drawn
                    from it, cell by cell; the same seed gives the same chip
  --help            this text
  --                the arguments after it are given to the program (for example /P or /B)

Output: with --screen the screen, then "stdout: ..." when the program wrote to standard
output (escaped; \a is the bell), on a pulse-flash board "flash cells: P without margin,
D depleted" when the run left cells that are neither erased nor programmed with margin or that
are over-erased (an array read does not show them), "machine time: S s" and last
"outcome: exit N",
"outcome: halted", "outcome: restarted", "outcome: waiting for key" or
"outcome: time limit".

Exit status: the program's exit status; 0 after a halt or restart; 3 when the key script
ran out; 4 at the time limit; 2 for a usage error; 5 when a host file could not be used;
6 when the emulated processor faulted (--exe; the message says where).
)";
}

namespace {

bool parse_number(const std::string& text, double min, double max, double* out) {
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  if (text.empty() || *end != 0 || !(v >= min && v <= max)) return false;
  *out = v;
  return true;
}

bool parse_flash_address(const std::string& text, uint32_t* out) {
  char* end = nullptr;
  const unsigned long v = std::strtoul(text.c_str(), &end, 16);
  if (text.empty() || *end != 0 || v >= sim::FLASH_SIZE) return false;
  *out = uint32_t(v);
  return true;
}

// One --fault value into the faults of the board.
bool parse_fault(const std::string& spec, sim::BoardFaults* faults, std::string* error) {
  const size_t eq = spec.find('=');
  const std::string name = spec.substr(0, eq);
  const std::string arg = eq == std::string::npos ? "" : spec.substr(eq + 1);
  const bool has_arg = eq != std::string::npos;
  const auto bad = [&](const std::string& why) {
    *error = "--fault " + spec + ": " + why;
    return false;
  };
  if (name == "program") {
    uint32_t a = 0;
    if (!parse_flash_address(arg, &a)) return bad("needs a flash offset from 0 to 1FFFF in hexadecimal");
    faults->unprogrammable_bytes.push_back(a);
  } else if (name == "pulses") {
    const size_t colon = arg.find(':');
    uint32_t a = 0;
    char* end = nullptr;
    const unsigned long n = colon == std::string::npos ? 0 : std::strtoul(arg.c_str() + colon + 1, &end, 10);
    if (colon == std::string::npos || !parse_flash_address(arg.substr(0, colon), &a) || *end != 0 || n < 1 ||
        n > 10000)
      return bad("takes ADDR:N, a hexadecimal flash offset and a pulse count from 1 to 10000");
    faults->slow_bytes.push_back({a, unsigned(n)});
  } else if (name == "erase-once") {
    if (has_arg) return bad("takes no value");
    faults->failing_first_erases = 1;
  } else if (name == "erase") {
    const char* blocks[] = {"main", "param1", "param2", "boot"};
    if (!has_arg) {
      faults->chip_erase_fails = true;
      faults->unerasable_blocks.push_back(0);
      return true;
    }
    for (unsigned b = 0; b < 4; ++b) {
      if (arg == blocks[b]) {
        faults->unerasable_blocks.push_back(b);
        return true;
      }
    }
    return bad("the block is main, param1, param2 or boot");
  } else if (has_arg) {
    return bad("takes no value");
  } else if (name == "boot-erase") {
    faults->unerasable_blocks.push_back(3);
  } else if (name == "busy") {
    faults->status_never_ready = true;
  } else if (name == "vpp-off") {
    faults->vpp_missing = true;
  } else if (name == "rtc-stopped") {
    faults->rtc_stopped = true;
  } else if (name == "rom-write-refused") {
    faults->rom_write_refused = true;
  } else {
    *error = "unknown fault '" + name +
             "' (program, pulses, erase, boot-erase, busy, vpp-off, rtc-stopped, rom-write-refused)";
    return false;
  }
  return true;
}

}  // namespace

bool parse_options(int argc, char** argv, Options* opt, std::string* error) {
  opt->config.board = sim::profile_for(sim::Family::Standard);
  sim::BoardFaults faults;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&](std::string* out) {
      if (i + 1 >= argc) {
        *error = "option " + a + " needs a value";
        return false;
      }
      *out = argv[++i];
      return true;
    };
    std::string v;
    if (a == "--") {
      for (++i; i < argc; ++i) opt->program_args.push_back(argv[i]);
      break;
    } else if (a == "--help" || a == "-h") {
      opt->help = true;
    } else if (a == "--board") {
      if (!value(&v)) return false;
      auto f = sim::parse_family(v);
      if (!f) {
        *error = "unknown board '" + v + "' (chipset-block, chipset-pulse, pos-e0, pos-72, standard)";
        return false;
      }
      opt->config.board = sim::profile_for(*f);
    } else if (a == "--dir") {
      if (!value(&opt->config.directory)) return false;
    } else if (a == "--flash") {
      if (!value(&opt->flash_file)) return false;
    } else if (a == "--trace") {
      if (!value(&opt->trace_file)) return false;
    } else if (a == "--exe") {
      if (!value(&opt->exe_file)) return false;
    } else if (a == "--png") {
      if (!value(&opt->png_file)) return false;
    } else if (a == "--keys") {
      if (!value(&v)) return false;
      std::string bad;
      auto keys = sim::parse_key_script(v, &bad);
      if (!keys) {
        *error = "unknown key '" + bad + "' in --keys";
        return false;
      }
      opt->keys = *keys;
      opt->have_keys = true;
    } else if (a == "--screen") {
      opt->screen = true;
    } else if (a == "--screen-attrs") {
      opt->screen_attrs = true;
    } else if (a == "--fault") {
      if (!value(&v)) return false;
      if (!parse_fault(v, &faults, error)) return false;
    } else if (a == "--memory") {
      double kib = 0;
      if (!value(&v)) return false;
      if (!parse_number(v, 1, 608, &kib) || kib != double(uint32_t(kib))) {
        *error = "--memory takes a whole number of KiB from 1 to 608, not '" + v + "'";
        return false;
      }
      opt->config.dos_memory_kib = uint32_t(kib);
    } else if (a == "--chip-seed") {
      if (!value(&v)) return false;
      char* end = nullptr;
      errno = 0;
      const unsigned long long seed = std::strtoull(v.c_str(), &end, 10);
      if (v.empty() || v[0] == '-' || *end != 0 || errno != 0) {
        *error = "--chip-seed takes a whole number from 0 to 18446744073709551615, not '" + v + "'";
        return false;
      }
      opt->config.chip_seed = seed;
    } else if (a == "--time-limit") {
      double s = 0;
      if (!value(&v)) return false;
      if (!parse_number(v, 0.001, 1e6, &s)) {
        *error = "--time-limit takes seconds from 0.001 to 1000000, not '" + v + "'";
        return false;
      }
      opt->config.time_limit_s = s;
    } else {
      *error = "unknown option '" + a + "'";
      return false;
    }
  }
  // Faults belong to whichever board was chosen, before or after them.
  opt->config.board.faults = faults;
  return true;
}

}  // namespace romflash_sim
