/* Partial link of the save program's own code: its writable variables go into romsave_state,
   whose bounds the linker publishes as __start_romsave_state / __stop_romsave_state. */
SECTIONS
{
  .data.rel.ro : { *(.data.rel.ro .data.rel.ro.*) }
  romsave_state : { *(.data .data.* .bss .bss.* COMMON) }
}
