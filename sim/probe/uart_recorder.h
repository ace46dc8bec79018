// Records what a UartTerminal hears for as long as it is attached: the bytes
// it decoded, every frame on the line with its format and times, and the line
// errors. Tests attach one; the terminal itself keeps none of this.
#pragma once
#include <string>
#include <vector>

#include "host/uart_terminal.h"

namespace sim {

class UartRecorder : public UartTerminal::Listener {
public:
    // Attaches itself to the terminal (and detaches when destroyed).
    explicit UartRecorder(UartTerminal &terminal);
    ~UartRecorder() override;
    UartRecorder(const UartRecorder &) = delete;
    UartRecorder &operator=(const UartRecorder &) = delete;

    const std::string &received() const { return received_; }
    const std::vector<UartFrame> &frames() const { return frames_; }
    const std::vector<std::string> &errors() const { return errors_; }
    void clear();

    // UartTerminal::Listener
    void frame(const UartFrame &f) override { frames_.push_back(f); }
    void byte(uint8_t b) override { received_.push_back(char(b)); }
    void error(const std::string &what) override { errors_.push_back(what); }

private:
    UartTerminal &terminal_;
    std::string received_;
    std::vector<UartFrame> frames_;
    std::vector<std::string> errors_;
};

}  // namespace sim
