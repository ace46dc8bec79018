// Universal synchronous asynchronous receiver transmitter in asynchronous mode
// (RM0008 chapter 27), with frame-timed transmission and reception.
//
// Transmitter: writing DR fills the transmit data register (TXE = 0); with UE
// and TE set and the shift register idle, the data moves on at once (TXE = 1)
// and a frame starts. A frame lasts (1 start + word bits + stop bits) bit times,
// a bit time being BRR / f_PCLK (BRR as the 16x-oversampling divider). At its
// end TC is set unless the next data is waiting, which then starts at once.
// Setting TE (with UE) first sends an idle frame (RM0008 27.3.2). A frame
// reaches the wire only if the TX pin is an alternate-function output when it
// starts; otherwise it is lost and that is reported as a line error.
//
// Receiver: frames from the peer arrive at their end time and are taken only
// with UE and RE set, the RX pin configured as an input and a frame format
// this receiver decodes (bit time within 2.5 %, same data bits and parity).
// Anything else is reported as a line error and no byte is made up.
//
// SR flags (RM0008 27.6.1): TXE clears on a DR write; TC on an SR read followed
// by a DR write, or by writing 0; RXNE on a DR read or by writing 0; ORE and
// IDLE on an SR read followed by a DR read. A frame arriving while RXNE is set
// sets ORE and is lost. The interrupt line is the level
// (TXEIE & TXE) | (TCIE & TC) | (RXNEIE & (RXNE | ORE)) | (IDLEIE & IDLE).
//
// Frames travel whole over the UartPeer interface: the TX pin is not toggled
// bit by bit, it stays at its idle (high) alternate-function level. The peer
// hears each frame's start (frame_start, for a trace that draws the line) and
// its end.
//
// Misuse that garbles the line on silicon stops the run: BRR written, or CR1 M
// changed, while a data frame is being shifted out (RM0008 27.3.4, 27.6.4).
//
// Without its clock enabled in RCC the USART reads 0 and ignores writes (each
// one counted, the first a warning). Not modelled, and stopping the run when CR2 or CR3
// asks for them: synchronous, LIN, smartcard, IrDA and half-duplex modes, DMA
// requests, hardware flow control. Break frames (SBK) are traced and not sent.
#pragma once
#include <array>
#include <cstdint>
#include <deque>
#include <string>

#include "chip/rcc.h"
#include "chip/register_model.h"
#include "chip/uart_line.h"
#include "core/scheduler.h"

namespace sim {

class Afio;
class Gpio;

class Usart : public RegisterModel {
public:
    static constexpr uint32_t kSize = 0x400;

    struct Pin {
        char port = 0;  // 0: no pin
        unsigned pin = 0;
    };
    struct Config {
        const char *name;
        uint32_t base;
        unsigned irq;
        Rcc::Bus bus;         // APB2: clocked from PCLK2, APB1: from PCLK1
        unsigned enable_bit;  // in RCC_APBxENR and RCC_APBxRSTR
        // TX and RX pins for each value of the AFIO_MAPR remap field at
        // remap_shift (remap_bits wide); index 0 holds the default pins.
        unsigned remap_shift, remap_bits;
        Pin tx[4], rx[4];
    };
    // USART1 (n = 1), USART2, USART3 of the STM32F103 (RM0008 9.3.8).
    static const Config &config(int n);

    // ports: GPIO A..E. afio may be null: then the default pins are used.
    Usart(const Config &cfg, Rcc &rcc, std::array<Gpio *, 5> ports, const Afio *afio = nullptr);

    // The far end of the line (null to disconnect).
    void connect(UartPeer *peer) { peer_ = peer; }
    // Called by the peer for a frame it sends; the frame is taken at f.end.
    void receive(const UartFrame &f);

    // Format from BRR, CR1 M/PCE/PS, CR2 STOP and the bus clock now.
    UartFormat current_format() const;
    const Config &cfg() const { return cfg_; }
    Pin tx_pin() const;
    Pin rx_pin() const;
    bool transmitting() const { return busy_; }
    // Line errors so far; each one's text goes to the peer (and the trace).
    uint64_t line_errors() const { return line_errors_; }
    uint64_t frames_sent() const { return frames_sent_; }

protected:
    uint32_t read_word(uint32_t offset) override;
    void write_word(uint32_t offset, uint32_t value, uint32_t mask) override;

private:
    bool clocked() const;
    bool tx_enabled() const;
    bool sending_data() const;
    void reset();
    void write_cr1(uint32_t v);
    void start_frame(bool idle);
    void end_frame();
    void accept(const UartFrame &f, uint64_t generation);
    void idle_check(uint64_t generation);
    void error(const std::string &what);
    void update_irq();
    Gpio &port(char p) const;

    const Config &cfg_;
    Rcc &rcc_;
    std::array<Gpio *, 5> ports_;
    const Afio *afio_;
    UartPeer *peer_ = nullptr;

    uint32_t sr_ = 0xC0, brr_ = 0, cr1_ = 0, cr2_ = 0, cr3_ = 0, gtpr_ = 0;
    uint16_t rdr_ = 0, tdr_ = 0;
    bool tdr_full_ = false;
    uint32_t sr_seen_ = 0;  // flags seen by the last SR read, for the clearing sequences

    bool busy_ = false, idle_frame_ = false, idle_pending_ = false, on_wire_ = false;
    UartFrame cur_{};
    Scheduler::EventId tx_ev_{}, idle_ev_{};

    std::deque<UartFrame> rx_in_flight_;  // frames delivered whose end has not come yet
    bool idle_armed_ = false;             // a frame was received since the last IDLE
    uint64_t generation_ = 0;             // bumped on reset: stale events do nothing

    uint64_t line_errors_ = 0, frames_sent_ = 0;
    static std::span<const MisuseRule> misuse_rules();  // the model's misuse table
    Misuse misuse_{name(), misuse_rules()};
};

}  // namespace sim
