/* The image backend's test program: flash and RAM of the STM32F103xC. */
MEMORY
{
    rom (rx)  : ORIGIN = 0x08000000, LENGTH = 256K
    ram (rwx) : ORIGIN = 0x20000000, LENGTH = 48K
}
ENTRY(reset)
SECTIONS
{
    .vectors : { KEEP(*(.vectors)) } >rom
    .text : { *(.text*) } >rom
    .bss (NOLOAD) : { . = . + 0x100; } >ram
}
