/* Partial link of the program code: every writable variable goes into romflash_state, whose
   bounds the linker publishes as __start_romflash_state / __stop_romflash_state. Read-only data
   that needs relocation stays apart. */
SECTIONS
{
  .data.rel.ro : { *(.data.rel.ro .data.rel.ro.*) }
  romflash_state : { *(.data .data.* .bss .bss.* COMMON) }
}
