// romflash-samples OUTDIR: the sample data files of every board family, for trying the menu,
// the screening and the not-valid path in romflash-sim. OUTDIR/<family>/ gets images for that
// family (filled, random, one longer than the flash), one image of each other family under
// its tag, one file a byte short and one with a wrong check value. Run by the build.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "sim/families.h"
#include "tools/common/cli.h"
#include "tools/datafile/datafile.h"

namespace {

const toolkit::ToolConventions TOOL{"romflash-samples", 2, 1, 1};

bool write(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::string error;
  if (datafile::write_file_atomically(path, bytes, &error)) return true;
  toolkit::report(TOOL, error);
  return false;
}

std::vector<uint8_t> sized(std::vector<uint8_t> bytes, size_t size) {
  bytes.resize(size, 0xFF);
  return bytes;
}

std::vector<uint8_t> wrong_check(sim::Family f, uint32_t seed) {
  std::vector<uint8_t> bytes = datafile::make_random(f, seed);
  datafile::write_stored_check(bytes, f, uint16_t(datafile::stored_check(bytes, f) ^ 0x0001));
  return bytes;
}

bool samples_of(const std::string& out, const sim::FamilyRecord& r) {
  const std::string dir = out + "/" + r.name + "/";
  if (mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST) {
    toolkit::report(TOOL, dir + ": cannot make the folder (" + std::strerror(errno) + ")");
    return false;
  }
  const sim::Family f = r.family;
  bool ok = write(dir + "FILLED.DAT", datafile::make_filled(f, 0xFF)) &&
            write(dir + "RANDOM.DAT", datafile::make_random(f, 1)) &&
            write(dir + "LONGER.DAT", sized(datafile::make_random(f, 2), 200000)) &&
            write(dir + "SHORT.DAT", sized(datafile::make_random(f, 3), datafile::IMAGE_SIZE - 1)) &&
            write(dir + "BADCHECK.DAT", wrong_check(f, 4));
  for (const sim::FamilyRecord& other : sim::FAMILIES)
    if (ok && other.family != f) ok = write(dir + other.sample_tag + ".DAT", datafile::make_random(other.family, 5));
  return ok;
}

int run(int argc, char** argv) {
  if (argc == 2 && (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h")) {
    std::fputs("Usage: romflash-samples OUTDIR\n\n"
               "Writes the sample data files of every board family into OUTDIR/<family>/ (the\n"
               "build runs it for build/samples). Exit status: 0 done, 1 a file or folder cannot\n"
               "be written, 2 for a usage error.\n",
               stdout);
    return 0;
  }
  if (argc != 2) return toolkit::usage_error(TOOL, "romflash-samples takes one argument: the output folder");
  const std::string out = argv[1];
  if (mkdir(out.c_str(), 0777) != 0 && errno != EEXIST) {
    toolkit::report(TOOL, out + ": cannot make the folder (" + std::strerror(errno) + ")");
    return 1;
  }
  for (const sim::FamilyRecord& r : sim::FAMILIES)
    if (!samples_of(out, r)) return 1;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  return toolkit::guarded_main(TOOL, [&] { return run(argc, argv); });
}
