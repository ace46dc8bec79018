/* A hint placed in the body of loops that wait on RAM (a flag an interrupt sets,
 * the millisecond counter): a single nop on the chip; in the simulator it lets
 * virtual time run on to the next event. Safe anywhere, including handlers. */
#pragma once
#ifdef __cplusplus
extern "C" {
#endif
void wait_hint(void);
#ifdef __cplusplus
}
#endif
