// The board's I/O devices and the port decode that reaches them. Each device is a small state
// machine that owns its ports; the board attaches the ones its profile has and works out the
// flash path from their state.
#pragma once
#include <array>
#include <cstdint>

#include "sim/board_profile.h"
#include "sim/clock.h"
#include "sim/refresh.h"
#include "sim/rtc.h"

namespace sim {

class Machine;

constexpr uint8_t OPEN_BUS = 0xFF;

class Board;

// Told by a device when a write may have changed the flash path or the option ROMs that
// answer: the board recomputes them.
class BoardWiring {
 public:
  explicit BoardWiring(Board& board) : board_(board) {}
  void flash_path_changed();
  void card_enables_changed();

 private:
  Board& board_;
};

// The devices a port can reach. Each device is a plain class (no virtual interface): the board
// dispatches a cycle to it by its number, so a bus cycle costs one table read and one jump.
enum class PortDeviceId : uint8_t {
  NONE,  // no device: the port keeps the last byte written to it
  OPEN_BUS,
  REFRESH,
  RTC,
  SYSTEM_CONTROL_A,
  CHIPSET,
  POS,
  ROM_CONTROLLER,
  AUX,
  ROM_WRITE_CONTROL,
  ROM_SETUP,
};

// Which device answers a read and which takes a write of each port: two tables of device
// numbers, one lookup per cycle. A port no device claims is left to the caller.
class PortMap {
 public:
  enum Access : uint8_t { READ = 1, WRITE = 2, READ_WRITE = 3 };
  void attach(uint16_t port, PortDeviceId device, Access access) {
    if (access & READ) read_[port] = device;
    if (access & WRITE) write_[port] = device;
  }
  PortDeviceId reader(uint16_t port) const { return read_[port]; }
  PortDeviceId writer(uint16_t port) const { return write_[port]; }

 private:
  std::array<PortDeviceId, 0x10000> read_{};  // NONE unless attached
  std::array<PortDeviceId, 0x10000> write_{};
};

// Chipset configuration registers (ports 22h/23h) and the programmable decoders' port 24h.
class ChipsetConfig {
 public:
  // The programmable decoders: register 80h bit 4 enables them as a whole. The read decoder
  // takes its port address from 84h and is switched on by 83h bit 4 (the board ID at port
  // 24h); the write decoder takes its address from 82h (the flash control latch at port 24h on
  // the block board). Register 81h bit 3 routes C0000h-DFFFFh to the BIOS flash chip select
  // instead of the expansion bus.
  static constexpr uint8_t REG_DECODE_ENABLE = 0x80;
  static constexpr uint8_t REG_ROM_DECODE = 0x81;
  static constexpr uint8_t REG_WRITE_DECODE_ADDRESS = 0x82;
  static constexpr uint8_t REG_READ_DECODE_CONTROL = 0x83;
  static constexpr uint8_t REG_READ_DECODE_ADDRESS = 0x84;
  static constexpr uint8_t DECODE_ENABLE_BIT = 0x10;
  static constexpr uint8_t ROM_DECODE_C0000_DFFFF = 0x08;

  // Port 24h as the block board's flash control latch: bit 0 switches 12 V onto the flash's
  // Vpp pin and, through the same switch, onto RP#, which unlocks the boot block.
  static constexpr uint8_t FLASH_LATCH_VPP = 0x01;

  ChipsetConfig(const BoardProfile& p, BoardWiring& wiring);
  uint8_t read(uint16_t port);
  void write(uint16_t port, uint8_t value);

  uint8_t reg(uint8_t index) const { return regs_[index]; }
  uint8_t index() const { return index_; }
  bool decoders_enabled() const { return (regs_[REG_DECODE_ENABLE] & DECODE_ENABLE_BIT) != 0; }
  // C0000h-DFFFFh routed to the BIOS flash chip select
  bool rom_decode_c0000() const { return (regs_[REG_ROM_DECODE] & ROM_DECODE_C0000_DFFFF) != 0; }
  bool vpp_switch_on() const { return (flash_latch_ & FLASH_LATCH_VPP) != 0; }  // the latch's 12 V bit

 private:
  bool selected() const { return index_ >= first_ && index_ <= last_; }
  bool id_read_decoded() const;
  bool latch_write_decoded() const;
  BoardWiring& wiring_;
  const uint8_t first_, last_, id_;
  const bool has_latch_;
  std::array<uint8_t, 256> regs_;
  uint8_t index_ = 0;
  uint8_t flash_latch_ = 0x00;  // port 24h as written through the chipset's write decoder
};

// Port 61h: the speaker gate and the refresh toggle, with the toggle's stuck fault. The
// refresh waits poll it: between two flips it reads the same, so a read is served from the
// last value until the next flip.
class RefreshToggle {
 public:
  RefreshToggle(const Clock& clock, const BoardFaults& faults);
  [[gnu::always_inline]] uint8_t read_now() {
    const uint64_t now = clock_.now_ns();
    if (now < valid_until_ns_) return value_;
    // A poll that comes before the flip after the next has seen exactly one flip more than
    // the value held (the refresh waits poll several times a flip).
    if (stepping_ && now - valid_until_ns_ < MIN_FLIP_GAP_NS && now < stuck_ns_) {
      value_ ^= SystemControlPort::BIT_REFRESH;
      next_flip_.step();
      valid_until_ns_ = next_flip_.ns();
      return value_;
    }
    return read_fresh();
  }
  uint8_t read(uint16_t) { return read_now(); }
  void write(uint16_t, uint8_t value);

 private:
  uint8_t read_fresh();
  // The machine time of the n-th flip since power-on, the first at which refresh_toggles
  // counts n: the ceiling of n * 18 * 10^9 / PIT_HZ, kept as quotient and remainder so that
  // the next flip's is one fixed step on (a long division carried by hand).
  static constexpr uint64_t PERIOD_UNITS = SystemControlPort::REFRESH_DIVISOR * 1000000000ull;  // ns * PIT_HZ
  struct FlipTime {
    uint64_t quotient = 0;
    uint32_t remainder = 0;
    void set(uint64_t n) {
      const uint64_t clocks = n * SystemControlPort::REFRESH_DIVISOR;
      constexpr uint64_t hz = SystemControlPort::PIT_HZ;
      const uint64_t part = clocks % hz * 1000000000ull;
      quotient = clocks / hz * 1000000000ull + part / hz;
      remainder = uint32_t(part % hz);
    }
    void step() {
      quotient += PERIOD_UNITS / SystemControlPort::PIT_HZ;
      remainder += uint32_t(PERIOD_UNITS % SystemControlPort::PIT_HZ);
      if (remainder >= SystemControlPort::PIT_HZ) {
        remainder -= uint32_t(SystemControlPort::PIT_HZ);
        ++quotient;
      }
    }
    uint64_t ns() const { return quotient + (remainder != 0); }
  };
  // Two flips are at least this far apart (18 PIT clocks, rounded down to the nanosecond).
  static constexpr uint64_t MIN_FLIP_GAP_NS = PERIOD_UNITS / SystemControlPort::PIT_HZ;
  const Clock& clock_;
  SystemControlPort port_;
  bool speaker_gate_ = false;  // port 61h bit 0 as last written
  uint8_t value_ = 0;
  uint64_t valid_until_ns_ = 0;
  // With the gate low and the toggle running: value_ holds until the next flip, next_flip_.
  bool stepping_ = false;
  FlipTime next_flip_;
  uint64_t stuck_ns_ = UINT64_MAX;  // the toggle holds its state from then on
};

// Ports 70h/71h: the CMOS clock chip. Its index port is write-only.
class RtcPorts {
 public:
  explicit RtcPorts(Rtc& rtc) : rtc_(rtc) {}
  uint8_t read(uint16_t) { return rtc_.read_data(); }
  void write(uint16_t port, uint8_t value);

 private:
  Rtc& rtc_;
};

// Port 92h, system control port A: a rising bit 0 resets the processor.
class SystemControlA {
 public:
  static constexpr uint8_t FAST_RESET_BIT = 0x01;    // port 92h bit 0

  explicit SystemControlA(Machine& machine) : machine_(machine) {}
  uint8_t read(uint16_t) { return value_; }
  void write(uint16_t, uint8_t value);

 private:
  Machine& machine_;
  uint8_t value_ = 0x02;
};

// The Programmable Option Select registers: port 94h puts the system board (or, with bits 1
// and 2 at 0, its ROM controller) into setup, port 96h an adapter slot, and ports 100h-102h
// are then the POS ID and POS register 2 of what is in setup.
class PosRegisters {
 public:
  // Port 94h bit 7: 1 = system board not in setup. On the block board the same bit gates the
  // flash's write enable: memory writes reach the flash only while it is 0.
  static constexpr uint8_t SYSTEM_SETUP_OFF_BIT = 0x80;
  // Port 94h bits 1 and 2 both 0 (with bit 7 at 1) put the POS boards' ROM controller into
  // setup: port 102h is then its register 2.
  static constexpr uint8_t ROM_SETUP_SELECT_BITS = 0x06;
  // Port 96h bit 3 (08h + slot) puts an adapter into setup; while one is, the block board's
  // ROM decode is held off the bus.
  static constexpr uint8_t ADAPTER_SETUP_ENABLE = 0x08;
  static constexpr uint8_t ADAPTER_SLOT_MASK = 0x07;
  static constexpr uint8_t POS2_CARD_ENABLE = 0x01;  // POS register 2 bit 0: the card answers

  PosRegisters(const BoardProfile& p, BoardWiring& wiring);
  uint8_t read(uint16_t port);
  void write(uint16_t port, uint8_t value);

  uint8_t system_setup() const { return system_setup_; }
  // Port 94h bit 7 at 0 (the block board's flash write enable).
  bool setup_bit_low() const { return (system_setup_ & SYSTEM_SETUP_OFF_BIT) == 0; }
  uint8_t adapter_setup() const { return adapter_setup_; }
  bool adapter_in_setup_mode() const { return (adapter_setup_ & ADAPTER_SETUP_ENABLE) != 0; }  // port 96h
  uint8_t system_pos2() const { return system_pos2_; }
  uint8_t rom_pos2() const { return rom_pos2_; }
  uint8_t adapter_pos2(int slot) const { return adapter_pos2_[slot]; }
  bool card_enabled(int slot) const { return (adapter_pos2_[slot] & POS2_CARD_ENABLE) != 0; }

 private:
  bool system_board_in_setup() const;
  bool rom_controller_in_setup() const;
  int adapter_in_setup() const;  // slot index 0..7 of a present card, or -1
  void write_pos2(uint8_t value);
  BoardWiring& wiring_;
  const BoardProfile& profile_;
  uint8_t system_setup_ = 0xFF;
  uint8_t adapter_setup_ = 0x00;
  uint8_t system_pos2_;
  uint8_t rom_pos2_;
  std::array<uint8_t, ADAPTER_SLOTS> adapter_pos2_;
};

// The ROM controller behind ports E0h (register number, write-only) and E4h.
class RomController {
 public:
  // Register A1h bit 1 routes reads of the flash window to the flash; while it is 0 they are
  // served by the shadow RAM (the BIOS as copied at power-on) or, outside E0000h-FFFFFh, by
  // the bus. Register BBh bit 6 drives the flash's write strobe on write cycles.
  static constexpr uint8_t ROMC_READ_ROUTING = 0xA1;
  static constexpr uint8_t ROMC_READ_FROM_FLASH = 0x02;
  static constexpr uint8_t ROMC_READ_POWER_ON = 0x78;
  static constexpr uint8_t ROMC_WRITE_TIMING = 0xBB;
  static constexpr uint8_t ROMC_WRITE_STROBE = 0x40;

  RomController(const BoardProfile& p, BoardWiring& wiring);
  uint8_t read(uint16_t) { return regs_[index_]; }
  void write(uint16_t port, uint8_t value);

  uint8_t reg(uint8_t index) const { return regs_[index]; }
  bool reads_from_flash() const { return (regs_[ROMC_READ_ROUTING] & ROMC_READ_FROM_FLASH) != 0; }
  bool write_strobe() const { return (regs_[ROMC_WRITE_TIMING] & ROMC_WRITE_STROBE) != 0; }

 private:
  BoardWiring& wiring_;
  uint8_t index_ = 0;
  std::array<uint8_t, 256> regs_{};
};

// The auxiliary chipset registers behind ports 54h (register number, write-only) and 55h.
class AuxChipset {
 public:
  // Register 9Eh bit 0 passes memory write cycles at E0000h-FFFFFh out to the ROM chip select.
  // It is guarded against stray writes: a value is taken only when the same value is written
  // to it twice in a row.
  static constexpr uint8_t AUX_ROM_WRITE_CYCLES = 0x9E;
  static constexpr uint8_t AUX_ROM_WRITE_ON = 0x01;

  explicit AuxChipset(BoardWiring& wiring) : wiring_(wiring) {}
  uint8_t read(uint16_t) { return regs_[index_]; }
  void write(uint16_t port, uint8_t value);

  uint8_t reg(uint8_t index) const { return regs_[index]; }
  bool rom_write_cycles() const { return (regs_[AUX_ROM_WRITE_CYCLES] & AUX_ROM_WRITE_ON) != 0; }

 private:
  void write_data(uint8_t value);
  BoardWiring& wiring_;
  uint8_t index_ = 0;
  std::array<uint8_t, 256> regs_{};
  bool armed_ = false;  // the first of the two writes that the guarded register needs
  uint8_t armed_index_ = 0;
  uint8_t armed_value_ = 0;
};

// Port E1h, ROM write control.
class RomWriteControl {
 public:
  // Bit 4: memory writes at E0000h-FFFFFh go to the shadow RAM instead of the ROM. Bit 5: ROM
  // writing on (the 12 V converter and the ROM write cycles); it reads 0 while the board
  // refuses ROM writing. Bits 1-3 and 6 hold shadow-read settings the board keeps as written.
  static constexpr uint8_t E1_SHADOW_WRITE = 0x10;
  static constexpr uint8_t E1_ROM_WRITE = 0x20;
  static constexpr uint8_t E1_POWER_ON = 0x5E;  // as the BIOS leaves it: shadow write on, ROM write off

  // On a board whose ROM controller register 2 holds it (pos-72), bit 0 of that register is
  // the BIOS's ROM write protect; while it is set the board refuses ROM writing (port E1h bit
  // 5 reads 0).
  static constexpr uint8_t ROM_WRITE_PROTECT = 0x01;

  RomWriteControl(const BoardProfile& p, const PosRegisters& pos, BoardWiring& wiring);
  uint8_t read(uint16_t);
  void write(uint16_t port, uint8_t value);

  uint8_t value() const { return value_; }
  bool rom_write() const { return !refused() && (value_ & E1_ROM_WRITE) != 0; }  // as the port reads
  // Writes at E0000h-FFFFFh go to the shadow RAM.
  bool shadow_write() const { return (value_ & E1_SHADOW_WRITE) != 0; }

 private:
  bool refused() const {
    return fault_refused_ || (protect_in_pos2_ && (pos_.rom_pos2() & ROM_WRITE_PROTECT) != 0);
  }
  const PosRegisters& pos_;
  BoardWiring& wiring_;
  const bool fault_refused_;
  const bool protect_in_pos2_;
  uint8_t value_;
};

// Port E3h, ROM setup.
class RomSetup {
 public:
  // Bit 2 lets the 12 V switch turn on; bit 7 locks ROM writing off until the next reset
  // (writing 1 sets it, nothing clears it).
  static constexpr uint8_t E3_VPP_ENABLE = 0x04;
  static constexpr uint8_t E3_WRITE_LOCK = 0x80;
  static constexpr uint8_t E3_POWER_ON = 0x00;

  RomSetup(const BoardProfile& p, BoardWiring& wiring);
  uint8_t read(uint16_t) { return value_; }
  void write(uint16_t port, uint8_t value);

  uint8_t value() const { return value_; }
  // The 12 V switch may turn on, ROM writing not locked.
  bool vpp_allowed() const { return (value_ & E3_VPP_ENABLE) && !(value_ & E3_WRITE_LOCK); }

 private:
  BoardWiring& wiring_;
  uint8_t value_;
};

}  // namespace sim
