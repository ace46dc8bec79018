// The shutter driver: its power stage on GPIOC (PC2 drive, PC0 polarity, both
// open drain; PC1 the stage's status, high = no fault), the one-shot timer
// TIM5 (1 us counts) that times the pulse and the checks around it, the
// electrical self-test and the state report.
#pragma once
#include <stdint.h>

#include "user_proto.h"

enum shutter_state : uint8_t {
    SHUTTER_NOTREADY = 0,      // not initialised, or stopped by an error
    SHUTTER_INITIALIZED = 1,   // breakage test running
    SHUTTER_READY = 2,         // accepts open and close requests
    SHUTTER_OPENED = 3,
    SHUTTER_CLOSED = 4,
    SHUTTER_OPENING = 5,       // open requested: waiting for the supply, then the pulse
    SHUTTER_CLOSING = 6,       // close requested: the same
    SHUTTER_PROC_OPENING = 7,  // opening pulse applied
    SHUTTER_PROC_CLOSING = 8,  // closing pulse applied
};

// Written by the main loop (commands, process_shutter) and by the TIM5
// callbacks; one byte, written whole.
extern volatile shutter_state Shutter_State;
// Length of the opening and closing pulse, us. A setting: nothing changes it.
extern uint16_t Shutter_delay;

// Re-initialises and re-tests: NOTREADY, TIM5 and the pins set up, rest
// levels, the breakage test in 200 us. While a timed step is still pending
// (a pulse or the checks after it) the re-initialisation waits for the chain
// to end and process_shutter runs it then. Main loop only. Returns
// SHUTTER_INITIALIZED.
shutter_state shutter_init(void);
// Runs fn_ready in the TIM5 interrupt after us (1..65535) microseconds; a null
// fn_ready does nothing. The caller makes sure no other step is pending.
void shutter_wait(int us, void (*fn_ready)(void));
// Timer callbacks: the two-phase breakage test, and the end of a pulse with
// the checks after it. Run in the TIM5 interrupt only.
void shutter_test(void);
void shutter_ready(void);
// Main-loop step: fires the pulse of a stored request once the supply reads
// 2000 or more, and runs a deferred re-initialisation.
void process_shutter(void);
// A request from 'o' (SHUTTER_OPENING) or 'c' (SHUTTER_CLOSING). Main loop only.
void shutter_try(shutter_state state);
// "shutter " and the state's word, then a line feed, through s.
void print_shutter_state(sendfun s);
