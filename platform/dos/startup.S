// Entry point of the real-mode program. DOS has loaded the image behind the PSP, pointed CS at
// the code segment and SS:SP at the top of the data group (both from the EXE header); DS and
// ES still hold the PSP. This code refuses pre-386 processors, makes DS = ES = SS, zeroes the
// uninitialised data and hands over to dos_start with a clean 32-bit stack pointer.

  .code16
  .section .text.startup_entry, "ax", @progbits
  .globl _start
_start:
  // Up to here only 8086 instructions may run. An 8086 keeps FLAGS bits 12-15 set; a 286 in
  // real mode keeps bits 12-14 (IOPL, NT) clear. Only a 386 or later lets both be changed.
  // The probe loads test patterns into FLAGS, interrupt flag included: the flags DOS started
  // the program with are saved first and put back after it.
  pushf
  pushf
  pop %ax
  and $0x0FFF, %ax
  push %ax
  popf
  pushf
  pop %ax
  and $0xF000, %ax
  cmp $0xF000, %ax
  je .Lnot_386
  mov $0x7000, %ax
  push %ax
  popf
  pushf
  pop %ax
  test $0x7000, %ax
  jz .Lnot_386
  popf

  mov %ds, %bx                 // PSP segment, kept until the data is cleared
  mov %ss, %ax                 // the data group: constants, data, bss and stack
  mov %ax, %ds
  mov %ax, %es
  // The compiler addresses the stack through ESP: its upper half must be zero.
  movl $__stack_top, %esp
  cld
  mov $__bss_start, %di
  mov $__bss_end, %cx
  sub %di, %cx
  xor %al, %al
  rep stosb
  mov %bx, dos_psp_segment
  xorl %eax, %eax              // clean upper halves for the compiled code
  xorl %ebx, %ebx
  xorl %ecx, %ecx
  xorl %edx, %edx
  xorl %esi, %esi
  xorl %edi, %edi
  xorl %ebp, %ebp
  calll dos_start               // does not return
  hlt

.Lnot_386:
  popf
  push %cs
  pop %ds
  mov $.Lneeds_386, %dx
  mov $0x09, %ah               // DOS: write '$'-terminated text to standard output
  int $0x21
  mov $0x4C01, %ax             // DOS: end the process, status 1
  int $0x21

.Lneeds_386:
  .ascii "This program needs an 80386 or later processor.\r\n$"

  .section .note.GNU-stack, "", @progbits
