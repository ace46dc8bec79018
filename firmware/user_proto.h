// Command interpreter of the single-byte command language, and the text output
// helpers every module writes its messages with.
#pragma once
#include <stdint.h>

// Outputs one byte on one host link.
typedef void (*sendfun)(uint8_t byte);
// A handler that receives a confirmed number, answering through the sender.
typedef void (*intfun)(int32_t value, sendfun s);

// Where number entry stands.
enum uval_state : uint8_t {
    UVAL_START = 0,    // a number is being typed
    UVAL_CHECKED = 1,  // confirmed with '+', handler not yet run
    UVAL_PRINTED = 2,  // echoed, awaiting '+' or '-'
    UVAL_ENTERED = 3,  // complete, not yet echoed
    UVAL_BAD = 4,      // used up or cancelled
};

// Sender of the link that delivered the latest chunk; later reports go there.
// Written only by the interpreter; read whole (one word) by handlers.
extern volatile sendfun lastsendfun;
// Motor number the motor handlers act on ('0'..'4', 'x' = 1, 'X' = 4); above
// 4 means none. Written only by the interpreter and its handlers.
extern volatile uint8_t active_motor;

// Interprets len (> 0) bytes at buf and answers through s. Main loop only.
void parce_incoming_buf(char *buf, int len, sendfun s);
// Continues number entry with cnt bytes at buf; returns how many it consumed.
int read_int(char *buf, int cnt);

// Write a NUL-terminated string (nothing for null) / a signed decimal number.
// Keep no state: callable from interrupt handlers, as far as the sender allows.
void prnt(const uint8_t *wrd, sendfun s);
inline void prnt(const char *wrd, sendfun s) { prnt(reinterpret_cast<const uint8_t *>(wrd), s); }
void print_int(int32_t N, sendfun s);
// The eight external-converter results, or "no AD7794 found\n" while it is off.
void print_ad_vals(sendfun s);
