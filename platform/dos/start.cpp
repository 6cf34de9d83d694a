// Real-mode start-up after the segments are set: give back the memory DOS lent the program
// beyond its own image, split the PSP command tail into arguments, run the program.
#include "platform/dos/dos_image.h"
#include "platform/platform.h"

extern "C" {
uint16_t dos_psp_segment;
}

namespace {

// The PSP command tail: a length byte, then the text after the program name, ended by CR.
using dos_api::PSP_TAIL_CAPACITY;
using dos_api::PSP_TAIL_LENGTH;
using dos_api::PSP_TAIL_TEXT;

// The entry and name of the program this start-up runs (ROMSAVE's start-up sets its own).
#ifndef ROMFLASH_PROGRAM_ENTRY
#define ROMFLASH_PROGRAM_ENTRY program_main
#define ROMFLASH_PROGRAM_NAME "ROMFLASH"
#endif
const char PROGRAM_NAME[] = ROMFLASH_PROGRAM_NAME;

// The tail can hold at most 64 words separated by single blanks.
const uint16_t MAX_ARGUMENTS = 1 + (PSP_TAIL_CAPACITY + 1) / 2;

char tail_text[PSP_TAIL_CAPACITY + 1];
const char* arguments[MAX_ARGUMENTS + 1];

// DOS hands a program every free paragraph; keep only PSP, image, bss and stack so that
// far_alloc can have the rest.
void shrink_program_block() {
  uint16_t data_segment;
  asm("movw %%ss, %w0" : "=r"(data_segment));
  uint16_t paragraphs =
      uint16_t(data_segment - dos_psp_segment + (reinterpret_cast<uintptr_t>(__stack_top) + 15) / 16);
  uint16_t ax = uint16_t(dos_api::FN_RESIZE << 8);  // ES = block, BX = new size in paragraphs
  asm volatile("pushw %%es\n\t"
               "movw %w[psp], %%es\n\t"
               "int $0x21\n\t"
               "popw %%es"
               : "+a"(ax), "+b"(paragraphs)
               : [psp] "S"(dos_psp_segment)
               : "memory", "cc");
}

bool is_blank(char ch) { return ch == ' ' || ch == '\t'; }

int split_command_tail() {
  uint16_t length = mem_read(dos_psp_segment, PSP_TAIL_LENGTH);
  if (length > PSP_TAIL_CAPACITY) length = PSP_TAIL_CAPACITY;
  uint16_t n = 0;
  while (n < length) {
    char ch = char(mem_read(dos_psp_segment, uint16_t(PSP_TAIL_TEXT + n)));
    if (uint8_t(ch) == dos_api::PSP_TAIL_END) break;
    tail_text[n++] = ch;
  }
  tail_text[n] = 0;

  int argc = 0;
  arguments[argc++] = PROGRAM_NAME;
  for (uint16_t i = 0; i < n;) {
    if (is_blank(tail_text[i])) {
      tail_text[i++] = 0;
      continue;
    }
    arguments[argc++] = &tail_text[i];
    while (i < n && !is_blank(tail_text[i])) ++i;
  }
  arguments[argc] = nullptr;
  return argc;
}

}  // namespace

extern "C" void dos_start() {
  shrink_program_block();
  int argc = split_command_tail();
  exit_process(uint8_t(ROMFLASH_PROGRAM_ENTRY(argc, arguments)));
}
