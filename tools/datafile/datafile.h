// Data files on the host: each board family's image format (family mark or signature, the
// covered ranges of the check value and where the stored word lies), the check value, and
// which boards would list a file. Used by romflash-dat and by the tests that hold the
// program's own screening and check value against it.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sim/board.h"

namespace datafile {

constexpr uint32_t IMAGE_SIZE = 0x20000;  // the flash device: 131,072 bytes

// The signature of POS 72 images and the POS ID that follows it.
constexpr uint32_t SIGNATURE_OFFSET = 0xFFF0;
constexpr char SIGNATURE[] = "ZiMoK";  // five characters, no terminator in the file
constexpr uint32_t SIGNATURE_LENGTH = 5;
constexpr uint32_t POS_ID_OFFSET = 0xFFF5;
constexpr uint8_t POS_72_ID_LOW = 0xCC;
constexpr uint8_t POS_72_ID_HIGH = 0x72;
constexpr uint32_t MARK_OFFSET = 2;  // family mark of all other families

// A stretch of file offsets covered by the check value, taken as 16-bit words.
struct Range {
  uint32_t first;   // file offset, even
  uint32_t length;  // bytes, even
};

struct Format {
  sim::Family family;
  std::optional<uint8_t> mark;  // byte 2; none for the signature family
  bool signature;               // "ZiMoK" and POS ID CCh 72h at FFF0h
  uint32_t stored_offset;       // the stored check value, low byte first
  std::vector<Range> ranges;    // in the order the check value takes them
};

const Format& format_of(sim::Family family);

// One word of the check value (b0 at the lower offset), in the form of a CRC-16/CCITT byte
// step on b0 combined with a term that is linear in b1.
uint16_t check_step(uint16_t value, uint8_t b0, uint8_t b1);

// The check value of the first IMAGE_SIZE bytes for the family; `bytes` must hold them.
uint16_t compute_check(const std::vector<uint8_t>& bytes, sim::Family family);
uint16_t stored_check(const std::vector<uint8_t>& bytes, sim::Family family);
void write_stored_check(std::vector<uint8_t>& bytes, sim::Family family, uint16_t value);

bool has_signature(const std::vector<uint8_t>& bytes);

// Whether a board of the family lists the file: the 3 bytes at its start and the 7 at FFF0h
// must be there, then the signature decides, or else the family mark.
bool listed_on(const std::vector<uint8_t>& bytes, sim::Family family);
std::vector<sim::Family> families_listing(const std::vector<uint8_t>& bytes);

// Gives an image of IMAGE_SIZE bytes the marking of the family: the mark in byte 2, or the
// signature and POS ID; an image for a marked family never carries the signature.
void apply_marking(std::vector<uint8_t>& bytes, sim::Family family);

// A valid image for the family: filled with one byte or with bytes drawn from a seed, marked
// and stamped.
std::vector<uint8_t> make_filled(sim::Family family, uint8_t fill);
std::vector<uint8_t> make_random(sim::Family family, uint32_t seed);

// Whole files.
bool read_file(const std::string& path, std::vector<uint8_t>* bytes, std::string* error);
// Writes through a temporary file in the same directory and renames it over `path`, so
// that a failed write never leaves a half-written file behind.
bool write_file_atomically(const std::string& path, const std::vector<uint8_t>& bytes, std::string* error);

}  // namespace datafile
