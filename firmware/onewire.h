// 1-wire transactions on the bit engine of hardware_ini: an optional reset
// with presence check, a run of write and read slots, the decoding of the
// answer; and reading a device's 64-bit ROM code into a table of IDs. Main
// loop only: the state machine takes one step per pass and never waits.
#pragma once
#include <stdint.h>

#include "user_proto.h"

struct OW_ID {
    uint8_t bytes[8];
};
// The IDs read by OW_fill_ID; all zero at start.
extern OW_ID id_array[8];

enum OW_States : uint8_t { OW_OFF_STATE = 0, OW_RESET_STATE = 1, OW_SEND_STATE = 2, OW_READ_STATE = 3 };
extern OW_States OW_State;
// Where the answer is decoded (null: nothing is), how many bytes, from which slot.
extern uint8_t *read_buf;
extern uint8_t OW_wait_bytes, OW_start_idx;
// Set when a transaction has finished; the main loop clears it and prints entry 0.
extern uint8_t ow_data_ready;

// Sets up a transaction, abandoning any under way (stopped, the ADC given its
// DMA channel back, nothing more printed): with a reset window first when
// sendReset is non-zero, then the cLen command bytes as write slots in a
// fresh table (cLen 0 leaves the table as it is). 0 when a byte did not fit.
uint8_t OW_Send(uint8_t sendReset, const uint8_t *command, uint8_t cLen);
// One step of the transaction; once per main-loop pass.
void OW_process(void);
// Starts reading the ROM code of the device on the bus into id_array[N];
// "number too big" for N above 7.
void OW_fill_ID(uint8_t N);
// "0x" and the eight bytes of id_array[N] in hex, family code first, and a
// line feed; then "Error! bad ID CRC" when byte 7 is not the CRC of the rest.
void OW_printID(uint8_t N, sendfun s);
// The 1-wire CRC-8 (x^8 + x^5 + x^4 + 1, LSB first, from 0) of n bytes; over
// a whole ROM code with its CRC byte it is 0.
uint8_t OW_CRC8(const uint8_t *buf, uint8_t n);
