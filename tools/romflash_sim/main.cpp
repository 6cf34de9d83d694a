// romflash-sim: runs the program on a simulated board, interactively in the terminal or
// headless from a key script, and reports the screen, the machine time and the outcome.
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "sim/screen.h"
#include "tools/common/cli.h"
#include "tools/common/files.h"
#include "tools/romflash_sim/options.h"
#include "tools/runner/dos_loader.h"
#include "tools/runner/session.h"

namespace {

constexpr int STATUS_OUT_OF_KEYS = 3;
constexpr int STATUS_USAGE = 2;
constexpr int STATUS_TIME_LIMIT = 4;
constexpr int STATUS_HOST_ERROR = 5;
constexpr int STATUS_PROCESSOR_FAULT = 6;

// A headless run notices SIGINT, SIGTERM and SIGHUP as the live view notices its quit key:
// the machine stops at its next check, and nothing is written.
volatile std::sig_atomic_t g_host_signal = 0;
void on_host_signal(int) { g_host_signal = 1; }
constexpr uint64_t SIGNAL_CHECK_NS = 1000000;  // every millisecond of machine time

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

const toolkit::ToolConventions TOOL{"romflash-sim", STATUS_USAGE, STATUS_HOST_ERROR, STATUS_HOST_ERROR};

// Every path the run will use, checked before it starts: a run may take minutes, and its
// results must not be lost to a folder that is missing at the end.
bool check_paths(const romflash_sim::Options& opt) {
  std::string why;
  const auto refuse = [&](const char* option, const std::string& path) {
    toolkit::input_error(TOOL, option, path, why);
    return false;
  };
  if (!(why = toolkit::check_folder(opt.config.directory)).empty()) return refuse("--dir", opt.config.directory);
  if (!opt.exe_file.empty() && !(why = toolkit::check_input_file(opt.exe_file)).empty())
    return refuse("--exe", opt.exe_file);
  if (!opt.flash_file.empty() &&
      !(why = toolkit::check_replaceable_file(opt.flash_file, sim::FLASH_SIZE, "a flash image file")).empty())
    return refuse("--flash", opt.flash_file);
  if (!opt.trace_file.empty() && !(why = toolkit::check_output_file(opt.trace_file)).empty())
    return refuse("--trace", opt.trace_file);
  if (!opt.png_file.empty() && !(why = toolkit::check_output_file(opt.png_file)).empty())
    return refuse("--png", opt.png_file);
  if (!opt.png_file.empty() && !romflash_sim::screen_png_ready(&why)) {
    toolkit::report(TOOL, "--png: " + why);
    return false;
  }
  return true;
}

// The program the session runs and the memory it needs, and the flash it starts with; a
// status to end with, or 0 when the run can start.
int prepare_session(runner::Session& session, const romflash_sim::Options& opt) {
  std::string error;
  if (opt.power_off_at_s >= 0) session.machine().power_off_at(uint64_t(opt.power_off_at_s * 1e9));
  if (opt.save_program) session.set_host_program(host::Program::Save);
  uint32_t need_kib = runner::host_build_memory_needed_kib();
  std::string program_name = "the program";
  if (!opt.exe_file.empty()) {
    if (!session.use_program_file(opt.exe_file, &error)) {
      toolkit::report(TOOL, "--exe " + error);
      return STATUS_HOST_ERROR;
    }
    runner::DosProgram program;
    runner::read_dos_program(opt.exe_file, &program, &error);
    need_kib = runner::memory_needed_kib(program);
    program_name = opt.exe_file;
  }
  if (opt.config.dos_memory_kib < need_kib)
    return toolkit::usage_error(TOOL, "--memory " + std::to_string(opt.config.dos_memory_kib) + ": " + program_name +
                                          " needs at least " + std::to_string(need_kib) +
                                          " KiB for DOS to start it (its process block: PSP and load image, and "
                                          "an EXE header's minimum)");
  if (!opt.flash_file.empty() && access(opt.flash_file.c_str(), F_OK) == 0 &&
      !session.load_flash(opt.flash_file, &error)) {
    toolkit::report(TOOL, "--flash " + error);
    return STATUS_HOST_ERROR;
  }
  return 0;
}

// The run itself, live or from the key script; a status to end with, or 0 when it ended and
// its results are to be written.
int run_machine(runner::Session& session, const romflash_sim::Options& opt) {
  std::string error;
  const bool interactive = !opt.have_keys && isatty(STDIN_FILENO) && isatty(STDOUT_FILENO);
  if (interactive) {
    if (!romflash_sim::run_interactive(session, opt, &error)) {
      toolkit::report(TOOL, error);
      return STATUS_HOST_ERROR;
    }
    return 0;
  }
  std::signal(SIGINT, on_host_signal);
  std::signal(SIGTERM, on_host_signal);
  std::signal(SIGHUP, on_host_signal);
  session.set_keys(opt.keys);
  sim::Machine& machine = session.machine();
  machine.set_periodic(SIGNAL_CHECK_NS, [&machine] {
    if (g_host_signal) machine.stop(sim::StopReason::Interrupted);
  });
  session.run(opt.program_args);
  machine.set_periodic(0, nullptr);
  if (g_host_signal) {
    char when[64];
    std::snprintf(when, sizeof when, "%.6f", session.machine_seconds());
    toolkit::report(TOOL, std::string("run interrupted at machine time ") + when +
                              " s; flash file, picture and report not written");
    return STATUS_HOST_ERROR;
  }
  return 0;
}

// The report on standard output, and the tool's exit status for the run's end.
int report_run(runner::Session& session, const romflash_sim::Options& opt) {
  const sim::Machine& m = session.machine();
  if (opt.screen) std::fputs(sim::ScreenCapture(m).text().c_str(), stdout);
  if (opt.screen_attrs) std::fputs(sim::ScreenCapture(m).attribute_map().c_str(), stdout);
  const std::string& out = m.dos().standard_output();
  if (!out.empty()) std::printf("stdout: \"%s\"\n", escaped(out).c_str());
  // Cells an array read cannot tell apart from good ones: a run that leaves any has not
  // erased or programmed the chip with margin.
  {
    sim::FlashChip& chip = session.machine().board().flash_chip();
    const unsigned partial = chip.cells_without_margin(), depleted = chip.depleted_cells();
    if (partial != 0 || depleted != 0)
      std::printf("flash cells: %u without margin, %u depleted\n", partial, depleted);
  }
  std::printf("machine time: %.6f s\n", session.machine_seconds());
  std::printf("outcome: %s\n", session.outcome().c_str());
  std::fflush(stdout);

  if (!session.run_error().empty()) {
    toolkit::report(TOOL, session.run_error());
    return STATUS_PROCESSOR_FAULT;
  }
  switch (m.stop_reason()) {
    case sim::StopReason::Exit: return m.exit_status();
    case sim::StopReason::WaitingForKey: return STATUS_OUT_OF_KEYS;
    case sim::StopReason::TimeLimit:
    case sim::StopReason::PowerOff: return STATUS_TIME_LIMIT;
    default: return 0;
  }
}

int run(int argc, char** argv) {
  romflash_sim::Options opt;
  std::string error;
  if (!romflash_sim::parse_options(argc, argv, &opt, &error)) return toolkit::usage_error(TOOL, error);
  if (opt.help) {
    std::fputs(romflash_sim::usage_text().c_str(), stdout);
    return 0;
  }
  if (!check_paths(opt)) return STATUS_HOST_ERROR;

  runner::Session session(opt.config);
  if (const int status = prepare_session(session, opt)) return status;
  std::FILE* trace = nullptr;
  if (!opt.trace_file.empty()) {
    trace = std::fopen(opt.trace_file.c_str(), "w");
    if (!trace) return toolkit::input_error(TOOL, "--trace", opt.trace_file, std::strerror(errno));
    static char trace_buffer[1 << 16];
    std::setvbuf(trace, trace_buffer, _IOFBF, sizeof trace_buffer);
    session.machine().trace().stream_to(trace, opt.trace_selection);
  }
  if (const int status = run_machine(session, opt)) return status;

  if (trace) {
    session.machine().trace().finish_stream();
    if (std::fclose(trace) != 0)
      return toolkit::input_error(TOOL, "--trace", opt.trace_file, std::string("cannot write: ") + std::strerror(errno));
  }
  if (!opt.flash_file.empty() && !session.save_flash(opt.flash_file, &error)) {
    toolkit::report(TOOL, "--flash " + error);
    return STATUS_HOST_ERROR;
  }
  if (!opt.png_file.empty() && !romflash_sim::write_screen_png(session.machine(), opt.png_file, &error)) {
    toolkit::report(TOOL, "--png " + error);
    return STATUS_HOST_ERROR;
  }
  return report_run(session, opt);
}

}  // namespace

int main(int argc, char** argv) {
  return toolkit::guarded_main(TOOL, [&] { return run(argc, argv); });
}
