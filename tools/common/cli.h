// The conventions every host tool keeps towards its user: a usage error is one line with the
// reason and a pointer to --help, a bad input path is one line naming the path and what is
// wrong with it, and nothing escapes main as an uncaught exception. Each tool states its
// statuses once, in a ToolConventions, and reports through these functions.
#pragma once
#include <functional>
#include <stdexcept>
#include <string>

namespace toolkit {

struct ToolConventions {
  const char* name;     // "romflash-sim": the prefix of every message and the --help pointer
  int usage_status;     // the command line is wrong
  int input_status;     // a path or file given cannot be used
  int internal_status;  // anything else that stops the tool
};

// The text with its control characters (a newline or carriage return in an argument the
// message quotes) written as \n, \r, \t or \xNN, so that a message stays one line.
std::string one_line(const std::string& text);

// "NAME: REASON" then "Try 'NAME --help'." on standard error; returns the usage status.
int usage_error(const ToolConventions& tool, const std::string& reason);
// "NAME: MESSAGE" on standard error (standard output flushed first, so the two stay in order).
void report(const ToolConventions& tool, const std::string& message);
// report() of "OPTION PATH: REASON" (or "PATH: REASON" without an option); returns the
// input status.
int input_error(const ToolConventions& tool, const std::string& option, const std::string& path,
                const std::string& reason);

// Thrown anywhere below main to end the tool the documented way.
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
struct InputError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Runs the tool's body and is its last handler: UsageError ends as a usage error,
// InputError with the input status, any other exception with its reason and the internal
// status. Standard output that could not be written ends with the input status too, after
// "NAME: standard output: cannot write (REASON)".
int guarded_main(const ToolConventions& tool, const std::function<int()>& body);

// The processors this process may run on (its CPU affinity, which taskset or a container
// narrows), not all the machine has: a tool that runs work side by side starts that many.
unsigned usable_processors();

}  // namespace toolkit
