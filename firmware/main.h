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

// External converter scan: on/off, its eight latest results (by multiplexer
// channel, twice the scale of one conversion) and the choice of double (1) or
// single (0) conversion. The converter stays off until a command brings it up.
extern uint32_t ad7794_on;
extern uint32_t ad7794_values[8];
extern uint8_t doubleconv;

// Resets, checks, sets up and calibrates the converter; ad7794_on = 1 and
// "ADC ready\n" on the USB link on success. Main loop only.
void AD7794_init(void);
// One step of the thermoresistor scan: call while ad7794_on, at most once per
// millisecond. Main loop only.
void read_next_TRD(void);

// Waits `time` ms by watching Timer. Main loop only: it needs SysTick to run.
void Delay(uint16_t time);
// Writes tOVRFL, a blank and Timer, as signed decimals, without line feed.
void print_time(sendfun s);
