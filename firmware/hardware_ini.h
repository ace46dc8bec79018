// Bring-up of the board's pins and of the SysTick time base.
#pragma once

// Port clocks A..E; GPIOC pin 11 output driven high (initialisation under way);
// GPIOC pin 10 floating input; GPIOD pins 10..13 outputs driven low.
void GPIO_init(void);
// SysTick from AHB/8 (9 MHz), reload 8999: an interrupt every 1 ms.
void SysTick_init(void);
