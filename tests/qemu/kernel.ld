/* The test host: one ELF32 image at 1 MB, the Multiboot header first. */
ENTRY(_start)
SECTIONS
{
  . = 0x100000;
  kernel_start = .;
  .text : { *(.multiboot) *(.text .text.*) }
  .rodata : { *(.rodata .rodata.*) }
  .data : { *(.data .data.*) }
  .bss : { *(.bss .bss.*) *(COMMON) }
  . = ALIGN(4096);
  kernel_end = .;
  /DISCARD/ : { *(.eh_frame) *(.comment) *(.note*) }
}
