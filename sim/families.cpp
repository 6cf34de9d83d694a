#include "sim/families.h"

#include <cstdio>
#include <cstdlib>
#include <set>

#include "sim/board_profile.h"

namespace sim {

namespace {

constexpr uint32_t IMAGE_SIZE = FLASH_SIZE;

// The first thing wrong with one family's data-file format, or "".
std::string format_problem(const FamilyRecord& r) {
  const DataFileFormat& f = r.data_file;
  const std::string who = std::string(r.name) + ": ";
  if (f.signature != (f.mark < 0)) return who + "a data-file format takes either a mark or the signature";
  if (f.range_count == 0 || f.range_count > f.ranges.size()) return who + "no check-value ranges";
  if (f.stored_offset % 2 != 0 || f.stored_offset + 2 > IMAGE_SIZE) return who + "stored check word outside the image";
  for (unsigned i = 0; i < f.range_count; ++i) {
    const CheckedRange& c = f.ranges[i];
    if (c.first % 2 != 0 || c.length % 2 != 0 || c.length == 0 || c.first + c.length > IMAGE_SIZE)
      return who + "check-value range outside the image or not whole words";
    if (f.stored_offset + 2 > c.first && f.stored_offset < c.first + c.length)
      return who + "the stored check word lies inside a range it covers";
  }
  return "";
}

}  // namespace

std::optional<Family> parse_family(const std::string& name) {
  for (const FamilyRecord& r : FAMILIES)
    if (name == r.name) return r.family;
  return std::nullopt;
}

std::string family_names(const char* last_separator) {
  std::string out;
  for (size_t i = 0; i < FAMILY_COUNT; ++i)
    out += std::string(i == 0 ? "" : i + 1 == FAMILY_COUNT ? last_separator : ", ") + FAMILIES[i].name;
  return out;
}

HardwareSet hardware_of(const BoardProfile& p) {
  HardwareSet h = HW_EVERY_BOARD;
  h |= p.flash_chip->kind == FlashChipKind::PULSE ? HW_PULSE_FLASH : HW_BOOT_BLOCK_FLASH;
  if (p.has_chipset) h |= HW_CHIPSET_PORTS;
  if (p.has_pos) h |= HW_POS_PORTS;
  if (p.has_slots) h |= HW_ADAPTER_SLOTS;
  if (p.has_rom_controller) h |= HW_ROM_CONTROLLER;
  if (p.has_rom_write_control) h |= HW_ROM_WRITE_CONTROL;
  if (p.has_rom_setup) h |= HW_ROM_SETUP;
  if (p.vpp_drives_reset_pin) h |= HW_VPP_RAISES_RP;
  if (p.reset_drives_reset_pin) h |= HW_RESET_DRIVES_RP;
  return h;
}

HardwareSet family_hardware(Family f) {
  static const std::array<HardwareSet, FAMILY_COUNT> table = [] {
    std::array<HardwareSet, FAMILY_COUNT> out{};
    for (const FamilyRecord& r : FAMILIES) out[size_t(r.family)] = hardware_of(r.board());
    return out;
  }();
  return table[size_t(f)];
}

std::string families_with(HardwareSet needed) {
  std::string out;
  for (const FamilyRecord& r : FAMILIES)
    if ((family_hardware(r.family) & needed) == needed) out += std::string(out.empty() ? "" : ", ") + r.name;
  return out;
}

std::string check_families(const FamilyRecord* records, size_t count) {
  std::set<std::string> names, tags;
  std::set<int> marks;
  int signatures = 0;
  for (const FamilyRecord* p = records; p != records + count; ++p) {
    const FamilyRecord& r = *p;
    if (!r.name || !*r.name || !names.insert(r.name).second) return "family names must be given and unique";
    if (!r.sample_tag || !*r.sample_tag || !tags.insert(r.sample_tag).second)
      return std::string(r.name) + ": sample tags must be given and unique";
    const std::string problem = format_problem(r);
    if (!problem.empty()) return problem;
    if (r.data_file.signature) ++signatures;
    else if (!marks.insert(r.data_file.mark).second) return std::string(r.name) + ": its mark is another family's";
    if (r.board().family != r.family) return std::string(r.name) + ": its board is built for another family";
  }
  if (signatures > 1) return "only one family's images can carry the signature";
  return "";
}

namespace {
// Every tool and test links this file: a record that does not hold stops the process before
// anything reads it.
const bool REGISTRY_CHECKED = [] {
  const std::string problem = check_families(FAMILIES, FAMILY_COUNT);
  if (!problem.empty()) {
    std::fprintf(stderr, "board family records: %s\n", problem.c_str());
    std::abort();
  }
  return true;
}();
}  // namespace

}  // namespace sim
