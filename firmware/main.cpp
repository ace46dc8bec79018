// Start-up sequence, the one main loop, and the SysTick time base.
#include "main.h"

#include <libopencm3/cm3/nvic.h>
#include <libopencm3/stm32/gpio.h>
#include <libopencm3/stm32/rcc.h>
#include <libopencm3/stm32/spi.h>
#include <libopencm3/stm32/usart.h>
#include <wait_hint.h>

#include "AD7794.h"
#include "cdcacm.h"
#include "flash.h"
#include "hardware_ini.h"
#include "powerhw.h"
#include "onewire.h"
#include "spi.h"
#include "stepper_motors.h"
#include "uart.h"

// Written by sys_tick_handler, read by the main loop.
volatile uint32_t Timer = 0;
// Written by the main loop only.
volatile uint32_t tOVRFL = 0;
// The USB device, from USB_init; polled by sys_tick_handler and the main loop.
usbd_device *usbd_dev = nullptr;
uint8_t ADC_monitoring = 0;

// The converter scan. Written by the main loop only (the scan and the command
// handlers it runs).
uint32_t ad7794_on = 0;
uint32_t ad7794_values[8];
uint8_t doubleconv = 1;

// Scan state: step 0 select, 1 convert, 2 release; the multiplexer channel; the
// two conversions (0 not started or failed, 0xFFFFFFFF running, else the
// result) and the Timer value when the wait for the running one (or for a
// calibration) began.
static uint8_t trd_step = 0, trd_N = 0;
static uint32_t val0 = 0, val1 = 0, conv_start = 0;
// The driver's count of gain changes as of this channel's start, and whether
// the channel waits for the calibration that followed a change.
static uint8_t trd_gain_changes = 0, trd_recal = 0;
// Data sheet, at the slowest rate the driver sets (4.17 Hz): a single
// conversion takes 1 ms to leave power-down and 2 / fADC (480 ms), an internal
// full-scale calibration up to 4 / fADC (959 ms) and the same 1 ms. The longest
// legitimate wait is a calibration (a gain change) followed by a conversion;
// one not over after twice that never will be (the part has stopped).
static constexpr uint32_t kConversionMs = 1 + 480, kCalibrationMs = 1 + 960;
static constexpr uint32_t kConversionTimeout = 2 * (kCalibrationMs + kConversionMs);

void sys_tick_handler(void) {
    Timer = Timer + 1;
    // One context at a time inside the USB stack: while the interrupted main
    // loop is in it, this tick leaves it alone and the loop's next pass polls.
    if (usb_stack_enter()) {
        usbd_poll(usbd_dev);
        usb_stack_leave();
    }
    usb_send_buffer();  // no reply byte waits longer than about 1 ms
}

void Delay(uint16_t time) {
    const uint32_t waitto = Timer + time;
    while (Timer < waitto) wait_hint();
}

void print_time(sendfun s) {
    print_int(static_cast<int32_t>(tOVRFL), s);
    s(' ');
    print_int(static_cast<int32_t>(Timer), s);
}

// Configuration words of the scan: unipolar, reference detection on,
// unbuffered, input channel 0; bring-up on the internal reference, the
// conversions on external reference input 1. IO words: both sources at 1 mA,
// straight (source 1 to output 1) or swapped.
enum : uint16_t { CONF_INIT = 0x10A0, CONF_MEASURE = 0x1020 };
enum : uint8_t { IO_STRAIGHT = 3, IO_SWAPPED = 7 };
#define TRD_MUX_PINS (GPIO10 | GPIO11 | GPIO12 | GPIO13)

void AD7794_init(void) {
    ad7794_on = 0;
    switch (reset_AD7794()) {
    case ADC_ERR_NO_DEVICE:
        prnt("ADC signal is absent! Check connection.\n", lastsendfun);
        return;
    case ADC_ERR_OTHER: return;  // the driver has said why
    default: break;
    }
    if (setup_AD7794(CONF_INIT, IO_STRAIGHT) && AD7794_calibration(0)) {
        ad7794_on = 1;
        // The reset ended any conversion the scan was waiting for, and the
        // part now holds the bring-up set-up: a channel caught in the middle
        // starts its conversions again with the measuring set-up.
        if (trd_step == 1) val0 = val1 = 0;
        // This bring-up has set the gain in use; its calibration is ended by
        // the scan's next set-up, as at every cycle start.
        trd_gain_changes = AD7794_gain_changes();
        trd_recal = 0;
        prnt("ADC ready\n", usb_send);
        return;
    }
    prnt("Error: can't initialize AD7794!\n", lastsendfun);
}

// The scan stops: the main loop calls it no more until ad7794_on is set again;
// the multiplexer stays selected.
static void trd_fail(void) {
    trd_N = 0;
    ad7794_on = 0;
    trd_step = 2;
}

// A conversion still running: gives up once it has run for too long.
static void trd_wait(void) {
    if (Timer - conv_start < kConversionTimeout) return;
    prnt("Error! AD7794 conversion timeout\n", lastsendfun);
    trd_fail();
}

void read_next_TRD(void) {
    switch (trd_step) {
    case 0:
        if (trd_N == 0 || !ad7794_on) AD7794_init();  // every cycle starts with a fresh bring-up
        gpio_set(GPIOD, static_cast<uint16_t>(GPIO13 | trd_N << 10));  // the pins are all low now
        val0 = val1 = 0;
        trd_step = 1;
        break;
    case 1:
        if (AD7794_gain_changes() != trd_gain_changes) {
            // The gain changed ('g') while this channel was measured: what it
            // has converted is at the old gain, and the part calibrates for
            // the new one. A set-up or a conversion would abort that (any mode
            // write does), so the scan only reads the status until the
            // calibration is over, then measures the channel again.
            trd_gain_changes = AD7794_gain_changes();
            trd_recal = 1;
            val0 = val1 = 0;
            conv_start = Timer;
        }
        if (trd_recal) {
            if (AD7794_calibrating()) {
                trd_wait();
                return;
            }
            trd_recal = 0;
        }
        if (val0 == 0) {
            if (!setup_AD7794(CONF_MEASURE, IO_STRAIGHT) || (val0 = read_AD7794(0)) == 0) {
                trd_fail();
                return;
            }
            conv_start = Timer;
        } else if (val0 == 0xFFFFFFFF) {
            val0 = read_AD7794(0);
            if (val0 == 0xFFFFFFFF) {
                trd_wait();
                return;
            }
            if (val0 == 0) return;  // failed: the next call starts it again
            if (!doubleconv) {
                ad7794_values[trd_N] = 2 * val0;
                trd_step = 2;
                return;
            }
            if (!setup_AD7794(CONF_MEASURE, IO_SWAPPED)) {
                trd_fail();
                return;
            }
            val1 = read_AD7794(0);
            conv_start = Timer;
        } else {
            if (val1 == 0) {
                trd_fail();
                return;
            }
            if (val1 == 0xFFFFFFFF) {
                val1 = read_AD7794(0);
                if (val1 == 0xFFFFFFFF) trd_wait();
                return;
            }
            ad7794_values[trd_N] = val0 + val1;
            trd_step = 2;
        }
        break;
    default:
        trd_step = 0;
        gpio_clear(GPIOD, TRD_MUX_PINS);
        trd_N = static_cast<uint8_t>((trd_N + 1) & 7);
        break;
    }
}

// The ten-second monitoring line on the channel of the latest command.
static void print_monitoring_line() {
    const sendfun s = lastsendfun;
    print_time(s);
    s(' ');
    for (uint8_t i = 0; i < 8; ++i) {
        print_int(TRD_value(i), s);
        s(' ');
    }
    print_ad_vals(s);
}

int main(void) {
    rcc_clock_setup_in_hse_8mhz_out_72mhz();
    GPIO_init();  // GPIOC pin 11 high: initialisation under way
    steppers_init();
    UART_init(USART1);
    usbd_dev = USB_init();  // before SysTick: every tick polls it
    SysTick_init();
    switch_SPI(SPI1);
    SPI_init();
    init_ow_dmatimer();
    ADC_init();
    ADC_calibrate_and_start();
    gpio_clear(GPIOC, GPIO11);  // initialisation done
    // The calibration record before the shutter: its first test, 200 us after
    // shutter_init, reads the supply through the record's coefficients, which
    // a freshly programmed device only has once the check has written them.
    flash_status = check_flash_data();
    // That test would also come about when the ADC's first sweep (210 us)
    // ends: wait for a few sweeps.
    Delay(2);
    shutter_init();

    uint32_t Old_timer = 0, lastTmon = 0, lastTRDread = 0;
    for (;;) {
        if (usb_stack_enter()) {
            usbd_poll(usbd_dev);
            usb_stack_leave();
        }
        // Packets that arrive while the interpreter reads usbdatabuf wait in
        // the endpoint (NAK) and are taken in once it is emptied.
        if (usbdatalen) {
            usb_rx_hold(1);
            parce_incoming_buf(usbdatabuf, usbdatalen, usb_send);
            usbdatalen = 0;
            usb_rx_hold(0);
        }
        check_and_parce_UART(USART1);
        check_UART_setspeed(USART1);  // a line coding from the USB host, once USART1's output has left
        // The scan advances by at most one step per millisecond.
        if (ad7794_on && Timer != lastTRDread) {
            lastTRDread = Timer;
            read_next_TRD();
        }
        OW_process();
        if (ow_data_ready) {  // an ID read by 'P': to the link of the latest command
            ow_data_ready = 0;
            OW_printID(0, lastsendfun);
        }
        process_stepper_motors();
        process_shutter();

        // Wrap counting: Old_timer trails Timer in steps of 1000 ms; Timer below
        // it can only mean that Timer wrapped.
        if (Timer - Old_timer >= 1000) {
            Old_timer += 1000;
        } else if (Timer < Old_timer) {
            tOVRFL = tOVRFL + 1;
            Old_timer = 0;
        }
        // Monitoring period, one per pass. Unsigned differences keep the period
        // at exactly 10 s across a wrap of Timer.
        if (Timer - lastTmon > 9999) {
            lastTmon += 10000;
            if (ADC_monitoring) print_monitoring_line();
        }
        wait_hint();
    }
}
