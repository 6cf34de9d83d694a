// The last stages of the update: the warning with its last chance to cancel, the family's
// reprogramming sequence, and the result, which ends in a halt or a restart. What differs
// between the families is read from the detected family's row of the family table.
#include "update/run.h"

#include "board/family_table.h"
#include "flash/block.h"
#include "flash/pulse.h"
#include "flash/timing.h"
#include "platform/platform.h"
#include "textwin/cursor.h"
#include "textwin/window.h"
#include "update/loading.h"
#include "update/screens.h"
#include "update/switches.h"

namespace {

const uint16_t PORT_SYSTEM_CONTROL_A = 0x92;  // bit 0: a rising edge resets the processor
const uint8_t FAST_RESET_CLEAR = 0xFE;
const uint8_t FAST_RESET_SET = 0x03;  // bit 0 (reset) and bit 1 (A20 gate)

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
const int16_t WARNING_FAMILY_FIRST_ROW = 8;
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
// or, for the block method, an RTC whose seconds are not BCD (absent, unpowered, garbage).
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

// Rows 8 and 9 say how to recover, which depends on the board.
Window open_warning() {
  const Window window = open_message(WARNING);
  const FamilyRow& row = board_row();
  for (uint16_t i = 0; i < WARNING_FAMILY_ROWS; ++i)
    if (row.warning_rows[i]) put_centered(int16_t(WARNING_FAMILY_FIRST_ROW + i), WARNING_CENTRE, row.warning_rows[i]);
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

// ---- The run ----

// Stops the run before the write path opens when a time base it needs is gone: a window
// that says which, a key, and a restart with the flash untouched. The block method's status
// time-outs count RTC seconds.
void check_time_bases(const FamilyRow& row) {
  const MessageWindow* failed = nullptr;
  if (check_refresh_toggle() != 0) {
    failed = &REFRESH_STOPPED;
  } else if (row.method == FLASH_BLOCK_ERASE && !is_bcd_seconds(read_rtc_seconds())) {
    failed = &CLOCK_FAILED;
  }
  if (!failed) return;
  open_message(*failed);
  read_char();
  clear_reset_flag_and_restart();
}

// The block method: programming only after a good erase, and no second attempt.
int16_t program_by_blocks() {
  const int16_t result = block_flash_erase(boot_block_switch);
  if (result == RESULT_SUCCESS) block_flash_program(boot_block_switch);
  return result;
}

// One erase and programming attempt of the pulse method.
int16_t pulse_attempt(const PulseWindow& window) {
  int16_t result = pulse_flash_erase(delay_10ms_count, window);
  if (result == RESULT_SUCCESS && pulse_flash_program(PROGRAM_IMAGE, window) != 0) result = RESULT_PROGRAM_FAILED;
  return result;
}

// The pulse method: one retry after a failed erase or programming.
int16_t program_by_pulses(const PulseWindow& window) {
  int16_t result = pulse_attempt(window);
  // A retry needs the refresh toggle that timed the first attempt; once it is gone the run
  // ends with the failure.
  if (result != RESULT_SUCCESS && !refresh_lost()) {
    // The retry starts from a uniform charge: every byte driven to 00h.
    pulse_flash_program(FORCE_ZERO, window);
    if (!refresh_lost()) result = pulse_attempt(window);
  }
  return result;
}

int16_t program_flash(const FamilyRow& row) {
  switch (row.method) {
    case FLASH_BLOCK_ERASE: return program_by_blocks();
    case FLASH_PULSE: return program_by_pulses(row.pulse_window);
  }
  return RESULT_SUCCESS;
}

[[noreturn]] void run_update(const FamilyRow& row, Window warning) {
  Window progress = NO_WINDOW;
  if (row.progress_before_write_path) progress = open_message(IN_PROGRESS);
  if (row.open_write_path() != 0) {
    open_message(NOT_ALLOWED);
    read_char();
    clear_reset_flag_and_restart();
  }
  if (!row.progress_before_write_path) progress = open_message(IN_PROGRESS);
  const int16_t run_result = program_flash(row);
  row.close_write_path();

  if (row.end == END_RESTART) {
    // The progress window stays on the screen until the restart, whatever the result.
    mem_write32(BDA_SEGMENT, BDA_RESET_FLAG, 0);
    if (row.prepare_restart) row.prepare_restart();
    restart_system();
    exit_process(STATUS_RESTART_FAILED);
  }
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
  const FamilyRow& row = board_row();
  check_time_bases(row);
  run_update(row, warning);
}
