// The emulated rows' second line: how many loop passes the emulated runner made itself, and
// for which loops (bench/README.md).
#pragma once
#include <string>

#include "tools/runner/emulated.h"

namespace romflash_bench {

// "  shortcuts: N passes (head 01A2Dh port 61h: N, head 018DCh port 71h: N replayed, ...)" or
// "  shortcuts: none": `replayed` marks a loop whose passes were made from their decoded
// instructions, the others in closed form.
std::string shortcut_line(const runner::ShortcutReport& report);

}  // namespace romflash_bench
