// romflash-dat: inspects, stamps and makes the *.DAT image files that romflash lists and
// loads, so that data files for every board family can be checked and produced on the host.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "sim/board.h"
#include "tools/common/cli.h"
#include "tools/common/files.h"
#include "tools/common/options.h"
#include "tools/romflash_dat/options.h"
#include "tools/datafile/datafile.h"
#include "tools/runner/chip_state_file.h"

namespace {

using datafile::IMAGE_SIZE;
using romflash_dat::Options;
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

// 0 valid, 2 not valid. `bytes` holds the first IMAGE_SIZE bytes of a file of `size` bytes:
// the program reads no more of a longer file than that.
int info_one(const std::string& path, const std::vector<uint8_t>& bytes, uint64_t size) {
  const std::vector<Family> listing = datafile::families_listing(bytes);
  std::string listed;
  for (Family f : listing) listed += std::string(listed.empty() ? "" : ", ") + sim::family_name(f);
  std::printf("%s\n", path.c_str());
  std::printf("  size:        %llu bytes%s\n", static_cast<unsigned long long>(size),
              size > IMAGE_SIZE ? " (the program reads the first 131072; the rest is ignored)" : "");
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
  std::fputs(runner::describe_chip_state(path, bytes).c_str(), stdout);
  return verdict == "valid" ? 0 : 2;
}

int command_info(const std::vector<std::string>& args) {
  int status = 0;
  bool first = true;
  for (const std::string& path : args) {
    if (!first) std::printf("\n");
    first = false;
    std::vector<uint8_t> bytes;
    uint64_t size = 0;
    std::string error;
    if (!toolkit::read_file_start(path, IMAGE_SIZE, &bytes, &size, &error)) {
      file_error(error);
      status = STATUS_FILE_ERROR;
      continue;
    }
    const int s = info_one(path, bytes, size);
    if (status == 0) status = s;
  }
  return status;
}

// The options were checked by parse_command_line.
int command_stamp(const Options& o) {
  std::string error;
  const std::string& path = o.files[0];
  std::vector<uint8_t> bytes;
  if (!datafile::read_file(path, &bytes, &error)) return file_error(error);
  const std::string protected_why = toolkit::check_writable_file(path);
  if (!protected_why.empty()) return file_error(path + ": " + protected_why);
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

// An OUT that exists is replaced only with --replace, and only a writable regular file: a
// FIFO or a device would be swapped for a regular file, and an owner's saved BIOS lost.
std::string check_make_output(const Options& o) {
  const std::string& path = o.files[0];
  struct stat st{};
  if (stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return "is a folder";
    if (!S_ISREG(st.st_mode))
      return toolkit::check_input_file(path) + "; make writes only regular files, so it is left as it is";
    if (!o.replace) return "exists; make --replace replaces it";
    const std::string why = toolkit::check_writable_file(path);
    if (!why.empty()) return why;
  }
  return toolkit::check_output_file(path);
}

int command_make(const Options& o) {
  std::string error;
  const std::string why = check_make_output(o);
  if (!why.empty()) return file_error(o.files[0] + ": " + why);
  std::vector<uint8_t> bytes = o.seed ? datafile::make_random(*o.family, *o.seed)
                                      : datafile::make_filled(*o.family, o.fill.value_or(0xFF));
  const uint16_t right = datafile::stored_check(bytes, *o.family);
  if (o.wrong_check) datafile::write_stored_check(bytes, *o.family, uint16_t(right ^ 0x0001));
  const uint16_t stored = datafile::stored_check(bytes, *o.family);
  if (o.size) bytes.resize(size_t(*o.size), o.fill.value_or(0xFF));
  if (!datafile::write_file_atomically(o.files[0], bytes, &error)) return file_error(error);
  char at[16];
  std::snprintf(at, sizeof at, "%05Xh", unsigned(datafile::format_of(*o.family).stored_offset));
  std::string check = "check value " + hex_word(stored) + " at " + at;
  if (o.wrong_check) check += " (wrong on purpose: the right one is " + hex_word(right) + ")";
  if (bytes.size() <= datafile::format_of(*o.family).stored_offset + 1) check = "no check value (the file ends before it)";
  std::printf("%s: %zu bytes for %s, %s\n", o.files[0].c_str(), bytes.size(), sim::family_name(*o.family), check.c_str());
  return 0;
}

int run(int argc, char** argv) {
  romflash_dat::Command c;
  std::string error;
  if (!romflash_dat::parse_command_line(std::vector<std::string>(argv + 1, argv + argc), &c, &error))
    return usage_error(error);
  switch (c.kind) {
    case romflash_dat::Command::Help: std::fputs(romflash_dat::usage_text().c_str(), stdout); return 0;
    case romflash_dat::Command::Info: return command_info(c.args);
    case romflash_dat::Command::Stamp: return command_stamp(c.options);
    case romflash_dat::Command::Make: return command_make(c.options);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  return toolkit::guarded_main(TOOL, [&] { return run(argc, argv); });
}
