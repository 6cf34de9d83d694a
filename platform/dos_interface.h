// The DOS interface the programs use, as one set of facts: the INT 21h function numbers and
// their fixed arguments, the error codes DOS returns with the carry flag, the critical-error
// (INT 24h) codes and answers, directory attributes, and the layouts of the find record, the
// program segment prefix, the EXE header and the memory control block. The real-mode
// platform layer calls DOS with these numbers, the host build passes them to the simulated
// DOS, and the simulated DOS serves them: all three read them from here.
//
// Plain constants and packed layouts only, with their offsets checked at compile time, so
// that the freestanding real-mode build (no standard library) can include it as well as the
// host build.
#ifndef ROMFLASH_PLATFORM_DOS_INTERFACE_H
#define ROMFLASH_PLATFORM_DOS_INTERFACE_H

#include <stddef.h>
#include <stdint.h>

namespace dos_api {

// ---- Software interrupts ----------------------------------------------------------------
constexpr uint8_t INT_TERMINATE = 0x20;       // end the process (the PSP's first two bytes)
constexpr uint8_t INT_DOS = 0x21;
constexpr uint8_t INT_CRITICAL_ERROR = 0x24;  // DOS calls the vector's handler

// ---- INT 21h function numbers (AH) ------------------------------------------------------
constexpr uint8_t FN_WRITE_CHAR = 0x02;      // DL to standard output
constexpr uint8_t FN_INPUT_NO_ECHO = 0x08;   // AL: a character; an extended key gives 00h, then its scan code
constexpr uint8_t FN_WRITE_STRING = 0x09;    // DS:DX, ended by '$'
constexpr uint8_t FN_CURRENT_DRIVE = 0x19;   // AL: 0 = A:
constexpr uint8_t FN_SET_DTA = 0x1A;         // DS:DX: the disk transfer area (the find record)
constexpr uint8_t FN_SET_VECTOR = 0x25;      // AL vector, DS:DX handler
constexpr uint8_t FN_GET_DTA = 0x2F;         // ES:BX
constexpr uint8_t FN_VERSION = 0x30;         // AL major, AH minor
constexpr uint8_t FN_GET_VECTOR = 0x35;      // AL vector; ES:BX handler
constexpr uint8_t FN_FREE_SPACE = 0x36;      // DL drive (0 = current); AX sectors a cluster, BX free clusters, CX bytes a sector
constexpr uint8_t FN_CREATE = 0x3C;          // DS:DX name; AX handle
constexpr uint8_t FN_OPEN = 0x3D;            // DS:DX name, AL access; AX handle
constexpr uint8_t FN_CLOSE = 0x3E;           // BX handle
constexpr uint8_t FN_READ = 0x3F;            // BX handle, CX count, DS:DX buffer; AX count read
constexpr uint8_t FN_WRITE = 0x40;           // BX handle, CX count, DS:DX buffer; AX count written
constexpr uint8_t FN_DELETE = 0x41;          // DS:DX name
constexpr uint8_t FN_SEEK = 0x42;            // BX handle, AL origin, CX:DX offset; DX:AX position
constexpr uint8_t FN_ALLOCATE = 0x48;        // BX paragraphs; AX segment, or BX the largest free block
constexpr uint8_t FN_FREE = 0x49;            // ES block
constexpr uint8_t FN_RESIZE = 0x4A;          // ES block, BX paragraphs; BX the largest possible
constexpr uint8_t FN_EXIT = 0x4C;            // AL status
constexpr uint8_t FN_FIND_FIRST = 0x4E;      // CX attribute mask, DS:DX pattern; the record in the DTA
constexpr uint8_t FN_FIND_NEXT = 0x4F;       // continues the search of the record in the DTA
constexpr uint8_t FN_CREATE_NEW = 0x5B;      // as FN_CREATE, but an existing file is an error (DOS 3.0)

// Fixed arguments.
constexpr uint8_t OPEN_READ_ONLY = 0x00;      // FN_OPEN's AL
constexpr uint8_t OPEN_ACCESS_MASK = 0x07;    // the access bits of FN_OPEN's AL
constexpr uint8_t SEEK_FROM_START = 0x00;     // FN_SEEK's AL
constexpr uint8_t SEEK_FROM_CURRENT = 0x01;
constexpr uint8_t SEEK_FROM_END = 0x02;
constexpr uint8_t DRIVE_CURRENT = 0x00;       // FN_FREE_SPACE's DL
constexpr uint8_t DRIVE_A = 0x01;
constexpr uint16_t FREE_SPACE_UNKNOWN = 0xFFFF;  // FN_FREE_SPACE's AX for a drive it does not know
constexpr uint16_t STDOUT_HANDLE = 1;
constexpr uint16_t STDERR_HANDLE = 2;
constexpr uint16_t FIRST_FILE_HANDLE = 5;     // 0 to 4 are the standard devices

// Versions as FN_VERSION gives them, major in the high byte.
constexpr uint16_t VERSION_CREATE_NEW = 0x0300;      // the first with FN_CREATE_NEW
constexpr uint16_t VERSION_CRITICAL_FAIL = 0x030A;   // 3.10: the first whose handlers may answer Fail

// ---- Error codes (AX, with the carry flag set) ------------------------------------------
constexpr uint16_t ERROR_INVALID_FUNCTION = 0x01;
constexpr uint16_t ERROR_FILE_NOT_FOUND = 0x02;
constexpr uint16_t ERROR_PATH_NOT_FOUND = 0x03;
constexpr uint16_t ERROR_TOO_MANY_FILES = 0x04;
constexpr uint16_t ERROR_ACCESS_DENIED = 0x05;
constexpr uint16_t ERROR_INVALID_HANDLE = 0x06;
constexpr uint16_t ERROR_MCB_DESTROYED = 0x07;
constexpr uint16_t ERROR_INSUFFICIENT_MEMORY = 0x08;
constexpr uint16_t ERROR_INVALID_BLOCK = 0x09;
constexpr uint16_t ERROR_NO_MORE_FILES = 0x12;
constexpr uint16_t ERROR_FILE_EXISTS = 0x50;
constexpr uint16_t ERROR_FAIL_ON_INT24 = 0x53;  // the critical-error handler answered Fail

// ---- Critical errors (INT 24h) ----------------------------------------------------------
// DOS calls the handler with AH describing the call, AL the drive and DI the error code; the
// handler answers in AL.
constexpr uint8_t CRITICAL_AH_WRITE = 0x01;
constexpr uint8_t CRITICAL_AH_AREA_SHIFT = 1;    // bits 1-2: the disk area
constexpr uint8_t CRITICAL_AREA_DIRECTORY = 2;
constexpr uint8_t CRITICAL_AREA_DATA = 3;
constexpr uint8_t CRITICAL_AH_FAIL_ALLOWED = 0x08;
constexpr uint8_t CRITICAL_AH_RETRY_ALLOWED = 0x10;
constexpr uint16_t CRITICAL_WRITE_PROTECT = 0x00;  // DI
constexpr uint8_t CRITICAL_IGNORE = 0, CRITICAL_RETRY = 1, CRITICAL_ABORT = 2, CRITICAL_FAIL = 3;

// ---- Directory attributes ---------------------------------------------------------------
constexpr uint8_t ATTR_READ_ONLY = 0x01;
constexpr uint8_t ATTR_HIDDEN = 0x02;
constexpr uint8_t ATTR_SYSTEM = 0x04;
constexpr uint8_t ATTR_DIRECTORY = 0x10;
constexpr uint8_t ATTR_ARCHIVE = 0x20;

// ---- The find record (the DTA of find-first and find-next) -------------------------------
// The first 21 bytes are DOS's own search state; the simulated DOS keeps the drive, the
// pattern in FCB form, the attribute mask and the next directory entry there, as DOS does.
struct __attribute__((packed)) FindRecordLayout {
  uint8_t drive;              // 1 = A:
  char pattern[11];           // 8 + 3, blank padded, '?' for any character
  uint8_t search_attributes;  // the mask find-first was given
  uint16_t next_entry;        // the directory entry the search goes on from
  uint8_t reserved[6];        // the last one marks a record find-first has set up
  uint8_t attribute;          // what was found
  uint16_t time;
  uint16_t date;
  uint32_t size;
  char name[13];              // NUL-terminated 8.3 name
};
static_assert(sizeof(FindRecordLayout) == 43, "find record size");
static_assert(offsetof(FindRecordLayout, search_attributes) == 0x0C, "find record mask");
static_assert(offsetof(FindRecordLayout, next_entry) == 0x0D, "find record entry");
static_assert(offsetof(FindRecordLayout, reserved) == 0x0F, "find record state");
static_assert(offsetof(FindRecordLayout, attribute) == 0x15, "find record attribute");
static_assert(offsetof(FindRecordLayout, time) == 0x16, "find record time");
static_assert(offsetof(FindRecordLayout, date) == 0x18, "find record date");
static_assert(offsetof(FindRecordLayout, size) == 0x1A, "find record size field");
static_assert(offsetof(FindRecordLayout, name) == 0x1E, "find record name");
constexpr uint16_t FIND_STATE_SIZE = 21;
constexpr uint16_t FIND_STATE_MARK_OFFSET = 20;  // the last byte of the search state

// ---- The program segment prefix ---------------------------------------------------------
struct __attribute__((packed)) PspLayout {
  uint8_t int20[2];        // CD 20h: INT 20h, where a .COM's RET lands
  uint16_t memory_end;     // the first segment beyond the program's memory
  uint8_t dos_area[0x58];  // DOS's own
  uint8_t fcb1[16];        // the first file control block (unused by these programs)
  uint8_t fcb2[20];
  uint8_t tail_length;     // the command tail: its length
  char tail[127];          // the text after the program name, ended by CR
};
static_assert(sizeof(PspLayout) == 0x100, "PSP size");
static_assert(offsetof(PspLayout, memory_end) == 0x02, "PSP memory end");
static_assert(offsetof(PspLayout, fcb1) == 0x5C, "PSP first FCB");
static_assert(offsetof(PspLayout, tail_length) == 0x80, "PSP tail length");
static_assert(offsetof(PspLayout, tail) == 0x81, "PSP tail");
constexpr uint16_t PSP_SIZE = sizeof(PspLayout);
constexpr uint16_t PSP_PARAGRAPHS = PSP_SIZE / 16;
constexpr uint16_t PSP_TAIL_LENGTH = offsetof(PspLayout, tail_length);
constexpr uint16_t PSP_TAIL_TEXT = offsetof(PspLayout, tail);
constexpr uint16_t PSP_TAIL_CAPACITY = sizeof(PspLayout::tail);
constexpr uint8_t PSP_TAIL_END = 0x0D;
constexpr uint16_t PSP_FCB1 = offsetof(PspLayout, fcb1);

// ---- The load layout ----------------------------------------------------------------------
// Every block DOS hands out is preceded by a one-paragraph memory control block; a program's
// block starts with its PSP, then the load module (an EXE's code and data; a .COM at 100h).
constexpr uint16_t PARAGRAPH = 16;

struct __attribute__((packed)) McbLayout {
  uint8_t kind;        // MCB_MIDDLE, or MCB_LAST at the end of the chain
  uint16_t owner;      // the owner's PSP segment; MCB_OWNER_FREE for a free block
  uint16_t size;       // paragraphs, the MCB not counted
  uint8_t unused[11];
};
static_assert(sizeof(McbLayout) == PARAGRAPH, "MCB size");
static_assert(offsetof(McbLayout, owner) == 1, "MCB owner");
static_assert(offsetof(McbLayout, size) == 3, "MCB size field");
constexpr uint8_t MCB_MIDDLE = 'M';
constexpr uint8_t MCB_LAST = 'Z';
constexpr uint16_t MCB_OWNER_FREE = 0x0000;
constexpr uint16_t MCB_OWNER_DOS = 0x0008;
constexpr uint16_t MCB_PARAGRAPHS = sizeof(McbLayout) / PARAGRAPH;
constexpr uint16_t MCB_OWNER = offsetof(McbLayout, owner);
constexpr uint16_t MCB_SIZE = offsetof(McbLayout, size);

// The MZ header of an .EXE file: the load module follows the header, CS:IP and SS:SP are
// relative to the segment it is loaded at (right after the PSP).
struct __attribute__((packed)) ExeHeaderLayout {
  uint16_t signature;          // EXE_SIGNATURE
  uint16_t last_page_bytes;    // bytes in the last 512-byte page, 0 for a whole page
  uint16_t pages;              // pages in the file, the header included
  uint16_t relocation_count;
  uint16_t header_paragraphs;
  uint16_t min_extra;          // paragraphs needed beyond the load module
  uint16_t max_extra;          // paragraphs wanted beyond the load module
  uint16_t initial_ss;
  uint16_t initial_sp;
  uint16_t checksum;
  uint16_t initial_ip;
  uint16_t initial_cs;
  uint16_t relocation_table;   // file offset of the (offset, segment) pairs
  uint16_t overlay;
};
static_assert(sizeof(ExeHeaderLayout) == 0x1C, "EXE header size");
static_assert(offsetof(ExeHeaderLayout, min_extra) == 0x0A, "EXE minimum");
static_assert(offsetof(ExeHeaderLayout, initial_ss) == 0x0E, "EXE SS");
static_assert(offsetof(ExeHeaderLayout, initial_ip) == 0x14, "EXE IP");
static_assert(offsetof(ExeHeaderLayout, initial_cs) == 0x16, "EXE CS");
static_assert(offsetof(ExeHeaderLayout, relocation_table) == 0x18, "EXE relocations");
constexpr uint16_t EXE_SIGNATURE = 0x5A4D;          // "MZ"
constexpr uint16_t EXE_SIGNATURE_SWAPPED = 0x4D5A;  // "ZM", written by some early linkers
constexpr uint16_t EXE_PAGE = 512;
constexpr uint16_t COM_ORIGIN = 0x100;              // a .COM is loaded right after its PSP

}  // namespace dos_api

#endif
