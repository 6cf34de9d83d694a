// ROMSAVE: reads the board's flash twice, and when both reads agree writes them into a data
// file in the current directory that ROMFLASH can put back; then it says what it saved and
// returns to DOS. It never writes to the flash and asks nothing.
#include "board/datafile.h"
#include "board/family_table.h"
#include "board/image.h"
#include "platform/board_ports.h"
#include "platform/platform.h"
#include "save/read_path.h"
#include "textwin/cursor.h"
#include "textwin/window.h"
#include "update/screens.h"

namespace {

const uint8_t STATUS_SAVED = 0;
const uint8_t STATUS_NOT_SAVED = 1;

// ---- The file name -----------------------------------------------------------------------

const char DEFAULT_NAME[] = "SAVED.DAT";
const char DATA_EXTENSION[] = "DAT";
const uint16_t BASE_MAX = 8;
const uint16_t EXTENSION_MAX = 3;
const uint16_t NAME_CAPACITY = BASE_MAX + 1 + EXTENSION_MAX + 1;

char file_name[NAME_CAPACITY];

bool name_char(char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  const char* others = "!#$%&'()-@^_`{}~";
  for (const char* p = others; *p; ++p)
    if (*p == c) return true;
  return false;
}

// An 8.3 name without drive or folder, upper-cased into file_name; no extension gets .DAT,
// and any extension other than DAT is refused: ROMFLASH lists only *.DAT.
bool take_file_name(const char* argument) {
  uint16_t n = 0, base = 0, extension = 0;
  bool dot = false;
  for (const char* p = argument; *p; ++p) {
    const char c = to_upper(*p);
    if (c == '.') {
      if (dot || base == 0) return false;
      dot = true;
    } else if (!name_char(c)) {
      return false;
    } else if (dot ? ++extension > EXTENSION_MAX : ++base > BASE_MAX) {
      return false;
    }
    file_name[n++] = c;
  }
  if (base == 0) return false;
  if (dot && (extension != EXTENSION_MAX || str_compare_n(file_name + base + 1, DATA_EXTENSION, EXTENSION_MAX) != 0))
    return false;
  if (!dot) {
    file_name[n++] = '.';
    for (uint16_t i = 0; i < EXTENSION_MAX; ++i) file_name[n++] = DATA_EXTENSION[i];
  }
  file_name[n] = 0;
  return true;
}

// ---- Texts -------------------------------------------------------------------------------

const uint16_t LINE_CAPACITY = 56;

struct Line {
  char text[LINE_CAPACITY];
  uint16_t length;
};

void clear(Line& line) {
  line.length = 0;
  line.text[0] = 0;
}

void append(Line& line, const char* text) {
  while (*text && line.length + 1 < LINE_CAPACITY) line.text[line.length++] = *text++;
  line.text[line.length] = 0;
}

void append_hex(Line& line, uint32_t value, uint16_t digits) {
  char text[9];
  for (uint16_t i = 0; i < digits; ++i) {
    const uint8_t d = uint8_t(value >> (4 * (digits - 1 - i)) & 0x0F);
    text[i] = char(d < 10 ? '0' + d : 'A' + d - 10);
  }
  text[digits] = 'h';
  text[digits + 1] = 0;
  append(line, text);
}

// The result windows, in the middle of the screen.
const int16_t RESULT_TOP = 5;
const int16_t RESULT_LEFT = 12;
const int16_t RESULT_BOTTOM = 20;
const int16_t RESULT_RIGHT = 69;
const int16_t RESULT_CENTRE = 40;
const int16_t CURSOR_ROW_AFTER = 22;  // DOS's prompt comes back below the window

const MessageLine READING_LINES[] = {{19, "Reading the BIOS..."}};
constexpr MessageWindow READING = popup(COLOURS_BUSY, READING_LINES);

const MessageLine NO_LINES[] = {{0, ""}};

MessageWindow result_window(MessageColours colours) {
  return {RESULT_TOP, RESULT_LEFT, RESULT_BOTTOM, RESULT_RIGHT, RESULT_CENTRE, colours, NO_LINES, 0};
}

void put_line(int16_t row, const char* text) { put_centered(row, RESULT_CENTRE, text); }

// ---- Ending ------------------------------------------------------------------------------

void release_pieces() {
  for (uint16_t p = 0; p < IMAGE_PIECE_COUNT; ++p) {
    far_free(flash_image.piece_segment[p]);
    flash_image.piece_segment[p] = 0;
  }
}

uint8_t finish(uint8_t status) {
  release_pieces();
  critical_error_handler_remove();
  set_cursor_position(CURSOR_ROW_AFTER, 1);
  return status;
}

// "BIOS not saved." with the reason on the lines below it.
uint8_t not_saved(const char* first, const char* second, const char* third) {
  open_message(result_window(COLOURS_ALERT));
  put_line(8, "BIOS not saved.");
  put_line(11, first);
  put_line(12, second);
  put_line(14, third);
  sound_bell();
  return finish(STATUS_NOT_SAVED);
}

uint8_t usage() {
  open_message(result_window(COLOURS_ALERT));
  put_line(8, "Usage:  ROMSAVE [NAME]");
  put_line(11, "NAME is a file name in this folder:");
  put_line(12, "up to 8 characters, with .DAT or");
  put_line(13, "no extension. Without NAME: SAVED.DAT.");
  put_line(15, "Nothing was read or written.");
  return finish(STATUS_NOT_SAVED);
}

// ---- The board's identification, put back -----------------------------------------------

// The registers the identification probe programs on a board whose chipset answers.
const uint16_t PROBED_REGISTER_COUNT = 3;
const uint8_t PROBED_REGISTERS[PROBED_REGISTER_COUNT] = {0x84, 0x83, 0x80};
uint8_t probed_values[PROBED_REGISTER_COUNT];
uint8_t probed_index = 0;

void note_probed_registers() {
  probed_index = port_read(PORT_CHIPSET_INDEX);
  for (uint16_t i = 0; i < PROBED_REGISTER_COUNT; ++i) {
    port_write(PORT_CHIPSET_INDEX, PROBED_REGISTERS[i]);
    probed_values[i] = port_read(PORT_CHIPSET_DATA);
  }
}

void put_back_probed_registers() {
  if (board_row().identification.probe != PROBE_CHIPSET) return;
  for (uint16_t i = 0; i < PROBED_REGISTER_COUNT; ++i) {
    port_write(PORT_CHIPSET_INDEX, PROBED_REGISTERS[i]);
    port_write(PORT_CHIPSET_DATA, probed_values[i]);
  }
  port_write(PORT_CHIPSET_INDEX, probed_index);
}

// ---- Reading -----------------------------------------------------------------------------

const uint32_t NO_DIFFERENCE = 0xFFFFFFFF;

uint32_t piece_start(uint16_t piece) {
  uint32_t start = 0;
  for (uint16_t p = 0; p < piece; ++p) start += IMAGE_PIECE_SIZE[p];
  return start;
}

// Both passes with the board's path open and interrupts masked; the flash offset of the
// first byte the second pass read differently, or NO_DIFFERENCE.
uint32_t read_flash_twice() {
  const CpuFlags flags = flags_save();
  interrupts_off();
  open_read_path();
  for (uint16_t p = 0; p < IMAGE_PIECE_COUNT; ++p) read_flash_piece(p, 0);
  uint32_t difference = NO_DIFFERENCE;
  for (uint16_t p = 0; p < IMAGE_PIECE_COUNT && difference == NO_DIFFERENCE; ++p) {
    const uint16_t at = read_flash_piece(p, 1);
    if (at != IMAGE_PIECE_SIZE[p]) difference = piece_start(p) + at;
  }
  close_read_path();
  flags_restore(flags);
  return difference;
}

// ---- Writing -----------------------------------------------------------------------------

const uint32_t IMAGE_SIZE = 0x20000;
const uint16_t DOS_ERROR_FILE_EXISTS = 0x50;
const uint16_t DOS_WITH_CREATE_NEW = 0x0300;
const uint16_t FIND_ANY_FILE = 0x07;  // read-only, hidden and system files count too
const int16_t CRITICAL_WRITE_PROTECT = 0x00;

enum WriteResult { WRITTEN, EXISTS, NO_ROOM, DISK_FULL, WRITE_PROTECTED, DISK_ERROR, READ_BACK_WRONG };

// A critical error seen by the handler decides the message, whatever DOS returned.
WriteResult disk_failure() {
  const int16_t critical = critical_error_taken();
  return critical == CRITICAL_WRITE_PROTECT ? WRITE_PROTECTED : DISK_ERROR;
}

bool file_exists() {
  FindRecord record;
  return find_first(file_name, FIND_ANY_FILE, &record) == 0;
}

// The whole file compared with the image, and nothing beyond it.
bool reads_back_equal() {
  const Stream stream = open_for_reading(file_name);
  if (stream == NO_STREAM) return false;
  const uint16_t CHUNK = 512;
  uint8_t buffer[CHUNK];
  bool equal = true;
  for (uint16_t p = 0; p < IMAGE_PIECE_COUNT && equal; ++p) {
    for (uint16_t at = 0; at < IMAGE_PIECE_SIZE[p] && equal; at = uint16_t(at + CHUNK)) {
      if (read_bytes(stream, buffer, CHUNK) != CHUNK) equal = false;
      for (uint16_t i = 0; i < CHUNK && equal; ++i)
        if (buffer[i] != mem_read(flash_image.piece_segment[p], uint16_t(at + i))) equal = false;
    }
  }
  if (equal && read_bytes(stream, buffer, 1) != 0) equal = false;
  close_stream(stream);
  return equal && critical_error_taken() < 0;
}

WriteResult write_image_file() {
  critical_error_taken();  // nothing from before counts
  const uint32_t free_bytes = disk_free_bytes();
  if (free_bytes < IMAGE_SIZE) return critical_error_taken() < 0 ? NO_ROOM : DISK_ERROR;
  // DOS 3 creates a new file only if there is none; before it, a search must do.
  const uint16_t exclusive = dos_version() >= DOS_WITH_CREATE_NEW;
  if (!exclusive && file_exists()) return EXISTS;
  Stream stream = NO_STREAM;
  const uint16_t created = create_file(file_name, exclusive, &stream);
  if (created == DOS_ERROR_FILE_EXISTS) return EXISTS;
  if (created != 0) return disk_failure();

  WriteResult result = WRITTEN;
  for (uint16_t p = 0; p < IMAGE_PIECE_COUNT && result == WRITTEN; ++p) {
    uint16_t written = 0;
    const uint16_t error = write_bytes_far(stream, flash_image.piece_segment[p], 0, IMAGE_PIECE_SIZE[p], &written);
    if (error != 0) result = disk_failure();
    else if (critical_error_taken() >= 0) result = DISK_ERROR;
    else if (written != IMAGE_PIECE_SIZE[p]) result = DISK_FULL;
  }
  close_stream(stream);
  if (result == WRITTEN && critical_error_taken() >= 0) result = DISK_ERROR;
  if (result == WRITTEN && !reads_back_equal()) result = READ_BACK_WRONG;
  if (result != WRITTEN) {
    delete_file(file_name);
    critical_error_taken();
  }
  return result;
}

// ---- What ROMFLASH will make of the file --------------------------------------------------

const uint16_t MARK_OFFSET = 2;
const uint16_t SIGNATURE_OFFSET = 0xFFF0;  // in piece 1 at DFF0h
const uint16_t SIGNATURE_PIECE = 1;
const uint16_t SIGNATURE_PIECE_OFFSET = SIGNATURE_OFFSET - 0x2000;
const char SIGNATURE[] = "ZiMoK";
const uint16_t SIGNATURE_LENGTH = 5;

bool carries_signature() {
  for (uint16_t i = 0; i < SIGNATURE_LENGTH; ++i)
    if (image_byte(SIGNATURE_PIECE, uint16_t(SIGNATURE_PIECE_OFFSET + i)) != uint8_t(SIGNATURE[i])) return false;
  return true;
}

bool romflash_lists_file() {
  FindRecord record;
  if (find_first(file_name, 0, &record) != 0) return false;
  return screen_data_file(&record) == 0;
}

uint8_t saved() {
  Line line;
  const bool listed = romflash_lists_file();
  const uint16_t computed = image_checksum();
  const uint16_t stored = stored_checksum();

  open_message(result_window(COLOURS_NORMAL));
  clear(line);
  append(line, "BIOS saved in ");
  append(line, file_name);
  append(line, ".");
  put_line(7, line.text);
  put_line(8, "131072 bytes, read twice and read back alike.");

  clear(line);
  if (carries_signature()) {
    append(line, "Signature ZiMoK, POS ID ");
    append_hex(line, image_byte(SIGNATURE_PIECE, uint16_t(SIGNATURE_PIECE_OFFSET + 5)), 2);
    append(line, " ");
    append_hex(line, image_byte(SIGNATURE_PIECE, uint16_t(SIGNATURE_PIECE_OFFSET + 6)), 2);
  } else {
    append(line, "Family mark ");
    append_hex(line, image_byte(0, MARK_OFFSET), 2);
  }
  put_line(10, line.text);
  clear(line);
  append(line, "Check value ");
  append_hex(line, computed, 4);
  append(line, ", stored ");
  append_hex(line, stored, 4);
  put_line(11, line.text);

  if (!listed) {
    put_line(14, "ROMFLASH will not list this file:");
    put_line(15, "its mark is not this board's.");
  } else if (computed != stored) {
    put_line(14, "The check value does not match.");
    put_line(15, "ROMFLASH lists this file but will");
    put_line(16, "not accept it. It holds what the");
    put_line(17, "flash holds: keep it all the same.");
  } else {
    put_line(14, "ROMFLASH lists this file on this");
    put_line(15, "board and accepts it.");
  }
  return finish(STATUS_SAVED);
}

}  // namespace

extern "C" int romsave_main(int argc, const char* const* argv) {
  note_probed_registers();
  detect_board_family();
  put_back_probed_registers();
  set_text_mode();
  if (argc > 2) return usage();
  str_copy(file_name, DEFAULT_NAME);
  if (argc == 2 && !take_file_name(argv[1])) return usage();
  critical_error_handler_install();

  for (uint16_t p = 0; p < IMAGE_PIECE_COUNT; ++p) flash_image.piece_segment[p] = far_alloc(IMAGE_PIECE_SIZE[p]);
  for (uint16_t p = 0; p < IMAGE_PIECE_COUNT; ++p)
    if (flash_image.piece_segment[p] == 0) return not_saved("Not enough memory", "for the 128 KiB image.", "");

  const Window reading = open_message(READING);
  const uint32_t difference = read_flash_twice();
  close_window(reading);
  if (difference != NO_DIFFERENCE) {
    Line line;
    clear(line);
    append(line, "at flash offset ");
    append_hex(line, difference, 5);
    append(line, ".");
    return not_saved("The flash read differently twice,", line.text, "No file was written.");
  }

  switch (write_image_file()) {
    case WRITTEN:
      return saved();
    case EXISTS: {
      Line line;
      clear(line);
      append(line, file_name);
      append(line, " already exists.");
      return not_saved(line.text, "Give another NAME.", "Nothing was written.");
    }
    case NO_ROOM:
      return not_saved("The disk has no room", "for 131072 bytes.", "Nothing was written.");
    case DISK_FULL:
      return not_saved("The disk is full.", "", "What was written is removed.");
    case WRITE_PROTECTED:
      return not_saved("The disk is write-protected.", "", "Nothing was written.");
    case DISK_ERROR:
      return not_saved("The disk could not be written.", "", "What was written is removed.");
    case READ_BACK_WRONG:
      return not_saved("The file did not read back", "as the flash reads.", "The file is removed.");
  }
  return finish(STATUS_NOT_SAVED);
}
