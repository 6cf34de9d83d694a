// The last stages of the update: the warning with its last chance to cancel, the family's
// reprogramming sequence, and the result, which ends in a halt or a restart.
#include "update/run.h"

#include "board/family.h"
#include "flash/block.h"
#include "flash/board_access.h"
#include "flash/pulse.h"
#include "flash/timing.h"
#include "platform/platform.h"
#include "textwin/window.h"
#include "update/loading.h"
#include "update/screens.h"
#include "update/switches.h"

namespace {

const uint16_t PORT_SYSTEM_CONTROL_A = 0x92;  // bit 0: a rising edge resets the processor
const uint8_t FAST_RESET_CLEAR = 0xFE;
const uint8_t FAST_RESET_SET = 0x03;  // bit 0 (reset) and bit 1 (A20 gate)

const uint16_t PORT_ROM_CONTROL = 0xE1;
const uint8_t ROM_CONTROL_RESTART_BITS = 0x03;   // set on the block board before its restart
const uint8_t ROM_CONTROL_WRITE_BITS = 0x30;     // bits 4 and 5 hold ROM writing open
const uint8_t ROM_CONTROL_WRITE_ALLOWED = 0x20;  // reads 0 on a POS-72 board that refuses

const uint16_t PORT_SYSTEM_SETUP = 0x94;
const uint16_t PORT_ADAPTER_SETUP = 0x96;
const uint16_t PORT_POS_2 = 0x102;
const uint8_t SYSTEM_SETUP_ON = 0xF9;
const uint8_t SYSTEM_SETUP_OFF = 0xFF;
const uint8_t POS2_CLEARED = 0x00;
const uint8_t ADAPTER_SETUP_FLASH_SLOT = 0x0C;  // the fifth slot: the pulse board's flash control
const uint8_t ADAPTER_SETUP_OFF = 0x00;
const uint8_t POS2_ROM_WRITE_BITS = 0x30;

// The BIOS reset flag word and the word after it; zero makes the restart a cold start.
const uint16_t BDA_SEGMENT = 0x0040;
const uint16_t BDA_RESET_FLAG = 0x0072;

const int16_t RESULT_SUCCESS = 0;
const int16_t RESULT_PROGRAM_FAILED = 2;

// If the restart through port 92h does not take, the flash may hold anything: end with a
// status that a batch file can tell from a normal exit.
const uint8_t STATUS_RESTART_FAILED = 1;

// ---- Windows ----

template <uint16_t N>
constexpr MessageWindow message_at(int16_t top, int16_t left, int16_t bottom, int16_t right, int16_t centre,
                                   MessageColours colours, const MessageLine (&lines)[N]) {
  return {top, left, bottom, right, centre, colours, lines, N};
}

const int16_t WARNING_CENTRE = 24;
const MessageLine WARNING_COMMON_LINES[] = {
    {3, "WARNING!"},
    {4, "This operation reprograms your BIOS ROM."},
    {5, "The process  may take  up to  2 minutes."},
    {6, "If power is interrupted  or if system is"},
    {7, "reset, ROM contents will not be valid."},
    {11, "Would you like to cancel this operation?"},
    {13, "Answer  Y  or  N."},
};
constexpr MessageWindow WARNING = message_at(2, 1, 15, 46, WARNING_CENTRE, COLOURS_ALERT, WARNING_COMMON_LINES);

// Rows 8 and 9 of the warning: how to recover depends on the board.
const MessageLine RECOVERY_MANUAL_LINES[] = {
    {8, "If this occurs, see the user manual "},
    {9, "for the recovery procedure."},
};
const MessageLine RECOVERY_RETRY_LINES[] = {
    {8, "If this occurs, restart the system "},
    {9, "and try to update the bios again."},
};

const MessageLine REFERENCE_DISKETTE_LINES[] = {
    {16, "Insert the Reference"}, {19, "Diskette in drive A"}, {22, "Press Enter"}};
constexpr MessageWindow REFERENCE_DISKETTE = message_at(14, 50, 24, 78, 64, COLOURS_NORMAL, REFERENCE_DISKETTE_LINES);

const MessageLine IN_PROGRESS_LINES[] = {
    {16, "BIOS update in progress.."}, {19, "Do not reset the system!!"}, {22, "Do not turn power off!!"}};
constexpr MessageWindow IN_PROGRESS = message_at(14, 50, 24, 80, 65, COLOURS_IN_PROGRESS, IN_PROGRESS_LINES);

const MessageLine NOT_ALLOWED_LINES[] = {
    {16, "BIOS   updating"}, {18, "is  not allowed."}, {20, "Press   Enter"}, {22, "to restart your system."}};
constexpr MessageWindow NOT_ALLOWED = message_at(14, 50, 24, 80, 65, COLOURS_ALERT, NOT_ALLOWED_LINES);

// The time bases the run relies on, checked before the write path opens: a refresh toggle
// that does not flip (every board; the pulse widths and the machine's memory depend on it)
// or, on the block board, an RTC whose seconds are not BCD (absent, unpowered, garbage).
const MessageLine REFRESH_STOPPED_LINES[] = {
    {16, "Refresh timer stopped."}, {18, "BIOS ROM not changed."}, {20, "Press   Enter"}, {22, "to restart your system."}};
constexpr MessageWindow REFRESH_STOPPED = message_at(14, 50, 24, 80, 65, COLOURS_ALERT, REFRESH_STOPPED_LINES);
const MessageLine CLOCK_FAILED_LINES[] = {
    {16, "Real time clock failed."}, {18, "BIOS ROM not changed."}, {20, "Press   Enter"}, {22, "to restart your system."}};
constexpr MessageWindow CLOCK_FAILED = message_at(14, 50, 24, 80, 65, COLOURS_ALERT, CLOCK_FAILED_LINES);

const MessageLine UPDATED_LINES[] = {{17, "System BIOS is updated."}, {20, "Turn off system."}};
constexpr MessageWindow UPDATED = popup(COLOURS_NORMAL, UPDATED_LINES);
const MessageLine FAILED_LINES[] = {{17, "BIOS update failed."}, {20, "Turn off system."}};
constexpr MessageWindow FAILED = popup(COLOURS_ALERT, FAILED_LINES);

Window open_warning() {
  const Window window = open_message(WARNING);
  switch (board_family()) {
    case FAMILY_CHIPSET_BLOCK:
      write_message_lines(message_at(2, 1, 15, 46, WARNING_CENTRE, COLOURS_ALERT, RECOVERY_MANUAL_LINES));
      break;
    case FAMILY_POS_72:
      break;  // rows 8 and 9 stay blank
    case FAMILY_CHIPSET_PULSE:
    case FAMILY_POS_E0:
    case FAMILY_STANDARD:
      write_message_lines(message_at(2, 1, 15, 46, WARNING_CENTRE, COLOURS_ALERT, RECOVERY_RETRY_LINES));
      break;
  }
  return window;
}

// ---- Machine control ----

void restart_system() {
  const uint8_t v = port_read(PORT_SYSTEM_CONTROL_A);
  port_write(PORT_SYSTEM_CONTROL_A, uint8_t(v & FAST_RESET_CLEAR));
  port_write(PORT_SYSTEM_CONTROL_A, uint8_t(v | FAST_RESET_SET));
}

[[noreturn]] void clear_reset_flag_and_restart() {
  mem_write32(BDA_SEGMENT, BDA_RESET_FLAG, 0);
  restart_system();
  exit_process(STATUS_RESTART_FAILED);
}

// ---- The families' runs ----

// Stops the run before the write path opens when a time base it needs is gone: a window
// that says which, a key, and a restart with the flash untouched.
void check_time_bases() {
  const MessageWindow* failed = nullptr;
  if (check_refresh_toggle() != 0) {
    failed = &REFRESH_STOPPED;
  } else if (board_family() == FAMILY_CHIPSET_BLOCK && !is_bcd_seconds(read_rtc_seconds())) {
    failed = &CLOCK_FAILED;
  }
  if (!failed) return;
  open_message(*failed);
  read_char();
  clear_reset_flag_and_restart();
}

[[noreturn]] void run_block_family() {
  open_message(IN_PROGRESS);  // stays on the screen until the restart
  save_and_disable_adapters();
  block_flash_enable();
  if (block_flash_erase() == 0) block_flash_program();
  block_flash_disable();
  mem_write32(BDA_SEGMENT, BDA_RESET_FLAG, 0);
  port_write(PORT_ROM_CONTROL, uint8_t(port_read(PORT_ROM_CONTROL) | ROM_CONTROL_RESTART_BITS));
  restart_system();
  exit_process(STATUS_RESTART_FAILED);
}

// One erase and programming attempt of the pulse method.
int16_t pulse_attempt() {
  int16_t result = pulse_flash_erase(delay_10ms_count);
  if (result == RESULT_SUCCESS && pulse_flash_program(PROGRAM_IMAGE) != 0) result = RESULT_PROGRAM_FAILED;
  return result;
}

void open_pulse_rom_writing(BoardFamily family) {
  switch (family) {
    case FAMILY_CHIPSET_PULSE:
      save_and_disable_adapters();
      port_write(PORT_ADAPTER_SETUP, ADAPTER_SETUP_FLASH_SLOT);
      port_write(PORT_POS_2, uint8_t(port_read(PORT_POS_2) | POS2_ROM_WRITE_BITS));
      break;
    case FAMILY_POS_E0:
      pos_rom_write_enable();
      break;
    case FAMILY_STANDARD:
    case FAMILY_POS_72:
    case FAMILY_CHIPSET_BLOCK:
      standard_rom_write_enable();
      break;
  }
}

void close_pulse_rom_writing(BoardFamily family) {
  if (family == FAMILY_POS_E0) {
    pos_rom_write_disable();
  } else {
    port_write(PORT_ROM_CONTROL, uint8_t(port_read(PORT_ROM_CONTROL) & ~ROM_CONTROL_WRITE_BITS));
  }
  if (family == FAMILY_CHIPSET_PULSE) {
    port_write(PORT_ADAPTER_SETUP, ADAPTER_SETUP_OFF);
    restore_adapters();
  }
}

[[noreturn]] void run_pulse_family(Window warning) {
  const BoardFamily family = board_family();
  if (family == FAMILY_POS_72) {
    port_write(PORT_SYSTEM_SETUP, SYSTEM_SETUP_ON);
    port_write(PORT_POS_2, POS2_CLEARED);
    port_write(PORT_SYSTEM_SETUP, SYSTEM_SETUP_OFF);
  }
  disable_cpu_cache();
  calibrate_delay();
  open_pulse_rom_writing(family);
  if (family == FAMILY_POS_72 && (port_read(PORT_ROM_CONTROL) & ROM_CONTROL_WRITE_ALLOWED) == 0) {
    open_message(NOT_ALLOWED);
    read_char();
    clear_reset_flag_and_restart();
  }
  const Window progress = open_message(IN_PROGRESS);

  int16_t run_result = pulse_attempt();
  // A retry needs the refresh toggle that timed the first attempt; once it is gone the run
  // ends with the failure.
  if (run_result != RESULT_SUCCESS && !refresh_lost()) {
    // The retry starts from a uniform charge: every byte driven to 00h.
    pulse_flash_program(FORCE_ZERO);
    if (!refresh_lost()) run_result = pulse_attempt();
  }
  close_pulse_rom_writing(family);

  close_window(warning);
  close_window(progress);
  open_message(run_result == RESULT_SUCCESS ? UPDATED : FAILED);
  // Interrupts stay masked: only a reset or switching off ends this. Should a
  // non-maskable interrupt wake the processor, it halts again.
  for (;;) halt_processor();
}

}  // namespace

bool run_warning_and_update() {
  const Window warning = open_warning();
  if (read_yes_no()) {
    close_window(warning);
    release_image();
    return true;
  }
  if (prompt_switch) {
    const Window prompt = open_message(REFERENCE_DISKETTE);
    read_char();
    close_window(prompt);
  }
  interrupts_off();
  check_time_bases();
  if (board_family() == FAMILY_CHIPSET_BLOCK) run_block_family();
  run_pulse_family(warning);
}
