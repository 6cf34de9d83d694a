#include "tools/romflash_dat/options.h"

#include <cstdlib>

#include "tools/common/options.h"

namespace romflash_dat {

using sim::Family;

namespace {

// Decimal, 0x-prefixed or h-suffixed hexadecimal.
std::optional<uint64_t> parse_number(const std::string& text) { return toolkit::parse_unsigned(text, false, ~uint64_t(0)); }

using toolkit::Option;





Option family_option(Options* o, const char* help) {
  return {"--family", "F", help, [o](const std::string& v, std::string* error) {
            o->family = sim::parse_family(v);
            if (!o->family) {
              *error = "unknown family '" + v + "' (families: " + sim::family_names() + ")";
              return false;
            }
            return true;
          }};
}

Option flag_option(const char* name, const char* help, bool* flag) {
  return {name, "", help, [flag](const std::string&, std::string*) {
            *flag = true;
            return true;
          }};
}

std::vector<Option> stamp_options(Options* o) {
  return {family_option(o, "the family whose check value is written"),
          flag_option("--force", "write it even where a board of family F would not list the file\n"
                                 "(a warning says so)", &o->force)};
}

std::vector<Option> make_options(Options* o) {
  return {
      family_option(o, "the family the image is for: its mark or signature and POS ID"),
      {"--fill", "BYTE", "every byte BYTE (default FFh)",
       [o](const std::string& v, std::string* error) {
         const auto n = parse_number(v);
         if (!n || *n > 0xFF) {
           *error = "--fill wants a byte value, 0 to 255 (for example 0xFF or FFh), not '" + v + "'";
           return false;
         }
         o->fill = uint8_t(*n);
         return true;
       }},
      {"--random", "SEED", "bytes drawn from SEED instead",
       [o](const std::string& v, std::string* error) {
         const auto n = parse_number(v);
         if (!n || *n > 0xFFFFFFFFu) {
           *error = "--random wants a seed from 0 to 4294967295, not '" + v + "'";
           return false;
         }
         o->seed = uint32_t(*n);
         return true;
       }},
      {"--size", "N", "write N bytes instead of 131072 (a short file, or one padded with\n"
                      "the fill byte, FFh for --random)",
       [o](const std::string& v, std::string* error) {
         const auto n = parse_number(v);
         if (!n || *n > 0x1000000) {
           *error = "--size wants a byte count up to 16 MiB, not '" + v + "'";
           return false;
         }
         o->size = *n;
         return true;
       }},
      flag_option("--wrong-check", "store a check value that does not match", &o->wrong_check),
      flag_option("--replace", "replace OUT if it exists (without it, an existing OUT is refused)", &o->replace),
  };
}

std::string needs_value(const std::string& option) { return option + " needs a value"; }
std::string unknown_option(const std::string& argument) { return "unknown option " + argument; }
const toolkit::OptionWording WORDING{needs_value, unknown_option};

// The options a command's table holds, and its FILE operands; false with a message on
// anything else.
bool parse_options(const std::vector<Option>& table, const std::vector<std::string>& args, Options* o,
                   std::string* error) {
  return toolkit::parse_options(table, args, error, WORDING, [o](const std::string& a) { o->files.push_back(a); });
}

// The options' help starts at this column, below the command they belong to.
constexpr size_t HELP_COLUMN = 24;
constexpr size_t HELP_INDENT = 6;

}  // namespace

std::string usage_text() {
  Options o;
  return "Usage:\n"
         "  romflash-dat info FILE...\n"
         "      Size, family mark or signature and POS ID, the boards that would list the file,\n"
         "      the stored and the computed check value, and a verdict: valid, wrong size,\n"
         "      wrong check value or not for any family.\n"
         "      Exit status 0 when every file is valid, 2 when some file is not, 1 on errors.\n"
         "  romflash-dat stamp [--force] --family F FILE\n"
         "      Writes the check value for family F into FILE (at least 131072 bytes; bytes\n"
         "      beyond them are kept). The file is replaced through a temporary file. A file\n"
         "      a board of family F would not list, or a read-only file, is refused and left\n"
         "      unchanged.\n" +
         toolkit::option_help(stamp_options(&o), HELP_COLUMN, HELP_INDENT) +
         "  romflash-dat make --family F [--fill BYTE | --random SEED] [--size N] [--wrong-check]\n"
         "                   [--replace] OUT\n"
         "      Writes a valid image for family F, stamped with its check value, and says what it\n"
         "      wrote. OUT must be a new file, or with --replace a writable regular file; a FIFO,\n"
         "      a device or a read-only file is refused and left as it is.\n" +
         toolkit::option_help(make_options(&o), HELP_COLUMN, HELP_INDENT) +
         "\n"
         "Families: " + sim::family_names() + ".\n"
         "BYTE and N are decimal, or hexadecimal with a 0x prefix or an h suffix.\n"
         "\n"
         "Every option with a value also takes --option=VALUE; an option given twice with two\n"
         "values is a usage error.\n"
         "\n"
         "Exit status: 0 success (info: every file valid); 2 info found a file not valid; 1 a file\n"
         "cannot be read or written, stamp or make refused it, or standard output cannot be\n"
         "written (one line naming it and the reason); 64 a usage error (the reason, then a line\n"
         "pointing here).\n";
}

bool parse_command_line(const std::vector<std::string>& all, Command* c, std::string* error) {
  if (all.empty()) {
    *error = "no command given";
    return false;
  }
  const std::string command = all[0];
  std::vector<std::string> args(all.begin() + 1, all.end());
  c->args = args;
  if (command == "--help" || command == "-h" || command == "help") {
    c->kind = Command::Help;
    return true;
  }
  for (const std::string& a : args)
    if (a == "--help" || a == "-h") {
      c->kind = Command::Help;
      return true;
    }
  if (command == "info") {
    c->kind = Command::Info;
    if (args.empty()) {
      *error = "info needs at least one FILE";
      return false;
    }
    return true;
  }
  Options& o = c->options;
  if (command == "stamp") {
    c->kind = Command::Stamp;
    if (!parse_options(stamp_options(&o), args, &o, error)) return false;
    if (!o.family) *error = "stamp needs --family F";
    else if (o.files.size() != 1) *error = "stamp takes exactly one FILE";
    return error->empty();
  }
  if (command == "make") {
    c->kind = Command::Make;
    if (!parse_options(make_options(&o), args, &o, error)) return false;
    if (!o.family) *error = "make needs --family F";
    else if (o.fill && o.seed) *error = "give either --fill or --random, not both";
    else if (o.files.size() != 1) *error = "make takes exactly one OUT file";
    return error->empty();
  }
  *error = "unknown command '" + command + "'";
  return false;
}

}  // namespace romflash_dat
