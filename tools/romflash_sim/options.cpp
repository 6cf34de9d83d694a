/*
 * Turns the command line of romflash-sim into an Options value and builds its help text, both from
 * one option table, so an option's help stands beside the code that applies it. parse_options sets
 * the default board, then passes the arguments through the table, whose handlers write through raw
 * pointers into Options and a ParseState. The fault table serves parsing, the help and the check
 * against the board alike. Faults are gathered in ParseState and copied onto the board last,
 * because --board replaces the whole board and may come after --fault. Checks between options wait
 * for the same reason.
 */
#include "tools/romflash_sim/options.h"

#include "tools/runner/factory_image.h"

#include "tools/common/options.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>

namespace romflash_sim {

namespace {

// A decimal number ("0.5", "30"), or a whole one in hexadecimal ("0x100", "100h").
bool parse_number(const std::string& text, double min, double max, double* out) {
  double v = 0;
  // Whole numbers are tried first, because strtod would stop at the h of 100h. The limit passed
  // here is the full 64 bits; the caller's own range is tested further down, on the double.
  if (const auto whole = toolkit::parse_unsigned(text, false, ~uint64_t(0))) {
    v = double(*whole);
  } else {
    // strtod would itself read 0x1.8p1 as 3, so a text with an x or a p is turned away before it
    // gets there.
    if (text.find_first_of("xXpP") != std::string::npos) return false;  // no hexadecimal fractions
    char* end = nullptr;
    v = std::strtod(text.c_str(), &end);
    // An empty text leaves end on the terminator just as a complete match does, so it needs its
    // own test. A tail, as in 30s, is refused.
    if (text.empty() || *end != 0) return false;
  }
  // Written as a negated AND so that nan, which strtod accepts, fails as well: both comparisons
  // with it are false. inf fails against a finite max.
  if (!(v >= min && v <= max)) return false;
  *out = v;
  return true;
}

// A flash offset is hexadecimal, written 1FFFF, 0x1FFFF or 1FFFFh.
bool parse_flash_address(const std::string& text, uint32_t* out) {
  // The true makes bare digits hexadecimal, where parse_number passes false: 100 is 256 here and
  // one hundred there. The highest offset taken is that of the last byte, and *out keeps its old
  // value when the text is refused.
  const auto v = toolkit::parse_unsigned(text, true, sim::FLASH_SIZE - 1);
  if (!v) return false;
  *out = uint32_t(*v);
  return true;
}

// A machine time in seconds, as the decimal it is written in, to the nanosecond: "8.5",
// "13.400000001", "12". Read as a double, a cut taken from one run's nanosecond clock could come
// back a nanosecond off and land on the other side of the bus cycle it was meant to hit.
bool parse_seconds_ns(const std::string& text, uint64_t max_s, uint64_t* out) {
  // One walk over the text, i being the next character to read. 13.400000001 gives whole 13 and
  // fraction 400000001, so the result is 13400000001 ns; no floating point is involved at any
  // step.
  size_t i = 0;
  uint64_t whole = 0;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
    whole = whole * 10 + uint64_t(text[i] - '0');
    // Tested after each digit, so a long row of digits ends here before whole can overflow.
    // Leading zeros do no harm, as they leave whole at 0.
    if (whole > max_s) return false;
    ++i;
  }
  // Kept so that the test after the loops can tell ".5" and "5.", which have a digit on one side,
  // from a lone point.
  const size_t whole_digits = i;
  uint64_t fraction = 0;
  size_t fraction_digits = 0;
  if (i < text.size() && text[i] == '.') {
    ++i;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, ++fraction_digits) {
      // Digits beyond the ninth decimal are accepted only as zeros: 1.5000000000 passes and
      // 1.0000000001 does not. They are still counted, which is why the scaling below caps the
      // count at 9.
      if (fraction_digits >= 9) {
        if (text[i] != '0') return false;  // finer than the machine's clock
        continue;
      }
      fraction = fraction * 10 + uint64_t(text[i] - '0');
    }
  }
  // Stopping short of the end means a sign, a letter, a blank or a second point. An empty text and
  // "." have no digit at all and are refused too.
  if (i != text.size() || whole_digits + fraction_digits == 0) return false;
  // Brings the fraction to nanoseconds by supplying the missing places: for 8.5 the 5 is
  // multiplied by 10 eight times and becomes 500000000. With nine digits or more the loop does not
  // run.
  for (size_t d = std::min<size_t>(fraction_digits, 9); d < 9; ++d) fraction *= 10;
  // The digit loop lets whole reach max_s itself, so the part after the point has to be zero
  // there: with a limit of 1000000, the text 1000000.0 passes and 1000000.1 does not.
  if (whole == max_s && fraction != 0) return false;
  *out = whole * 1000000000ull + fraction;
  return true;
}

// The board a run gets without --board.
constexpr sim::Family DEFAULT_FAMILY = sim::Family::Standard;

// ---- Faults --------------------------------------------------------------------------------

// One kind of fault: its name and value as --fault takes them, what it does, the hardware it
// acts on (every board whose family has it takes the fault), and how it goes into the board's
// faults (false: the value is malformed, `value_rule` says what it must be).
struct FaultKind {
  // Not unique: erase and refresh-stuck stand in the table twice, once without a value and once
  // with one, and parse_fault picks the entry by the form the user wrote.
  const char* name;
  const char* value;  // the value's form after '='; nullptr: it takes none
  const char* help;   // for --help; '\n' starts a continuation line
  sim::HardwareSet acts_on;
  const char* hardware;
  const char* value_rule;
  // Writes to the faults only after the value has proved well formed, so a false return leaves
  // them as they were. Kinds without a value ignore the string and return true, which is why their
  // value_rule can be empty.
  bool (*apply)(const std::string& value, sim::BoardFaults* faults);
};

bool parse_erase_block(const std::string& value, unsigned* block) {
  // The position in this list is the block number put into unerasable_blocks. The entries for the
  // bare erase and for boot-erase write 0 and 3 directly, so the order here and those numbers have
  // to change together.
  const char* names[] = {"main", "param1", "param2", "boot"};
  for (unsigned b = 0; b < 4; ++b) {
    if (value == names[b]) {
      *block = b;
      return true;
    }
  }
  return false;
}

// The order is that of the help and of the unknown-fault message. A new kind that takes a value,
// or sets something another kind sets too, also needs a branch in fault_setting; without one it
// reaches the last return there, where two different values count as the same setting.
const FaultKind FAULT_KINDS[] = {
    {"program", "ADDR", "the byte at ADDR will not program", sim::HW_FLASH, "a flash chip",
     "needs a flash offset from 0 to 1FFFF in hexadecimal",
     [](const std::string& v, sim::BoardFaults* f) {
       uint32_t a = 0;
       if (!parse_flash_address(v, &a)) return false;
       // A list, so several program faults add up. fault_setting puts the address into the
       // setting's name for that reason, and two addresses do not contradict each other.
       f->unprogrammable_bytes.push_back(a);
       return true;
     }},
    {"pulses", "ADDR:N", "the byte needs N program pulses after each erase\nbefore it takes",
     sim::HW_PULSE_FLASH, "the pulse flash", "takes ADDR:N, a hexadecimal flash offset and a pulse count from 1 to 10000",
     [](const std::string& v, sim::BoardFaults* f) {
       // 1FF:3 splits into the offset 1FF, read as hexadecimal, and the count 3, read as decimal.
       // A text without a colon is refused.
       const size_t colon = v.find(':');
       uint32_t a = 0;
       if (colon == std::string::npos || !parse_flash_address(v.substr(0, colon), &a)) return false;
       const auto n = toolkit::parse_unsigned(v.substr(colon + 1), false, 10000);
       // parse_unsigned is given only an upper bound, so a count of zero is turned away here.
       if (!n || *n < 1) return false;
       f->slow_bytes.push_back({a, unsigned(*n)});
       return true;
     }},
    {"erase", nullptr, "the flash will not erase: the whole pulse flash, or\nthe boot-block flash's main block",
     sim::HW_FLASH, "a flash chip", "",
     [](const std::string&, sim::BoardFaults* f) {
       // Both fields are set because the board may still be unknown when the option is read: the
       // first stands for the pulse flash, and block 0 for the main block of the boot-block flash.
       f->chip_erase_fails = true;
       f->unerasable_blocks.push_back(0);
       return true;
     }},
    {"erase", "BLOCK", "the boot-block flash's block main, param1, param2\nor boot will not erase", sim::HW_BOOT_BLOCK_FLASH,
     "the boot-block flash", "the block is main, param1, param2 or boot",
     [](const std::string& v, sim::BoardFaults* f) {
       unsigned b = 0;
       if (!parse_erase_block(v, &b)) return false;
       f->unerasable_blocks.push_back(b);
       return true;
     }},
    {"boot-erase", nullptr, "the boot-block flash's boot block will not erase", sim::HW_BOOT_BLOCK_FLASH,
     "the boot-block flash", "",
     [](const std::string&, sim::BoardFaults* f) {
       // The same entry that erase=boot makes, 3 being the place of boot in parse_erase_block.
       f->unerasable_blocks.push_back(3);
       return true;
     }},
    {"erase-once", nullptr, "the pulse flash will not erase the first time,\nthen erases normally",
     sim::HW_PULSE_FLASH, "the pulse flash", "",
     [](const std::string&, sim::BoardFaults* f) {
       f->failing_first_erases = 1;
       return true;
     }},
    {"busy", nullptr, "the boot-block flash's status never becomes ready", sim::HW_BOOT_BLOCK_FLASH,
     "the boot-block flash", "",
     [](const std::string&, sim::BoardFaults* f) {
       f->status_never_ready = true;
       return true;
     }},
    {"vpp-off", nullptr, "the board's programming voltage never comes on", sim::HW_VPP_SUPPLY,
     "a programming voltage supply", "",
     [](const std::string&, sim::BoardFaults* f) {
       f->vpp_missing = true;
       return true;
     }},
    {"rtc-stopped", nullptr, "the real-time clock has stopped", sim::HW_RTC, "a real-time clock", "",
     [](const std::string&, sim::BoardFaults* f) {
       f->rtc_stopped = true;
       return true;
     }},
    {"rtc-absent", nullptr, "no real-time clock answers: ports 70h/71h read FFh", sim::HW_RTC, "a real-time clock", "",
     [](const std::string&, sim::BoardFaults* f) {
       f->rtc_absent = true;
       return true;
     }},
    {"rtc-fast", "F", "the real-time clock runs F times too fast (F from\n1 to 10000)", sim::HW_RTC, "a real-time clock",
     "takes a factor from 1 to 10000",
     [](const std::string& v, sim::BoardFaults* f) { return parse_number(v, 1, 10000, &f->rtc_rate); }},
    {"refresh-stuck", nullptr, "the refresh toggle (port 61h bit 4) never toggles", sim::HW_REFRESH_TOGGLE,
     "a refresh toggle", "",
     [](const std::string&, sim::BoardFaults* f) {
       // The same field that refresh-stuck=S fills, so the bare form means exactly
       // refresh-stuck=0.
       f->refresh_stuck_at_s = 0;
       return true;
     }},
    {"refresh-stuck", "S", "the refresh toggle stops at machine time S seconds", sim::HW_REFRESH_TOGGLE, "a refresh toggle",
     "takes a machine time in seconds from 0 to 1000000",
     [](const std::string& v, sim::BoardFaults* f) { return parse_number(v, 0, 1e6, &f->refresh_stuck_at_s); }},
    {"vpp-drop", "S", "the programming voltage fails at machine time S\nseconds and stays off", sim::HW_VPP_SUPPLY,
     "a programming voltage supply", "takes a machine time in seconds from 0 to 1000000",
     [](const std::string& v, sim::BoardFaults* f) { return parse_number(v, 0, 1e6, &f->vpp_drop_at_s); }},
    {"rom-write-refused", nullptr, "the board refuses ROM writing: port E1h bit 5\nreads 0",
     sim::HW_ROM_WRITE_CONTROL, "the ROM write control port E1h", "",
     [](const std::string&, sim::BoardFaults* f) {
       f->rom_write_refused = true;
       return true;
     }},
    {"read-unstable", "ADDR", "the flash byte at ADDR changes (bit 0 turns over)\nright after it is first read",
     sim::HW_FLASH, "a flash chip", "needs a flash offset from 0 to 1FFFF in hexadecimal",
     [](const std::string& v, sim::BoardFaults* f) {
       uint32_t a = 0;
       if (!parse_flash_address(v, &a)) return false;
       // One field and not a list: a second address would silently replace the first.
       // fault_setting therefore treats the address as the value, so that two different ones are
       // reported as a contradiction.
       f->unstable_byte = a;
       return true;
     }},
};

// The boards that take a fault, or those that do not.
bool takes(sim::Family f, const FaultKind& k) { return (sim::family_hardware(f) & k.acts_on) == k.acts_on; }
// Joins the names with commas in the order of ALL_FAMILIES. For one kind, each family appears in
// exactly one of the two lists that taking chooses between.
std::string board_names(const FaultKind& k, bool taking) {
  std::string out;
  for (sim::Family f : sim::ALL_FAMILIES)
    if (takes(f, k) == taking) out += std::string(out.empty() ? "" : ", ") + sim::family_name(f);
  return out;
}

// The lines --fault's help lists the kinds on, indented below its own text.
std::string fault_help() {
  // The 19 of text_indent and the 19 used for padding the names below have to agree, or
  // continuation lines no longer stand under the first line of their text.
  const std::string indent(0, ' '), text_indent(19, ' ');
  std::string out;
  for (const FaultKind& k : FAULT_KINDS) {
    std::string left = std::string(k.name) + (k.value ? std::string("=") + k.value : "");
    // Pads the name to 19 columns but keeps at least one blank behind it: program=ADDR has 12
    // characters and gets 7 blanks, while a name of 19 or more would get one and push its text to
    // the right.
    left.resize(std::max<size_t>(left.size() + 1, 19), ' ');
    std::string text = k.help;
    size_t taking = 0;
    // takes yields a bool, which counts as 0 or 1, so the sum is the number of families that take
    // the fault.
    for (sim::Family f : sim::ALL_FAMILIES) taking += takes(f, k);
    // Nothing is added when every board takes the fault. Otherwise the shorter list is printed:
    // with three of four families taking it, the one left out would be named; an even split names
    // those that take it.
    if (taking != sim::FAMILY_COUNT) {
      text += sim::FAMILY_COUNT - taking < taking ? "\non every board but " + board_names(k, false)
                                                  : "\nonly on " + board_names(k, true) + " boards";
    }
    out += indent + left;
    size_t start = 0;
    // Each pass writes one line of the text. The first follows the padded name, and the indent is
    // written only when another line comes after. The result thus ends with a newline, which
    // add_fault_and_limit_options takes off again.
    for (;;) {
      const size_t nl = text.find('\n', start);
      out += text.substr(start, nl == std::string::npos ? std::string::npos : nl - start) + "\n";
      if (nl == std::string::npos) break;
      out += text_indent;
      start = nl + 1;
    }
  }
  return out;
}

// One --fault value into the faults of the board; the kind is kept to be held against the
// board once every option is read.
bool parse_fault(const std::string& spec, sim::BoardFaults* faults, std::vector<const FaultKind*>* kinds,
                 std::string* error) {
  // Only the first = splits the text. "erase=" counts as having a value, an empty one, so it goes
  // to the entry that takes a block and is refused there instead of passing for the bare erase.
  const size_t eq = spec.find('=');
  const std::string name = spec.substr(0, eq);
  const bool has_value = eq != std::string::npos;
  const std::string value = has_value ? spec.substr(eq + 1) : "";
  const FaultKind* named = nullptr;
  for (const FaultKind& k : FAULT_KINDS) {
    if (name != k.name) continue;
    named = &k;
    // The name fits but the form does not, so the search goes on: erase=boot passes over the bare
    // erase and is taken by the entry after it.
    if ((k.value != nullptr) != has_value) continue;
    if (!k.apply(value, faults)) {
      *error = "--fault " + spec + ": " + k.value_rule;
      return false;
    }
    // Reached only on success, so the caller may take kinds->back() for the entry of this very
    // option. The pointer stays valid because the table lives as long as the program.
    kinds->push_back(&k);
    return true;
  }
  // The name exists, but not in the form given. named->value is read only when the user gave no
  // value; in that case every entry of that name takes one, so the pointer is not null. A bare
  // program ends in "needs a value, program=ADDR".
  if (named) {
    *error = "--fault " + spec + ": " + (has_value ? "takes no value" : std::string("needs a value, ") + name + "=" + named->value);
    return false;
  }
  std::string names;
  // Names that stand in the table twice are listed once. The test is a substring search, and
  // "erase," also occurs within "boot-erase,", so erase has to stand before boot-erase in the
  // table to be listed at all.
  for (const FaultKind& k : FAULT_KINDS)
    if (names.find(std::string(k.name) + ",") == std::string::npos) names += std::string(k.name) + ", ";
  *error = "unknown fault '" + name + "' (" + names.substr(0, names.size() - 2) + ")";
  return false;
}

// What a fault sets on the board, and to what: two --fault options that set one thing to
// two values contradict each other ("rtc-fast=30" and "rtc-fast=2"; "erase", which fails
// every erase, and "erase-once"). Values are compared as numbers, so 0x10 and 10h agree.
struct FaultSetting {
  // Equal what with unequal value is a contradiction. The value is empty where a fault can only be
  // present or not, so giving such a fault again agrees with the first time.
  std::string what, value;
};

std::string number_text(const std::string& v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.9g", std::strtod(v.c_str(), nullptr));
  return buf;
}

// Brings the ways of writing one offset to one text: 1FF, 0x1FF and 1FFh all become 001FF. The
// result of the parse is not looked at, because fault_setting is called only for values that
// parse_fault has accepted.
std::string address_text(const std::string& v) {
  uint32_t a = 0;
  parse_flash_address(v, &a);
  char buf[16];
  std::snprintf(buf, sizeof buf, "%05X", unsigned(a));
  return buf;
}

// Needs the entry that parse_fault chose and a spec it accepted: the value is cut apart again here
// without checks, down to relying on the colon of pulses being there.
FaultSetting fault_setting(const FaultKind& k, const std::string& spec) {
  const size_t eq = spec.find('=');
  const std::string v = eq == std::string::npos ? "" : spec.substr(eq + 1);
  const std::string name = k.name;
  if (name == "program") return {"program " + address_text(v), ""};
  // pulses=1FF:3 becomes the setting "pulses 001FF" with the value 3. A later pulses=1FF:5
  // contradicts it, while a count for another byte is a setting of its own.
  if (name == "pulses") {
    const size_t colon = v.find(':');
    return {"pulses " + address_text(v.substr(0, colon)), number_text(v.substr(colon + 1))};
  }
  // Both erase entries have this name, so the one without a value has to be told apart by its
  // entry before the general erase case below.
  if (name == "erase" && !k.value) return {"erase", "every time"};
  // Shares its setting with the bare erase but differs in value, which makes the two contradict
  // each other in whichever order they are given.
  if (name == "erase-once") return {"erase", "the first time"};
  if (name == "erase") return {"erase " + v, ""};
  // The text that erase=boot produces as well, so giving both is no contradiction; they mark the
  // same block.
  if (name == "boot-erase") return {"erase boot", ""};
  if (name == "read-unstable") return {name, address_text(v)};
  // The bare form counts as time 0, in step with what its entry in the table stores.
  if (name == "refresh-stuck") return {name, number_text(v.empty() ? "0" : v)};
  if (name == "rtc-fast" || name == "vpp-drop") return {name, number_text(v)};
  return {name, ""};
}

// --trace-only: kinds of events, ports and flash with an optional hexadecimal range.
bool parse_trace_selection(const std::string& list, sim::TraceSelection* sel, std::string* error) {
  // Built aside and copied to *sel only at the end, so an error in a later item leaves the
  // caller's selection as it was.
  sim::TraceSelection out;
  // The items below only add to these sets. Without clearing them first, whatever a fresh
  // selection already holds would be traced along with what the list names.
  out.kinds.reset();
  out.interrupts.reset();
  const auto bad = [&](const std::string& why) {
    *error = "--trace-only " + list + ": " + why;
    return false;
  };
  size_t start = 0;
  for (;;) {
    // An empty item, as a doubled or trailing comma makes, is not skipped: it fails below as an
    // unknown kind with an empty name.
    const size_t comma = list.find(',', start);
    const std::string item = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    const size_t eq = item.find('=');
    const std::string name = item.substr(0, eq);
    uint32_t first = 0, last = 0xFFFFFFFF;
    if (eq != std::string::npos) {
      if (name != "ports" && name != "flash") return bad("only ports and flash take a range");
      const std::string range = item.substr(eq + 1);
      const size_t dash = range.find('-');
      // Without a dash both ends are the same: ports=70 keeps port 70h alone, and ports=70-71
      // keeps two ports.
      const std::string a = range.substr(0, dash), b = dash == std::string::npos ? a : range.substr(dash + 1);
      // Ports are 16 bits wide; physical addresses 32.
      const uint64_t top = name == "ports" ? 0xFFFF : 0xFFFFFFFF;
      const auto lo_v = toolkit::parse_unsigned(a, true, top), hi_v = toolkit::parse_unsigned(b, true, top);
      if (!lo_v || !hi_v || *lo_v > *hi_v)
        return bad(std::string("a range is FIRST-LAST in hexadecimal, FIRST not above LAST") +
                   (name == "ports" ? ", ports up to FFFF" : ", addresses up to FFFFFFFF"));
      const uint64_t lo = *lo_v, hi = *hi_v;
      first = uint32_t(lo);
      last = uint32_t(hi);
    }
    if (name == "ports") {
      // Kinds add up over the list, but the range does not: each ports item overwrites the bounds
      // of the one before, so in ports=60-64,ports=70-71 the second range stands. The same holds
      // for flash.
      out.kinds.set(size_t(sim::TraceKind::PortIn)).set(size_t(sim::TraceKind::PortOut));
      out.port_first = first;
      // Without a range, last is still FFFFFFFF here, so it is brought down to the highest port.
      out.port_last = std::min<uint32_t>(last, 0xFFFF);
    } else if (name == "flash") {
      out.kinds.set(size_t(sim::TraceKind::MemRead)).set(size_t(sim::TraceKind::MemWrite));
      out.kinds.set(size_t(sim::TraceKind::Exchange));
      out.memory_first = first;
      out.memory_last = last;
    } else if (name == "pauses") {
      out.kinds.set(size_t(sim::TraceKind::IoDelay));
    } else if (name == "dos" || name == "bios" || name == "ints") {
      // The three names switch on the same kind of event and differ only in the interrupt numbers
      // they let through. The numbers add up: dos,bios keeps INT 10h, 15h, 16h, 20h and 21h.
      out.kinds.set(size_t(sim::TraceKind::Interrupt));
      if (name == "dos") out.interrupts.set(0x20).set(0x21);
      if (name == "bios") out.interrupts.set(0x10).set(0x15).set(0x16);
      if (name == "ints") out.interrupts.set();
    } else {
      return bad("unknown kind '" + name + "' (ports, flash, pauses, dos, bios, ints)");
    }
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  // compact lives in the same object but belongs to --trace-compact. Without this line,
  // --trace-only would undo a --trace-compact given before it.
  out.compact = sel->compact;
  *sel = out;
  return true;
}

// ---- The options ------------------------------------------------------------------------

using toolkit::Option;

// What the options collect before they are held against each other at the end.
struct ParseState {
  sim::BoardFaults faults;
  // Runs parallel to fault_specs: element k of both comes from the same --fault, and parse_options
  // relies on that when it names the option it refuses.
  std::vector<const FaultKind*> fault_kinds;
  std::vector<std::string> fault_specs;
  std::map<std::string, std::pair<std::string, std::string>> fault_settings;  // what -> value, --fault given
  // The selection alone does not tell whether the user asked for one, and parse_options needs to
  // know that to insist on --trace.
  bool trace_only = false;
};

// A path option: kept as given, and listed for the checks before the run.
Option path_option(const char* name, const char* value, const char* help, std::string* out, Options* opt) {
  // The handler keeps out, opt and the name as plain pointers. Both targets therefore have to
  // outlive the table, and name has to be a literal or something that lasts as long.
  return {name, value, help, [out, opt, name](const std::string& v, std::string*) {
            *out = v;
            opt->paths.emplace_back(name, v);
            return true;
          }};
}

// An option that takes no value and sets a flag.
Option flag_option(const char* name, const char* help, bool* out) {
  // The handler can only switch the flag on; without the option, *out keeps what it held before.
  return {name, "", help, [out](const std::string&, std::string*) {
            *out = true;
            return true;
          }};
}

// A number from `min` to `max` (whole when `whole`), or the usage error `rule` names.
bool number_value(const std::string& v, double min, double max, bool whole, const std::string& rule, double* out,
                  std::string* error) {
  double n = 0;
  // The range test runs first and protects the conversion behind it: uint32_t(n) is defined only
  // for values that fit 32 bits, so the bounds of a whole number must lie within those. 2.5
  // converts to 2, differs from itself and is refused.
  if (!parse_number(v, min, max, &n) || (whole && n != double(uint32_t(n)))) {
    *error = rule + ", not '" + v + "'";
    return false;
  }
  *out = n;
  return true;
}

// The board, its drive and what the run shows, in the order --help lists them.
void add_board_and_output_options(std::vector<Option>* t, Options* opt) {
  t->push_back({"--board", "NAME", "board family: " + sim::family_names(" or ") + "\n(default: " +
                                   sim::family_name(DEFAULT_FAMILY) + ")",
                [opt](const std::string& v, std::string* error) {
                  auto f = sim::parse_family(v);
                  if (!f) {
                    *error = "unknown board '" + v + "' (" + sim::family_names() + ")";
                    return false;
                  }
                  // Replaces the whole board, its faults included. This is why --fault collects
                  // into ParseState and does not write to the board directly.
                  opt->config.board = sim::profile_for(*f);
                  return true;
                }});
  t->push_back(path_option("--dir", "DIR",
                           "an existing host folder serving as the current DOS drive and directory\n"
                           "(default: the current directory); nothing outside it is ever opened,\n"
                           "and only regular files in it are served",
                           &opt->config.directory, opt));
  t->push_back(path_option("--flash", "FILE",
                           "131,072-byte flash contents: loaded at power-on if FILE exists (it\n"
                           "must then be a writable regular file of exactly that size), else the\n"
                           "board's own: its factory image, a BIOS in the family's format; written\n"
                           "back when the run ends, through a temporary file in the same folder\n"
                           "(a symlink stays, the mode is kept). The chip's cells are kept beside\n"
                           "it in FILE.cells when the run leaves any between erased and programmed\n"
                           "(or depleted), or ends by a power cut or with an operation under way;\n"
                           "a run on FILE goes on with that chip (and its --chip-seed); a normal\n"
                           "end with every cell at margin removes FILE.cells. Without --flash the\n"
                           "board holds its factory image and nothing is written",
                           &opt->flash_file, opt));
  t->push_back({"--keys", "\"KEYS\"",
                "headless run with this key script: space-separated keys, a single\n"
                "character stands for itself (a Y / 1), names stand for keys:\n"
                "Enter Esc Space Tab Backspace Up Down Left Right PgUp PgDn Home End\n"
                "Ins Del F1..F10",
                [opt](const std::string& v, std::string* error) {
                  std::string bad;
                  auto keys = sim::parse_key_script(v, &bad);
                  if (!keys) {
                    *error = "unknown key '" + bad + "' in --keys";
                    return false;
                  }
                  opt->keys = *keys;
                  // Records that the option was given, separately from the keys themselves, so the
                  // two questions need not be answered from one field.
                  opt->have_keys = true;
                  return true;
                }});
  t->push_back(flag_option("--screen", "print the final 80x25 text screen as 25 lines of UTF-8", &opt->screen));
  t->push_back(flag_option("--screen-attrs",
                           "print the final screen's attribute bytes as 25 lines of 80 two-digit\n"
                           "hexadecimal values, after the --screen lines and before \"stdout: ...\"",
                           &opt->screen_attrs));
  t->push_back(path_option("--png", "FILE", "write the final screen as a 720x400 PNG picture", &opt->png_file, opt));
}

void add_trace_options(std::vector<Option>* t, Options* opt, ParseState* st) {
  t->push_back(path_option("--trace", "FILE",
                           "write one line per port access, flash-window access, recovery pause\n"
                           "and software interrupt, with the machine time; a full update writes\n"
                           "hundreds of MB, see --trace-only and --trace-compact",
                           &opt->trace_file, opt));
  t->push_back({"--trace-only", "LIST",
                "what --trace writes: a comma-separated list of ports, flash (memory\n"
                "cycles of the flash windows and option ROMs), pauses, dos (INT 20h and\n"
                "21h), bios (INT 10h, 15h, 16h) and ints (every software interrupt);\n"
                "ports=FIRST-LAST and flash=FIRST-LAST (hexadecimal) keep only that\n"
                "range of ports or physical addresses (default: everything)",
                [opt, st](const std::string& v, std::string* error) {
                  st->trace_only = true;
                  return parse_trace_selection(v, &opt->trace_selection, error);
                }});
  t->push_back(flag_option("--trace-compact", "write a run of equal events as one line, the first with \"xN to T us\"",
                           &opt->trace_selection.compact));
}

// The program, the drive's state and the machine's memory.
void add_program_options(std::vector<Option>* t, Options* opt) {
  t->push_back(path_option("--exe", "PROGRAM",
                           "run this real-mode DOS program (ROMFLASH.EXE, ROMSAVE.EXE, any MZ .EXE\n"
                           "or .COM) under x86 emulation on the same simulated PC, instead of the\n"
                           "host build",
                           &opt->exe_file, opt));
  t->push_back({"--cpu", "MODEL",
                "the processor model that runs --exe: interpreter (the project's own\n"
                "real-mode 386, the default) or unicorn (the Unicorn emulator, with its\n"
                "loop shortcuts); both make the same bus cycles at the same times",
                [opt](const std::string& v, std::string* error) {
                  if (!runner::parse_emulated_cpu(v, &opt->cpu)) {
                    *error = "unknown processor model '" + v + "' (interpreter, unicorn)";
                    return false;
                  }
                  return true;
                }});
  t->push_back({"--program", "NAME",
                "the program the host build runs: update (ROMFLASH, the default) or\n"
                "save (ROMSAVE, which saves the flash into a data file in --dir)",
                [opt](const std::string& v, std::string* error) {
                  if (v != "update" && v != "save") {
                    *error = "unknown program '" + v + "' (update, save)";
                    return false;
                  }
                  // update stores false, so parse_options objects to save together with --exe but
                  // lets --program update with --exe pass.
                  opt->save_program = v == "save";
                  return true;
                }});
  t->push_back(flag_option("--dir-readonly",
                           "the drive is write-protected: creating, writing or deleting a file\n"
                           "meets DOS's critical error (INT 24h) \"write protect\"",
                           &opt->config.dir_readonly));
  t->push_back({"--disk-free", "BYTES",
                "free space of the drive, 0 to 1457664 (default: a 1.44 MB diskette\n"
                "less the files in --dir); a write that does not fit is cut short",
                [opt](const std::string& v, std::string* error) {
                  double bytes = 0;
                  if (!number_value(v, 0, 1457664, true, "--disk-free takes a whole number of bytes from 0 to 1457664",
                                    &bytes, error))
                    return false;
                  // The conversion loses nothing, since number_value lets through only whole
                  // numbers up to 1457664.
                  opt->config.disk_free_bytes = uint32_t(bytes);
                  return true;
                }});
  t->push_back({"--memory", "KIB",
                "conventional memory free for programs, in KiB (default 580); at\n"
                "least what DOS needs to start the program (the message says how much)",
                [opt](const std::string& v, std::string* error) {
                  double kib = 0;
                  // Only the fixed bounds are tested here. What a particular program needs in
                  // order to start is not known at this point.
                  if (!number_value(v, 1, 608, true, "--memory takes a whole number of KiB from 1 to 608", &kib, error))
                    return false;
                  opt->config.dos_memory_kib = uint32_t(kib);
                  return true;
                }});
}

// Faults, the run's limits and the chip.
void add_fault_and_limit_options(std::vector<Option>* t, Options* opt, ParseState* st) {
  // Built from FAULT_KINDS, so a new entry there shows up in the help without a change here.
  std::string faults = fault_help();
  faults.pop_back();  // the last line's end is the table's
  t->push_back({"--fault", "NAME[=ARG]",
                "build a fault into the board; repeatable. A fault is refused on a\n"
                "board without the hardware it acts on. ADDR is a flash offset (data\n"
                "file offset) in hexadecimal, 0 to 1FFFF:\n" +
                    faults,
                [st](const std::string& v, std::string* error) {
                  // Has to come first: fault_setting takes the value for well formed, and
                  // fault_kinds.back() is this option's entry only once parse_fault has succeeded.
                  if (!parse_fault(v, &st->faults, &st->fault_kinds, error)) return false;
                  const FaultSetting set = fault_setting(*st->fault_kinds.back(), v);
                  // After rtc-fast=30, an rtc-fast=2 finds 30 under the same setting and is
                  // refused, while a second rtc-fast=30 passes. The new fault is in st->faults by
                  // then, but those reach the board only at the end of parse_options.
                  const auto before = st->fault_settings.find(set.what);
                  if (before != st->fault_settings.end() && before->second.first != set.value) {
                    *error = "--fault " + v + " contradicts --fault " + before->second.second + " given before it";
                    return false;
                  }
                  st->fault_settings[set.what] = {set.value, v};
                  // Pushed once per accepted fault, as its entry was in parse_fault, which keeps
                  // the two lists in step.
                  st->fault_specs.push_back(v);
                  return true;
                }, "", false, true});
  t->push_back({"--time-limit", "S", "stop the machine after S seconds of machine time (default 3600)",
                [opt](const std::string& v, std::string* error) {
                  return number_value(v, 0.001, 1e6, false, "--time-limit takes seconds from 0.001 to 1000000",
                                      &opt->config.time_limit_s, error);
                }});
  t->push_back({"--power-off-at", "S",
                "cut the power at machine time S seconds (to the nanosecond: at most 9\n"
                "decimals): the machine stops there and\n"
                "the --flash file gets what the chip's cells hold at that instant; a run\n"
                "that ends earlier ends as it does",
                [opt](const std::string& v, std::string* error) {
                  // A flag of its own marks the cut as wanted, because 0 is a valid moment and
                  // cannot stand for "none". A refused text changes neither field.
                  if (parse_seconds_ns(v, 1000000, &opt->power_off_at_ns)) {
                    opt->power_off = true;
                    return true;
                  }
                  *error = "--power-off-at takes a machine time in seconds from 0 to 1000000, to at most 9 "
                           "decimals, not '" + v + "'";
                  return false;
                }});
  t->push_back({"--reset-at", "S",
                "assert the board's reset at machine time S seconds (as --power-off-at):\n"
                "its latches clear, the flash's write path closes and 12 V goes off; on\n"
                "a board whose reset drives the chip's RP# (" + sim::families_with(sim::HW_RESET_DRIVES_RP) + ") the\n"
                "chip aborts what it was doing. The run ends there and the --flash file gets\n"
                "what the cells hold; with --power-off-at too, the earlier event happens",
                [opt](const std::string& v, std::string* error) {
                  // Goes through the same parser and limit as --power-off-at, so both moments are
                  // whole nanoseconds and can be compared exactly when both are given.
                  if (parse_seconds_ns(v, 1000000, &opt->reset_at_ns)) {
                    opt->reset = true;
                    return true;
                  }
                  *error = "--reset-at takes a machine time in seconds from 0 to 1000000, to at most 9 "
                           "decimals, not '" + v + "'";
                  return false;
                }});
  t->push_back({"--pace", "X",
                "run at X times the machine's own speed, in the live view and headless:\n"
                "--pace 1 is real time, so a 28 s update takes 28 s (X from 0.001 to\n"
                "1000000; default: as fast as the host can); a key wait is not counted",
                [opt](const std::string& v, std::string* error) {
                  return number_value(v, 0.001, 1e6, false, "--pace takes a speed from 0.001 to 1000000", &opt->pace,
                                      error);
                }});
  t->push_back({"--chip-seed", "N",
                "which specimen of its flash chip the board carries, 0 to\n"
                "18446744073709551615 (default 1): erase and program times are drawn\n"
                "from it, cell by cell; the same seed gives the same chip. With a\n"
                "FILE.cells beside --flash the seed kept there is used; another given\n"
                "here is a usage error",
                [opt](const std::string& v, std::string* error) {
                  char* end = nullptr;
                  // strtoull reports overflow through errno but does not clear it on success, so a
                  // value left by an earlier call would make a good seed look bad.
                  errno = 0;
                  // parse_number would not do: a double is exact only up to 53 bits, so
                  // neighbouring large seeds would become the same chip.
                  const unsigned long long seed = std::strtoull(v.c_str(), &end, 10);
                  // strtoull does not refuse -1 but wraps it to 18446744073709551615, hence the
                  // look at the first character. An empty text would read as 0, and letters or a
                  // fraction leave *end short of the terminator.
                  if (v.empty() || v[0] == '-' || *end != 0 || errno != 0) {
                    *error = "--chip-seed takes a whole number from 0 to 18446744073709551615, not '" + v + "'";
                    return false;
                  }
                  opt->config.chip_seed = seed;
                  // Tells a seed the user chose from the default of the same value, which matters
                  // when a FILE.cells brings a seed of its own.
                  opt->chip_seed_given = true;
                  return true;
                }});
}

// Every option of romflash-sim, in the order --help lists them; applying one fills `opt`
// and `st`.
std::vector<Option> option_table(Options* opt, ParseState* st) {
  // The handlers hold opt and st as plain pointers, so the table must not be used after either is
  // gone. Both callers build it as a temporary while their own objects are alive.
  std::vector<Option> t;
  add_board_and_output_options(&t, opt);
  add_trace_options(&t, opt, st);
  add_program_options(&t, opt);
  add_fault_and_limit_options(&t, opt, st);
  Option help = flag_option("--help", "this text", &opt->help);
  help.alias = "-h";
  t.push_back(help);
  t.push_back({"--", "", "the arguments after it are given to the program (for example /P or /B)",
               [opt](const std::string& v, std::string*) {
                 // Appends, so the program's arguments keep the order in which they are handed
                 // over.
                 opt->program_args.push_back(v);
                 return true;
               },
               "", true});
  return t;
}

// The options' help starts at this column.
constexpr size_t HELP_COLUMN = 20;

}  // namespace

std::string usage_text() {
  // The table needs targets for its handlers, though only its texts are wanted here. Both objects
  // are thrown away, so nothing set in them would reach the caller.
  Options opt;
  ParseState st;
  // The lists of families and the factory seeds are spliced in from the code; the rest, limits and
  // messages included, is prose to be kept in step by hand. In these raw strings a backslash
  // stands for itself, and a closing parenthesis directly before a double quote ends the string.
  return R"(Usage: romflash-sim [OPTIONS] [-- PROGRAM-ARGS...]

Runs the romflash program on a simulated PC system board. Without --keys, on a terminal,
the simulated screen is shown live and the keyboard is yours; with --keys the run is
headless and ends when the program waits for a key the script does not have.

Options:
)" + toolkit::option_help(option_table(&opt, &st), HELP_COLUMN) +
         R"(
An option's value is the next argument or follows '=' (--keys=Esc). An option given
twice with two values is a usage error naming both (the same value twice is fine); --fault
is repeatable, but two faults setting one thing to two values contradict each other
(rtc-fast=30 and rtc-fast=2; erase and erase-once). Hexadecimal values may be written
1FFFF, 0x1FFFF or 1FFFFh; other numbers are decimal, a whole one also 0x100 or 100h.

Every path is checked before the run starts: none may be empty, --dir an existing folder,
--exe an existing regular file, --flash (if it exists) a writable regular file of 131,072
bytes (a read-only one is refused: its owner protected it), the folders of --flash,
--trace and --png existing and writable, and no two of --flash, --trace, --png and --exe
naming one file (through symlinks too; only /dev/null takes two outputs). The flash file
is put in place last, after the trace and the picture are written. A FILE.cells beside
--flash that cannot be read (truncated, damaged, another format version) or holds the
other kind of chip is refused then (status 5); one whose SHA-256 of the flash file does
not match (a crash between writing the two, a flash file changed since) is ignored with
one "note:" line on standard error. romflash-dat info FILE describes it.

Without --flash, or with a --flash file not made yet, the board holds its factory image: a
BIOS in the family's format with the right check value, its bytes drawn from the family's
seed ()" + runner::factory_seeds_text() + R"(;
romflash-dat make --family F --random SEED makes it). ROMSAVE saves it as a file
ROMFLASH lists.

Output: with --screen the screen, then "stdout: ..." when the program wrote to standard
output (escaped; \a is the bell), "flash cells: P without margin, D depleted" when the run
left cells that are neither erased nor programmed with margin or that are over-erased (an
array read does not show them; on a boot-block flash board, cells an erase or a byte
program left partly done), "note: the folder holds N *.DAT files; ..." when --dir holds
more than the 16 the program's menu can list (it lists the first 16 it accepts, in the order DOS finds
them: here by host name; keep fewer there), "machine time: S s", then "result: R" when the
program showed a result window:
  updated      "System BIOS is updated."
  failed       "BIOS update failed."
  not changed  "BIOS ROM not changed." or "BIOS updating is not allowed."
  saved        ROMSAVE's "BIOS saved in ..."
  not saved    ROMSAVE's "BIOS not saved."
(on a boot-block flash board, which restarts without a window: "updated" when the program
read back every byte it programmed and found it so, "failed" when it erased or programmed the
flash and did not; no line when it left the flash alone or the run ended before the
restart), and last "outcome: exit N",
"outcome: halted", "outcome: restarted", "outcome: waiting for key",
"outcome: time limit", "outcome: power off at S s" or "outcome: running" (the emulated
processor faulted).

Every board has an RTC, a refresh toggle and a 12 V supply, so every board takes the four
timing faults. Promised ends: rtc-absent and refresh-stuck from power-on stop the
update before the flash is touched, with a window that says why ("Real time clock failed."
on a boot-block flash board, "Refresh timer stopped." on every board), then restart after a
key; a pulse board without its RTC updates all the same, with long erase pulses.
refresh-stuck=S during a pulse update ends it at once in "BIOS update failed." (no retry);
a boot-block board does not use the toggle once it has checked it. vpp-drop=S ends a pulse
update in "BIOS update failed." and a boot-block one in a restart, unless the flash was done
by S. rtc-fast=F: on pulse boards the erase pulses get F times shorter and more numerous
(the update still succeeds while the erase fits in 3000 pulses, to F = 28 with the default
--chip-seed); on a boot-block board the status time-out comes after 10/F s and an erase
that outlasts it fails (from F = 13 with the default --chip-seed).
Boot-block flash boards: )" + sim::families_with(sim::HW_BOOT_BLOCK_FLASH) + R"(; pulse boards: )" +
         sim::families_with(sim::HW_PULSE_FLASH) + R"(.

Exit status: the program's exit status; 0 after a halt or restart; 3 when the key script
ran out; 4 at the time limit or the power cut; 2 for a usage error (the reason, then a
line pointing here); 5 when a host file or folder cannot be used (one line naming it and
the reason; checked before the run, or when writing at its end), when the run was
interrupted (live view quit, at a key wait too, or SIGINT, SIGTERM or SIGHUP in any run,
also while an output such as a FIFO waits for its reader: the flash file is then not
written, nor FILE.cells), or when the report cannot be written to standard output; 6 when
the emulated processor faulted (--exe; the message says where).
)";
}

// On false, *error holds the reason and *opt may be partly filled, as handlers write to it while
// the arguments are being read; the caller should use it only after true.
bool parse_options(int argc, char** argv, Options* opt, std::string* error) {
  // Set before the arguments are read, so that a --board among them replaces it and a run without
  // one keeps it.
  opt->config.board = sim::profile_for(DEFAULT_FAMILY);
  ParseState st;
  // The program's own name is left out, which needs argc to be at least 1: with 0 the range would
  // begin behind its end.
  if (!toolkit::parse_options(option_table(opt, &st), std::vector<std::string>(argv + 1, argv + argc), error))
    return false;
  if (opt->save_program && !opt->exe_file.empty()) {
    *error = "--program save chooses a program of the host build, and --exe runs " + opt->exe_file +
             " instead: give one of them";
    return false;
  }
  // Both options only shape the trace and would have no effect without a file to write it to. When
  // both were given, the message names --trace-only.
  if (opt->trace_file.empty() && (st.trace_only || opt->trace_selection.compact)) {
    *error = std::string(st.trace_only ? "--trace-only" : "--trace-compact") + " needs --trace FILE";
    return false;
  }
  // Faults belong to whichever board was chosen, before or after them, and only to a board
  // that has what they act on.
  const sim::Family family = opt->config.board.family;
  // Stops at the first fault, in the order given, whose hardware the chosen board does not have,
  // and names the boards that have it.
  for (size_t k = 0; k < st.fault_kinds.size(); ++k) {
    if (takes(family, *st.fault_kinds[k])) continue;
    *error = "--fault " + st.fault_specs[k] + ": acts on " + st.fault_kinds[k]->hardware + ", which only " +
             board_names(*st.fault_kinds[k], true) + " boards have (the board is " + sim::family_name(family) + ")";
    return false;
  }
  // Comes after the loop, so the board gets its faults only when it takes all of them. The
  // assignment replaces whatever faults the profile carried.
  opt->config.board.faults = st.faults;
  return true;
}

}  // namespace romflash_sim
