// The engine's path for stores into RAM (see engine_store_path.cpp).
#pragma once
#include <cstdint>

namespace sim::image {

// Whether this build replaces the engine's per-store page collection, and how
// many stores have gone through the replacement since the process started
// (0 when the library does not call it: the replacement did not take).
bool store_path_replaced();
uint64_t stores_through_replacement();

}  // namespace sim::image
