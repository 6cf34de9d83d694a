// The board families as the host side knows them: one record each, in the order of the
// program's own family enumeration. The simulated board, the tools, their help and error
// texts, the fault table, the sample data files and the tests' family lists all read these
// records; nothing else on the host names a family.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "board/family.h"

namespace sim {

enum class Family { ChipsetBlock, ChipsetPulse, PosE0, Pos72, Standard };

struct BoardProfile;

// What a board has that a fault can act on. Every board has an RTC, a refresh toggle and a
// 12 V programming supply; the rest follows from its profile (hardware_of).
enum Hardware : uint32_t {
  HW_RTC = 1u << 0,
  HW_REFRESH_TOGGLE = 1u << 1,
  HW_VPP_SUPPLY = 1u << 2,
  HW_FLASH = 1u << 3,               // a flash chip of either kind
  HW_PULSE_FLASH = 1u << 4,         // erased and programmed by timed pulses
  HW_BOOT_BLOCK_FLASH = 1u << 5,    // erased by blocks behind a write state machine
  HW_CHIPSET_PORTS = 1u << 6,       // configuration registers at 22h/23h and the latch at 24h
  HW_POS_PORTS = 1u << 7,           // POS setup 94h and the POS registers 100h-102h
  HW_ADAPTER_SLOTS = 1u << 8,       // port 96h and the cards' POS registers
  HW_ROM_CONTROLLER = 1u << 9,      // ports E0h/E4h
  HW_ROM_WRITE_CONTROL = 1u << 10,  // port E1h and the auxiliary registers 54h/55h
  HW_ROM_SETUP = 1u << 11,          // port E3h, gating the 12 V switch
  HW_VPP_RAISES_RP = 1u << 12,      // the Vpp switch raises the chip's RP# (boot block unlock)
  HW_RESET_DRIVES_RP = 1u << 13,    // the board's reset line drives the chip's RP# low
};
using HardwareSet = uint32_t;
constexpr HardwareSet HW_EVERY_BOARD = HW_RTC | HW_REFRESH_TOGGLE | HW_VPP_SUPPLY | HW_FLASH;

// A stretch of file offsets covered by the image check value, taken as 16-bit words.
struct CheckedRange {
  uint32_t first;   // file offset, even
  uint32_t length;  // bytes, even
};

// How the family's *.DAT images are marked and checked.
struct DataFileFormat {
  int16_t mark;             // byte 2 of the image; -1 for the family that carries the signature
  bool signature;           // "ZiMoK" and the POS ID at FFF0h
  uint32_t stored_offset;   // the stored check value, low byte first
  uint8_t range_count;      // ranges, in the order the check value takes them
  std::array<CheckedRange, 5> ranges;
};

struct FamilyRecord {
  Family family;
  int program_family;      // the program's BoardFamily value for it
  const char* name;        // on command lines: --board, --family
  const char* sample_tag;  // the file name of its image among another family's samples
  BoardProfile (*board)();  // an ordinary board of the family
  DataFileFormat data_file;
  // The seed of the bytes of the BIOS its board leaves the factory with (`romflash-dat make
  // --family NAME --random SEED` makes the same image).
  uint32_t factory_seed;
};

// Builders of the families' boards (sim/board_profile.cpp).
BoardProfile chipset_block_board();
BoardProfile chipset_pulse_board();
BoardProfile pos_e0_board();
BoardProfile pos_72_board();
BoardProfile standard_board();

namespace family_formats {
// The marked families share one layout; the stored word of each family lies outside its own
// ranges.
constexpr std::array<CheckedRange, 5> MARKED = {
    {{0x00002, 0x1FFE}, {0x02000, 0x6000}, {0x08008, 0x7FF8}, {0x10008, 0xDFF8}, {0x1E000, 0x2000}}};
constexpr DataFileFormat marked(uint8_t mark) { return {mark, false, 0x0000, 5, MARKED}; }
}  // namespace family_formats

constexpr FamilyRecord FAMILIES[] = {
    {Family::ChipsetBlock, FAMILY_CHIPSET_BLOCK, "chipset-block", "BLOCK", chipset_block_board,
     {0x00, false, 0x2000, 3, {{{0x02010, 0xDFF0}, {0x10000, 0xE000}, {0x00000, 0x2000}}}}, 1990},
    {Family::ChipsetPulse, FAMILY_CHIPSET_PULSE, "chipset-pulse", "PULSE", chipset_pulse_board,
     family_formats::marked(0xE3), 1991},
    {Family::PosE0, FAMILY_POS_E0, "pos-e0", "POSE0", pos_e0_board, family_formats::marked(0xE0), 1992},
    {Family::Pos72, FAMILY_POS_72, "pos-72", "POS72", pos_72_board,
     {-1, true, 0xFFFE, 4, {{{0x00000, 0x2000}, {0x02000, 0xDFFC}, {0x10008, 0xDFF8}, {0x1E000, 0x2000}}}}, 1993},
    {Family::Standard, FAMILY_STANDARD, "standard", "STD", standard_board, family_formats::marked(0xE2), 1994},
};
constexpr size_t FAMILY_COUNT = sizeof FAMILIES / sizeof FAMILIES[0];

namespace family_checks {
constexpr bool in_order() {
  for (size_t i = 0; i < FAMILY_COUNT; ++i)
    if (size_t(FAMILIES[i].family) != i || FAMILIES[i].program_family != int(i)) return false;
  return true;
}
}  // namespace family_checks
static_assert(FAMILY_COUNT == BOARD_FAMILY_COUNT, "a record for every family of the program");
static_assert(family_checks::in_order(), "records in the order of the program's families");

constexpr std::array<Family, FAMILY_COUNT> ALL_FAMILIES = [] {
  std::array<Family, FAMILY_COUNT> out{};
  for (size_t i = 0; i < FAMILY_COUNT; ++i) out[i] = FAMILIES[i].family;
  return out;
}();

inline const FamilyRecord& family_record(Family f) { return FAMILIES[size_t(f)]; }
inline const char* family_name(Family f) { return family_record(f).name; }
std::optional<Family> parse_family(const std::string& name);
// "chipset-block, chipset-pulse, ..." for help and error texts.
std::string family_names(const char* last_separator = ", ");

// The hardware a board built from the profile has, and that of a family's ordinary board.
HardwareSet hardware_of(const BoardProfile& profile);
HardwareSet family_hardware(Family f);
// The families whose boards have every piece of `needed`.
std::string families_with(HardwareSet needed);

// What the compiler cannot see: names and sample tags unique, each data-file format
// consistent (a unique mark or the one signature, its ranges inside the image, the stored
// word outside them), every board's profile naming its own family. Returns the first
// problem, or "" when every record holds. The registry is checked so when the process starts.
std::string check_families(const FamilyRecord* records, size_t count);

}  // namespace sim
