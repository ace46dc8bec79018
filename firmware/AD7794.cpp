// AD7794 register accesses. Communications byte: bit 6 read, bits 5..3 the
// register; the data follow most significant byte first.
#include "AD7794.h"

#include <stddef.h>

#include "cdcacm.h"
#include "main.h"
#include "spi.h"
#include "user_proto.h"

// Main loop only, like the whole driver.
volatile uint8_t data_error = 0;
static uint8_t SPI_buffer[4];
static uint8_t ADC_gain = 1;  // gain code 0..7 (gain 1..128)
static uint8_t N = 0;         // step of read_AD7794
static uint8_t gain_changes = 0;  // modulo 256
// A calibration was started and neither its end nor a reset or power-down
// (which end it on the part) has been seen since.
static uint8_t calibrating = 0;

// Register accesses and the words written.
enum : uint8_t {
    READ_STATUS = 0x40,
    WRITE_MODE = 0x08,
    READ_CONFIG = 0x50,
    WRITE_CONFIG = 0x10,
    READ_DATA = 0x58,
    WRITE_IO = 0x28,
    RESET_BYTE = 0xFF,
};
enum : uint16_t {
    MODE_POWERDOWN = 0x6000,
    MODE_FULLSCALE_CAL = 0xA00F,  // internal full-scale calibration, 4.17 Hz
    MODE_SINGLE = 0x200F,         // single conversion, 4.17 Hz
};
// Status: RDY (0 = ready), ERR, NOXREF, and bits 4:3 = 0:1 on this part.
enum : uint8_t { ST_RDY = 0x80, ST_ERR = 0x40, ST_NOXREF = 0x20, ST_SIGNATURE_MASK = 0x18, ST_SIGNATURE = 0x08 };

static void report_spi_error(void) {
    prnt("SPI error!\n", usb_send);
    data_error = 0;
}

void SPI_buffer_clear(void) {
    for (uint8_t &b : SPI_buffer) b = 0;
}

uint8_t *send_SPI_data(uint8_t reg, uint8_t len) {
    data_error = 0;
    if (len > 3) return NULL;
    SPI_buffer[0] = reg;
    if (!write_SPI(SPI_buffer, len + 1) || !read_SPI(SPI_buffer, len + 1)) {
        data_error = 1;
        return NULL;
    }
    return &SPI_buffer[1];
}

uint8_t sendByte(uint8_t reg, uint8_t data) {
    SPI_buffer_clear();
    SPI_buffer[1] = data;
    const uint8_t *r = send_SPI_data(reg, 1);
    return r ? r[0] : 0;
}

uint16_t sendWord(uint8_t reg, uint16_t data) {
    SPI_buffer_clear();
    SPI_buffer[1] = static_cast<uint8_t>(data >> 8);
    SPI_buffer[2] = static_cast<uint8_t>(data);
    const uint8_t *r = send_SPI_data(reg, 2);
    return r ? static_cast<uint16_t>(r[0] << 8 | r[1]) : 0;
}

uint32_t read_ADC_data(void) {
    SPI_buffer_clear();
    const uint8_t *r = send_SPI_data(READ_DATA, 3);
    if (!r) return 0;
    const uint32_t v = static_cast<uint32_t>(r[0]) << 16 | static_cast<uint32_t>(r[1]) << 8 | r[2];
    return v ? v : 1;  // 0 means failure
}

uint8_t check_data_ready(void) {
    const uint8_t st = sendByte(READ_STATUS, 0);
    if (data_error) {
        prnt("some data error\n", usb_send);
        return 1;
    }
    if ((st & (ST_ERR | ST_SIGNATURE_MASK)) == ST_SIGNATURE && !(st & ST_NOXREF)) return (st & ST_RDY) ? 0 : 1;
    if ((st & ST_SIGNATURE_MASK) != ST_SIGNATURE) prnt("There's no AD7794 signature found\n", usb_send);
    if (st & ST_ERR) prnt("DATA_ERROR\n", usb_send);
    if (st & ST_NOXREF) prnt("STATUS_NOREF\n", usb_send);
    data_error = st ? st : 1;
    return 1;
}

uint8_t reset_AD7794(void) {
    for (int i = 0; i < 3; ++i) {
        sendByte(RESET_BYTE, 0xFF);
        if (data_error) {
            prnt("SPI error: can't send reset sequence!\n", usb_send);
            data_error = 0;
            return ADC_ERR_NO_DEVICE;
        }
    }
    N = 0;  // a conversion in progress is gone with the reset, and so is a calibration
    calibrating = 0;
    // The part answers 500 us after the reset at the earliest. Delay(n) waits
    // between n - 1 and n ms, so 2 makes sure at least 1 ms has passed.
    Delay(2);
    check_data_ready();
    if (!data_error) return ADC_NO_ERROR;
    prnt("SPI error: device can't do reset!\n", usb_send);
    const uint8_t st = data_error;
    data_error = 0;
    return (st & ST_SIGNATURE_MASK) == ST_SIGNATURE ? ADC_ERR_OTHER : ADC_ERR_NO_DEVICE;
}

uint8_t setup_AD7794(uint16_t config, uint8_t io) {
    sendWord(WRITE_MODE, MODE_POWERDOWN);  // result not looked at
    calibrating = 0;                        // a mode write ends a calibration
    sendWord(WRITE_CONFIG, static_cast<uint16_t>(config | ADC_gain << 8));
    if (data_error) {
        report_spi_error();
        return 0;
    }
    sendByte(WRITE_IO, io);
    if (data_error) {
        report_spi_error();
        return 0;
    }
    return 1;
}

// Reads the configuration register and writes it back with the bits of
// `field` replaced by `value`; 0 (with the error reported) if either fails.
static uint8_t change_config(uint16_t field, uint16_t value) {
    const uint16_t cfg = sendWord(READ_CONFIG, 0);
    if (data_error) {
        report_spi_error();
        return 0;
    }
    sendWord(WRITE_CONFIG, static_cast<uint16_t>((cfg & ~field) | (value & field)));
    if (data_error) {
        report_spi_error();
        return 0;
    }
    return 1;
}

uint8_t AD7794_set_channel(uint8_t channel) { return change_config(0x000F, channel); }

uint8_t change_AD7794_gain(uint8_t gain) {
    if (gain > 7) return 0;
    ADC_gain = gain;  // kept even if the writes below fail
    ++gain_changes;
    N = 0;  // a conversion under way is at the old gain: the next call starts a new one
    return change_config(0x0700, static_cast<uint16_t>(gain << 8));
}

uint8_t AD7794_gain_changes(void) { return gain_changes; }

uint8_t AD7794_calibration(uint8_t channel) {
    // The part cannot calibrate its full scale internally at gain 128.
    if (ADC_gain == 7) {
        prnt("gain = 7, can't calibrate!\n", usb_send);
        return 0;
    }
    if (!AD7794_set_channel(channel)) return 0;
    sendWord(WRITE_MODE, MODE_FULLSCALE_CAL);
    if (data_error) {
        report_spi_error();
        return 0;
    }
    // The mode write aborted a conversion under way; the data register keeps
    // its result, which the end of the calibration (RDY low) does not replace.
    N = 0;
    calibrating = 1;
    return 1;
}

uint8_t AD7794_calibrating(void) {
    if (!calibrating) return 0;
    // RDY is high while the calibration runs and goes low when the part has
    // gone idle with the new coefficient.
    if (!check_data_ready()) return 1;
    calibrating = 0;
    if (data_error) report_spi_error();
    return 0;
}

uint32_t read_AD7794(uint8_t channel) {
    switch (N) {
    case 0:
        if (!AD7794_set_channel(channel)) return 0;
        N = 1;
        return 0xFFFFFFFF;
    case 1:
        sendWord(WRITE_MODE, MODE_SINGLE);
        if (data_error) break;
        N = 2;
        return 0xFFFFFFFF;
    case 2:
        // Repeats on every call until the part reports ready.
        if (check_data_ready()) {
            if (data_error) break;
            N = 3;
        }
        return 0xFFFFFFFF;
    default:
        N = 0;
        return read_ADC_data();
    }
    report_spi_error();
    N = 0;
    return 0;
}
