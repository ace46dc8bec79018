// Unicorn 2.0.1 (Debian's libunicorn2) marks every RAM page of the emulated
// machine "clean", so every store into SRAM takes its self-modifying-code
// check: notdirty_write builds a page collection (a GLib tree, allocated and
// freed) around a look-up of translated code on the page, though the engine
// takes no page locks and SRAM holds no code here. On the firmware image that
// is a third of the instructions an idle board retires (pushes, stack
// variables), and the allocations cost more than the rest of the run.
//
// The library calls the two functions below through its procedure linkage
// table, so these definitions in the program take their place (the dynamic
// linker binds the program's symbols first). They build no collection: every
// caller of the ARM target only passes the result back to the unlock (the
// page locks it would hold are no-ops in the engine), which is the change the
// engine's later releases made. Built only against the release that needs it.
#include "image/engine_store_path.h"

#include <unicorn/unicorn.h>

#define SIM_REPLACE_STORE_PATH (UC_VERSION_MAJOR == 2 && UC_VERSION_MINOR == 0 && UC_VERSION_PATCH <= 1)

namespace {
uint64_t replaced_calls = 0;
}

#if SIM_REPLACE_STORE_PATH
extern "C" {
// struct page_collection *page_collection_lock(uc, start, end): arguments ignored.
void *page_collection_lock_arm() {
    ++replaced_calls;
    return nullptr;
}
void page_collection_unlock_arm() {}
}
#endif

namespace sim::image {

bool store_path_replaced() { return SIM_REPLACE_STORE_PATH; }
uint64_t stores_through_replacement() { return replaced_calls; }

}  // namespace sim::image
