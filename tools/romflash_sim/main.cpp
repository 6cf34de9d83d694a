// romflash-sim: runs the program on a simulated board, interactively in the terminal or
// headless from a key script, and reports the screen, the machine time and the outcome.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "sim/screen.h"
#include "tools/romflash_sim/options.h"
#include "tools/runner/session.h"

namespace {

constexpr int STATUS_OUT_OF_KEYS = 3;
constexpr int STATUS_USAGE = 2;
constexpr int STATUS_TIME_LIMIT = 4;
constexpr int STATUS_HOST_ERROR = 5;
constexpr int STATUS_PROCESSOR_FAULT = 6;

std::string escaped(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else if (c == '\a') out += "\\a";
    else if (c == '\\') out += "\\\\";
    else if (c == '"') out += "\\\"";
    else if (c < 0x20 || c >= 0x7F) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02X", c);
      out += buf;
    } else {
      out.push_back(char(c));
    }
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  romflash_sim::Options opt;
  std::string error;
  if (!romflash_sim::parse_options(argc, argv, &opt, &error)) {
    std::fprintf(stderr, "romflash-sim: %s\nTry 'romflash-sim --help'.\n", error.c_str());
    return STATUS_USAGE;
  }
  if (opt.help) {
    std::fputs(romflash_sim::usage_text().c_str(), stdout);
    return 0;
  }

  runner::Session session(opt.config);
  if (!opt.exe_file.empty() && !session.use_program_file(opt.exe_file, &error)) {
    std::fprintf(stderr, "romflash-sim: %s\n", error.c_str());
    return STATUS_HOST_ERROR;
  }
  if (!opt.flash_file.empty() && access(opt.flash_file.c_str(), F_OK) == 0 &&
      !session.load_flash(opt.flash_file, &error)) {
    std::fprintf(stderr, "romflash-sim: %s\n", error.c_str());
    return STATUS_HOST_ERROR;
  }
  std::FILE* trace = nullptr;
  if (!opt.trace_file.empty()) {
    trace = std::fopen(opt.trace_file.c_str(), "w");
    if (!trace) {
      std::fprintf(stderr, "romflash-sim: cannot write trace file %s\n", opt.trace_file.c_str());
      return STATUS_HOST_ERROR;
    }
    static char trace_buffer[1 << 16];
    std::setvbuf(trace, trace_buffer, _IOFBF, sizeof trace_buffer);
    session.machine().trace().stream_to(trace);
  }

  const bool interactive = !opt.have_keys && isatty(STDIN_FILENO) && isatty(STDOUT_FILENO);
  if (interactive) {
    if (!romflash_sim::run_interactive(session, opt, &error)) {
      std::fprintf(stderr, "romflash-sim: %s\n", error.c_str());
      return STATUS_HOST_ERROR;
    }
  } else {
    session.set_keys(opt.keys);
    session.run(opt.program_args);
  }

  if (trace) std::fclose(trace);
  if (!opt.flash_file.empty() && !session.save_flash(opt.flash_file, &error)) {
    std::fprintf(stderr, "romflash-sim: %s\n", error.c_str());
    return STATUS_HOST_ERROR;
  }
  if (!opt.png_file.empty() && !romflash_sim::write_screen_png(session.machine(), opt.png_file, &error)) {
    std::fprintf(stderr, "romflash-sim: %s\n", error.c_str());
    return STATUS_HOST_ERROR;
  }

  const sim::Machine& m = session.machine();
  if (opt.screen) std::fputs(sim::ScreenCapture(m).text().c_str(), stdout);
  if (opt.screen_attrs) std::fputs(sim::ScreenCapture(m).attribute_map().c_str(), stdout);
  const std::string& out = m.dos().standard_output();
  if (!out.empty()) std::printf("stdout: \"%s\"\n", escaped(out).c_str());
  // Cells an array read cannot tell apart from good ones: a run that leaves any has not
  // erased or programmed the chip with margin.
  if (sim::PulseFlashChip* chip = session.machine().board().pulse_flash()) {
    const unsigned partial = chip->partial_cells(), depleted = chip->depleted_cells();
    if (partial != 0 || depleted != 0)
      std::printf("flash cells: %u without margin, %u depleted\n", partial, depleted);
  }
  std::printf("machine time: %.6f s\n", session.machine_seconds());
  std::printf("outcome: %s\n", session.outcome().c_str());
  std::fflush(stdout);

  if (!session.run_error().empty()) {
    std::fprintf(stderr, "romflash-sim: %s\n", session.run_error().c_str());
    return STATUS_PROCESSOR_FAULT;
  }
  switch (m.stop_reason()) {
    case sim::StopReason::Exit: return m.exit_status();
    case sim::StopReason::WaitingForKey: return STATUS_OUT_OF_KEYS;
    case sim::StopReason::TimeLimit: return STATUS_TIME_LIMIT;
    default: return 0;
  }
}
