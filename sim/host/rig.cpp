#include "host/rig.h"

namespace sim {

// USART1's far end: the terminal's transmitter holds PA10 at the idle level,
// and its receiver's input pulls PA9 up, so both lines rest high before the
// USART drives them (its frames travel over UartPeer).
Rig::Rig() {
    gpio('A').drive(9, Drive::PullUp);
    gpio('A').drive(10, Drive::PullUp);
}

}  // namespace sim
