/*
 * Ties attachment to the recorder's lifetime, so the terminal must outlive it; clearing leaves it
 * attached.
 */
#include "probe/uart_recorder.h"

namespace sim {

UartRecorder::UartRecorder(UartTerminal &terminal) : terminal_(terminal) { terminal_.attach(this); }

UartRecorder::~UartRecorder() { terminal_.detach(this); }

void UartRecorder::clear() {
    received_.clear();
    frames_.clear();
    errors_.clear();
}

}  // namespace sim
