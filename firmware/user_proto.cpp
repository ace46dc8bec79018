// Command interpreter: one byte is one command, answered by its own output and
// then its echo ('?' for a byte that is no command). Number commands take a
// signed decimal number, echo it once it is complete and apply it only after
// the host confirms it with '+'.
#include "user_proto.h"

#include "AD7794.h"
#include "cdcacm.h"
#include "flash.h"
#include "hardware_ini.h"
#include "onewire.h"
#include "main.h"
#include "powerhw.h"
#include "stepper_motors.h"
#include "uart.h"

volatile sendfun lastsendfun = usb_send;

// Number entry, shared by both links; touched only from the main loop.
static uint8_t Uval_ready = UVAL_PRINTED;
static volatile int32_t User_value = 0;
static int32_t sign = 0;
static intfun I = nullptr;  // pending handler, set by the latest number command
// Motor number for the motor handlers; above 4: none. The handlers set it back to 6.
volatile uint8_t active_motor = 6;

// '0'..'4' with a number: a relative move of active_motor by v steps.
static void stepper_proc(int32_t v, sendfun s) {
    if (active_motor > 4) {
        prnt("wrong motor number\n", s);
        return;
    }
    move_motor(active_motor, v);
    active_motor = 6;
}

// 'x' / 'X' with a number: the step-clock period of the turret / stage group.
// Periods below MOTOR_PERIOD_MIN are refused like the values outside 16 bits:
// a reload value of 0 would stop the group's step clock while its motors count
// as running, and short periods would starve the main loop of processor time.
static void set_timr(int32_t v, sendfun s) {
    if (active_motor > 4) {
        prnt("wrong motor number\n", s);
        return;
    }
    const uint32_t period = static_cast<uint32_t>(v);
    if (period >= MOTOR_PERIOD_MIN && period < 65536) {
        prnt("set period: ", s);
        print_int(v, s);
        s('\n');
        set_motor_period(active_motor, static_cast<uint16_t>(period));
    } else {
        prnt("Bad period!\n", s);
    }
    active_motor = 6;
}

// 'g' with a number: the converter's gain code, then a new calibration.
// Nothing while the converter is off.
static void set_ADC_gain(int32_t v, sendfun s) {
    if (!ad7794_on) return;
    prnt("Change gain to ", s);
    print_int(v, s);
    s('\n');
    change_AD7794_gain(static_cast<uint8_t>(v));
    AD7794_calibration(0);
}

int read_int(char *buf, int cnt) {
    if (Uval_ready != UVAL_START) {  // a new entry begins
        Uval_ready = UVAL_START;
        User_value = 0;
        sign = 1;
    }
    int i = 0;
    for (; i < cnt; ++i) {
        const char c = buf[i];
        if (c == '-' && sign == 1) {
            sign = -1;
        } else if (c >= '0' && c <= '9') {
            // Wraps modulo 2^32 like the chip's multiply: no overflow check.
            User_value = static_cast<int32_t>(static_cast<uint32_t>(User_value) * 10u + uint32_t(c - '0'));
        } else {
            Uval_ready = UVAL_ENTERED;
            break;
        }
    }
    if (Uval_ready != UVAL_START)
        User_value = static_cast<int32_t>(static_cast<uint32_t>(User_value) * static_cast<uint32_t>(sign));
    return i;
}

void parce_incoming_buf(char *buf, int len, sendfun s) {
    lastsendfun = s;
    int i = 0;
    if (Uval_ready == UVAL_START) i = read_int(buf, len);  // the chunk continues a number
    if (Uval_ready == UVAL_ENTERED) {
        print_int(User_value, s);
        Uval_ready = UVAL_PRINTED;
    }
    if (I && Uval_ready == UVAL_CHECKED) {  // a confirmed number is applied first
        Uval_ready = UVAL_BAD;
        I(User_value, s);
    }
    for (; i < len; ++i) {
        const uint8_t c = static_cast<uint8_t>(buf[i]);
        uint8_t echo = c;
        switch (c) {
        case '\0':  // ignored, and not echoed
        case '\n':
        case '\r':
        case 'd':
        case 'm':
            break;
        case '+':
            if (Uval_ready == UVAL_PRINTED) Uval_ready = UVAL_CHECKED;
            else echo = '?';
            break;
        case '-':
            if (Uval_ready == UVAL_PRINTED) Uval_ready = UVAL_BAD;
            else echo = '?';
            break;
        case '0':
        case '1':
        case '2':
        case '3':
        case '4':
            active_motor = static_cast<uint8_t>(c - '0');
            I = stepper_proc;
            i += read_int(buf + i + 1, len - i - 1);
            break;
        case 'x':  // turret group
        case 'X':  // stage group
            active_motor = c == 'x' ? 1 : 4;
            I = set_timr;
            i += read_int(buf + i + 1, len - i - 1);
            break;
        case 'g':  // the converter's gain code; active_motor unchanged
            I = set_ADC_gain;
            i += read_int(buf + i + 1, len - i - 1);
            break;
        case 'D':
            doubleconv = 1;
            break;
        case 'S':
            doubleconv = 0;
            break;
        case 'I':
            ad7794_on = 0;
            break;
        case 'i':
            AD7794_init();
            break;
        case 's':
            if (ad7794_on) {
                prnt("AD7794 values: ", s);
                print_ad_vals(s);
            } else {
                AD7794_init();
                prnt("wait: values aren't ready yet\n", s);
            }
            break;
        case 'B':
            for (uint8_t n = 0; n < 5; ++n) stop_motor(n);
            break;
        case 'A':
            prnt("\nTRD resistance: ", s);
            for (uint8_t ch = 0; ch < 8; ++ch) {
                print_int(TRD_value(ch), s);
                s('\t');
            }
            s('\n');
            break;
        case 'F':
            dump_flash_data(s);
            break;
        case 'h':
            print_int(shutter_voltage(), s);
            s('\n');
            break;
        case 'M':
            ADC_monitoring = !ADC_monitoring;
            break;
        case 'P':  // the main loop prints the ID once it is read
            OW_fill_ID(0);
            break;
        case 'p':
            print_int(power_voltage(), s);
            s('\n');
            break;
        case 'T':
            print_time(s);
            s('\n');
            break;
        case 'z':
            flash_status = check_flash_data();
            print_int(static_cast<int32_t>(flash_status), s);
            s('\n');
            break;
        case 'o':
            shutter_try(SHUTTER_OPENING);
            break;
        case 'c':
            shutter_try(SHUTTER_CLOSING);
            break;
        case 'r':
            shutter_init();
            break;
        case 't':
            print_shutter_state(s);
            break;
        case 'u':  // whether a host application holds the USB port open
            prnt("\nUSB ", s);
            if (!USB_connected) prnt("dis", s);
            prnt("connected\n", s);
            break;
        default:
            echo = '?';
            break;
        }
        if (c) s(echo);
    }
}

void prnt(const uint8_t *wrd, sendfun s) {
    if (!wrd) return;
    while (*wrd) s(*wrd++);
}

void print_int(int32_t N, sendfun s) {
    char digits[10];  // 2^31 has ten digits
    int n = 0;
    // The magnitude as unsigned, so that -2147483648 needs no special case.
    uint32_t u = N < 0 ? 0u - static_cast<uint32_t>(N) : static_cast<uint32_t>(N);
    do {
        digits[n++] = static_cast<char>('0' + u % 10);
        u /= 10;
    } while (u);
    if (N < 0) s('-');
    while (n) s(static_cast<uint8_t>(digits[--n]));
}

void print_ad_vals(sendfun s) {
    if (!ad7794_on) {
        prnt("no AD7794 found\n", s);
        return;
    }
    for (int i = 0; i < 8; ++i) {
        print_int(static_cast<int32_t>(ad7794_values[i]), s);
        s(' ');
    }
    s('\n');
}
