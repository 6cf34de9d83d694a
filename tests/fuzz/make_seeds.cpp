// Writes the generated seeds of the data file fuzzer: for each family (the first byte) a
// valid image, the same image with a wrong check value, and one a byte short. They are made
// at build time so that no 128 KiB binaries live in the repository.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "sim/board.h"
#include "tools/datafile/datafile.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  std::filesystem::create_directories(dir);
  int index = 0;
  for (sim::Family family : sim::ALL_FAMILIES) {
    const std::vector<uint8_t> image = datafile::make_random(family, uint32_t(11 + index));
    std::vector<uint8_t> wrong = image;
    datafile::write_stored_check(wrong, family, uint16_t(datafile::stored_check(image, family) ^ 0x0001));
    std::vector<uint8_t> cut = image;
    cut.pop_back();
    const struct {
      const char* kind;
      const std::vector<uint8_t>& bytes;
    } seeds[] = {{"valid", image}, {"wrong-check", wrong}, {"short", cut}};
    for (const auto& s : seeds) {
      std::vector<uint8_t> input;
      input.push_back(uint8_t(index));
      input.insert(input.end(), s.bytes.begin(), s.bytes.end());
      std::string error;
      const std::string path = dir + "/" + sim::family_name(family) + "-" + s.kind;
      if (!datafile::write_file_atomically(path, input, &error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
      }
    }
    ++index;
  }
  return 0;
}
