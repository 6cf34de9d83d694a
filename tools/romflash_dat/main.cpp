// romflash-dat: inspects, stamps and makes the *.DAT image files that romflash lists and
// loads, so that data files for every board family can be checked and produced on the host.
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "sim/board.h"
#include "tools/common/cli.h"
#include "tools/common/files.h"
#include "tools/common/options.h"
#include "tools/datafile/datafile.h"

namespace {

using datafile::IMAGE_SIZE;
using sim::Family;

// Usage errors have a status of their own: 0, 1 and 2 tell what info found.
constexpr int STATUS_USAGE = 64;
constexpr int STATUS_FILE_ERROR = 1;
const toolkit::ToolConventions TOOL{"romflash-dat", STATUS_USAGE, STATUS_FILE_ERROR, STATUS_FILE_ERROR};

int usage_error(const std::string& message) { return toolkit::usage_error(TOOL, message); }

int file_error(const std::string& message) {
  toolkit::report(TOOL, message);
  return STATUS_FILE_ERROR;
}

std::string hex_byte(uint8_t v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02Xh", v);
  return buf;
}

std::string hex_word(uint16_t v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04Xh", v);
  return buf;
}

std::string family_names() {
  std::string out;
  for (Family f : sim::ALL_FAMILIES) out += std::string(out.empty() ? "" : ", ") + sim::family_name(f);
  return out;
}

// Decimal, 0x-prefixed or h-suffixed hexadecimal.
std::optional<uint64_t> parse_number(std::string text) {
  int base = 10;
  if (text.size() > 2 && (text.compare(0, 2, "0x") == 0 || text.compare(0, 2, "0X") == 0)) {
    text = text.substr(2);
    base = 16;
  } else if (text.size() > 1 && (text.back() == 'h' || text.back() == 'H')) {
    text.pop_back();
    base = 16;
  }
  if (text.empty() || text.size() > 12) return std::nullopt;
  char* end = nullptr;
  const unsigned long long v = std::strtoull(text.c_str(), &end, base);
  if (*end != 0 || text[0] == '-' || text[0] == '+') return std::nullopt;
  return uint64_t(v);
}

// ---- info --------------------------------------------------------------------------------

std::string marking_text(const std::vector<uint8_t>& bytes) {
  if (datafile::has_signature(bytes)) {
    std::string out = "signature \"ZiMoK\", POS ID ";
    if (bytes.size() >= datafile::POS_ID_OFFSET + 2)
      out += hex_byte(bytes[datafile::POS_ID_OFFSET]) + " " + hex_byte(bytes[datafile::POS_ID_OFFSET + 1]);
    else
      out += "missing (file ends)";
    return out;
  }
  if (bytes.size() <= datafile::MARK_OFFSET) return "none (file ends before byte 2)";
  const uint8_t mark = bytes[datafile::MARK_OFFSET];
  std::string owner = "no family's mark";
  for (Family f : sim::ALL_FAMILIES)
    if (datafile::format_of(f).mark == mark) owner = std::string("mark of ") + sim::family_name(f);
  return "family mark " + hex_byte(mark) + " (" + owner + ")";
}

// 0 valid, 2 not valid.
int info_one(const std::string& path, const std::vector<uint8_t>& bytes) {
  const std::vector<Family> listing = datafile::families_listing(bytes);
  std::string listed;
  for (Family f : listing) listed += std::string(listed.empty() ? "" : ", ") + sim::family_name(f);
  std::printf("%s\n", path.c_str());
  std::printf("  size:        %zu bytes%s\n", bytes.size(),
              bytes.size() > IMAGE_SIZE ? " (bytes after the first 131072 are ignored)" : "");
  std::printf("  marking:     %s\n", marking_text(bytes).c_str());
  std::printf("  listed on:   %s\n", listed.empty() ? "no board" : listed.c_str());

  std::string verdict;
  if (bytes.size() < IMAGE_SIZE) {
    std::printf("  check value: not computed (shorter than %u bytes)\n", unsigned(IMAGE_SIZE));
    verdict = "wrong size";
  } else if (listing.empty()) {
    std::printf("  check value: no family to compute it for\n");
    verdict = "not for any family";
  } else {
    const Family f = listing.front();  // marks and the signature exclude each other
    const uint16_t stored = datafile::stored_check(bytes, f);
    const uint16_t computed = datafile::compute_check(bytes, f);
    std::printf("  check value: stored %s at %05Xh, computed %s (%s)\n", hex_word(stored).c_str(),
                unsigned(datafile::format_of(f).stored_offset), hex_word(computed).c_str(), sim::family_name(f));
    verdict = stored == computed ? "valid" : "wrong check value";
  }
  std::printf("  verdict:     %s\n", verdict.c_str());
  return verdict == "valid" ? 0 : 2;
}

int command_info(const std::vector<std::string>& args) {
  if (args.empty()) return usage_error("info needs at least one FILE");
  int status = 0;
  bool first = true;
  for (const std::string& path : args) {
    if (!first) std::printf("\n");
    first = false;
    std::vector<uint8_t> bytes;
    std::string error;
    if (!datafile::read_file(path, &bytes, &error)) {
      file_error(error);
      status = STATUS_FILE_ERROR;
      continue;
    }
    const int s = info_one(path, bytes);
    if (status == 0) status = s;
  }
  return status;
}

// ---- stamp and make ---------------------------------------------------------------------

struct Options {
  std::optional<Family> family;
  std::optional<uint8_t> fill;
  std::optional<uint32_t> seed;
  std::optional<uint64_t> size;
  bool wrong_check = false;
  bool force = false;
  std::vector<std::string> files;
};

// ---- The options of stamp and make ----------------------------------------------------

using toolkit::Option;

Option family_option(Options* o, const char* help) {
  return {"--family", "F", help, [o](const std::string& v, std::string* error) {
            o->family = sim::parse_family(v);
            if (!o->family) {
              *error = "unknown family '" + v + "' (families: " + family_names() + ")";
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
         "      a board of family F would not list is refused and left unchanged.\n" +
         toolkit::option_help(stamp_options(&o), HELP_COLUMN, HELP_INDENT) +
         "  romflash-dat make --family F [--fill BYTE | --random SEED] [--size N] [--wrong-check] OUT\n"
         "      Writes a valid image for family F, stamped with its check value.\n" +
         toolkit::option_help(make_options(&o), HELP_COLUMN, HELP_INDENT) +
         "\n"
         "Families: chipset-block, chipset-pulse, pos-e0, pos-72, standard.\n"
         "BYTE and N are decimal, or hexadecimal with a 0x prefix or an h suffix.\n"
         "\n"
         "Exit status: 0 success (info: every file valid); 2 info found a file not valid; 1 a file\n"
         "cannot be read or written, or stamp refused it (one line naming it and the reason);\n"
         "64 a usage error (the reason, then a line pointing here).\n";
}

int command_stamp(const std::vector<std::string>& args) {
  Options o;
  std::string error;
  if (!parse_options(stamp_options(&o), args, &o, &error)) return usage_error(error);
  if (!o.family) return usage_error("stamp needs --family F");
  if (o.files.size() != 1) return usage_error("stamp takes exactly one FILE");
  const std::string& path = o.files[0];
  std::vector<uint8_t> bytes;
  if (!datafile::read_file(path, &bytes, &error)) return file_error(error);
  if (bytes.size() < IMAGE_SIZE)
    return file_error(path + ": holds " + std::to_string(bytes.size()) + " bytes; an image needs " +
                      std::to_string(IMAGE_SIZE) + ", so it is left unchanged");
  // A board lists a file by its marking; stamping a file the family would not list puts the
  // word where that family keeps it, which is data of the image's own family.
  const bool listed = datafile::listed_on(bytes, *o.family);
  if (!listed && !o.force)
    return file_error(path + ": a " + std::string(sim::family_name(*o.family)) + " board would not list it (" +
                      marking_text(bytes) + "), so it is left unchanged; --force stamps it anyway");
  const uint16_t old_value = datafile::stored_check(bytes, *o.family);
  const uint16_t value = datafile::compute_check(bytes, *o.family);
  datafile::write_stored_check(bytes, *o.family, value);
  if (!datafile::write_file_atomically(path, bytes, &error)) return file_error(error);
  std::printf("%s: check value %s for %s written at %05Xh (was %s)\n", path.c_str(), hex_word(value).c_str(),
              sim::family_name(*o.family), unsigned(datafile::format_of(*o.family).stored_offset),
              hex_word(old_value).c_str());
  if (!listed)
    toolkit::report(TOOL, "warning: " + path + ": stamped for " + sim::family_name(*o.family) +
                              " by --force, but a board of that family would not list it (" + marking_text(bytes) +
                              ")");
  return 0;
}

int command_make(const std::vector<std::string>& args) {
  Options o;
  std::string error;
  if (!parse_options(make_options(&o), args, &o, &error)) return usage_error(error);
  if (!o.family) return usage_error("make needs --family F");
  if (o.fill && o.seed) return usage_error("give either --fill or --random, not both");
  if (o.files.size() != 1) return usage_error("make takes exactly one OUT file");
  const std::string why = toolkit::check_output_file(o.files[0]);
  if (!why.empty()) return file_error(o.files[0] + ": " + why);
  std::vector<uint8_t> bytes = o.seed ? datafile::make_random(*o.family, *o.seed)
                                      : datafile::make_filled(*o.family, o.fill.value_or(0xFF));
  if (o.wrong_check) {
    const uint16_t right = datafile::stored_check(bytes, *o.family);
    datafile::write_stored_check(bytes, *o.family, uint16_t(right ^ 0x0001));
  }
  if (o.size) bytes.resize(size_t(*o.size), o.fill.value_or(0xFF));
  if (!datafile::write_file_atomically(o.files[0], bytes, &error)) return file_error(error);
  return 0;
}

int run(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return usage_error("no command given");
  const std::string command = args[0];
  args.erase(args.begin());
  if (command == "--help" || command == "-h" || command == "help") {
    std::fputs(usage_text().c_str(), stdout);
    return 0;
  }
  for (const std::string& a : args)
    if (a == "--help" || a == "-h") {
      std::fputs(usage_text().c_str(), stdout);
      return 0;
    }
  if (command == "info") return command_info(args);
  if (command == "stamp") return command_stamp(args);
  if (command == "make") return command_make(args);
  return usage_error("unknown command '" + command + "'");
}

}  // namespace

int main(int argc, char** argv) {
  return toolkit::guarded_main(TOOL, [&] { return run(argc, argv); });
}
