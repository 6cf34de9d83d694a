// The family records: the start-up check catches the mistakes a new record can make, and each
// family's board has the hardware its faults and tools count on.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "sim/board_profile.h"
#include "sim/families.h"

namespace {

TEST(FamilyRecords, TheRegistryHoldsAndEveryNameParses) {
  EXPECT_EQ(sim::check_families(sim::FAMILIES, sim::FAMILY_COUNT), "");
  for (sim::Family f : sim::ALL_FAMILIES) {
    EXPECT_EQ(sim::parse_family(sim::family_name(f)), f);
    EXPECT_EQ(sim::profile_for(f).family, f);
  }
  EXPECT_FALSE(sim::parse_family("Standard"));
  EXPECT_FALSE(sim::parse_family(""));
}

// A copy of the registry with one mistake; the check names the family it found it in.
TEST(FamilyRecords, TheCheckRefusesABrokenRecord) {
  using sim::Family;
  const auto at = [](std::vector<sim::FamilyRecord>& r, Family f) -> sim::FamilyRecord& { return r[size_t(f)]; };
  struct Broken {
    const char* what;
    std::function<void(std::vector<sim::FamilyRecord>&)> spoil;
    const char* message;
  };
  const std::vector<Broken> cases = {
      {"two families with one name", [&](auto& r) { at(r, Family::Standard).name = at(r, Family::ChipsetPulse).name; }, "unique"},
      {"a sample tag taken twice", [&](auto& r) { at(r, Family::PosE0).sample_tag = at(r, Family::ChipsetBlock).sample_tag; }, "sample tags"},
      {"a mark taken twice", [&](auto& r) { at(r, Family::Standard).data_file.mark = at(r, Family::ChipsetPulse).data_file.mark; }, "standard: its mark"},
      {"a second signature family",
       [&](auto& r) {
         at(r, Family::PosE0).data_file.signature = true;
         at(r, Family::PosE0).data_file.mark = -1;
       },
       "signature"},
      {"neither mark nor signature", [&](auto& r) { at(r, Family::ChipsetPulse).data_file.mark = -1; }, "chipset-pulse: a data-file format"},
      {"stored word inside its own range", [&](auto& r) { at(r, Family::ChipsetBlock).data_file.stored_offset = 0x2010; }, "chipset-block: the stored"},
      {"a range past the image end", [&](auto& r) { at(r, Family::Pos72).data_file.ranges[3].length = 0x2002; }, "pos-72: check-value range"},
      {"a range of odd length", [&](auto& r) { at(r, Family::ChipsetPulse).data_file.ranges[0].length = 0x1FFF; }, "whole words"},
      {"a board built for another family", [&](auto& r) { at(r, Family::PosE0).board = sim::standard_board; }, "pos-e0: its board"},
  };
  for (const Broken& b : cases) {
    std::vector<sim::FamilyRecord> records(std::begin(sim::FAMILIES), std::end(sim::FAMILIES));
    b.spoil(records);
    const std::string problem = sim::check_families(records.data(), records.size());
    EXPECT_NE(problem.find(b.message), std::string::npos) << b.what << ": " << problem;
  }
}

// What each board has, as the boards are described (not read from the records under test).
TEST(FamilyRecords, EachBoardHasItsHardware) {
  using namespace sim;
  struct Expected {
    Family family;
    HardwareSet has, lacks;
  };
  const Expected table[] = {
      {Family::ChipsetBlock,
       HW_BOOT_BLOCK_FLASH | HW_VPP_RAISES_RP | HW_RESET_DRIVES_RP | HW_CHIPSET_PORTS | HW_ADAPTER_SLOTS,
       HW_PULSE_FLASH | HW_ROM_WRITE_CONTROL | HW_ROM_CONTROLLER | HW_POS_PORTS},
      {Family::ChipsetPulse, HW_PULSE_FLASH | HW_CHIPSET_PORTS | HW_POS_PORTS | HW_ROM_CONTROLLER,
       HW_BOOT_BLOCK_FLASH | HW_VPP_RAISES_RP | HW_RESET_DRIVES_RP | HW_ROM_WRITE_CONTROL},
      {Family::PosE0, HW_PULSE_FLASH | HW_POS_PORTS | HW_ROM_CONTROLLER | HW_ROM_SETUP,
       HW_CHIPSET_PORTS | HW_ROM_WRITE_CONTROL | HW_BOOT_BLOCK_FLASH},
      {Family::Pos72, HW_PULSE_FLASH | HW_POS_PORTS | HW_ROM_WRITE_CONTROL, HW_CHIPSET_PORTS | HW_ROM_SETUP},
      {Family::Standard, HW_PULSE_FLASH | HW_ROM_WRITE_CONTROL | HW_ROM_CONTROLLER,
       HW_POS_PORTS | HW_CHIPSET_PORTS | HW_BOOT_BLOCK_FLASH},
  };
  ASSERT_EQ(std::size(table), FAMILY_COUNT);
  for (const Expected& e : table) {
    const HardwareSet h = family_hardware(e.family);
    EXPECT_EQ(h & (e.has | HW_EVERY_BOARD), e.has | HW_EVERY_BOARD) << family_name(e.family);
    EXPECT_EQ(h & e.lacks, 0u) << family_name(e.family);
  }
  EXPECT_EQ(families_with(HW_ROM_WRITE_CONTROL), "pos-72, standard");
  EXPECT_EQ(families_with(HW_RTC | HW_VPP_SUPPLY), family_names());
}

}  // namespace
