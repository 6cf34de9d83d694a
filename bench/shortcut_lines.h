// The emulated rows' second line: how many loop passes the emulated runner made itself, and
// for which loops (bench/README.md).
#pragma once
#include <string>

#include "tools/runner/emulated.h"

namespace romflash_bench {

// "  shortcuts: N passes (head 1A2Dh port 61h: N, ...)" or "  shortcuts: none".
std::string shortcut_line(const runner::ShortcutReport& report);

}  // namespace romflash_bench
