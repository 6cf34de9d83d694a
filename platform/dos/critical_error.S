// The critical-error handler (INT 24h) of the programs that write files. DOS calls it with
// its own DS and stack; it keeps everything in the code segment, so it needs neither: it
// notes DOS's error code (DI) and answers with the action set at installation.

  .code16
  .section .text.critical_error, "ax", @progbits
  .globl dos_critical_error_handler
  .globl dos_critical_error_code
  .globl dos_critical_error_answer
dos_critical_error_handler:
  movw %di, %cs:dos_critical_error_code
  movb %cs:dos_critical_error_answer, %al
  iret

  .p2align 1
dos_critical_error_code:
  .word 0xFFFF                  // FFFFh: no critical error since the program last looked
dos_critical_error_answer:
  .byte 3                       // 3: Fail
  .byte 0

  .section .note.GNU-stack, "", @progbits
