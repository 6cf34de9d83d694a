// Command line of romflash-dat: the command, its options and its files, checked before
// any file is touched.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sim/board.h"

namespace romflash_dat {

struct Options {
  std::optional<sim::Family> family;
  std::optional<uint8_t> fill;
  std::optional<uint32_t> seed;
  std::optional<uint64_t> size;
  bool wrong_check = false;
  bool force = false;
  bool replace = false;  // make: an existing OUT may be replaced
  std::vector<std::string> files;
};

struct Command {
  enum Kind { Help, Info, Stamp, Make } kind = Help;
  std::vector<std::string> args;  // everything after the command (info: its FILEs)
  Options options;                // stamp and make
};

// The whole command line after the program name. False with the one-line reason on a usage
// error; *error is empty on entry.
bool parse_command_line(const std::vector<std::string>& args, Command* command, std::string* error);
std::string usage_text();

}  // namespace romflash_dat
