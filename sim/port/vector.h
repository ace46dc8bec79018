// The firmware's handlers by exception number, as the chip's vector table
// holds them; mirrors platform/target/vector.cpp.
#pragma once

namespace sim::port {

struct Vector {
    void (*fn)();      // null: the firmware defines no handler (the chip's default handler)
    const char *name;  // the vector's name ("usart1_isr"), "?" for a reserved slot
};

Vector vector_of(unsigned exc);

}  // namespace sim::port
