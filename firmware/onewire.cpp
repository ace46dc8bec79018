// 1-wire transactions and device IDs.
#include "onewire.h"

#include "hardware_ini.h"

// All of this is the main loop's; the engine's ow_done and captures are read
// only once ow_done has risen.
OW_ID id_array[8];
OW_States OW_State = OW_OFF_STATE;
static uint8_t ow_was_reseting = 0;
uint8_t *read_buf = nullptr;
uint8_t OW_wait_bytes = 0, OW_start_idx = 0;
uint8_t ow_data_ready = 0;

// The reset window ends with a short low pulse (the counter stops where the
// window's compare value still pulls the line) that the devices take as a
// slot carrying 1. That 1 and the low seven bits of 0x19 (1, 0, 0, 1, 1, 0,
// 0) reach them as Read ROM, 0x33, so the 64 read slots behind the command
// carry the whole ROM code: slots 7..70 of the run.
enum : uint8_t { OW_READ_ROM_BEHIND_PULSE = 0x19, OW_READ_ROM_BITS = 7, OW_ROM_BYTES = 8 };

uint8_t OW_Send(uint8_t sendReset, const uint8_t *command, uint8_t cLen) {
    // A transaction under way is abandoned whole, before its table is
    // rewritten: the engine stopped and, once a run has borrowed DMA1
    // channel 1, the channel given back as a finished run gives it back.
    // Otherwise its handlers could still end it in the middle of the next
    // one's reset window, and the ADC would get the channel back while TIM2
    // still asks for it.
    if (OW_State == OW_READ_STATE) adc_dma_handback();
    else if (OW_State != OW_OFF_STATE) ow_stop();
    ow_data_ready = 0;
    OW_State = sendReset ? OW_RESET_STATE : OW_SEND_STATE;
    for (uint8_t i = 0; i < cLen; ++i)
        if (!OW_add_byte(command[i], 8, i == 0)) return 0;
    return 1;
}

void OW_process(void) {
    switch (OW_State) {
    case OW_RESET_STATE:
        OW_State = OW_SEND_STATE;
        ow_was_reseting = 1;
        ow_reset();
        break;
    case OW_SEND_STATE:
        if (!ow_done) break;
        if (ow_was_reseting && !OW_get_reset_status()) prnt("error: no 1-wire devices found\n", lastsendfun);
        ow_was_reseting = 0;
        OW_State = OW_READ_STATE;
        run_dmatimer();
        break;
    case OW_READ_STATE:
        if (!ow_done) break;
        OW_State = OW_OFF_STATE;
        adc_dma_handback();
        if (read_buf) read_from_OWbuf(OW_start_idx, OW_wait_bytes, read_buf);
        ow_data_ready = 1;
        break;
    default: break;
    }
}

void OW_fill_ID(uint8_t N) {
    if (N > 7) {
        prnt("number too big\n", lastsendfun);
        return;
    }
    OW_Send(1, nullptr, 0);
    OW_add_byte(OW_READ_ROM_BEHIND_PULSE, OW_READ_ROM_BITS, 1);
    OW_add_read_seq(OW_ROM_BYTES);
    read_buf = id_array[N].bytes;
    OW_wait_bytes = OW_ROM_BYTES;
    OW_start_idx = OW_READ_ROM_BITS;
}

uint8_t OW_CRC8(const uint8_t *buf, uint8_t n) {
    uint8_t crc = 0;
    for (uint8_t i = 0; i < n; ++i) {
        uint8_t b = buf[i];
        for (int k = 0; k < 8; ++k, b = static_cast<uint8_t>(b >> 1)) {
            const bool mix = (crc ^ b) & 1;
            crc = static_cast<uint8_t>(crc >> 1);
            if (mix) crc ^= 0x8C;  // the polynomial, bit-reversed
        }
    }
    return crc;
}

void OW_printID(uint8_t N, sendfun s) {
    static const char hex[] = "0123456789abcdef";
    const uint8_t *id = id_array[N & 7].bytes;
    s('0');
    s('x');
    for (int i = 0; i < 8; ++i) {
        s(static_cast<uint8_t>(hex[id[i] >> 4]));
        s(static_cast<uint8_t>(hex[id[i] & 0xF]));
    }
    s('\n');
    if (OW_CRC8(id, 8) != 0) prnt("Error! bad ID CRC\n", s);
}
