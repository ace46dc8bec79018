// Lock operations on a word with LDREX/STREX (PM0056 3.4.8): a store-exclusive
// fails when an exception was entered or returned from since the
// load-exclusive, so a lock taken by the main loop and an attempt in an
// interrupt handler cannot both succeed.
#include "sync.h"

#include <libopencm3/cm3/sync.h>

void mutex_lock(mutex_t *m) {
    for (;;) {
        if (__ldrex(m) != 0) continue;
        if (__strex(1, m) == 0) break;
    }
    __dmb();
}

void mutex_unlock(mutex_t *m) {
    __dmb();
    *static_cast<volatile mutex_t *>(m) = 0;
}

mutex_t mutex_trylock(mutex_t *m) {
    // Storing 1 into a word that already holds 1 changes nothing, so the
    // loaded value need not be looked at before the store.
    const mutex_t was = __ldrex(m);
    if (__strex(1, m) != 0) return 1;
    __dmb();
    return was;
}
