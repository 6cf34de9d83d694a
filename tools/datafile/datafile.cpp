#include "tools/datafile/datafile.h"

#include "tools/common/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>

namespace datafile {

namespace {

using sim::Family;

// The families' formats as the registry states them, by family.
const std::vector<Format>& formats() {
  static const std::vector<Format> table = [] {
    std::vector<Format> out;
    for (const sim::FamilyRecord& r : sim::FAMILIES) {
      const sim::DataFileFormat& d = r.data_file;
      Format f{r.family, std::nullopt, d.signature, d.stored_offset, {}};
      if (d.mark >= 0) f.mark = uint8_t(d.mark);
      for (unsigned i = 0; i < d.range_count; ++i) f.ranges.push_back({d.ranges[i].first, d.ranges[i].length});
      out.push_back(f);
    }
    return out;
  }();
  return table;
}

// CRC-16/CCITT: polynomial 1021h, most significant bit first, no reflection.
uint16_t ccitt_byte(uint16_t crc, uint8_t byte) {
  crc = uint16_t(crc ^ (byte << 8));
  for (int bit = 0; bit < 8; ++bit) crc = uint16_t(crc & 0x8000 ? (crc << 1) ^ 0x1021 : crc << 1);
  return crc;
}

// The contribution of each bit of the second byte of a word, bit 0 first.
constexpr uint16_t SECOND_BYTE_TERMS[8] = {0x2210, 0x4420, 0x8840, 0x1081, 0x2102, 0x4204, 0x8408, 0x0810};

uint16_t second_byte_term(uint8_t b1) {
  uint16_t h = 0;
  for (int bit = 0; bit < 8; ++bit)
    if (b1 & (1u << bit)) h ^= SECOND_BYTE_TERMS[bit];
  return h;
}

}  // namespace

const Format& format_of(Family family) { return formats().at(size_t(family)); }

uint16_t check_step(uint16_t value, uint8_t b0, uint8_t b1) {
  return uint16_t(ccitt_byte(value, b0) ^ second_byte_term(b1));
}

uint16_t compute_check(const std::vector<uint8_t>& bytes, Family family) {
  uint16_t value = 0xFFFF;
  for (const Range& r : format_of(family).ranges)
    for (uint32_t at = r.first; at < r.first + r.length; at += 2) value = check_step(value, bytes.at(at), bytes.at(at + 1));
  return value;
}

uint16_t stored_check(const std::vector<uint8_t>& bytes, Family family) {
  const uint32_t at = format_of(family).stored_offset;
  return uint16_t(bytes.at(at) | bytes.at(at + 1) << 8);
}

void write_stored_check(std::vector<uint8_t>& bytes, Family family, uint16_t value) {
  const uint32_t at = format_of(family).stored_offset;
  bytes.at(at) = uint8_t(value);
  bytes.at(at + 1) = uint8_t(value >> 8);
}

bool has_signature(const std::vector<uint8_t>& bytes) {
  return bytes.size() >= SIGNATURE_OFFSET + SIGNATURE_LENGTH &&
         std::memcmp(bytes.data() + SIGNATURE_OFFSET, SIGNATURE, SIGNATURE_LENGTH) == 0;
}

bool listed_on(const std::vector<uint8_t>& bytes, Family family) {
  if (bytes.size() < POS_ID_OFFSET + 2) return false;  // screening reads up to FFF6h
  const Format& f = format_of(family);
  if (has_signature(bytes))
    return f.signature && bytes[POS_ID_OFFSET] == POS_72_ID_LOW && bytes[POS_ID_OFFSET + 1] == POS_72_ID_HIGH;
  return f.mark && bytes[MARK_OFFSET] == *f.mark;
}

std::vector<Family> families_listing(const std::vector<uint8_t>& bytes) {
  std::vector<Family> out;
  for (Family f : sim::ALL_FAMILIES)
    if (listed_on(bytes, f)) out.push_back(f);
  return out;
}

void apply_marking(std::vector<uint8_t>& bytes, Family family) {
  const Format& f = format_of(family);
  if (f.signature) {
    std::memcpy(bytes.data() + SIGNATURE_OFFSET, SIGNATURE, SIGNATURE_LENGTH);
    bytes[POS_ID_OFFSET] = POS_72_ID_LOW;
    bytes[POS_ID_OFFSET + 1] = POS_72_ID_HIGH;
    return;
  }
  bytes[MARK_OFFSET] = *f.mark;
  if (has_signature(bytes)) bytes[SIGNATURE_OFFSET] ^= 0x20;  // "ZiMoK" becomes "ziMoK"
}

std::vector<uint8_t> make_filled(Family family, uint8_t fill) {
  std::vector<uint8_t> bytes(IMAGE_SIZE, fill);
  apply_marking(bytes, family);
  write_stored_check(bytes, family, compute_check(bytes, family));
  return bytes;
}

std::vector<uint8_t> make_random(Family family, uint32_t seed) {
  std::mt19937 gen(seed);  // the same seed gives the same image everywhere
  std::vector<uint8_t> bytes(IMAGE_SIZE);
  for (uint8_t& b : bytes) b = uint8_t(gen());
  apply_marking(bytes, family);
  write_stored_check(bytes, family, compute_check(bytes, family));
  return bytes;
}

bool read_file(const std::string& path, std::vector<uint8_t>* bytes, std::string* error) {
  // Image files are small; anything past 16 MiB is not one, and a device is never read.
  return toolkit::read_regular_file(path, 0x1000000, bytes, error);
}

bool write_file_atomically(const std::string& path, const std::vector<uint8_t>& bytes, std::string* error) {
  return toolkit::replace_file(path, bytes, error);
}

}  // namespace datafile
