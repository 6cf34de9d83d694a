#include "tools/common/cli.h"

#include <sched.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <thread>

namespace toolkit {

std::string one_line(const std::string& text) {
  std::string out;
  for (const char c : text) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (u >= 0x20 && u != 0x7F) {
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02X", unsigned(u));
      out += buf;
    }
  }
  return out;
}

int usage_error(const ToolConventions& tool, const std::string& reason) {
  std::fflush(stdout);
  std::fprintf(stderr, "%s: %s\nTry '%s --help'.\n", tool.name, one_line(reason).c_str(), tool.name);
  return tool.usage_status;
}

void report(const ToolConventions& tool, const std::string& message) {
  std::fflush(stdout);
  std::fprintf(stderr, "%s: %s\n", tool.name, one_line(message).c_str());
}

int input_error(const ToolConventions& tool, const std::string& option, const std::string& path,
                const std::string& reason) {
  report(tool, (option.empty() ? "" : option + " ") + path + ": " + reason);
  return tool.input_status;
}

// A report that did not reach standard output (a full disk, a closed pipe) is a failure the
// caller must hear of: the status would otherwise say all went well.
int with_output_checked(const ToolConventions& tool, int status) {
  errno = 0;
  const bool flushed = std::fflush(stdout) == 0;
  const int err = errno;
  if (flushed && !std::ferror(stdout)) return status;
  std::fprintf(stderr, "%s: standard output: cannot write (%s)\n", tool.name,
               err != 0 ? std::strerror(err) : "write error");
  return tool.input_status;
}

int guarded_main(const ToolConventions& tool, const std::function<int()>& body) {
  try {
    return with_output_checked(tool, body());
  } catch (const UsageError& e) {
    return usage_error(tool, e.what());
  } catch (const InputError& e) {
    report(tool, e.what());
    return tool.input_status;
  } catch (const std::bad_alloc&) {
    report(tool, "out of host memory");
  } catch (const std::exception& e) {
    report(tool, e.what());
  } catch (...) {
    report(tool, "stopped by an unexpected error");
  }
  return tool.internal_status;
}

unsigned usable_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return unsigned(CPU_COUNT(&set));
  const unsigned n = std::thread::hardware_concurrency();
  return n ? n : 1;
}

}  // namespace toolkit
