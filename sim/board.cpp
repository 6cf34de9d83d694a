#include "sim/board.h"

#include "sim/machine.h"

namespace sim {

namespace {

constexpr const char* FAMILY_NAMES[] = {"chipset-block", "chipset-pulse", "pos-e0", "pos-72", "standard"};

// Chipset registers that program the decode of port 24h for reading: 84h holds the port
// address, 83h bit 4 enables the decoder, and register 80h bit 4 enables the programmable
// decoders as a whole.
constexpr uint8_t REG_DECODE_ENABLE = 0x80;
constexpr uint8_t REG_READ_DECODE_CONTROL = 0x83;
constexpr uint8_t REG_READ_DECODE_ADDRESS = 0x84;
constexpr uint8_t DECODE_ENABLE_BIT = 0x10;

constexpr uint8_t SYSTEM_SETUP_OFF_BIT = 0x80;  // port 94h bit 7: 1 = system board not in setup
constexpr uint8_t ADAPTER_SETUP_BASE = 0x08;    // port 96h: 08h + slot
constexpr uint8_t FAST_RESET_BIT = 0x01;        // port 92h bit 0

// An ordinary ROM decode: the BIOS flash answers reads in the top 128 KiB of the first
// megabyte, and ignores writes.
class RomWindow : public MemoryDevice {
 public:
  explicit RomWindow(std::vector<uint8_t>& flash) : flash_(flash) {}
  uint8_t read(uint32_t physical) override { return flash_[physical - 0xE0000]; }
  void write(uint32_t, uint8_t) override {}

 private:
  std::vector<uint8_t>& flash_;
};

}  // namespace

const char* family_name(Family f) { return FAMILY_NAMES[int(f)]; }

std::optional<Family> parse_family(const std::string& name) {
  for (Family f : ALL_FAMILIES)
    if (name == family_name(f)) return f;
  return std::nullopt;
}

BoardProfile profile_for(Family f) {
  BoardProfile p;
  p.family = f;
  switch (f) {
    case Family::ChipsetBlock:
    case Family::ChipsetPulse:
      p.has_chipset = true;
      p.chipset_first_index = 0x80;
      p.chipset_last_index = 0x8F;
      p.chipset_reset[0x80] = 0x01;
      p.chipset_reset[0x81] = 0x00;
      p.chipset_reset[0x82] = 0x00;
      p.port24_id = f == Family::ChipsetPulse ? 0xFD : 0xFF;
      // Adapter slots with cards enabled: the option-select registers that the adapters'
      // ROMs and the flash controller of the pulse board answer through.
      p.has_pos = f == Family::ChipsetPulse;
      for (int s = 0; s < 5; ++s) {
        p.adapter_present[s] = true;
        p.adapter_pos2_reset[s] = uint8_t(0x01 | (s << 1));
      }
      p.adapter_pos2_reset[2] = 0x00;  // a card that is installed but disabled
      p.cpu_type_code = 0x30;
      break;
    case Family::PosE0:
      p.has_pos = true;
      p.pos_id_low = 0xFE;
      p.pos_id_high = 0xE0;
      p.system_pos2_reset = 0x01;
      p.cpu_type_code = 0x80;
      break;
    case Family::Pos72:
      p.has_pos = true;
      p.pos_id_low = 0xCC;
      p.pos_id_high = 0x72;
      p.system_pos2_reset = 0x01;
      p.cpu_type_code = 0x30;
      break;
    case Family::Standard:
      break;
  }
  return p;
}

Board::Board(Machine& machine, const BoardProfile& profile)
    : machine_(machine), profile_(profile), latch_(0x10000, 0xFF), flash_(FLASH_SIZE, 0xFF) {
  chipset_ = profile_.chipset_reset;
  system_pos2_ = profile_.system_pos2_reset;
  adapter_pos2_ = profile_.adapter_pos2_reset;
  static_cast<void>(machine_);
  rom_window_ = std::make_unique<RomWindow>(flash_);
  machine.map_device(0xE0000, 0xFFFFF, rom_window_.get());
}

Board::~Board() = default;

bool Board::port24_decoded() const {
  return chipset_[REG_READ_DECODE_ADDRESS] == PORT_CHIPSET_ID &&
         (chipset_[REG_READ_DECODE_CONTROL] & DECODE_ENABLE_BIT) != 0 &&
         (chipset_[REG_DECODE_ENABLE] & DECODE_ENABLE_BIT) != 0;
}

int Board::adapter_in_setup() const {
  if ((adapter_setup_ & ADAPTER_SETUP_BASE) == 0) return -1;
  return adapter_setup_ & 0x07;
}

uint8_t Board::port_read(uint16_t port) {
  switch (port) {
    case PORT_CHIPSET_INDEX:
      return profile_.has_chipset ? chipset_index_ : 0xFF;
    case PORT_CHIPSET_DATA:
      if (profile_.has_chipset && chipset_index_ >= profile_.chipset_first_index &&
          chipset_index_ <= profile_.chipset_last_index)
        return chipset_[chipset_index_];
      return 0xFF;
    case PORT_CHIPSET_ID:
      return profile_.has_chipset && port24_decoded() ? profile_.port24_id : 0xFF;
    case PORT_SYSTEM_CONTROL_A:
      return system_control_a_;
    case PORT_SYSTEM_SETUP:
      return profile_.has_pos ? system_setup_ : 0xFF;
    case PORT_ADAPTER_SETUP:
      return has_slots() ? adapter_setup_ : 0xFF;
    case PORT_POS_0:
    case PORT_POS_1: {
      if (system_board_in_setup()) return port == PORT_POS_0 ? profile_.pos_id_low : profile_.pos_id_high;
      const int slot = adapter_in_setup();
      if (has_slots() && slot >= 0 && profile_.adapter_present[slot]) return 0x00;
      return 0xFF;
    }
    case PORT_POS_2: {
      if (system_board_in_setup()) return system_pos2_;
      const int slot = adapter_in_setup();
      if (slot >= 0 && has_slots() && profile_.adapter_present[slot])
        return adapter_pos2_[slot];
      return 0xFF;
    }
    default:
      return latch_[port];
  }
}

void Board::port_write(uint16_t port, uint8_t value) {
  switch (port) {
    case PORT_CHIPSET_INDEX:
      chipset_index_ = value;
      break;
    case PORT_CHIPSET_DATA:
      if (profile_.has_chipset && chipset_index_ >= profile_.chipset_first_index &&
          chipset_index_ <= profile_.chipset_last_index)
        chipset_[chipset_index_] = value;
      break;
    case PORT_SYSTEM_CONTROL_A: {
      const bool rising = (system_control_a_ & FAST_RESET_BIT) == 0 && (value & FAST_RESET_BIT) != 0;
      system_control_a_ = value;
      if (rising) machine_.stop(StopReason::Restarted);
      break;
    }
    case PORT_SYSTEM_SETUP:
      if (profile_.has_pos) system_setup_ = value;
      break;
    case PORT_ADAPTER_SETUP:
      if (has_slots()) adapter_setup_ = value;
      break;
    case PORT_POS_2: {
      if (system_board_in_setup()) {
        system_pos2_ = value;
        break;
      }
      const int slot = adapter_in_setup();
      if (slot >= 0 && has_slots() && profile_.adapter_present[slot])
        adapter_pos2_[slot] = value;
      break;
    }
    default:
      break;
  }
  latch_[port] = value;
}

}  // namespace sim
