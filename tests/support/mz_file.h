// Small MZ program files for the loader's tests: "mov ax, 4C00h + STATUS; int 21h" at the
// start of a load module of any size, with the header's minimum of paragraphs beyond it.
#pragma once
#include <algorithm>
#include <cstdint>
#include <iterator>
#include <utility>
#include <vector>

namespace testkit {

inline std::vector<uint8_t> make_exe(uint32_t module_bytes, uint16_t min_extra, uint8_t status = 7,
                                     const std::vector<std::pair<uint16_t, uint16_t>>& relocations = {}) {
  const uint32_t table = 0x1C, header = (table + 4 * uint32_t(relocations.size()) + 15) / 16 * 16;
  std::vector<uint8_t> f(header + module_bytes, 0x90);
  auto put16 = [&](size_t at, uint32_t v) {
    f[at] = uint8_t(v);
    f[at + 1] = uint8_t(v >> 8);
  };
  const uint32_t total = header + module_bytes;
  put16(0x00, 0x5A4D);
  put16(0x02, total % 512);
  put16(0x04, (total + 511) / 512);
  put16(0x06, uint32_t(relocations.size()));
  put16(0x08, header / 16);
  put16(0x0A, min_extra);
  put16(0x0C, 0xFFFF);
  put16(0x0E, 0);       // SS: the load segment
  put16(0x10, 0x0100);  // SP
  put16(0x14, 0);       // IP
  put16(0x16, 0);       // CS
  put16(0x18, table);
  for (size_t i = 0; i < relocations.size(); ++i) {
    put16(table + 4 * i, relocations[i].first);
    put16(table + 4 * i + 2, relocations[i].second);
  }
  const uint8_t code[] = {0xB8, status, 0x4C, 0xCD, 0x21};
  if (module_bytes >= sizeof code) std::copy(std::begin(code), std::end(code), f.begin() + header);
  return f;
}

}  // namespace testkit
