// romflash-sim: runs the program on a simulated board, interactively in the terminal or
// headless from a key script, and reports the screen, the machine time and the outcome.
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "sim/screen.h"
#include "tools/common/cli.h"
#include "tools/common/files.h"
#include "tools/romflash_sim/options.h"
#include "tools/runner/chip_state_file.h"
#include "tools/runner/dos_loader.h"
#include "tools/runner/pace.h"
#include "tools/runner/session.h"

namespace {

constexpr int STATUS_OUT_OF_KEYS = 3;
constexpr int STATUS_USAGE = 2;
constexpr int STATUS_TIME_LIMIT = 4;
constexpr int STATUS_HOST_ERROR = 5;
constexpr int STATUS_PROCESSOR_FAULT = 6;

const toolkit::ToolConventions TOOL{"romflash-sim", STATUS_USAGE, STATUS_HOST_ERROR, STATUS_HOST_ERROR};

// A headless run notices SIGINT, SIGTERM and SIGHUP as the live view notices its quit key:
// the machine stops at its next check, and nothing is written. The handlers do not restart
// system calls, so that an open or a write blocked on an output (a FIFO nobody reads) ends
// on the signal too.
volatile std::sig_atomic_t g_host_signal = 0;
void on_host_signal(int) { g_host_signal = 1; }
constexpr uint64_t SIGNAL_CHECK_NS = 1000000;  // every millisecond of machine time

void catch_host_signals() {
  struct sigaction sa{};
  sa.sa_handler = on_host_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);
}

int interrupted_while(const std::string& what) {
  toolkit::report(TOOL, "interrupted while " + what + "; flash file, picture and report not written");
  return STATUS_HOST_ERROR;
}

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

// Every path the run will use, checked before it starts: a run may take minutes, and its
// results must not be lost to a folder that is missing at the end, nor land on a file the
// user did not ask to have replaced.
bool check_paths(const romflash_sim::Options& opt) {
  std::string why;
  const auto refuse = [&](const std::string& option, const std::string& path) {
    toolkit::input_error(TOOL, option, path.empty() ? "\"\"" : path, why);
    return false;
  };
  for (const auto& [option, path] : opt.paths) {
    why = "an empty path";
    if (path.empty()) return refuse(option, path);
  }
  if (!(why = toolkit::check_folder(opt.config.directory)).empty()) return refuse("--dir", opt.config.directory);
  if (!opt.exe_file.empty() && !(why = toolkit::check_input_file(opt.exe_file)).empty())
    return refuse("--exe", opt.exe_file);
  if (!opt.flash_file.empty() &&
      (!(why = toolkit::check_replaceable_file(opt.flash_file, sim::FLASH_SIZE, "a flash image file")).empty() ||
       !(why = toolkit::check_writable_file(opt.flash_file)).empty()))
    return refuse("--flash", opt.flash_file);
  if (!opt.trace_file.empty() && !(why = toolkit::check_output_file(opt.trace_file)).empty())
    return refuse("--trace", opt.trace_file);
  if (!opt.png_file.empty() && !(why = toolkit::check_output_file(opt.png_file)).empty())
    return refuse("--png", opt.png_file);
  // One file under two options would have one output written over another (or over the
  // program read), whatever the spelling or symlink; only the null device takes both.
  const std::pair<const char*, const std::string*> files[] = {
      {"--flash", &opt.flash_file}, {"--trace", &opt.trace_file}, {"--png", &opt.png_file}, {"--exe", &opt.exe_file}};
  for (size_t a = 0; a < std::size(files); ++a) {
    for (size_t b = a + 1; b < std::size(files); ++b) {
      const std::string &pa = *files[a].second, &pb = *files[b].second;
      if (pa.empty() || pb.empty() || toolkit::is_null_device(pa)) continue;
      if (toolkit::file_identity(pa) != toolkit::file_identity(pb)) continue;
      why = std::string("is the same file as ") + files[b].first + " " + pb + "; give each output a file of its own";
      return refuse(files[a].first, pa);
    }
  }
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
  if (opt.power_off) session.machine().power_off_at(opt.power_off_at_ns);
  if (opt.reset) session.machine().reset_at(opt.reset_at_ns);
  if (opt.save_program) session.set_host_program(host::Program::Save);
  session.set_cpu(opt.cpu);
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
  if (!opt.flash_file.empty() && access(opt.flash_file.c_str(), F_OK) == 0) {
    if (!session.load_flash(opt.flash_file, &error)) {
      toolkit::report(TOOL, "--flash " + error);
      return STATUS_HOST_ERROR;
    }
  } else {
    session.load_factory_image();  // a fresh board holds the BIOS it left the factory with
  }
  session.watch_result();
  return 0;
}

// The program's menu lists at most 16 data files, the first it accepts in the order DOS
// finds them: more *.DAT names than that in the folder, and some file (an owner's saved
// BIOS among them) may never be shown. The count, when it is over 16, else 0.
constexpr size_t MENU_FILES = 16;
size_t data_files_beyond_menu(runner::Session& session) {
  size_t n = 0;
  for (const sim::DosEntry& e : session.machine().dos().list_directory())
    if (!(e.attribute & (dos_api::ATTR_HIDDEN | dos_api::ATTR_SYSTEM | dos_api::ATTR_DIRECTORY)) &&
        sim::Dos::matches_pattern(e.dos_name, "*.DAT"))
      ++n;
  return n > MENU_FILES ? n : 0;
}

// The run itself, live or from the key script; a status to end with, or 0 when it ended and
// its results are to be written.
int run_machine(runner::Session& session, const romflash_sim::Options& opt) {
  std::string error;
  const bool interactive = !opt.have_keys && isatty(STDIN_FILENO) && isatty(STDOUT_FILENO);
  if (interactive) {
    const bool ran = romflash_sim::run_interactive(session, opt, &error);
    catch_host_signals();  // the view had its own handlers
    if (!ran) {
      toolkit::report(TOOL, error);
      return STATUS_HOST_ERROR;
    }
    return 0;
  }
  catch_host_signals();
  session.set_keys(opt.keys);
  sim::Machine& machine = session.machine();
  runner::Pacer pacer(opt.pace);
  pacer.restart(machine.clock().now_ns());
  machine.set_periodic(SIGNAL_CHECK_NS, [&machine, &pacer] {
    if (!g_host_signal) pacer.keep_pace(machine.clock().now_ns(), [] { return g_host_signal != 0; });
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
int report_run(runner::Session& session, const romflash_sim::Options& opt, size_t data_files) {
  const sim::Machine& m = session.machine();
  if (opt.screen) std::fputs(sim::ScreenCapture(m).text().c_str(), stdout);
  if (opt.screen_attrs) std::fputs(sim::ScreenCapture(m).attribute_map().c_str(), stdout);
  const std::string& out = m.dos().standard_output();
  if (!out.empty()) std::printf("stdout: \"%s\"\n", escaped(out).c_str());
  // Cells an array read cannot tell apart from good ones: a run that leaves any has not
  // erased or programmed the chip with margin.
  {
    sim::FlashChip& chip = session.machine().board().flash_chip();
    const unsigned partial = chip.partial_cells(), depleted = chip.depleted_cells();
    if (partial != 0 || depleted != 0)
      std::printf("flash cells: %u without margin, %u depleted\n", partial, depleted);
  }
  if (data_files)
    std::printf("note: the folder holds %zu *.DAT files; the program lists at most %zu, the first it accepts in "
                "the order DOS finds them, so keep fewer in the folder\n",
                data_files, MENU_FILES);
  std::printf("machine time: %.6f s\n", session.machine_seconds());
  const std::string result = session.result();
  if (!result.empty()) std::printf("result: %s\n", result.c_str());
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
    case sim::StopReason::PowerOff:
    case sim::StopReason::Reset: return STATUS_TIME_LIMIT;
    default: return 0;
  }
}

// Opens the trace file (a FIFO's open waits for its reader) and streams the machine's trace
// into it; null with the status to end with in *status.
std::FILE* open_trace(runner::Session& session, const romflash_sim::Options& opt, int* status) {
  std::FILE* trace = std::fopen(opt.trace_file.c_str(), "w");
  if (!trace) {
    *status = errno == EINTR && g_host_signal ? interrupted_while("opening --trace " + opt.trace_file)
                                               : toolkit::input_error(TOOL, "--trace", opt.trace_file, std::strerror(errno));
    return nullptr;
  }
  static char trace_buffer[1 << 16];
  std::setvbuf(trace, trace_buffer, _IOFBF, sizeof trace_buffer);
  session.machine().trace().stream_to(trace, opt.trace_selection);
  return trace;
}

// The run's outputs after it ended: the trace's end, the picture, and the flash file, which
// is made ready first and put in place last, so that a picture that cannot be written (or a
// signal while a FIFO waits for its reader) leaves the flash file as it was. 0 when all are
// written.
int write_outputs(runner::Session& session, const romflash_sim::Options& opt, std::FILE* trace,
                  const runner::ChipStateStart& cells) {
  std::string error;
  if (trace) {
    session.machine().trace().finish_stream();
    if (std::fclose(trace) != 0) {
      if (g_host_signal) return interrupted_while("writing --trace " + opt.trace_file);
      return toolkit::input_error(TOOL, "--trace", opt.trace_file, std::string("cannot write: ") + std::strerror(errno));
    }
  }
  if (!opt.png_file.empty() && !romflash_sim::write_screen_png(session.machine(), opt.png_file, &error)) {
    if (g_host_signal) return interrupted_while("writing --png " + opt.png_file);
    toolkit::report(TOOL, "--png " + error + "; the flash file is not written");
    return STATUS_HOST_ERROR;
  }
  if (g_host_signal) return interrupted_while("writing the outputs");
  // The flash file (and the chip's state beside it) goes in place last, once the other
  // outputs are written, so that a failed picture or trace leaves it as it was.
  if (!opt.flash_file.empty() && !runner::save_flash_with_state(session, opt.flash_file, &error, &cells)) {
    toolkit::report(TOOL, "--flash " + error);
    return STATUS_HOST_ERROR;
  }
  return 0;
}

int run(int argc, char** argv) {
  romflash_sim::Options opt;
  std::string error;
  if (!romflash_sim::parse_options(argc, argv, &opt, &error)) return toolkit::usage_error(TOOL, error);
  if (opt.help) {
    std::fputs(romflash_sim::usage_text().c_str(), stdout);
    return 0;
  }
  catch_host_signals();
  if (!check_paths(opt)) return STATUS_HOST_ERROR;
  // The chip kept beside the flash file: checked now, continued once the board is built.
  const runner::ChipStateStart cells =
      runner::check_chip_state(opt.flash_file, opt.config.board, opt.chip_seed_given, &opt.config.chip_seed);

  runner::Session session(opt.config);
  if (const int status = prepare_session(session, opt)) return status;
  runner::apply_chip_state(session, cells, opt.flash_file);
  const std::string left_by = runner::left_by_line(cells, opt.config.board, session.machine().board().flash_contents());
  if (!left_by.empty()) {
    std::printf("%s\n", left_by.c_str());
    std::fflush(stdout);
  }
  const size_t data_files = data_files_beyond_menu(session);
  std::FILE* trace = nullptr;
  if (!opt.trace_file.empty()) {
    int status = 0;
    if (!(trace = open_trace(session, opt, &status))) return status;
  }
  if (const int status = run_machine(session, opt)) return status;
  if (const int status = write_outputs(session, opt, trace, cells)) return status;
  return report_run(session, opt, data_files);
}

}  // namespace

int main(int argc, char** argv) {
  return toolkit::guarded_main(TOOL, [&] { return run(argc, argv); });
}
