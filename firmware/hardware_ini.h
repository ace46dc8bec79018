// Bring-up of the board's pins and of the SysTick time base.
#pragma once

// Port clocks A..E; GPIOC pin 11 output driven high (initialisation under way);
// GPIOC pin 10 floating input; GPIOD pins 10..13 outputs driven low.
void GPIO_init(void);
// SysTick from AHB/8 (9 MHz), reload 8999: an interrupt every 1 ms.
void SysTick_init(void);
// SPI1 on its remapped pins (PB3 SCK, PB4 MISO, PB5 MOSI; JTAG off, SWD kept)
// or SPI2 (PB13, PB14, PB15): master, mode 3, 8 bits MSB first, 562.5 kHz
// (divisor 128 on APB2, 64 on APB1), its IRQ enabled in the NVIC. Leaves the
// peripheral disabled with both of its interrupts off.
void SPI1_init(void);
void SPI2_init(void);
