// Full-speed USB device peripheral of the STM32F103 (RM0008 chapter 23) and
// its packet memory, with the bus side a host model drives transaction by
// transaction.
//
// Registers (16 bits in 32-bit slots at 0x40005C00): EP0R..EP7R, CNTR, ISTR,
// FNR, DADDR, BTABLE. EPnR fields: CTR_RX/CTR_TX rc_w0, DTOG_*/STAT_* toggle
// on writing 1, SETUP read-only, EP_TYPE/EP_KIND/EA read/write. ISTR bits
// 8..14 rc_w0; CTR, DIR and EP_ID are read-only and follow the endpoint
// registers (the lowest-numbered endpoint with a CTR bit). CNTR resets to
// PDWN | FRES. Packet memory: 256 half-words, half-word a/2 of USB-local
// address a in the low half of the 32-bit word at 0x40006000 + 2a; accessed
// as words or as half-words at word addresses only.
//
// Bus side: the device answers only when its APB1 clock is on (RCC_APB1ENR
// bit 23), the USB clock (PLL / 1.5 or PLL, USBPRE) is 48 MHz, PDWN and FRES
// are clear, no bus reset is in progress, DADDR.EF is set and the token's
// address is DADDR.ADD. A token goes to the endpoint register whose EA is the
// token's endpoint number. Hardware actions (RM0008 23.4.2):
//   SETUP (control endpoints, whatever STAT_RX is unless DISABLED): the 8
//     bytes at ADDRn_RX, COUNT_RX = 8, SETUP and CTR_RX set, DTOG_RX = 1,
//     DTOG_TX = 1, STAT_RX = STAT_TX = NAK; ACK.
//   OUT: DISABLED no answer, STALL/NAK as set; VALID: a data PID that is not
//     DTOG_RX is a retransmission (ACK, discarded); else the data at
//     ADDRn_RX, COUNT_RX, DTOG_RX toggled, CTR_RX set, STAT_RX = NAK; ACK. A
//     packet longer than the buffer (COUNTn_RX's BL_SIZE/NUM_BLOCK) gets no
//     answer and sets ERR.
//   IN: DISABLED no answer, STALL/NAK as set; VALID: COUNTn_TX bytes from
//     ADDRn_TX with data PID DTOG_TX; the host's ACK toggles DTOG_TX, sets
//     CTR_TX and STAT_TX = NAK.
//   Bus reset: RESET set, DADDR cleared, every endpoint register cleared but
//     for its CTR bits.
//   SOF: FNR.FN = the frame number, SOF set, LSOF cleared, LCK after two in a
//     row. Without SOF for 1 ms: ESOF and LSOF + 1 (up to 3); after three
//     missed frames the bus counts as idle for 3 ms: SUSP (USB 2.0 7.1.7.6).
// The USB_LP interrupt line (IRQ 20) is the level of ISTR & CNTR bits 8..15.
// Not modelled: isochronous and double-buffered endpoints (the run stops),
// PMAOVR, remote wake-up signalling (RESUME), low-power mode.
#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "chip/rcc.h"
#include "chip/register_model.h"
#include "core/scheduler.h"

namespace sim {

class Usb : public RegisterModel {
public:
    static constexpr uint32_t kBase = 0x40005C00, kSize = 0x400;
    static constexpr uint32_t kPmaBase = 0x40006000, kPmaSize = 0x400;
    static constexpr unsigned kIrqLp = 20;   // USB_LP_CAN_RX0
    static constexpr unsigned kApb1Bit = 23;  // USBEN in RCC_APB1ENR, USBRST in RCC_APB1RSTR
    static constexpr uint32_t kClockHz = 48000000;
    static constexpr unsigned kEndpoints = 8;
    static constexpr unsigned kPmaBytes = 512;

    enum class Handshake { Ack, Nak, Stall, None };  // None: no answer (the host times out)
    struct InReply {
        Handshake hs = Handshake::None;
        bool data1 = false;  // data PID of the packet (with hs == Ack)
        std::vector<uint8_t> data;
    };

    explicit Usb(Rcc &rcc);

    // The packet memory, to be mapped at kPmaBase.
    Peripheral &pma() { return pma_; }

    // --- The bus, as the host drives it (each call is one transaction) -------
    void reset_begin();  // SE0 for a bus reset starts
    void reset_end();
    void sof(uint16_t frame);
    Handshake setup(uint8_t addr, uint8_t ep, const std::array<uint8_t, 8> &bytes);
    Handshake out(uint8_t addr, uint8_t ep, bool data1, const uint8_t *data, size_t len);
    // Includes the host's ACK of the data packet.
    InReply in(uint8_t addr, uint8_t ep);

    // --- For tests and the host model ------------------------------------------
    // Whether the device would answer a token now (clocks, power, reset, EF).
    bool operational() const;
    uint16_t epr(unsigned n) const { return epr_[n]; }
    uint16_t istr() const;
    uint16_t cntr() const { return cntr_; }
    // Everything the firmware can read of the peripheral: its registers and
    // the count of the bus side's stores into its packet memory. The host side
    // compares it around a transaction to tell whether the firmware could see
    // it at all.
    struct Visible {
        std::array<uint16_t, kEndpoints> epr;
        uint16_t cntr, istr, fnr, daddr, btable;
        uint64_t pma_stores;
        bool operator==(const Visible &) const = default;
    };
    Visible visible() const { return {epr_, cntr_, istr(), fnr(), daddr_, btable_, pma_stores_}; }
    uint16_t daddr() const { return daddr_; }
    uint16_t fnr() const;
    uint16_t pma_half(uint16_t local) const { return pma_mem_[(local / 2) % pma_mem_.size()]; }
    // Problems with what the firmware programmed: each is counted and traced,
    // the first of its kind a warning (usb.cpp's misuse table); a buffer past
    // the packet memory stops the run.
    uint64_t error_count() const { return error_count_; }
    const std::string &last_error() const { return last_error_; }
    // A probe for tests: fn(offset, write) after every register access.
    void on_access(std::function<void(uint32_t, bool)> fn) { on_access_ = std::move(fn); }
    // fn runs after every change the firmware or the clocks make that may
    // change how the device answers a token: a write that changes an endpoint
    // register, CNTR's PDWN or FRES, DADDR or BTABLE; a reset of the registers
    // (USBRST); a clock change. Packet memory is not in the list: it matters
    // only to an endpoint set VALID, which takes an endpoint register write.
    // For the host, which need not ask again while nothing changed.
    void on_answer_change(std::function<void()> fn) { answer_hook_ = std::move(fn); }

protected:
    uint32_t read_word(uint32_t offset) override;
    void write_word(uint32_t offset, uint32_t value, uint32_t mask) override;

private:
    class Pma : public Peripheral {
    public:
        explicit Pma(Usb &usb) : Peripheral("USB packet memory"), usb_(usb) {}
        uint32_t read(uint32_t offset, unsigned size) override;
        void write(uint32_t offset, unsigned size, uint32_t value) override;

    private:
        Usb &usb_;
    };

    bool clocked() const;
    void reset_registers();
    void bus_reset_actions();
    void write_epr(unsigned n, uint16_t value, uint16_t mask);
    void write_cntr(uint16_t v);
    int endpoint_for(uint8_t ep, bool tx) const;  // register index serving the token, or -1
    bool addressed(uint8_t addr);
    uint16_t table(unsigned n, unsigned k) const;  // buffer-table half-word k (0..3) of endpoint n
    void set_table_count_rx(unsigned n, uint16_t count);
    // Buffer size encoded in COUNTn_RX.
    static uint16_t rx_capacity(uint16_t count_rx);
    bool store_rx(unsigned n, const uint8_t *data, size_t len);
    void arm_esof();
    void on_esof(uint64_t generation);
    void error(unsigned misuse_rule, const std::string &what);
    void update_irq();

    Rcc &rcc_;
    Pma pma_{*this};
    std::array<uint16_t, kPmaBytes / 2> pma_mem_{};
    uint64_t pma_stores_ = 0;  // stores from the bus side (received packets, COUNTn_RX)

    std::array<uint16_t, kEndpoints> epr_{};
    uint16_t cntr_ = 0x0003, istr_flags_ = 0, daddr_ = 0, btable_ = 0;
    uint16_t fn_ = 0;
    unsigned lsof_ = 0, sofs_in_a_row_ = 0;
    bool in_reset_ = false;
    Time pdwn_cleared_at_ = 0;
    bool clock_error_reported_ = false;

    Scheduler::EventId esof_ev_{};
    uint64_t esof_generation_ = 0;

    uint64_t error_count_ = 0;
    std::string last_error_;
        static std::span<const MisuseRule> misuse_rules();  // the model's misuse table
    Misuse misuse_{name(), misuse_rules()};
    std::function<void(uint32_t, bool)> on_access_;
    std::function<void()> answer_hook_;
    void answers_changed() {
        if (answer_hook_) answer_hook_();
    }
};

}  // namespace sim
