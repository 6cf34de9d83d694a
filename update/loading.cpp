// Loading and validation: the file is read piece by piece into four DOS blocks, and the
// image is good only when all 131,072 bytes arrived and the stored check value matches.
#include "update/loading.h"

#include "board/datafile.h"
#include "board/image.h"
#include "platform/platform.h"
#include "textwin/cursor.h"
#include "textwin/window.h"
#include "update/screens.h"

namespace {

const MessageLine NO_MEMORY_LINES[] = {
    {16, "Not enough memory"}, {17, "to run this program."}, {19, "Restart a system"},
    {20, "from the DOS diskette"}, {21, "and try again."}, {22, "Press Enter to exit"},
};
constexpr MessageWindow NO_MEMORY = popup(COLOURS_ALERT, NO_MEMORY_LINES);

const MessageLine NOT_VALID_LINES[] = {
    {16, "Data file"}, {20, "is  not  valid"}, {22, "Press Enter to continue"},
};
const int16_t NOT_VALID_NAME_ROW = 18;
constexpr MessageWindow NOT_VALID = popup(COLOURS_ALERT, NOT_VALID_LINES);

// Every request is made before any result is looked at.
bool allocate_image() {
  for (uint16_t p = 0; p < IMAGE_PIECE_COUNT; ++p) flash_image.piece_segment[p] = far_alloc(IMAGE_PIECE_SIZE[p]);
  for (uint16_t p = 0; p < IMAGE_PIECE_COUNT; ++p)
    if (flash_image.piece_segment[p] == 0) return false;
  return true;
}

// The open file and the pieces obtained are left to the end of the process.
[[noreturn]] void report_no_memory(Window loading) {
  close_window(loading);
  const Window window = open_message(NO_MEMORY);
  sound_bell();
  read_char();
  close_window(window);
  exit_process(0);
}

// One read per piece; the first short read ends the image, and nothing after the first
// 131,072 bytes is read.
bool read_image(Stream file) {
  for (uint16_t p = 0; p < IMAGE_PIECE_COUNT; ++p)
    if (read_bytes_far(file, flash_image.piece_segment[p], 0, IMAGE_PIECE_SIZE[p]) != IMAGE_PIECE_SIZE[p])
      return false;
  return true;
}

void report_not_valid(const char* name) {
  const Window window = open_message(NOT_VALID);
  put_centered(NOT_VALID_NAME_ROW, POPUP_CENTRE, name);
  sound_bell();
  read_char();
  close_window(window);
}

}  // namespace

void release_image() {
  for (uint16_t p = 0; p < IMAGE_PIECE_COUNT; ++p) {
    far_free(flash_image.piece_segment[p]);
    flash_image.piece_segment[p] = 0;
  }
}

bool load_data_file(const char* name) {
  int16_t not_valid = 0;
  const Window loading = open_message(LOADING_FILES);
  const Stream file = open_for_reading(name);
  if (file == NO_STREAM) {
    not_valid = 1;
  } else {
    if (!allocate_image()) report_no_memory(loading);
    if (!read_image(file) || image_checksum() != stored_checksum()) not_valid = 1;
  }
  close_window(loading);
  if (file != NO_STREAM) close_stream(file);
  if (not_valid == 0) return true;

  report_not_valid(name);
  release_image();
  return false;
}
