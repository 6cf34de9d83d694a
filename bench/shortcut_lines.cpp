#include "bench/shortcut_lines.h"

#include <cstdio>

namespace romflash_bench {

std::string shortcut_line(const runner::ShortcutReport& report) {
  if (report.loops.empty()) return "  shortcuts: none";
  char buf[96];
  std::snprintf(buf, sizeof buf, "  shortcuts: %llu passes (", static_cast<unsigned long long>(report.passes()));
  std::string line = buf;
  for (size_t i = 0; i < report.loops.size(); ++i) {
    const runner::LoopShortcut& l = report.loops[i];
    std::snprintf(buf, sizeof buf, "%shead %05Xh port %02Xh: %llu", i ? ", " : "", unsigned(l.head), unsigned(l.port),
                  static_cast<unsigned long long>(l.passes));
    line += buf;
    if (l.replayed == l.passes) {
      line += " replayed";
    } else if (l.replayed != 0) {
      std::snprintf(buf, sizeof buf, " (%llu replayed)", static_cast<unsigned long long>(l.replayed));
      line += buf;
    }
  }
  return line + ")";
}

}  // namespace romflash_bench
