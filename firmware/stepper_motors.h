// The five stepper axes: turrets 0..2 with coded position sensors, stages 3
// and 4 with end switches. Each group shares one step clock (turrets TIM3,
// stages TIM4); the timer interrupt only raises a flag, the main loop toggles
// the group's step line, counts the steps, pauses at newly reached positions
// and reports every event as a text line through lastsendfun.
#pragma once
#include <stdint.h>

// Per motor, index = motor number. Main loop only.
extern uint32_t Motor_steps[5];   // steps still to go
extern uint8_t Motor_active[5];   // 1 while running, pauses included
extern uint8_t lastpos[5];        // last position code seen, 0: between positions / off both switches
extern uint32_t waits[5];         // step ticks left of the pause at a new position, 0: not pausing
// Per group (0 turrets, 1 stages): step-clock period in timer counts of 0.5 us.
extern uint16_t Motor_period[2];
// The shortest step-clock period accepted, in counts of 0.5 us. Every update
// of a step clock costs its interrupt handler plus the exception entry and
// exit; from this period on the two step clocks together take at most a
// quarter of the processor, so the main loop keeps running. The ARM build
// counts the handlers' worst-case cycles and fails if this is below the
// period that gives.
constexpr uint16_t MOTOR_PERIOD_MIN = 25;
// Written by tim3_isr / tim4_isr (one byte each, written whole), cleared by the main loop.
extern volatile uint8_t timer_flag[2];
// Length of the pause at a newly reached position, in step ticks of the group.
extern uint32_t Turrets_pause;

// Start-up, after the general GPIO set-up: pins, both step clocks (reports
// "3 timer\n" and "4 timer\n"), every driver disabled.
void steppers_init(void);
// Starts a relative move of motor num (0..4, checked by the caller) by steps;
// the sign gives the direction. 0 steps: nothing. Main loop only.
void move_motor(uint8_t num, int32_t steps);
// Stops motor num if it runs (reports it). Main loop only.
void stop_motor(uint8_t num);
// The main-loop step of both groups: one call per pass.
void process_stepper_motors(void);
// Step-clock period of a group, num counted from 1 (1..3 turrets, 4..5
// stages), period in counts of 0.5 us (one step takes period us). Any other
// num: "err: bad motor". A period below MOTOR_PERIOD_MIN is refused: nothing
// changes.
void set_motor_period(uint8_t num, uint16_t period);
// The position code of motor num (0 for num above 4): turret codes, or for a
// stage bit 0 = - switch, bit 1 = + switch.
uint8_t check_ep(uint8_t num);
// End-switch check of a stage for a move in the direction of its direction
// line: 1 when the move must not go on (reported), 0 otherwise.
uint8_t test_stages_endpos(uint8_t num, uint8_t curpos);
