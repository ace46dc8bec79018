// Stepper axes: step clocks, step counting, pauses at sensed positions, end
// switches and driver faults.
#include "stepper_motors.h"

#include <libopencm3/cm3/nvic.h>
#include <libopencm3/stm32/gpio.h>
#include <libopencm3/stm32/rcc.h>
#include <libopencm3/stm32/timer.h>

#include "user_proto.h"

// Written by tim3_isr (index 0) and tim4_isr (index 1), read and cleared by
// the main loop. A byte each, written whole: no lock needed.
volatile uint8_t timer_flag[2] = {0, 0};

// Everything below belongs to the main loop.
uint32_t Motor_steps[5];
uint8_t Motor_active[5];
uint8_t lastpos[5];
// 32 bits, not 8: a pause lasts all of Turrets_pause ticks, which exceeds 255
// for turret periods of 235 counts or less (60000 / period + 1).
uint32_t waits[5];
uint16_t Motor_period[2] = {1300, 1300};
uint32_t Turrets_pause = 46;
static uint8_t timers_activated[2];

namespace {

struct Pin {
    uint32_t port;
    uint16_t pin;
};

constexpr Pin step_line[2] = {{GPIOC, GPIO6}, {GPIOD, GPIO15}};
constexpr uint32_t group_timer[2] = {TIM3, TIM4};
constexpr uint8_t group_irq[2] = {NVIC_TIM3_IRQ, NVIC_TIM4_IRQ};
constexpr uint8_t startno[2] = {0, 3};
constexpr uint8_t stopno[2] = {3, 5};
// Position codes of the + and - end switches of stages 3 and 4 (index motor - 3).
constexpr uint8_t stage_plus[2] = {2, 2};
constexpr uint8_t stage_minus[2] = {1, 1};

// Direction line of motor n: GPIOE pin n; enable line: GPIOE pin 7 + n.
constexpr uint16_t dir_pin(uint8_t n) { return uint16_t(1u << n); }
constexpr uint16_t enable_pin(uint8_t n) { return uint16_t(1u << (7 + n)); }

void error(const char *what, sendfun s) {
    prnt("Error! ", s);
    prnt(what, s);
}

// Sets up the step clock of group N (0: TIM3, 1: TIM4): 72 MHz / (35 + 1) =
// 2 MHz counts, an update every Motor_period[N] counts.
void setup_timer(uint8_t N) {
    if (N > 1) return;
    const uint32_t tim = group_timer[N];
    nvic_enable_irq(group_irq[N]);
    timer_reset(tim);
    timer_set_mode(tim, TIM_CR1_CKD_CK_INT, TIM_CR1_CMS_EDGE, TIM_CR1_DIR_UP);
    // PSC is buffered (RM0008 15.3.1): the first update comes after
    // Motor_period counts of the undivided clock, every later one at 2 MHz.
    timer_set_prescaler(tim, 35);
    timer_continuous_mode(tim);
    timer_disable_preload(tim);
    timer_set_period(tim, Motor_period[N] - 1);
    timer_enable_update_event(tim);
    timer_enable_irq(tim, TIM_DIER_UIE);
    timer_enable_counter(tim);
    timers_activated[N] = 1;
    const sendfun s = lastsendfun;
    s(uint8_t('3' + N));
    prnt(" timer\n", s);
}

bool is_stage(uint8_t num) { return num > 2; }

}  // namespace

void steppers_init(void) {
    rcc_peripheral_enable_clock(&RCC_APB2ENR, RCC_APB2ENR_IOPAEN | RCC_APB2ENR_IOPBEN | RCC_APB2ENR_IOPCEN |
                                                  RCC_APB2ENR_IOPDEN | RCC_APB2ENR_IOPEEN);
    rcc_peripheral_enable_clock(&RCC_APB1ENR, RCC_APB1ENR_TIM3EN | RCC_APB1ENR_TIM4EN);
    gpio_set_mode(GPIOC, GPIO_MODE_OUTPUT_2_MHZ, GPIO_CNF_OUTPUT_PUSHPULL, GPIO6);
    gpio_set_mode(GPIOD, GPIO_MODE_OUTPUT_2_MHZ, GPIO_CNF_OUTPUT_PUSHPULL, GPIO15);
    // Enable lines: open drain. Set releases the line to the driver's pull-up
    // (enabled), clear pulls it low (disabled); a driver fault pulls it low
    // against a released line without contention, and the input stage still
    // reads the pin in output mode (RM0008 9.1.8), so the overcurrent check
    // sees it. A push-pull output would fight the fault output instead.
    gpio_set_mode(GPIOE, GPIO_MODE_OUTPUT_2_MHZ, GPIO_CNF_OUTPUT_OPENDRAIN,
                  GPIO7 | GPIO8 | GPIO9 | GPIO10 | GPIO11);
    gpio_clear(GPIOE, GPIO7 | GPIO8 | GPIO9 | GPIO10 | GPIO11);
    gpio_set_mode(GPIOE, GPIO_MODE_OUTPUT_2_MHZ, GPIO_CNF_OUTPUT_PUSHPULL, GPIO0 | GPIO1 | GPIO2 | GPIO3 | GPIO4);
    setup_timer(0);
    setup_timer(1);
    gpio_set_mode(GPIOA, GPIO_MODE_INPUT, GPIO_CNF_INPUT_FLOAT, GPIO8);
    gpio_set_mode(GPIOB, GPIO_MODE_INPUT, GPIO_CNF_INPUT_FLOAT, GPIO6 | GPIO7);
    gpio_set_mode(GPIOC, GPIO_MODE_INPUT, GPIO_CNF_INPUT_FLOAT, GPIO7 | GPIO8 | GPIO9);
    gpio_set_mode(GPIOD, GPIO_MODE_INPUT, GPIO_CNF_INPUT_FLOAT,
                  GPIO0 | GPIO1 | GPIO2 | GPIO3 | GPIO4 | GPIO5 | GPIO6 | GPIO7);
}

uint8_t check_ep(uint8_t num) {
    // All position and end-switch inputs are active low.
    switch (num) {
    case 0: return uint8_t(~GPIO_IDR(GPIOD) & 0x0F);
    case 1: return uint8_t((~GPIO_IDR(GPIOD) >> 4) & 0x07);
    case 2: {
        const uint32_t b = ~GPIO_IDR(GPIOB), d = ~GPIO_IDR(GPIOD);
        return uint8_t((((b >> 6) | (d >> 7)) & 1) | ((b >> 6) & 2));
    }
    case 3: return uint8_t((~GPIO_IDR(GPIOC) >> 7) & 0x03);
    case 4: {
        // Stage 4: the - switch (code 1) on PC9, the + switch (code 2) on PA8,
        // in the order of stage 3's PC7 (-) and PC8 (+): the four inputs are
        // consecutive package pins PC7, PC8, PC9, PA8.
        const uint32_t c = ~GPIO_IDR(GPIOC), a = ~GPIO_IDR(GPIOA);
        return uint8_t(((c >> 9) & 1) | ((a >> 7) & 2));
    }
    default: return 0;
    }
}

uint8_t test_stages_endpos(uint8_t num, uint8_t curpos) {
    if (curpos == 0 || !is_stage(num)) return 0;
    const sendfun s = lastsendfun;
    const bool negative_dir = gpio_get(GPIOE, dir_pin(num)) != 0;
    if (curpos == stage_plus[num - 3]) {
        if (negative_dir) return 0;
        error("End-switch +\n", s);
        return 1;
    }
    if (curpos == stage_minus[num - 3]) {
        if (!negative_dir) return 0;
        error("End-switch -\n", s);
        return 1;
    }
    error("Wrong current position: ", s);
    print_int(curpos, s);
    s('\n');
    return 1;
}

void move_motor(uint8_t num, int32_t steps) {
    if (steps == 0) return;
    const sendfun s = lastsendfun;
    if (Motor_active[num]) {
        error("moving\n", s);
        return;
    }
    prnt("move ", s);
    s(uint8_t('0' + num));
    prnt(" to ", s);
    print_int(steps, s);
    s('\n');
    const bool negative_dir = steps < 0;
    const uint32_t count = negative_dir ? 0u - uint32_t(steps) : uint32_t(steps);
    const uint8_t curpos = check_ep(num);
    lastpos[num] = curpos;
    if (negative_dir) gpio_set(GPIOE, dir_pin(num));
    else gpio_clear(GPIOE, dir_pin(num));
    if (test_stages_endpos(num, curpos)) return;
    Motor_steps[num] = count;
    waits[num] = 0;
    Motor_active[num] = 1;
    gpio_set(GPIOE, enable_pin(num));
}

void stop_motor(uint8_t num) {
    if (!Motor_active[num]) return;
    const sendfun s = lastsendfun;
    prnt("stop motor ", s);
    s(uint8_t('0' + num));
    s('\n');
    gpio_clear(GPIOE, enable_pin(num));
    Motor_active[num] = 0;
    if (!is_stage(num) && check_ep(num) == 0) error("stop out of position\n", s);
}

// One step tick of a running motor.
static void step_tick(uint8_t motor) {
    const uint8_t curpos = check_ep(motor);
    if (Motor_steps[motor] == 0) {
        stop_motor(motor);
        return;
    }
    if (waits[motor]) {  // pausing at a newly reached position, driver disabled
        if (--waits[motor]) return;
        const sendfun s = lastsendfun;
        lastpos[motor] = curpos;
        prnt("position: ", s);
        print_int(curpos, s);
        s('\n');
        gpio_set(GPIOE, enable_pin(motor));
        if (is_stage(motor) && test_stages_endpos(motor, curpos)) stop_motor(motor);
        return;  // no step is counted on this tick
    }
    if (!gpio_get(GPIOE, enable_pin(motor))) {  // the driver pulls its enable line low on a fault
        error("overcurrent\n", lastsendfun);
        stop_motor(motor);
        return;
    }
    if (curpos != lastpos[motor]) {
        if (lastpos[motor] == 0) {  // just arrived at a sensed position (or a switch): pause there
            waits[motor] = Turrets_pause;
            gpio_clear(GPIOE, enable_pin(motor));
            return;
        }
        lastpos[motor] = curpos;
    }
    --Motor_steps[motor];
}

void process_stepper_motors(void) {
    for (uint8_t N = 0; N < 2; ++N) {
        if (!timer_flag[N]) continue;
        timer_flag[N] = 0;
        const Pin &line = step_line[N];
        gpio_toggle(line.port, line.pin);
        if (!gpio_get(line.port, line.pin)) continue;  // only the rising edge is a step tick
        for (uint8_t motor = startno[N]; motor < stopno[N]; ++motor)
            if (Motor_active[motor]) step_tick(motor);
    }
}

void set_motor_period(uint8_t num, uint16_t period) {
    if (num < 1 || num > 5) {
        prnt("err: bad motor", lastsendfun);
        return;
    }
    // A reload value of 0 blocks the counter (RM0008 15.4.12): the group's step
    // line would stop while its motors count as running; and short periods
    // would leave the main loop no time between the timer interrupts. Refused;
    // the command handler answers "Bad period!" before it gets here.
    if (period < MOTOR_PERIOD_MIN) return;
    const uint8_t N = num > 3 ? 1 : 0;
    if (N == 0) Turrets_pause = 60000u / period + 1;
    Motor_period[N] = period;
    // The running timer gets `period` itself (updates every period + 1 counts);
    // ARR is not preloaded, so the new value acts at once.
    if (timers_activated[N]) timer_set_period(group_timer[N], period);
    else setup_timer(N);
}

void tim3_isr(void) {
    if (timer_get_flag(TIM3, TIM_SR_UIF)) {
        timer_clear_flag(TIM3, TIM_SR_UIF);
        timer_flag[0] = 1;
    }
}

void tim4_isr(void) {
    if (timer_get_flag(TIM4, TIM_SR_UIF)) {
        timer_clear_flag(TIM4, TIM_SR_UIF);
        timer_flag[1] = 1;
    }
}
