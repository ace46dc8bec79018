// Bring-up of the board's pins, the SysTick time base, the on-chip ADC and the
// 1-wire bit engine.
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

// Hands DMA1 channel 1 back to the ADC after a 1-wire slot run, finished or
// not: ow_stop(), adc_dma_on(), then, once ADC1's power-up time (tSTAB, at
// most 1 us) has passed, the start write that restarts the scan at slot 0.
// Main loop only; waits about 1.1 us (ten counts of SysTick's 9 MHz clock).
void adc_dma_handback(void);

// 1-wire bit engine: TIM2 CH4 on PA3 (open drain) plays a table of time slots
// in PWM mode 1, active low, one slot per 80 us period, refilled by DMA1
// channel 7 at each compare event; CH3 captures every rising edge of the same
// pin (TI4) into a second table through DMA1 channel 1, borrowed from the ADC
// for the run. No processor work per bit.
//
// Slot codes, the line's low time in us: write 1, write 0, read.
enum : uint16_t { OW_WRITE1 = 9, OW_WRITE0 = 69, OW_READ_SLOT = 1 };
// A read slot whose rising edge comes at 13 us or earlier is a 1.
enum : uint16_t { OW_READ1_MAX = 13 };
// A reset window whose last rising edge is later than this (us) had a presence pulse.
enum : uint16_t { OW_PRESENCE_AFTER = 548 };

// The slot table (written by the main loop while no run plays, read by DMA),
// the captures (written by DMA during a run, read after it) and the number of
// queued slots, 0..128.
extern uint16_t tim2_buff[128];
extern volatile uint16_t tim2_inbuff[128];
extern int tum2buff_ctr;
// Written by tim2_isr: the last rising edge of the last reset window, and of
// the window under way. Read by the main loop once ow_done has risen.
extern volatile uint16_t rstat, lastcc3;
// Cleared by the main loop when it starts a reset window or a run, set by the
// interrupt handler that ends it.
extern volatile uint8_t ow_done;

// One-time set-up at start-up, before ADC_init().
void init_ow_dmatimer(void);
// Appends the low Nbits bits (at most 8) of ow_byte as write slots, LSB first;
// ini empties the table first. 0 for Nbits 0 or when the table reaches 128
// slots (it stops there), else 1.
uint8_t OW_add_byte(uint8_t ow_byte, uint8_t Nbits, uint8_t ini);
// Appends Nbytes * 8 read slots (the product as a byte) and reports the new
// table length on lastsendfun ("N bytes in send buffer"). 0 for Nbytes 0 or a
// full table (no report), else 1.
uint8_t OW_add_read_seq(uint8_t Nbytes);
// Starts a run of the queued slots, taking DMA1 channel 1 from the ADC;
// returns at once. ow_done rises after the last capture.
void run_dmatimer(void);
// Starts a 1000 us reset window (499 us low); returns at once. ow_done rises
// at its end.
void ow_reset(void);
// Stops a reset window or a slot run under way, as its end would and more:
// TIM2 stopped, its interrupt and DMA requests off, the line released, both
// DMA channels disabled, their flags, TIM2's and the pending interrupts
// cleared, ow_done set. DMA1 channel 1 is not given back to the ADC (see
// adc_dma_handback). Main loop only.
void ow_stop(void);
// 1 when the last reset window saw a presence pulse, else 0.
uint8_t OW_get_reset_status(void);
// Decodes N bytes from the captures from slot start_idx on into outbuf, LSB
// first, printing each byte's eight captures and "readed" on lastsendfun.
void read_from_OWbuf(uint8_t start_idx, uint8_t N, uint8_t *outbuf);
