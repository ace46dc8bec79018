// Start-up sequence, the one main loop, and the SysTick time base.
#include "main.h"

#include <libopencm3/cm3/nvic.h>
#include <libopencm3/stm32/gpio.h>
#include <libopencm3/stm32/rcc.h>
#include <libopencm3/stm32/usart.h>
#include <wait_hint.h>

#include "cdcacm.h"
#include "hardware_ini.h"
#include "stepper_motors.h"
#include "uart.h"

// Written by sys_tick_handler, read by the main loop.
volatile uint32_t Timer = 0;
// Written by the main loop only.
volatile uint32_t tOVRFL = 0;
// The USB device, from USB_init; polled by sys_tick_handler and the main loop.
usbd_device *usbd_dev = nullptr;
uint8_t ADC_monitoring = 0;

volatile uint8_t ad7794_on = 0;
volatile int32_t ad7794_values[8];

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

// The ten-second monitoring line on the channel of the latest command.
static void print_monitoring_line() {
    const sendfun s = lastsendfun;
    print_time(s);
    s(' ');
    // On-chip thermoresistor values go here once the ADC sampling exists.
    print_ad_vals(s);
}

int main(void) {
    rcc_clock_setup_in_hse_8mhz_out_72mhz();
    GPIO_init();  // GPIOC pin 11 high: initialisation under way
    steppers_init();
    UART_init(USART1);
    usbd_dev = USB_init();  // before SysTick: every tick polls it
    SysTick_init();
    // SPI1, the 1-wire bit engine and the on-chip ADC are brought up here.
    gpio_clear(GPIOC, GPIO11);  // initialisation done
    // Shutter self-test and the calibration-record check run here.

    uint32_t Old_timer = 0, lastTmon = 0;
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
        // Thermoresistor scan and 1-wire transaction go here.
        process_stepper_motors();
        // The shutter step goes here.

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
