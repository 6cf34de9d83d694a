// Shared pieces of the fuzz targets: a scratch drive for the simulated DOS, key names, and
// the check that stops the fuzzer with a message when the program broke a promise.
#pragma once
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sim/keyboard.h"

namespace fuzzkit {

// A finding: the message goes to the fuzzer's log and abort() makes it keep the input.
[[noreturn]] inline void fail(const std::string& what) {
  std::fprintf(stderr, "romflash fuzz: %s\n", what.c_str());
  std::fflush(stderr);
  std::abort();
}
inline void require(bool condition, const std::string& what) {
  if (!condition) fail(what);
}
// A message for a person: not empty, on one line, with no control character in it.
inline bool one_clean_line(const std::string& s) {
  for (const char c : s)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return false;
  return !s.empty();
}

class ScratchDir {
 public:
  ScratchDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "romflash-fuzz-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) fail("cannot make a scratch directory");
    path_ = tmpl;
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& path() const { return path_; }
  void write(const std::string& name, const std::vector<uint8_t>& bytes) const {
    std::ofstream out(path_ + "/" + name, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    if (!out) fail("cannot write " + name);
  }
  std::vector<uint8_t> read(const std::string& name) const {
    std::ifstream in(path_ + "/" + name, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

 private:
  std::string path_;
};

inline std::vector<sim::Keystroke> keys_of(const std::string& script) {
  std::string bad;
  auto keys = sim::parse_key_script(script, &bad);
  if (!keys) fail("bad key name " + bad);
  return *keys;
}

}  // namespace fuzzkit
