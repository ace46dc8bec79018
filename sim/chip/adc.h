// Analog-to-digital converter ADC1 (RM0008 chapter 11): regular conversions
// of a programmed sequence, scan and continuous modes, sample times,
// calibration and DMA requests.
//
//  - Power: writing ADON = 1 while it is 0 wakes the converter; it is ready
//    tSTAB = 1 us later (data sheet). Writing ADON = 1 again while it is 1,
//    with no other CR2 bit changed, starts a conversion of the regular group
//    (RM0008 11.12.3); a CR2 write that changes any other bit starts nothing.
//    ADON = 0 powers down and abandons a conversion in progress.
//  - Calibration (RM0008 11.4): RSTCAL is cleared by hardware once the
//    calibration registers are reset (2 ADC clock cycles here); CAL takes
//    tCAL = 83 ADC clock cycles and needs the converter powered for at least
//    2 cycles before it starts. Both are cleared by hardware.
//  - SWSTART starts the regular group only with EXTTRIG = 1 and EXTSEL = 111.
//    The manual does not say what becomes of SWSTART when the software trigger
//    is not selected; the model clears it one ADC clock after it is set, like a
//    trigger that was taken, so software that waits for it goes on (as it does
//    on the chip).
//  - A conversion of channel c takes (sample time of c from SMPR1/SMPR2) +
//    12.5 ADC clock cycles; the sample is taken at the end of the sampling
//    phase: the analog input is asked for the pin's voltage at that moment. The
//    result is the 12-bit code of that voltage against VREF+ = 3.3 V, right
//    aligned (or left with ALIGN). At its end DR holds the result, EOC is set
//    and, with DMA = 1, a request goes to DMA1 channel 1. Scan mode converts
//    SQ1..SQ(L+1), otherwise SQ1 alone; continuous mode starts the group again
//    at once. Reading DR clears EOC.
//  - The ADC clock is PCLK2 / ADCPRE. Outside 0.6..14 MHz (STM32F103 data
//    sheet, fADC) the model stops the run when the converter is asked to work.
//  - A channel's pin (IN0..7 = PA0..7, IN8..9 = PB0..1, IN10..15 = PC0..5)
//    belongs in analog mode when it is sampled. A floating input converts the
//    same (a warning); a pull or an output on the pin stops the run. Channels
//    16 and 17 (temperature sensor, VREFINT) need TSVREFE.
//  - EOCIE raises the ADC1_2 interrupt line (IRQ 18) while EOC is set.
//  - Speed: a continuous scan whose results go to a circular DMA channel with
//    no interrupt enabled (EOCIE clear) is simulated with one event per sweep:
//    each conversion keeps its own sampling moment and result, but its DMA
//    write reaches memory at the end of the sweep, so memory lags by at most
//    one sweep. Any access to the ADC's or the DMA controller's registers first
//    brings the conversions up to that moment, so registers, counts and flags
//    read exactly. Every other configuration runs one event per conversion.
//  - Coasting: once a whole sweep of such a scan sampled inputs that had
//    settled (AnalogInput::settled_from) and changed nothing the firmware can
//    see, every later sweep would store the same codes again. The model then
//    simulates one sweep in every kCoastCheck of virtual time and counts the
//    ones between without making them (the DMA controller counts their
//    transfers). It simulates every sweep again from the moment an input
//    announces a change, ADCCLK changes, a pin of ports A..C is reconfigured,
//    the firmware writes an ADC register or the DMA controller's, or a
//    checked sweep finds memory changed (software wrote into the buffer: the
//    DMA's stores put it back within kCoastCheck instead of within a sweep).
//    Not while a probe watches the DMA's transfers (Dma::on_transfer).
// Not modelled, refused with a fatal error: injected channels, discontinuous
// mode, dual modes, external triggers other than SWSTART, the analog watchdog.
//
// The registers need ADC1EN in RCC_APB2ENR: without it reads return 0 and
// writes are ignored (counted).
#pragma once
#include <cstdint>

#include "chip/dma.h"
#include "chip/register_model.h"
#include "core/scheduler.h"

namespace sim {

class Rcc;
class Gpio;
class AnalogInput;

class Adc : public RegisterModel {
public:
    static constexpr uint32_t kBase = 0x40012400, kSize = 0x400;
    static constexpr unsigned kIrq = 18;         // ADC1_2
    static constexpr unsigned kDmaChannel = 1;   // DMA1 channel 1 (RM0008 13.3.7)
    static constexpr Time kStabilisation = 1 * kUs;
    static constexpr unsigned kCalCycles = 83, kRstCalCycles = 2;
    static constexpr uint32_t kMaxHz = 14000000, kMinHz = 600000;
    static constexpr double kVref = 3.3;
    static constexpr Time kCoastCheck = 10 * kMs;

    // ports: GPIOA..GPIOE, for the channels' pin modes.
    Adc(Rcc &rcc, Dma &dma, Gpio *const ports[5]);

    // The board's analog inputs (null: every pin reads 0 V).
    void connect(AnalogInput *input);

    // The 12-bit code of a voltage against VREF+, as the converter gives it.
    static uint16_t code_of(double volts);
    // The voltage in the middle of a code's step: it converts to that code.
    static double volts_of(uint16_t code) { return (code + 0.5) * kVref / 4096.0; }

    // Test side.
    uint32_t cr2() const { return cr2_; }
    uint32_t dr() const { return dr_; }
    bool converting() const { return running_; }
    // Brings the conversions up to now (the DMA controller calls it around its
    // register accesses, so that its counts and flags read exactly); after a
    // write of the DMA's registers (dma_written) the sweeps are simulated
    // again until one shows nothing changed.
    void sync(bool dma_written);
    // Conversions finished by now (brought up to now first).
    uint64_t conversions() {
        catch_up();
        return conversions_;
    }
    bool coasting() const { return coasting_; }
    // Conversion time of channel ch at the ADC clock now programmed.
    Time conversion_time(unsigned ch) const;

protected:
    uint32_t read_word(uint32_t offset) override;
    void write_word(uint32_t offset, uint32_t value, uint32_t mask) override;

private:
    bool clocked() const;
    void reset();
    uint32_t adc_hz() const;
    Time cycles(double n) const;
    Time half_cycles(unsigned n) const;
    void write_cr2(uint32_t v, uint32_t mask);
    void write_register(uint32_t offset, uint32_t value, uint32_t mask);
    void start_group();
    void begin_conversion(Time at);
    void end_conversion();
    bool batching() const;
    // What the firmware can see of a conversion's end: the registers, and the
    // DMA channel's state and stores.
    struct Visible {
        uint32_t sr, dr;
        unsigned rank;
        bool running;
        uint32_t dma_isr;
        uint16_t dma_cndtr;
        uint64_t dma_stores;
        bool operator==(const Visible &) const = default;
    };
    Visible visible() const;
    void schedule();
    void sweep_done();
    void catch_up();
    bool skip_sweeps(Time now);
    void stop_coasting();
    bool input_settled_since(Time t) const;
    void stop();
    unsigned sequence_length() const;
    unsigned channel_at(unsigned rank) const;  // rank 0 = SQ1
    double sample(unsigned ch, Time at);
    void update_irq();

    Rcc &rcc_;
    Dma &dma_;
    Dma::RequestLine &dma_line_;  // to channel 1, enabled by CR2.DMA
    Gpio *ports_[5];
    AnalogInput *input_ = nullptr;

    uint32_t sr_ = 0, cr1_ = 0, cr2_ = 0, smpr1_ = 0, smpr2_ = 0, jofr_[4] = {}, htr_ = 0xFFF, ltr_ = 0;
    uint32_t sqr1_ = 0, sqr2_ = 0, sqr3_ = 0, jsqr_ = 0, dr_ = 0;
    Time powered_at_ = 0;
    bool running_ = false;  // a conversion is in progress
    bool catching_up_ = false;
    bool irq_line_ = false;  // the interrupt line as last given to the NVIC
    unsigned rank_ = 0;     // its sequence position
    Time sample_at_ = 0, conv_end_ = 0;
    Time sweep_began_ = 0;   // when the sweep under way started (SQ1's conversion)
    bool coasting_ = false;
    Time sweep_time_ = 0;    // a whole sweep, while coasting
    // Sample and conversion times of each SMP code at the ADC clock they
    // were computed for (each conversion needs them; the clock rarely changes).
    uint32_t times_hz_ = 0;
    Time sample_time_[8] = {}, conv_time_[8] = {};
    Scheduler::EventId conv_ev_{}, cal_ev_{}, rstcal_ev_{}, swstart_ev_{};
    uint64_t conversions_ = 0;
    static std::span<const MisuseRule> misuse_rules();  // the model's misuse table
    Misuse misuse_{name(), misuse_rules()};
};

}  // namespace sim
