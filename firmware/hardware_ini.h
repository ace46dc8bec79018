// Bring-up of the board's pins, the SysTick time base and the on-chip ADC.
#pragma once
#include <stdint.h>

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

// On-chip ADC: ADC1 converts ten inputs over and over and DMA1 channel 1
// copies each result into ADC_value (slot i = conversion i of the sequence:
// slots 0..7 thermoresistors 0..7, 8 the shutter supply, 9 the power supply).
// Written only by DMA; each element is one 16-bit read.
extern volatile uint16_t ADC_value[10];
// Regular sequence: ADC channel numbers in conversion order (first ten used).
extern uint8_t adc_channel_array[16];

// Clocks, analog pins, ADC1 (scan, continuous, 239.5-cycle samples) and the
// DMA channel; leaves ADC1 powered but not converting.
void ADC_init(void);
// Loads the sequence, calibrates and starts the endless scan. Once, after ADC_init.
void ADC_calibrate_and_start(void);
// Re-arms DMA1 channel 1 for the ADC (its interrupt off), re-enables the ADC's
// DMA requests and powers ADC1 up; starts no conversion. Main loop only.
void adc_dma_on(void);
// Calibrated values (units of the record's coefficients); 0 for a divisor of
// 0. Only read: callable from interrupt handlers.
int shutter_voltage(void);
int power_voltage(void);
// The resistance of thermoresistor slot num (0..9); 0 for num of 10 or more.
int TRD_value(uint8_t num);
