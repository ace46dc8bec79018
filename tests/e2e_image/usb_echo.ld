/* The USB echo image: 256 KiB of flash at 0x08000000 (vector table first),
 * 48 KiB of RAM at 0x20000000 with the stack at its top. .data is loaded
 * in flash after the code and copied by the reset handler. */
MEMORY
{
    flash (rx) : ORIGIN = 0x08000000, LENGTH = 256K
    ram (rwx)  : ORIGIN = 0x20000000, LENGTH = 48K
}

ENTRY(reset)

SECTIONS
{
    .vectors : { KEEP(*(.vectors)) } >flash
    .text : {
        *(.text*)
        *(.rodata*)
        . = ALIGN(4);
    } >flash
    .data : {
        data_start = .;
        *(.data*)
        . = ALIGN(4);
        data_end = .;
    } >ram AT >flash
    data_load = LOADADDR(.data);
    .bss (NOLOAD) : {
        bss_start = .;
        *(.bss*)
        *(COMMON)
        . = ALIGN(4);
        bss_end = .;
    } >ram
    stack_top = ORIGIN(ram) + LENGTH(ram);
    /DISCARD/ : { *(.ARM.exidx*) *(.comment) }
}
