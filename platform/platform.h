// The primitives through which the program reaches the PC: ports, memory by segment:offset,
// processor flags, BIOS and DOS services. The real-mode build implements them with the
// instructions themselves (platform/dos); the host build forwards them to the simulated PC
// (platform/host). Program code includes nothing else from the machine.
#ifndef ROMFLASH_PLATFORM_PLATFORM_H
#define ROMFLASH_PLATFORM_PLATFORM_H

#include <stddef.h>
#include <stdint.h>

#include "platform/dos_interface.h"

// ---- Processor flags -------------------------------------------------------------------
typedef uint16_t CpuFlags;
const CpuFlags FLAG_CARRY = 0x0001;
const CpuFlags FLAG_ZERO = 0x0040;
const CpuFlags FLAG_INTERRUPT = 0x0200;

// ---- I/O ports and memory -------------------------------------------------------------
// The real-mode build has the bus-cycle and flag primitives inline, each the instruction
// itself (platform/dos/primitives.h): a call per port or memory cycle would cost the real
// 386 more than the cycle. The host build links them from platform/host.
#if defined(ROMFLASH_REAL_MODE)
#define ROMFLASH_PRIMITIVE inline
#else
#define ROMFLASH_PRIMITIVE
#endif

ROMFLASH_PRIMITIVE uint8_t port_read(uint16_t port);
ROMFLASH_PRIMITIVE void port_write(uint16_t port, uint8_t value);

// Physical address = segment * 16 + offset, as in real mode.
ROMFLASH_PRIMITIVE uint8_t mem_read(uint16_t segment, uint16_t offset);
ROMFLASH_PRIMITIVE uint16_t mem_read16(uint16_t segment, uint16_t offset);
ROMFLASH_PRIMITIVE void mem_write(uint16_t segment, uint16_t offset, uint8_t value);
ROMFLASH_PRIMITIVE void mem_write16(uint16_t segment, uint16_t offset, uint16_t value);
ROMFLASH_PRIMITIVE void mem_write32(uint16_t segment, uint16_t offset, uint32_t value);

// Recovery pause between port accesses: a jump to the next instruction, no bus cycle.
ROMFLASH_PRIMITIVE void io_delay();

// One locked read-then-write of a byte; the value read is discarded.
ROMFLASH_PRIMITIVE void exchange_byte(uint16_t segment, uint16_t offset, uint8_t value);

ROMFLASH_PRIMITIVE CpuFlags flags_save();
ROMFLASH_PRIMITIVE void flags_restore(CpuFlags flags);
ROMFLASH_PRIMITIVE void interrupts_off();
ROMFLASH_PRIMITIVE void interrupts_on();

#if defined(ROMFLASH_REAL_MODE)
#include "platform/dos/primitives.h"
#endif

// Stops the processor until a reset or an unmasked interrupt.
void halt_processor();

// ---- BIOS services --------------------------------------------------------------------
// Register image of a software interrupt: in before the call, out after it. `flags` carries
// the carry and zero flags the service returned.
struct BiosRegs {
  uint16_t ax;
  uint16_t bx;
  uint16_t cx;
  uint16_t dx;
  uint16_t flags;
};

void bios_video(BiosRegs& regs);     // INT 10h
void bios_keyboard(BiosRegs& regs);  // INT 16h
void bios_system(BiosRegs& regs);    // INT 15h

struct MsrValue {
  uint32_t low;
  uint32_t high;
};
MsrValue msr_read(uint32_t index);
void msr_write(uint32_t index, MsrValue value);

// INVD: drop the processor's internal cache without writing it back.
void cache_invalidate();

// ---- DOS services ---------------------------------------------------------------------
// The DOS find record (disk transfer area of find-first / find-next): 21 bytes of search
// state, attribute, time, date, 32-bit size, then the NUL-terminated 8.3 name
// (dos_api::FindRecordLayout).
const uint16_t FIND_RECORD_SIZE = sizeof(dos_api::FindRecordLayout);
const uint16_t FIND_ATTRIBUTE_OFFSET = offsetof(dos_api::FindRecordLayout, attribute);
const uint16_t FIND_SIZE_OFFSET = offsetof(dos_api::FindRecordLayout, size);
const uint16_t FIND_NAME_OFFSET = offsetof(dos_api::FindRecordLayout, name);
struct FindRecord {
  uint8_t bytes[FIND_RECORD_SIZE];
};
inline const char* find_record_name(const FindRecord& record) {
  return reinterpret_cast<const char*>(record.bytes + FIND_NAME_OFFSET);
}

// 0 when a file was found.
int16_t find_first(const char* pattern, uint16_t attribute_mask, FindRecord* record);
int16_t find_next(FindRecord* record);

// A file opened for byte-exact reading; NO_STREAM when it could not be opened.
typedef int16_t Stream;
const Stream NO_STREAM = -1;
Stream open_for_reading(const char* name);
// Both report the number of bytes delivered; fewer than asked only at the end of the file.
uint16_t read_bytes(Stream stream, void* buffer, uint16_t count);
uint16_t read_bytes_far(Stream stream, uint16_t segment, uint16_t offset, uint16_t count);
// 0 on success; a position past the end is allowed, the next read then delivers nothing.
int16_t seek_to(Stream stream, uint32_t offset);
void close_stream(Stream stream);

// ---- Writing files ----
// DOS version: major in the high byte, minor in the low byte (3.30 is 031Eh).
uint16_t dos_version();
// Creates the file `name` in the current directory for writing (INT 21h 3Ch; with `exclusive`
// 5Bh, DOS 3.0 and later, which refuses an existing file). 0 with *stream set, or DOS's error
// code (50h: the file exists; 53h: the critical-error handler answered Fail).
uint16_t create_file(const char* name, uint16_t exclusive, Stream* stream);
// Writes `count` bytes from segment:offset. 0 with *written set (fewer than asked: the disk
// is full), or DOS's error code.
uint16_t write_bytes_far(Stream stream, uint16_t segment, uint16_t offset, uint16_t count, uint16_t* written);
// 0, or DOS's error code.
uint16_t delete_file(const char* name);
// Free bytes on the current drive; 0xFFFFFFFF when DOS cannot tell.
uint32_t disk_free_bytes();

// The program's own critical-error handler (INT 24h): instead of DOS's "Abort, Retry,
// Fail?" it notes the error and answers Fail (Ignore before DOS 3.1, which has no Fail), so
// that the DOS call returns to the program. Installed for the program's lifetime; removing
// it puts back the vector found at installation.
void critical_error_handler_install();
void critical_error_handler_remove();
// DOS's error code for the handler (00h: write-protected disk, 02h: drive not ready, ...)
// of the latest critical error since the last call, or -1 when there was none.
int16_t critical_error_taken();

// A DOS memory block of at least `size` bytes, addressed as segment:0000; 0 when memory is
// exhausted. far_free(0) does nothing.
uint16_t far_alloc(uint16_t size);
void far_free(uint16_t segment);

// Character input without echo (INT 21h function 08h): an extended key gives 00h, then its
// scan code. Works while the caller has interrupts masked.
uint8_t read_char();
void write_char(uint8_t ch);
void write_text(const char* text);
// Flushes standard output and ends the process.
[[noreturn]] void exit_process(uint8_t status);

void set_text_mode();  // BIOS video mode 3, 80 x 25 colour text; clears the screen
void cursor_off();
void clear_screen();

// ---- Run-time facilities ----------------------------------------------------------------
uint16_t str_length(const char* text);
void str_copy(char* destination, const char* source);
// Compare at most `count` characters; 0 when equal. The _nocase form folds A-Z to a-z only.
int16_t str_compare_n(const char* a, const char* b, uint16_t count);
int16_t str_compare_n_nocase(const char* a, const char* b, uint16_t count);
char to_upper(char ch);  // a-z to A-Z, every other code unchanged
int16_t mem_compare(const void* a, const void* b, uint16_t count);

// ---- Program entry --------------------------------------------------------------------
// Called by the start-up code of each build with the command-line arguments (argv[0] is the
// program name). Returning ends the process with that status.
extern "C" int program_main(int argc, const char* const* argv);
// The entry of the second program, ROMSAVE, which saves the flash into a data file.
extern "C" int romsave_main(int argc, const char* const* argv);

#endif
