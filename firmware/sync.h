// The firmware's one lock word, with the Cortex-M3's exclusive load and store.
#pragma once
#include <stdint.h>

// 0: free, 1: held.
typedef uint32_t mutex_t;

// Spins until it holds the lock. Never call it where the holder cannot run
// (in an interrupt handler, the holder may be the code it interrupted).
void mutex_lock(mutex_t *m);
// Releases the lock (after a barrier, so everything done under it is visible).
void mutex_unlock(mutex_t *m);
// One attempt: returns 0 when it took the lock, 1 when not (held elsewhere, or
// the exclusive store failed because an interrupt came in between). Safe in
// interrupt handlers.
mutex_t mutex_trylock(mutex_t *m);
