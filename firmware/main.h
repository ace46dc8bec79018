// Start-up, main loop and the millisecond time base.
#pragma once
#include <stdint.h>

#include "user_proto.h"

// Milliseconds since SysTick started; written only by sys_tick_handler.
extern volatile uint32_t Timer;
// Wrap-arounds of Timer seen by the main loop; written only by the main loop.
extern volatile uint32_t tOVRFL;
// Nonzero while the ten-second monitoring line is on ('M' toggles it).
extern uint8_t ADC_monitoring;

// External converter scan: on/off and its eight latest results. The converter
// stays off until a command brings it up.
extern volatile uint8_t ad7794_on;
extern volatile int32_t ad7794_values[8];

// Waits `time` ms by watching Timer. Main loop only: it needs SysTick to run.
void Delay(uint16_t time);
// Writes tOVRFL, a blank and Timer, as signed decimals, without line feed.
void print_time(sendfun s);
