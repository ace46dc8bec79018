// The shutter driver. A pulse of Shutter_delay us through the power stage
// moves the shutter: opening with the polarity line low, closing with it
// high. Every timed step (the pulse's end, the checks after it, the breakage
// test) is a callback that TIM5 runs once in its interrupt, one at a time.
#include "powerhw.h"

#include <libopencm3/cm3/nvic.h>
#include <libopencm3/stm32/gpio.h>
#include <libopencm3/stm32/rcc.h>
#include <libopencm3/stm32/timer.h>

#include "cdcacm.h"
#include "hardware_ini.h"

// Shared with the TIM5 callbacks: Shutter_State (both sides, one byte) and
// shutter_timer_fn, filled by shutter_wait (main loop while it is empty, or a
// callback) and emptied by tim5_isr. An empty slot means nothing is pending,
// so the main loop may start a step; a full one means only the interrupt will
// touch the timer and the lines until it has run.
volatile shutter_state Shutter_State = SHUTTER_NOTREADY;
uint16_t Shutter_delay = 12500;
static void (*volatile shutter_timer_fn)(void) = nullptr;
// Touched only in the interrupt: the state a breakage test returns to.
static shutter_state old_State = SHUTTER_NOTREADY;
// Main loop only: an 'r' that came while a step was pending.
static uint8_t reinit_pending = 0;

// Supply thresholds in shutter_voltage() units: present, charged for a pulse.
static constexpr int kSupplyPresent = 700, kSupplyCharged = 2000;
// The checks after a pulse: status at its end and 200 us later, then the
// breakage test 12.5 ms later, 200 us of it at test levels.
static constexpr int kCheckDelay = 200, kTestDelay = 12500, kTestTime = 200;

#define SHUTTER_POLARITY GPIO0
#define SHUTTER_STATUS GPIO1
#define SHUTTER_DRIVE GPIO2

static void rest_levels(void) {
    gpio_set(GPIOC, SHUTTER_DRIVE);  // the pulse ends here
    gpio_clear(GPIOC, SHUTTER_POLARITY);
}

static bool status_ok(void) { return gpio_get(GPIOC, SHUTTER_STATUS) != 0; }

// Every failure: rest levels, NOTREADY, then "Error! " and the message on the
// link of the latest command. The lines come first, so a slow link never
// holds a pulse on.
static void shutter_fail(const char *msg) {
    rest_levels();
    Shutter_State = SHUTTER_NOTREADY;
    const sendfun s = lastsendfun;
    prnt("Error! ", s);
    prnt(msg, s);
}

void tim5_isr(void) {
    if (!timer_get_flag(TIM5, TIM_SR_UIF)) return;
    timer_clear_flag(TIM5, TIM_SR_UIF);
    void (*const fn)(void) = shutter_timer_fn;
    shutter_timer_fn = nullptr;  // emptied first: the callback may schedule the next step
    if (fn) fn();
}

void shutter_wait(int us, void (*fn_ready)(void)) {
    if (!fn_ready) return;
    shutter_timer_fn = fn_ready;
    // Preload off: the reload value acts at once. The counter stands at 0
    // (one-pulse mode stopped it at the last update, or the reset did), so
    // the update comes us + 1 counts from now.
    timer_set_period(TIM5, static_cast<uint32_t>(us));
    timer_enable_counter(TIM5);
}

shutter_state shutter_init(void) {
    if (shutter_timer_fn) {
        // A step is pending: resetting the timer would discard it, and might
        // cut a pulse short. The chain ends within a pulse and its checks.
        reinit_pending = 1;
        return SHUTTER_INITIALIZED;
    }
    reinit_pending = 0;
    Shutter_State = SHUTTER_NOTREADY;
    rcc_periph_clock_enable(RCC_TIM5);
    nvic_enable_irq(NVIC_TIM5_IRQ);
    timer_reset(TIM5);
    timer_set_mode(TIM5, TIM_CR1_CKD_CK_INT, TIM_CR1_CMS_EDGE, TIM_CR1_DIR_UP);
    timer_set_prescaler(TIM5, 71);  // 72 MHz / 72: 1 us counts
    timer_one_shot_mode(TIM5);
    timer_disable_preload(TIM5);
    timer_update_on_overflow(TIM5);
    timer_enable_update_event(TIM5);
    // RM0008 15.4.11: the prescaler is buffered and loads at an update event;
    // without one the first delay would run at 72 MHz counts. With URS set
    // this software update sets no flag.
    timer_generate_event(TIM5, TIM_EGR_UG);
    timer_enable_irq(TIM5, TIM_DIER_UIE);
    // Rest levels in the output register before the pins become outputs, so
    // that they never drive a pulse while they are switched over.
    rest_levels();
    gpio_set_mode(GPIOC, GPIO_MODE_OUTPUT_2_MHZ, GPIO_CNF_OUTPUT_OPENDRAIN, SHUTTER_POLARITY | SHUTTER_DRIVE);
    gpio_set_mode(GPIOC, GPIO_MODE_INPUT, GPIO_CNF_INPUT_FLOAT, SHUTTER_STATUS);
    rest_levels();
    shutter_wait(kTestTime, shutter_test);
    return SHUTTER_INITIALIZED;
}

void shutter_test(void) {
    if (shutter_voltage() < kSupplyPresent) {
        shutter_fail("shutter undervoltage\n");
        return;
    }
    if (Shutter_State != SHUTTER_INITIALIZED) {  // phase 1: test levels for 200 us
        old_State = Shutter_State;
        Shutter_State = SHUTTER_INITIALIZED;
        prnt("breakage test\n", usb_send);
        gpio_set(GPIOC, SHUTTER_POLARITY | SHUTTER_DRIVE);
        shutter_wait(kTestTime, shutter_test);
        return;
    }
    // Phase 2: the stage pulls the status low when no test current flows.
    if (!status_ok()) {
        shutter_fail("shutter wire breakage\n");
        return;
    }
    rest_levels();
    if (old_State == SHUTTER_NOTREADY) {
        Shutter_State = SHUTTER_OPENING;  // after power-up or 'r': open by itself
        prnt("ready!\n", usb_send);
    } else {
        Shutter_State = old_State;
        prnt("no errors\n", usb_send);
    }
}

void shutter_ready(void) {
    // The status is read while the lines are as the step found them (during
    // the pulse, its end); the report follows the rest levels.
    const shutter_state st = Shutter_State;
    const bool ok = status_ok();
    switch (st) {
    case SHUTTER_PROC_OPENING:
    case SHUTTER_PROC_CLOSING:
        if (!ok) {
            shutter_fail("shutter short-circuit\n");
            return;
        }
        rest_levels();
        Shutter_State = st == SHUTTER_PROC_CLOSING ? SHUTTER_CLOSED : SHUTTER_OPENED;
        shutter_wait(kCheckDelay, shutter_ready);
        return;
    case SHUTTER_OPENED:
    case SHUTTER_CLOSED:
        if (!ok) {
            shutter_fail("shutter overtemperature or undervoltage\n");
            return;
        }
        rest_levels();
        shutter_wait(kTestDelay, shutter_test);
        return;
    default: {
        rest_levels();
        const sendfun s = lastsendfun;
        prnt("Error! ", s);
        prnt("wrong shutter state\n", s);
        print_shutter_state(s);
        if (Shutter_State != SHUTTER_NOTREADY) shutter_wait(kTestDelay, shutter_test);
        return;
    }
    }
}

void process_shutter(void) {
    // Nothing starts while a step is pending: the slot holds one callback.
    if (shutter_timer_fn) return;
    if (reinit_pending) {
        shutter_init();
        return;
    }
    const shutter_state st = Shutter_State;
    if (st != SHUTTER_OPENING && st != SHUTTER_CLOSING) return;
    if (shutter_voltage() < kSupplyPresent) {
        shutter_fail("no shutter power source\n");
        return;
    }
    if (!status_ok()) {
        shutter_fail("some shutter error\n");
        return;
    }
    if (shutter_voltage() < kSupplyCharged) return;  // still charging: the next pass tries again
    if (st == SHUTTER_OPENING) {
        Shutter_State = SHUTTER_PROC_OPENING;
        gpio_clear(GPIOC, SHUTTER_POLARITY | SHUTTER_DRIVE);
    } else {
        Shutter_State = SHUTTER_PROC_CLOSING;
        gpio_clear(GPIOC, SHUTTER_DRIVE);
        gpio_set(GPIOC, SHUTTER_POLARITY);
    }
    shutter_wait(Shutter_delay, shutter_ready);
}

void shutter_try(shutter_state state) {
    const shutter_state st = Shutter_State;
    if (st == SHUTTER_OPENED && state == SHUTTER_OPENING) {
        prnt("alerady opened\n", lastsendfun);
        return;
    }
    if (st == SHUTTER_CLOSED && state == SHUTTER_CLOSING) {
        prnt("alerady closed\n", lastsendfun);
        return;
    }
    // While the checks after a pulse are pending the request is refused like
    // in a busy state: a pulse now would need a second callback.
    if ((st == SHUTTER_OPENED || st == SHUTTER_CLOSED || st == SHUTTER_READY) && !shutter_timer_fn) {
        Shutter_State = state;
        return;
    }
    print_shutter_state(lastsendfun);
}

void print_shutter_state(sendfun s) {
    prnt("shutter ", s);
    switch (Shutter_State) {
    case SHUTTER_INITIALIZED: prnt("testing", s); break;
    case SHUTTER_READY: prnt("ready", s); break;
    case SHUTTER_OPENED: prnt("opened", s); break;
    case SHUTTER_CLOSED: prnt("closed", s); break;
    case SHUTTER_OPENING:
        prnt("charged for ", s);
        prnt("opening", s);
        break;
    case SHUTTER_CLOSING:
        prnt("charged for ", s);
        prnt("closing", s);
        break;
    case SHUTTER_PROC_OPENING:
    case SHUTTER_PROC_CLOSING: prnt("in process", s); break;
    default: prnt(status_ok() ? "not initialised or broken" : "error", s); break;
    }
    s('\n');
}
