/* Small-model layout of a real-mode DOS program. The code segment starts at offset 0 of the
   load image; the data group (constants, data, then bss and stack, which take no room in the
   file) starts at the next paragraph and again at offset 0, since DS = ES = SS point at it.
   Code and data therefore share addresses: code is only ever reached through CS, data only
   through DS/SS. STACK_SIZE comes from the command line (--defsym). */
OUTPUT_FORMAT(elf32-i386)
OUTPUT_ARCH(i386)
ENTRY(_start)

SEGMENT_LIMIT = 0x10000;
/* The stack pointer must stay below 10000h: the compiled code addresses the stack through ESP,
   and a push from SP = 0 would leave 1 in the upper half. */
STACK_TOP_LIMIT = 0xFFF0;

SECTIONS
{
  .text 0 : AT(0)
  {
    *(.text.startup_entry)
    *(.text .text.*)
    . = ALIGN(16);
  }
  __code_size = SIZEOF(.text);

  .data 0 : AT(LOADADDR(.text) + SIZEOF(.text))
  {
    /* No object may sit at offset 0: its address would compare equal to a null pointer. */
    LONG(0)
    *(.rodata .rodata.*)
    *(.data.rel.ro .data.rel.ro.*)
    *(.data .data.*)
    . = ALIGN(2);
  }
  __data_size = SIZEOF(.data);
  __image_size = LOADADDR(.data) + SIZEOF(.data);

  .bss ADDR(.data) + SIZEOF(.data) (NOLOAD) :
  {
    __bss_start = .;
    *(.bss .bss.*)
    *(COMMON)
    . = ALIGN(2);
    __bss_end = .;
  }
  __bss_size = SIZEOF(.bss);

  __stack_bottom = ALIGN(__bss_end, 16);
  __stack_top = __stack_bottom + STACK_SIZE;
  __stack_size = STACK_SIZE;

  /* Nothing runs constructors of static objects; there must be none. */
  .init_array (NOLOAD) : { *(.init_array .init_array.* .ctors .ctors.*) }
  ASSERT(SIZEOF(.init_array) == 0, "static objects with constructors are not supported in the real-mode build")

  /* Sections the linker makes for dynamic linking; a static real-mode image has none. */
  .got (NOLOAD) : { *(.got .got.plt .igot.plt) }
  .plt (NOLOAD) : { *(.plt .iplt) }
  .rel.dyn (NOLOAD) : { *(.rel.*) }
  ASSERT(SIZEOF(.got) + SIZEOF(.plt) + SIZEOF(.rel.dyn) == 0, "the real-mode image cannot hold dynamic-link tables")

  /DISCARD/ :
  {
    *(.comment)
    *(.note .note.*)
    *(.eh_frame .eh_frame_hdr)
    *(.fini_array .fini_array.* .dtors .dtors.*)
  }
}

ASSERT(__code_size <= SEGMENT_LIMIT, "code does not fit in one 64 KiB segment")
ASSERT(__stack_top <= STACK_TOP_LIMIT, "constants, data, bss and stack do not fit in one 64 KiB segment")
