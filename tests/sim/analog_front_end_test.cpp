// The board's analog inputs on their own: what each one puts on its pin at
// the moment the ADC asks about.
#include "board/analog_front_end.h"
#include "model_test.h"

namespace sim::test {
namespace {

// The ADC asks for the voltage at its sampling moment, which may lie before
// a change that came while the conversion ran: it gets the value that held
// then. From the change on, the new one.
TEST(AnalogFrontEnd, VoltageAtAMomentBeforeAChangeIsTheOldOne) {
    Chip chip;  // the machine's clock
    AnalogFrontEnd afe;
    run_for(1 * kMs);
    afe.set_voltage(AnalogFrontEnd::Trd0, 1.0);
    run_for(1 * kMs);
    const Time change = now();
    afe.set_voltage(AnalogFrontEnd::Trd0, 2.5);
    run_for(10 * kUs);
    const AnalogFrontEnd::Pin pin = AnalogFrontEnd::kPins[AnalogFrontEnd::Trd0];
    const struct {
        Time at;
        double volts;
    } cases[] = {{change - 1 * kMs, 1.0}, {change - 1, 1.0}, {change, 2.5}, {change + 5 * kUs, 2.5}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.at);
        EXPECT_EQ(afe.voltage(pin.port, pin.pin, c.at), c.volts);
    }
    EXPECT_EQ(afe.voltage(AnalogFrontEnd::Trd0), 2.5);
    EXPECT_EQ(afe.voltage(pin.port, 15, change), 0.0) << "a pin the board leaves unconnected";
}

}  // namespace
}  // namespace sim::test
