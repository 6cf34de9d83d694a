// Encoding and decoding of a flash chip's state file, and the digest that ties it to its flash
// file.
#include "sim/chip_state.h"

#include <cstdio>
#include <cstring>

namespace sim {

const char* interruption_name(ChipInterruption what) {
  switch (what) {
    case ChipInterruption::NONE: return "nothing";
    case ChipInterruption::ERASE_PULSE: return "an erase pulse";
    case ChipInterruption::PROGRAM_PULSE: return "a program pulse";
    case ChipInterruption::ERASE_SEQUENCE: return "an erase between its pulses";
    case ChipInterruption::BLOCK_ERASE: return "a block erase";
    case ChipInterruption::BYTE_PROGRAM: return "a byte program";
    case ChipInterruption::SUSPENDED_ERASE: return "a suspended block erase";
  }
  return "?";
}

namespace {

// ---- SHA-256 (FIPS 180-4) ----------------------------------------------------------------------
constexpr uint32_t K256[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

uint32_t rotr(uint32_t x, unsigned n) { return (x >> n) | (x << (32 - n)); }

void sha256_block(uint32_t h[8], const uint8_t* p) {
  uint32_t w[64];
  for (int i = 0; i < 16; ++i)
    w[i] = uint32_t(p[4 * i]) << 24 | uint32_t(p[4 * i + 1]) << 16 | uint32_t(p[4 * i + 2]) << 8 | p[4 * i + 3];
  for (int i = 16; i < 64; ++i) {
    const uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
    const uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
    w[i] = w[i - 16] + s0 + w[i - 7] + s1;
  }
  uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], k = h[7];
  for (int i = 0; i < 64; ++i) {
    const uint32_t t1 = k + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + K256[i] + w[i];
    const uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
    k = g;
    g = f;
    f = e;
    e = d + t1;
    d = c;
    c = b;
    b = a;
    a = t1 + t2;
  }
  h[0] += a, h[1] += b, h[2] += c, h[3] += d, h[4] += e, h[5] += f, h[6] += g, h[7] += k;
}

// ---- CRC-32 (reflected, polynomial EDB88320h) --------------------------------------------------
uint32_t crc32(const uint8_t* p, size_t n) {
  static uint32_t table[256];
  static bool ready = false;
  if (!ready) {
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      table[i] = c;
    }
    ready = true;
  }
  uint32_t c = 0xFFFFFFFFu;
  for (size_t i = 0; i < n; ++i) c = table[(c ^ p[i]) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

void put(std::vector<uint8_t>& out, uint64_t v, unsigned bytes) {
  for (unsigned i = 0; i < bytes; ++i) out.push_back(uint8_t(v >> (8 * i)));
}
uint64_t get(const uint8_t* p, unsigned bytes) {
  uint64_t v = 0;
  for (unsigned i = 0; i < bytes; ++i) v |= uint64_t(p[i]) << (8 * i);
  return v;
}
void put_leb(std::vector<uint8_t>& out, uint64_t v) {
  do {
    uint8_t b = v & 0x7F;
    v >>= 7;
    if (v) b |= 0x80;
    out.push_back(b);
  } while (v);
}
bool get_leb(const uint8_t*& p, const uint8_t* end, uint64_t* v) {
  *v = 0;
  for (unsigned shift = 0; shift < 64; shift += 7) {
    if (p == end) return false;
    const uint8_t b = *p++;
    *v |= uint64_t(b & 0x7F) << shift;
    if (!(b & 0x80)) return true;
  }
  return false;
}

constexpr size_t HEADER_SIZE = 72;

}  // namespace

Sha256 sha256(const uint8_t* data, size_t size) {
  uint32_t h[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  size_t i = 0;
  for (; i + 64 <= size; i += 64) sha256_block(h, data + i);
  uint8_t tail[128] = {};
  const size_t rest = size - i;
  std::memcpy(tail, data + i, rest);
  tail[rest] = 0x80;
  const size_t tail_size = rest + 9 <= 64 ? 64 : 128;
  const uint64_t bits = uint64_t(size) * 8;
  for (int k = 0; k < 8; ++k) tail[tail_size - 1 - k] = uint8_t(bits >> (8 * k));
  for (size_t k = 0; k < tail_size; k += 64) sha256_block(h, tail + k);
  Sha256 out;
  for (int k = 0; k < 8; ++k)
    for (int b = 0; b < 4; ++b) out[size_t(4 * k + b)] = uint8_t(h[k] >> (24 - 8 * b));
  return out;
}

std::string hex(const Sha256& digest) {
  std::string s;
  char buf[3];
  for (uint8_t b : digest) {
    std::snprintf(buf, sizeof buf, "%02x", b);
    s += buf;
  }
  return s;
}

bool chip_kind_of(const FlashChipDescriptor& d, ChipKind* kind) {
  if (std::strcmp(d.part, "28F010") == 0) *kind = ChipKind::PULSE_28F010;
  else if (std::strcmp(d.part, "28F001BX-T") == 0) *kind = ChipKind::BLOCK_28F001BX;
  else return false;
  return true;
}

const char* chip_kind_name(ChipKind kind) { return kind == ChipKind::PULSE_28F010 ? "28F010" : "28F001BX-T"; }

const char* cause_name(StateCause cause) {
  switch (cause) {
    case StateCause::NONE: return "nothing (the run ended with cells off the rails)";
    case StateCause::POWER_CUT: return "a power cut";
    case StateCause::RESET: return "a reset";
    case StateCause::TIME_LIMIT: return "the time limit";
  }
  return "?";
}

std::vector<uint8_t> encode_chip_state(const ChipState& s) {
  std::vector<uint8_t> out(ChipState::MAGIC, ChipState::MAGIC + 8);
  put(out, ChipState::VERSION, 2);
  put(out, uint8_t(s.kind), 1);
  put(out, uint8_t(s.interrupted), 1);
  put(out, uint8_t(s.cause), 1);
  put(out, s.specimen.size(), 1);
  put(out, 0, 2);
  put(out, s.seed, 8);
  put(out, s.cells.read_count, 8);
  put(out, s.machine_time_ns, 8);
  out.insert(out.end(), s.flash_sha256.begin(), s.flash_sha256.end());
  for (uint64_t f : s.specimen) put(out, f, 8);
  put(out, s.cells.levels.size(), 4);
  int64_t previous = -1, previous_level = 0;
  for (const auto& c : s.cells.levels) {
    put_leb(out, uint64_t(int64_t(c.first) - previous));
    previous = c.first;
    // Neighbouring cells mostly share their level (a byte's charged bits, a block's erase).
    const int64_t d = int64_t(c.second) - previous_level;
    previous_level = c.second;
    put_leb(out, d >= 0 ? uint64_t(d) * 2 : uint64_t(-d) * 2 - 1);
  }
  put(out, crc32(out.data(), out.size()), 4);
  return out;
}

bool decode_chip_state(const std::vector<uint8_t>& bytes, ChipState* s, std::string* why) {
  if (bytes.size() < 8 || std::memcmp(bytes.data(), ChipState::MAGIC, 8) != 0) {
    *why = "is not a chip state file (no ROMCELLS mark at its start)";
    return false;
  }
  if (bytes.size() < 10) {
    *why = "is truncated (" + std::to_string(bytes.size()) + " bytes)";
    return false;
  }
  const uint16_t version = uint16_t(get(&bytes[8], 2));
  if (version != ChipState::VERSION) {
    *why = "is a chip state file of version " + std::to_string(version) + "; this program reads version " +
           std::to_string(ChipState::VERSION);
    return false;
  }
  if (bytes.size() < HEADER_SIZE + 8) {
    *why = "is truncated (" + std::to_string(bytes.size()) + " bytes)";
    return false;
  }
  const uint8_t* p = bytes.data();
  const unsigned figures = p[13];
  if (bytes.size() < HEADER_SIZE + 8 * figures + 8) {
    *why = "is truncated (" + std::to_string(bytes.size()) + " bytes)";
    return false;
  }
  const uint32_t stored_crc = uint32_t(get(&bytes[bytes.size() - 4], 4));
  if (crc32(p, bytes.size() - 4) != stored_crc) {
    *why = "is damaged or truncated (its check value does not match)";
    return false;
  }
  if (p[10] != uint8_t(ChipKind::PULSE_28F010) && p[10] != uint8_t(ChipKind::BLOCK_28F001BX)) {
    *why = "names an unknown chip kind (" + std::to_string(p[10]) + ")";
    return false;
  }
  if (p[11] > uint8_t(ChipInterruption::SUSPENDED_ERASE) || p[12] > uint8_t(StateCause::TIME_LIMIT)) {
    *why = "is damaged (an unknown interruption or cause)";
    return false;
  }
  s->kind = ChipKind(p[10]);
  s->interrupted = ChipInterruption(p[11]);
  s->cause = StateCause(p[12]);
  s->seed = get(p + 16, 8);
  s->cells.read_count = get(p + 24, 8);
  s->machine_time_ns = get(p + 32, 8);
  std::memcpy(s->flash_sha256.data(), p + 40, 32);
  s->specimen.clear();
  for (unsigned i = 0; i < figures; ++i) s->specimen.push_back(get(p + HEADER_SIZE + 8 * i, 8));
  const uint8_t* q = p + HEADER_SIZE + 8 * figures;
  const uint8_t* end = p + bytes.size() - 4;
  const uint32_t n = uint32_t(get(q, 4));
  q += 4;
  s->cells.levels.clear();
  s->cells.levels.reserve(std::min<uint64_t>(n, uint64_t(end - q)));
  int64_t previous = -1, level = 0;
  for (uint32_t i = 0; i < n; ++i) {
    uint64_t step, z;
    if (!get_leb(q, end, &step) || !get_leb(q, end, &z) || step == 0 || step > (1ull << 32)) {
      *why = "is damaged (its cell list ends early or goes backwards)";
      return false;
    }
    previous += int64_t(step);
    if (previous > int64_t(UINT32_MAX) || z > (1ull << 33)) {
      *why = "is damaged (a cell or a level beyond any chip)";
      return false;
    }
    level += z & 1 ? -int64_t((z + 1) / 2) : int64_t(z / 2);
    if (level < INT32_MIN || level > INT32_MAX) {
      *why = "is damaged (a cell level beyond any chip)";
      return false;
    }
    s->cells.levels.push_back({uint32_t(previous), int32_t(level)});
  }
  if (q != end) {
    *why = "is damaged (bytes after its cell list)";
    return false;
  }
  return true;
}

ChipState capture_chip_state(FlashChip& chip, uint64_t seed, StateCause cause, uint64_t now_ns,
                             const std::vector<uint8_t>& flash_bytes) {
  ChipState s;
  chip_kind_of(chip.descriptor(), &s.kind);
  s.seed = seed;
  s.cause = cause;
  // What the latest loss of Vpp or reset cut short, or else what the run's end found under way.
  s.interrupted = chip.interruption();
  s.machine_time_ns = chip.interruption_ns();
  if (s.interrupted == ChipInterruption::NONE) {
    s.interrupted = chip.operation_under_way();
    s.machine_time_ns = now_ns;
  }
  s.flash_sha256 = sha256(flash_bytes);
  s.specimen = chip.specimen_figures();
  s.cells = chip.save_cells();
  return s;
}

std::string state_mismatch(const ChipState& state, const FlashChip& chip) {
  ChipKind kind;
  if (!chip_kind_of(chip.descriptor(), &kind)) return std::string("the board's chip (") + chip.descriptor().part + ") keeps no state file";
  if (kind != state.kind)
    return std::string("holds a ") + chip_kind_name(state.kind) + " chip; the board carries a " + chip_kind_name(kind);
  if (state.specimen != chip.specimen_figures())
    return "its specimen figures are not those chip seed " + std::to_string(state.seed) +
           " gives (written by another version of the chip model)";
  return "";
}

}  // namespace sim
