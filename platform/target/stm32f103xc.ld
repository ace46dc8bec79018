/* Linker script for the STM32F103xC (256 KiB flash, 48 KiB SRAM).
 *
 * Flash holds the vector table first (the core fetches SP and the reset
 * vector from 0x08000000), the calibration block in page 1, then code, read-only data, the constructor
 * tables and the unwind index, then the initial values of .data, which
 * reset_handler copies to RAM. The stack grows down from the top of RAM. */

MEMORY
{
    rom (rx)  : ORIGIN = 0x08000000, LENGTH = 256K
    ram (rwx) : ORIGIN = 0x20000000, LENGTH = 48K
}

EXTERN(vector_table)
ENTRY(reset_handler)

SECTIONS
{
    .vectors : {
        KEEP(*(.vectors))
    } >rom

    /* The calibration block: flash page 1 (2 KiB at a 2 KiB boundary), shared
     * with nothing else, so that erasing it erases no code. */
    .flash_block 0x08000800 (READONLY) : {
        KEEP(*(.flash_block))
        . = 0x800;
    } >rom

    .text : {
        *(.text*)
        . = ALIGN(4);
        *(.rodata*)
        . = ALIGN(4);
    } >rom

    /* Static constructors and destructors. The image build requires the
     * first two to be empty; reset_handler still walks them. */
    .preinit_array : {
        . = ALIGN(4);
        __preinit_array_start = .;
        KEEP(*(.preinit_array))
        __preinit_array_end = .;
    } >rom
    .init_array : {
        . = ALIGN(4);
        __init_array_start = .;
        KEEP(*(SORT(.init_array.*)))
        KEEP(*(.init_array))
        __init_array_end = .;
    } >rom
    .fini_array : {
        . = ALIGN(4);
        __fini_array_start = .;
        KEEP(*(.fini_array))
        KEEP(*(SORT(.fini_array.*)))
        __fini_array_end = .;
    } >rom

    /* Unwind tables; with -fno-exceptions only library code brings any. */
    .ARM.extab : {
        *(.ARM.extab* .gnu.linkonce.armextab.*)
    } >rom
    .ARM.exidx : {
        __exidx_start = .;
        *(.ARM.exidx* .gnu.linkonce.armexidx.*)
        __exidx_end = .;
    } >rom

    . = ALIGN(4);
    _etext = .;

    /* Not touched by reset_handler: survives a software reset. */
    .noinit (NOLOAD) : {
        *(.noinit*)
    } >ram
    . = ALIGN(4);

    .data : {
        _data = .;
        *(.data*)
        . = ALIGN(4);
        _edata = .;
    } >ram AT >rom
    _data_loadaddr = LOADADDR(.data);

    .bss : {
        *(.bss*)
        *(COMMON)
        . = ALIGN(4);
        _ebss = .;
    } >ram

    /* No exceptions, so no unwinding through the frame tables. */
    /DISCARD/ : { *(.eh_frame) }

    . = ALIGN(4);
    end = .;
}

PROVIDE(_stack = ORIGIN(ram) + LENGTH(ram));
