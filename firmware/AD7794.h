// Register-level driver of the AD7794 converter on the SPI transport: framing
// of register accesses, reset and presence check, set-up, gain and channel
// changes, the internal full-scale calibration, and a single conversion run
// one register access per call. Main loop only. Every message goes to the USB
// link (usb_send), whatever link sent the last command.
#pragma once
#include <stdint.h>

// Results of reset_AD7794.
enum {
    ADC_NO_ERROR = 0,
    ADC_ERR_NO_DEVICE = 1,
    ADC_ERR_OTHER = 2,
};

// Error of the latest access: 0 none; 1 the transfer failed or the status byte
// read 0; otherwise the status byte that failed check_data_ready.
extern volatile uint8_t data_error;

void SPI_buffer_clear(void);
// One access: reg, then len (<= 3) data bytes of the buffer. Returns the bytes
// received during the data, or null (data_error = 1) when the transfer failed.
uint8_t *send_SPI_data(uint8_t reg, uint8_t len);
// An 8- or 16-bit access; returns what came back (0 on a failed transfer).
uint8_t sendByte(uint8_t reg, uint8_t data);
uint16_t sendWord(uint8_t reg, uint16_t data);
// The 24-bit data register; 0 on a failed transfer, a result of 0 as 1.
uint32_t read_ADC_data(void);

// 1 when a result is ready or on an error (data_error set), 0 while converting.
uint8_t check_data_ready(void);
// 1 on success; a gain code above 7 returns 0 and changes nothing. A change
// ends the conversion read_AD7794 was running: its next call starts a new one.
uint8_t change_AD7794_gain(uint8_t gain);
// Gain changes so far, modulo 256: a caller that notes the count when it
// starts converting can tell that what it has converted since is stale.
uint8_t AD7794_gain_changes(void);
// Selects the input channel (low 4 bits of channel); 1 on success.
uint8_t AD7794_set_channel(uint8_t channel);
// Starts the internal full-scale calibration on channel; 1 when started,
// 0 at gain code 7 ("gain = 7, can't calibrate!\n") or on a bus failure. It
// takes up to 4 / 4.17 Hz (959 ms); any mode write (a set-up, a conversion)
// aborts it, and a conversion read_AD7794 was running is gone with it.
uint8_t AD7794_calibration(uint8_t channel);
// 1 while the calibration started last still runs: one status read per call
// until it reports its end (RDY low). 0 at once when none runs (none started,
// or a reset or set-up ended it); 0 on an error, reported ("SPI error!\n").
uint8_t AD7794_calibrating(void);
// Power-down, configuration (with the gain code in bits 8..10), IO word;
// 1 on success.
uint8_t setup_AD7794(uint16_t config, uint8_t io);
// One step of a single conversion on channel: 0xFFFFFFFF while it runs, 0 on an
// error (the next call starts over), otherwise the result (1..0xFFFFFF).
uint32_t read_AD7794(uint8_t channel);
// 48 ones, the wait the part needs, then the status check: ADC_NO_ERROR,
// ADC_ERR_NO_DEVICE or ADC_ERR_OTHER. A conversion read_AD7794 was running is
// gone with the reset: its next call starts a new one.
uint8_t reset_AD7794(void);
