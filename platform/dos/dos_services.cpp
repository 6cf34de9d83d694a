// DOS and screen services in real mode, through INT 21h and INT 10h. Near buffers and names
// are already addressed by DS:DX (DS is the data group); the services that take another
// segment (far reads, freeing a block) load it for the one call and put DS or ES back at once.
#include "platform/dos/dos_call.h"
#include "platform/platform.h"

using namespace dos_api;
using namespace dos_call;

namespace {

// INT 10h functions (AH) and their fixed arguments.
const uint8_t VIDEO_SET_MODE = 0x00;
const uint8_t VIDEO_MODE_COLOUR_TEXT_80X25 = 0x03;
const uint8_t VIDEO_SET_CURSOR_SHAPE = 0x01;
const uint16_t CURSOR_SHAPE_HIDDEN = 0x2000;  // CH bit 5: cursor not displayed
const uint8_t VIDEO_SCROLL_UP = 0x06;         // AL = 00h: blank the whole window
const uint16_t ATTRIBUTE_NORMAL = 0x0700;     // BH = 07h: light grey on black
const uint16_t SCREEN_TOP_LEFT = 0x0000;      // row 0, column 0
const uint16_t SCREEN_BOTTOM_RIGHT = 0x184F;  // row 24, column 79

void set_dta(FindRecord* record) {
  DosRegs regs = {function(FN_SET_DTA), 0, 0, near_offset(record)};
  call_dos(regs);
}

// One read of at most `count` bytes into segment:offset; returns the count DOS delivered, 0
// on an error.
uint16_t read_once_far(Stream stream, uint16_t segment, uint16_t offset, uint16_t count) {
  DosRegs regs = {function(FN_READ), uint16_t(stream), count, offset};
  return call_dos_with_ds(regs, segment) ? 0 : regs.ax;
}

void write_bytes(const void* bytes, uint16_t count) {
  DosRegs regs = {function(FN_WRITE), STDOUT_HANDLE, count, near_offset(bytes)};
  call_dos(regs);
}

void video_service(uint16_t ax, uint16_t bx, uint16_t cx, uint16_t dx) {
  BiosRegs regs = {ax, bx, cx, dx, 0};
  bios_video(regs);
}

}  // namespace

int16_t find_first(const char* pattern, uint16_t attribute_mask, FindRecord* record) {
  set_dta(record);
  DosRegs regs = {function(FN_FIND_FIRST), 0, attribute_mask, near_offset(pattern)};
  return call_dos(regs) ? int16_t(regs.ax) : 0;
}

int16_t find_next(FindRecord* record) {
  // The search state lives in the record itself, so the DTA must point at it again: someone
  // may have moved it since the last call.
  set_dta(record);
  DosRegs regs = {function(FN_FIND_NEXT), 0, 0, 0};
  return call_dos(regs) ? int16_t(regs.ax) : 0;
}

Stream open_for_reading(const char* name) {
  DosRegs regs = {function(FN_OPEN, OPEN_READ_ONLY), 0, 0, near_offset(name)};
  return call_dos(regs) ? NO_STREAM : Stream(regs.ax);
}

// DOS may deliver a file in several pieces (a network redirector does); only a read that
// brings nothing means the end of the file.
uint16_t read_bytes_far(Stream stream, uint16_t segment, uint16_t offset, uint16_t count) {
  uint16_t total = 0;
  while (total < count) {
    uint16_t got = read_once_far(stream, segment, uint16_t(offset + total), uint16_t(count - total));
    if (got == 0) break;
    total = uint16_t(total + got);
  }
  return total;
}

uint16_t read_bytes(Stream stream, void* buffer, uint16_t count) {
  uint16_t data_segment;
  asm("movw %%ds, %w0" : "=r"(data_segment));
  return read_bytes_far(stream, data_segment, near_offset(buffer), count);
}

int16_t seek_to(Stream stream, uint32_t offset) {
  DosRegs regs = {function(FN_SEEK, SEEK_FROM_START), uint16_t(stream), uint16_t(offset >> 16), uint16_t(offset)};
  return call_dos(regs) ? 1 : 0;
}

void close_stream(Stream stream) {
  DosRegs regs = {function(FN_CLOSE), uint16_t(stream), 0, 0};
  call_dos(regs);
}

uint16_t far_alloc(uint16_t size) {
  DosRegs regs = {function(FN_ALLOCATE), uint16_t((uint32_t(size) + 15) >> 4), 0, 0};
  return call_dos(regs) ? 0 : regs.ax;
}

void far_free(uint16_t segment) {
  if (segment == 0) return;
  DosRegs regs = {function(FN_FREE), 0, 0, 0};
  call_dos_with_es(regs, segment);
}

uint8_t read_char() {
  DosRegs regs = {function(FN_INPUT_NO_ECHO), 0, 0, 0};
  call_dos(regs);
  return uint8_t(regs.ax);
}

// Standard output is written straight through handle 1, so it honours redirection and there
// is never anything left to flush.
void write_char(uint8_t ch) { write_bytes(&ch, 1); }

void write_text(const char* text) { write_bytes(text, str_length(text)); }

void exit_process(uint8_t status) {
  DosRegs regs = {function(FN_EXIT, status), 0, 0, 0};
  call_dos(regs);
  __builtin_unreachable();
}

void set_text_mode() { video_service(function(VIDEO_SET_MODE, VIDEO_MODE_COLOUR_TEXT_80X25), 0, 0, 0); }

void cursor_off() { video_service(function(VIDEO_SET_CURSOR_SHAPE), 0, CURSOR_SHAPE_HIDDEN, 0); }

void clear_screen() {
  video_service(function(VIDEO_SCROLL_UP, 0x00), ATTRIBUTE_NORMAL, SCREEN_TOP_LEFT, SCREEN_BOTTOM_RIGHT);
}

// ---- Writing files ----

extern "C" {
void dos_critical_error_handler();
extern uint16_t dos_critical_error_code;    // in the code segment
extern uint8_t dos_critical_error_answer;   // in the code segment
}

namespace {

const uint16_t NO_CRITICAL_ERROR = 0xFFFF;

uint16_t old_critical_segment = 0;
uint16_t old_critical_offset = 0;
bool critical_installed = false;

uint16_t code_segment() {
  uint16_t cs;
  asm("movw %%cs, %w0" : "=r"(cs));
  return cs;
}

}  // namespace

uint16_t dos_version() {
  DosRegs regs = {function(FN_VERSION), 0, 0, 0};
  call_dos(regs);
  return uint16_t((regs.ax & 0x00FF) << 8 | regs.ax >> 8);
}

uint16_t create_file(const char* name, uint16_t exclusive, Stream* stream) {
  DosRegs regs = {function(exclusive ? FN_CREATE_NEW : FN_CREATE), 0, 0, near_offset(name)};
  if (call_dos(regs)) return regs.ax;
  *stream = Stream(regs.ax);
  return 0;
}

uint16_t write_bytes_far(Stream stream, uint16_t segment, uint16_t offset, uint16_t count, uint16_t* written) {
  DosRegs regs = {function(FN_WRITE), uint16_t(stream), count, offset};
  if (call_dos_with_ds(regs, segment)) return regs.ax;
  *written = regs.ax;
  return 0;
}

uint16_t delete_file(const char* name) {
  DosRegs regs = {function(FN_DELETE), 0, 0, near_offset(name)};
  return call_dos(regs) ? regs.ax : 0;
}

uint32_t disk_free_bytes() {
  DosRegs regs = {function(FN_FREE_SPACE), 0, 0, DRIVE_CURRENT};
  call_dos(regs);
  if (regs.ax == FREE_SPACE_UNKNOWN) return 0xFFFFFFFF;
  return uint32_t(regs.ax) * regs.cx * regs.bx;  // sectors a cluster x bytes a sector x free clusters
}

void critical_error_handler_install() {
  if (critical_installed) return;
  const uint16_t cs = code_segment();
  const uint16_t code_offset = uint16_t(reinterpret_cast<uintptr_t>(&dos_critical_error_code));
  const uint16_t answer_offset = uint16_t(reinterpret_cast<uintptr_t>(&dos_critical_error_answer));
  mem_write16(cs, code_offset, NO_CRITICAL_ERROR);
  mem_write(cs, answer_offset, dos_version() >= VERSION_CRITICAL_FAIL ? CRITICAL_FAIL : CRITICAL_IGNORE);
  uint16_t ax = function(FN_GET_VECTOR, INT_CRITICAL_ERROR);
  uint16_t bx = 0, es_value = 0;
  asm volatile("pushw %%es\n\t"
               "int $0x21\n\t"
               "movw %%es, %w[es_value]\n\t"
               "popw %%es"
               : "+a"(ax), "=b"(bx), [es_value] "=c"(es_value)
               :
               : "memory", "cc");
  old_critical_segment = es_value;
  old_critical_offset = bx;
  DosRegs regs = {function(FN_SET_VECTOR, INT_CRITICAL_ERROR), 0, 0,
                  uint16_t(reinterpret_cast<uintptr_t>(&dos_critical_error_handler))};
  call_dos_with_ds(regs, cs);
  critical_installed = true;
}

void critical_error_handler_remove() {
  if (!critical_installed) return;
  DosRegs regs = {function(FN_SET_VECTOR, INT_CRITICAL_ERROR), 0, 0, old_critical_offset};
  call_dos_with_ds(regs, old_critical_segment);
  critical_installed = false;
}

int16_t critical_error_taken() {
  const uint16_t cs = code_segment();
  const uint16_t code_offset = uint16_t(reinterpret_cast<uintptr_t>(&dos_critical_error_code));
  const uint16_t code = mem_read16(cs, code_offset);
  if (code == NO_CRITICAL_ERROR) return -1;
  mem_write16(cs, code_offset, NO_CRITICAL_ERROR);
  return int16_t(code & 0x00FF);
}
