// SCRDUMP's part that runs outside the compiled code: the INT 16h handler that the child
// program reaches with its own DS and SS, and the DOS EXEC call, after which DOS has left
// only CS:IP intact. Both keep what they need in the code segment, reached through CS.

  .code16
  .section .text.scrdump, "ax", @progbits

SCREEN_STACK_SIZE = 2048

old_int16:    .word 0, 0     // the handler before ours: offset, segment
data_segment: .word 0        // SCRDUMP's data group (DS = ES = SS of the compiled code)
child_sp:     .word 0        // the interrupted program's stack while a snapshot is taken
child_ss:     .word 0
exec_sp:      .word 0        // SCRDUMP's own stack across EXEC
exec_ss:      .word 0

// void scrdump_install(void): INT 16h through int16_handler; the old vector is kept.
  .globl scrdump_install
scrdump_install:
  pushl %ebx
  push %es
  mov %ds, %cs:data_segment
  mov $0x3516, %ax             // DOS: get vector 16h in ES:BX
  int $0x21
  mov %bx, %cs:old_int16
  mov %es, %cs:old_int16+2
  push %ds
  push %cs
  pop %ds
  mov $int16_handler, %dx
  mov $0x2516, %ax             // DOS: set vector 16h to DS:DX
  int $0x21
  pop %ds
  pop %es
  popl %ebx
  retl

// void scrdump_remove(void): INT 16h back to the handler it had.
  .globl scrdump_remove
scrdump_remove:
  push %ds
  lds %cs:old_int16, %dx
  mov $0x2516, %ax
  int $0x21
  pop %ds
  retl

// uint16_t scrdump_exec(const char* path, const void* parameter_block): DOS EXEC (load and
// run) of the program named at DS:path; 0 when it ran, the DOS error code otherwise.
  .globl scrdump_exec
scrdump_exec:
  pushl %ebp
  pushl %ebx
  pushl %esi
  pushl %edi
  push %ds
  push %es
  push %fs
  push %gs
  movl 28(%esp), %edx          // above: 4 registers, 4 segment registers, the return address
  movl 32(%esp), %ebx
  push %ds
  pop %es
  mov %ss, %cs:exec_ss
  mov %sp, %cs:exec_sp
  mov $0x4B00, %ax             // DOS: load and execute DS:DX with the block at ES:BX
  int $0x21
  cli
  mov %cs:exec_ss, %ss
  mov %cs:exec_sp, %sp
  sti
  movzwl %sp, %esp             // the compiled code addresses the stack through ESP
  jc 1f
  xor %ax, %ax
1:
  movzwl %ax, %eax
  pop %gs
  pop %fs
  pop %es
  pop %ds
  popl %edi
  popl %esi
  popl %ebx
  popl %ebp
  retl

// INT 16h of the child: a wait for a keystroke (AH = 00h or 10h) first has the screen
// copied by scrdump_snapshot, on SCRDUMP's own stack and data; every call then goes on to
// the BIOS handler, which returns to the child. All 32-bit registers are kept: the child is
// 386 code too.
int16_handler:
  cmp $0x00, %ah
  je 1f
  cmp $0x10, %ah
  je 1f
  ljmp *%cs:old_int16
1:
  pushal
  push %ds
  push %es
  push %fs
  push %gs
  mov %ss, %cs:child_ss
  mov %sp, %cs:child_sp
  mov %cs:data_segment, %ax
  mov %ax, %ss
  movl $(scrdump_stack + SCREEN_STACK_SIZE), %esp
  mov %ax, %ds
  mov %ax, %es
  sti                          // the snapshot is written to a disk: its interrupts must run
  cld
  calll scrdump_snapshot
  cli
  mov %cs:child_ss, %ss
  mov %cs:child_sp, %sp
  pop %gs
  pop %fs
  pop %es
  pop %ds
  popal
  ljmp *%cs:old_int16

  .section .bss.scrdump_stack, "aw", @nobits
  .globl scrdump_stack
scrdump_stack:
  .space SCREEN_STACK_SIZE

  .section .note.GNU-stack, "", @progbits
