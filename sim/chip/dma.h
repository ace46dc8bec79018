// DMA controller DMA1 (RM0008 chapter 13): seven channels, each with CCR,
// CNDTR, CPAR and CMAR, and the shared ISR/IFCR flags.
//
// Requests: each peripheral that can ask a channel for transfers holds a
// RequestLine to it (RM0008 13.3.7 table 78: ADC1 and TIM2_CH3 on channel 1,
// TIM2_CH4 on channel 7, ...). The line's enable follows the peripheral's
// request-enable bit (ADC CR2.DMA, TIMx DIER.CCxDE), and raise() asks for one
// transfer when the peripheral has a datum or an event. The hardware ORs the
// requests of one channel, so only one peripheral may have its request
// enabled per channel (RM0008 13.3.7): a request raised while another
// peripheral's line to the same channel is enabled stops the run. An enabled
// channel with data left serves it at once: one transfer from the
// source port to the destination port (DIR: 0 peripheral -> memory, 1 memory
// -> peripheral), sizes converted as RM0008 13.3.4 table 80 says (a narrower
// destination takes the low bytes, a wider one is zero-extended), then the
// port addresses step by their size where PINC/MINC is set and CNDTR counts
// down. HTIF is set when half of the programmed count is done, TCIF when CNDTR
// reaches 0; in circular mode CNDTR and the addresses reload and requests go on
// being served; otherwise the channel serves nothing more (EN stays set). A
// request to a disabled or finished channel is not served and is dropped: the
// peripherals that use it here (the ADC) overwrite their data register anyway.
// Requests are served in the order they arrive; the priority field is kept as
// programmed (no two requests arrive at the same instant in this model).
//
// Addresses: a port address that the bus routes to a register model is a
// peripheral access (reading ADC_DR through DMA clears EOC as on the chip);
// one in the firmware's RAM or, for reads, in the chip's flash is a memory
// access, made where the CPU's backend holds that memory (Cpu::ram, flash).
// Anything else is a transfer error: TEIF set, EN cleared (RM0008 13.3.6),
// nothing written.
//
// Interrupt line of channel n (IRQ 11 + n - 1): TCIF & TCIE | HTIF & HTIE |
// TEIF & TEIE. GIFn is the OR of the channel's three flags.
//
// Not modelled, and refused with a fatal error when enabled: memory-to-memory
// mode (MEM2MEM). CPAR and CMAR written while the channel is enabled are a
// firmware fault (RM0008 13.4.5, 13.4.6: "must not be written") and stop the
// run; a CNDTR write while enabled is ignored (read-only then, 13.4.4).
//
// The controller needs DMA1EN in RCC_AHBENR: without it reads return 0 and
// writes are ignored (counted).
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "chip/register_model.h"

namespace sim {

class Rcc;
class Flash;

class Dma : public RegisterModel {
public:
    static constexpr uint32_t kBase = 0x40020000, kSize = 0x400;
    static constexpr unsigned kChannels = 7;
    static constexpr unsigned kFirstIrq = 11;  // DMA1_Channel1

    Dma(Rcc &rcc, Flash &flash);

    // Peripheral side: the request line of one peripheral to one channel.
    class RequestLine {
    public:
        // Follows the peripheral's request-enable bit.
        void enable(bool on) { enabled_ = on; }
        bool enabled() const { return enabled_; }
        // One request: the channel serves one transfer if it can.
        void raise();

    private:
        friend class Dma;
        RequestLine(Dma &dma, unsigned channel, const char *source) : dma_(dma), channel_(channel), source_(source) {}
        Dma &dma_;
        unsigned channel_;
        const char *source_;
        bool enabled_ = false;
    };
    // The line of `source` (a name for messages) to `channel` (1..7); it lives
    // as long as the controller.
    RequestLine &request_line(unsigned channel, const char *source);

    // True while `channel` is enabled in circular mode with no interrupt
    // enabled: nothing but memory and its registers shows its transfers.
    bool quiet_circular(unsigned channel) const;
    // fn(false) runs before every register access and fn(true) after every
    // write, so that a peripheral that delivers its requests late catches up
    // first and learns of a changed channel.
    void on_access(std::function<void(bool)> fn) { access_hook_ = std::move(fn); }

    // Observer: fn(channel, source address, destination address, value) after
    // every transfer. For probes; one observer at a time.
    using TransferObserver = std::function<void(unsigned, uint32_t, uint32_t, uint32_t)>;
    void on_transfer(TransferObserver fn) { observer_ = std::move(fn); }
    bool observed() const { return bool(observer_); }

    // Fault: the channel's next transfer meets a bus error on the chip's bus
    // (as an access to a reserved address does): TEIF set, EN cleared,
    // nothing written. false takes back one that has not happened yet.
    void fail_next_transfer(unsigned channel, bool on);

    // A peripheral that delivers its requests late (the ADC) accounts here for
    // `count` transfers it did not make one by one because it knows they
    // repeated whole rounds of the circular channel exactly: the same values
    // into the same memory, the count and flags back where they were. Only
    // the number of transfers moves.
    void repeated_transfers(uint64_t count) { transfers_ += count; }

    // Test side.
    uint32_t isr() const;
    uint32_t ccr(unsigned channel) const { return ch(channel).ccr; }
    uint16_t cndtr(unsigned channel) const { return ch(channel).cndtr; }
    uint64_t transfers() const { return transfers_; }
    // Transfers into RAM that changed what it held.
    uint64_t memory_changes() const { return memory_changes_; }
    uint64_t dropped_requests() const { return dropped_; }

protected:
    uint32_t read_word(uint32_t offset) override;
    void write_word(uint32_t offset, uint32_t value, uint32_t mask) override;

private:
    struct Channel {
        uint32_t ccr = 0, cpar = 0, cmar = 0;
        uint16_t cndtr = 0, reload = 0;
        uint32_t cur_p = 0, cur_m = 0;  // internal port addresses
        uint8_t flags = 0;              // TCIF, HTIF, TEIF in their ISR positions (bits 1..3)
        bool line = false;              // the interrupt line as last given to the NVIC
        bool fault = false;             // the next transfer fails (fail_next_transfer)
    };
    const Channel &ch(unsigned n) const;
    Channel &ch(unsigned n) { return const_cast<Channel &>(static_cast<const Dma *>(this)->ch(n)); }
    bool clocked() const;
    void write_register(uint32_t offset, uint32_t value, uint32_t mask);
    void write_ccr(unsigned n, uint32_t v);
    bool port_read(uint32_t addr, unsigned size, uint32_t &value);
    bool port_write(uint32_t addr, unsigned size, uint32_t value);
    void serve(unsigned n);
    void transfer_error(unsigned n);
    void update_irq(unsigned n);

    Rcc &rcc_;
    Flash &flash_;
    Channel ch_[kChannels];
    std::vector<std::unique_ptr<RequestLine>> lines_;
    TransferObserver observer_;
    std::function<void(bool)> access_hook_;
    uint64_t transfers_ = 0, dropped_ = 0, memory_changes_ = 0;
    static std::span<const MisuseRule> misuse_rules();  // the model's misuse table
    Misuse misuse_{name(), misuse_rules()};
};

}  // namespace sim
