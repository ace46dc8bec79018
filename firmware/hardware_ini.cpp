#include "hardware_ini.h"

#include <libopencm3/cm3/nvic.h>
#include <libopencm3/cm3/systick.h>
#include <libopencm3/stm32/adc.h>
#include <libopencm3/stm32/dma.h>
#include <libopencm3/stm32/gpio.h>
#include <libopencm3/stm32/rcc.h>
#include <libopencm3/stm32/spi.h>
#include <libopencm3/stm32/timer.h>

#include "flash.h"
#include "user_proto.h"

// Written by DMA1 channel 1 behind the processor's back; read by the
// conversion functions below (main loop and the shutter timer's interrupt).
volatile uint16_t ADC_value[10];
uint8_t adc_channel_array[16] = {9, 8, 15, 14, 7, 6, 5, 4, 1, 0};

void GPIO_init(void) {
    rcc_peripheral_enable_clock(&RCC_APB2ENR, RCC_APB2ENR_IOPAEN | RCC_APB2ENR_IOPBEN | RCC_APB2ENR_IOPCEN |
                                                  RCC_APB2ENR_IOPDEN | RCC_APB2ENR_IOPEEN);
    gpio_set_mode(GPIOC, GPIO_MODE_OUTPUT_2_MHZ, GPIO_CNF_OUTPUT_PUSHPULL, GPIO11);
    gpio_set(GPIOC, GPIO11);
    gpio_set_mode(GPIOC, GPIO_MODE_INPUT, GPIO_CNF_INPUT_FLOAT, GPIO10);
    gpio_set_mode(GPIOD, GPIO_MODE_OUTPUT_2_MHZ, GPIO_CNF_OUTPUT_PUSHPULL, GPIO10 | GPIO11 | GPIO12 | GPIO13);
    gpio_clear(GPIOD, GPIO10 | GPIO11 | GPIO12 | GPIO13);
}

void SysTick_init(void) {
    systick_set_clocksource(STK_CSR_CLKSOURCE_AHB_DIV8);
    systick_set_reload(8999);
    systick_interrupt_enable();
    systick_counter_enable();
}

// Common mode of both buses; NSS stays in hardware mode and no pin is set up
// for it: the board holds the select input inactive.
static void spi_setup_master(uint32_t spi, uint32_t br) {
    spi_reset(spi);
    spi_init_master(spi, br, SPI_CR1_CPOL_CLK_TO_1_WHEN_IDLE, SPI_CR1_CPHA_CLK_TRANSITION_2, SPI_CR1_DFF_8BIT,
                    SPI_CR1_MSBFIRST);
    spi_disable(spi);
    spi_disable_tx_buffer_empty_interrupt(spi);
    spi_disable_rx_buffer_not_empty_interrupt(spi);
}

void SPI1_init(void) {
    rcc_peripheral_enable_clock(&RCC_APB2ENR, RCC_APB2ENR_AFIOEN | RCC_APB2ENR_IOPBEN | RCC_APB2ENR_SPI1EN);
    // PB3 and PB4 are JTAG pins until the JTAG port is switched off; PA5..PA7
    // stay the on-chip ADC's inputs.
    gpio_primary_remap(AFIO_MAPR_SWJ_CFG_JTAG_OFF_SW_ON, AFIO_MAPR_SPI1_REMAP);
    gpio_set_mode(GPIO_BANK_SPI1_RE_SCK, GPIO_MODE_OUTPUT_50_MHZ, GPIO_CNF_OUTPUT_ALTFN_PUSHPULL, GPIO_SPI1_RE_SCK);
    gpio_set_mode(GPIO_BANK_SPI1_RE_MOSI, GPIO_MODE_OUTPUT_50_MHZ, GPIO_CNF_OUTPUT_ALTFN_PUSHPULL, GPIO_SPI1_RE_MOSI);
    gpio_set_mode(GPIO_BANK_SPI1_RE_MISO, GPIO_MODE_INPUT, GPIO_CNF_INPUT_FLOAT, GPIO_SPI1_RE_MISO);
    spi_setup_master(SPI1, SPI_CR1_BAUDRATE_FPCLK_DIV_128);  // 72 MHz / 128
    nvic_enable_irq(NVIC_SPI1_IRQ);
}

void SPI2_init(void) {
    rcc_peripheral_enable_clock(&RCC_APB1ENR, RCC_APB1ENR_SPI2EN);
    rcc_peripheral_enable_clock(&RCC_APB2ENR, RCC_APB2ENR_AFIOEN | RCC_APB2ENR_IOPBEN);
    gpio_set_mode(GPIO_BANK_SPI2_SCK, GPIO_MODE_OUTPUT_50_MHZ, GPIO_CNF_OUTPUT_ALTFN_PUSHPULL, GPIO_SPI2_SCK);
    gpio_set_mode(GPIO_BANK_SPI2_MOSI, GPIO_MODE_OUTPUT_50_MHZ, GPIO_CNF_OUTPUT_ALTFN_PUSHPULL, GPIO_SPI2_MOSI);
    gpio_set_mode(GPIO_BANK_SPI2_MISO, GPIO_MODE_INPUT, GPIO_CNF_INPUT_FLOAT, GPIO_SPI2_MISO);
    spi_setup_master(SPI2, SPI_CR1_BAUDRATE_FPCLK_DIV_64);  // 36 MHz / 64
    nvic_enable_irq(NVIC_SPI2_IRQ);
}

void ADC_init(void) {
    rcc_periph_clock_enable(RCC_ADC1);
    // PCLK2 (72 MHz) / 6 = 12 MHz: the ADC clock may not exceed 14 MHz (data
    // sheet), which /4 (18 MHz) would. A sweep of ten 252-cycle conversions
    // takes 210 us.
    rcc_set_adcpre(RCC_CFGR_ADCPRE_DIV6);
    rcc_periph_clock_enable(RCC_GPIOA);
    rcc_periph_clock_enable(RCC_GPIOB);
    rcc_periph_clock_enable(RCC_GPIOC);
    gpio_set_mode(GPIOA, GPIO_MODE_INPUT, GPIO_CNF_INPUT_ANALOG, GPIO0 | GPIO1 | GPIO4 | GPIO5 | GPIO6 | GPIO7);
    gpio_set_mode(GPIOB, GPIO_MODE_INPUT, GPIO_CNF_INPUT_ANALOG, GPIO0 | GPIO1);
    gpio_set_mode(GPIOC, GPIO_MODE_INPUT, GPIO_CNF_INPUT_ANALOG, GPIO4 | GPIO5);
    adc_off(ADC1);
    rcc_periph_clock_enable(RCC_DMA1);
    adc_set_dual_mode(ADC_CR1_DUALMOD_IND);
    adc_enable_scan_mode(ADC1);
    adc_set_continuous_conversion_mode(ADC1);
    adc_disable_external_trigger_regular(ADC1);
    adc_set_right_aligned(ADC1);
    adc_set_sample_time_on_all_channels(ADC1, ADC_SMPR_SMP_239DOT5CYC);
    adc_dma_on();
}

void adc_dma_on(void) {
    // The ADC's transfers raise no interrupt: the channel's IRQ stays off
    // while the ADC owns the channel.
    nvic_disable_irq(NVIC_DMA1_CHANNEL1_IRQ);
    dma_channel_reset(DMA1, DMA_CHANNEL1);
    dma_set_peripheral_address(DMA1, DMA_CHANNEL1, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&ADC_DR(ADC1))));
    dma_set_memory_address(DMA1, DMA_CHANNEL1, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(ADC_value)));
    dma_set_number_of_data(DMA1, DMA_CHANNEL1, 10);
    // Written last, enabling the channel: peripheral to memory, circular,
    // memory increment, 16-bit both sides, high priority (0x25A1).
    DMA1_CCR(DMA_CHANNEL1) = DMA_CCR_MSIZE_16BIT | DMA_CCR_PSIZE_16BIT | DMA_CCR_PL_HIGH | DMA_CCR_MINC |
                             DMA_CCR_CIRC | DMA_CCR_EN;
    adc_enable_dma(ADC1);
    adc_power_on(ADC1);
}

void ADC_calibrate_and_start(void) {
    adc_set_regular_sequence(ADC1, 10, adc_channel_array);
    adc_reset_calibration(ADC1);
    adc_calibration(ADC1);
    adc_start_conversion_regular(ADC1);
    adc_start_conversion_direct(ADC1);  // the second ADON write starts the scan
}

// value * m / d in unsigned 32-bit arithmetic, 0 for a divisor of 0.
static int scaled(uint32_t v, uint32_t m, uint32_t d) { return d ? static_cast<int>((v * m) / d) : 0; }

int shutter_voltage(void) {
    const uint32_t v = ADC_value[8];
    return scaled(v, Stored_Data->_ADC_multipliers[8], Stored_Data->_ADC_divisors[8]);
}

int power_voltage(void) {
    const uint32_t v = ADC_value[9];
    return scaled(v, Stored_Data->_ADC_multipliers[9], Stored_Data->_ADC_divisors[9]);
}

// The divider ratio v / (4096 - v) scaled by m / d: the lower leg's
// resistance when the upper leg is m / d.
int TRD_value(uint8_t num) {
    if (num >= 10) return 0;  // no such slot: ADC_value and the record hold ten
    const uint32_t v = ADC_value[num];
    const uint32_t numerator = v * Stored_Data->_ADC_multipliers[num];
    const uint32_t denominator = Stored_Data->_ADC_divisors[num] * (4096 - v);
    return denominator ? static_cast<int>(numerator / denominator) : 0;
}

void adc_dma_handback(void) {
    // However the run ended (its last capture, or a new transaction that
    // abandons it), TIM2 stops asking for channel 1 before the ADC may: the
    // channel serves one request at a time (RM0008 13.3.7).
    ow_stop();
    adc_dma_on();
    // SysTick counts down from 8999 at 9 MHz; the elapsed counts modulo its
    // period survive a reload in between.
    const uint32_t from = systick_get_value();
    while ((from + 9000 - systick_get_value()) % 9000 < 10) {
    }
    adc_start_conversion_direct(ADC1);
}

// 1-wire bit engine.
uint16_t tim2_buff[128];
volatile uint16_t tim2_inbuff[128];
int tum2buff_ctr = 0;
volatile uint16_t rstat = 0, lastcc3 = 0;
volatile uint8_t ow_done = 1;

static constexpr int kSlots = 128;
// TIM2 at 1 us per count: 80 us slots, a 1000 us reset window low for 499 us.
static constexpr uint32_t kSlotPeriod = 79, kResetPeriod = 999, kResetLow = 499;

static uint32_t reg_address(const volatile void *p) {
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p));
}

void init_ow_dmatimer(void) {
    gpio_set_mode(GPIOA, GPIO_MODE_OUTPUT_50_MHZ, GPIO_CNF_OUTPUT_ALTFN_OPENDRAIN, GPIO3);
    rcc_periph_clock_enable(RCC_TIM2);
    rcc_periph_clock_enable(RCC_DMA1);
    timer_reset(TIM2);
    timer_set_mode(TIM2, TIM_CR1_CKD_CK_INT, TIM_CR1_CMS_EDGE, TIM_CR1_DIR_UP);
    timer_set_prescaler(TIM2, 71);  // 72 MHz / 72: 1 us per count
    timer_enable_update_event(TIM2);
    timer_continuous_mode(TIM2);
    timer_enable_preload(TIM2);
    timer_set_period(TIM2, kSlotPeriod);
    // CH3 captures TI4, the pin of CH4's own output; CH4 plays the slots in
    // PWM mode 1 with its compare value preloaded (CCMR2 = 0x6802).
    timer_ic_set_input(TIM2, TIM_IC3, TIM_IC_IN_TI4);
    timer_set_oc_mode(TIM2, TIM_OC4, TIM_OCM_PWM1);
    timer_enable_oc_preload(TIM2, TIM_OC4);
    timer_set_oc_value(TIM2, TIM_OC4, 0);
    timer_generate_event(TIM2, TIM_EGR_UG);  // loads the prescaler, period and compare value
    // CH4 active low: the line is pulled while CNT < CCR4; CH3 on rising edges (CCER = 0x3100).
    timer_set_oc_polarity_low(TIM2, TIM_OC4);
    timer_enable_oc_output(TIM2, TIM_OC4);
    timer_ic_set_polarity(TIM2, TIM_IC3, TIM_IC_RISING);
    timer_ic_enable(TIM2, TIM_IC3);
    dma_channel_reset(DMA1, DMA_CHANNEL7);
    // Memory to CCR4, 16 bits both sides, memory increment, high priority,
    // transfer-complete and error interrupts; enabled by each run (0x259A).
    DMA1_CCR(DMA_CHANNEL7) = DMA_CCR_MSIZE_16BIT | DMA_CCR_PSIZE_16BIT | DMA_CCR_PL_HIGH | DMA_CCR_MINC |
                             DMA_CCR_DIR | DMA_CCR_TEIE | DMA_CCR_TCIE;
    nvic_enable_irq(NVIC_DMA1_CHANNEL7_IRQ);
}

// Stores one slot; 0 once the table is full (128 slots).
static uint8_t add_slot(uint16_t code) {
    if (tum2buff_ctr >= kSlots) return 0;
    tim2_buff[tum2buff_ctr++] = code;
    return tum2buff_ctr < kSlots;
}

uint8_t OW_add_byte(uint8_t ow_byte, uint8_t Nbits, uint8_t ini) {
    if (ini) tum2buff_ctr = 0;
    if (Nbits == 0) return 0;
    if (Nbits > 8) Nbits = 8;
    for (uint8_t i = 0; i < Nbits; ++i, ow_byte >>= 1)
        if (!add_slot((ow_byte & 1) ? OW_WRITE1 : OW_WRITE0)) return 0;
    return 1;
}

uint8_t OW_add_read_seq(uint8_t Nbytes) {
    if (Nbytes == 0) return 0;
    const uint8_t n = static_cast<uint8_t>(Nbytes * 8);
    for (uint8_t i = 0; i < n; ++i)
        if (!add_slot(OW_READ_SLOT)) return 0;
    print_int(tum2buff_ctr, lastsendfun);
    prnt(" bytes in send buffer\n", lastsendfun);
    return 1;
}

void run_dmatimer(void) {
    ow_done = 0;
    // DMA1 channel 1 serves one request at a time (RM0008 13.3.7): the ADC lets go of it.
    adc_disable_dma(ADC1);
    adc_off(ADC1);
    DMA_IFCR(DMA1) = DMA_IFCR_CIF(DMA_CHANNEL1) | DMA_IFCR_CIF(DMA_CHANNEL7);
    const uint16_t n = static_cast<uint16_t>(tum2buff_ctr);
    dma_disable_channel(DMA1, DMA_CHANNEL7);
    dma_set_peripheral_address(DMA1, DMA_CHANNEL7, reg_address(&TIM_CCR4(TIM2)));
    dma_set_memory_address(DMA1, DMA_CHANNEL7, reg_address(tim2_buff));
    dma_set_number_of_data(DMA1, DMA_CHANNEL7, n);
    dma_channel_reset(DMA1, DMA_CHANNEL1);
    // CCR3 to memory, 16 bits both sides, memory increment, high priority,
    // transfer-complete and error interrupts (0x258A).
    DMA1_CCR(DMA_CHANNEL1) =
        DMA_CCR_MSIZE_16BIT | DMA_CCR_PSIZE_16BIT | DMA_CCR_PL_HIGH | DMA_CCR_MINC | DMA_CCR_TEIE | DMA_CCR_TCIE;
    dma_set_peripheral_address(DMA1, DMA_CHANNEL1, reg_address(&TIM_CCR3(TIM2)));
    dma_set_memory_address(DMA1, DMA_CHANNEL1, reg_address(tim2_inbuff));
    dma_set_number_of_data(DMA1, DMA_CHANNEL1, n);
    nvic_enable_irq(NVIC_DMA1_CHANNEL1_IRQ);
    dma_enable_channel(DMA1, DMA_CHANNEL7);
    dma_enable_channel(DMA1, DMA_CHANNEL1);

    // The first period plays the compare value in force (0 after a reset
    // window: the line stays released); its compare event fetches slot 0,
    // which plays from the next update on.
    TIM_SR(TIM2) = 0;
    timer_continuous_mode(TIM2);
    timer_set_period(TIM2, kSlotPeriod);
    timer_generate_event(TIM2, TIM_EGR_UG);
    timer_set_dma_on_compare_event(TIM2);
    timer_ic_enable(TIM2, TIM_IC3);
    TIM_DIER(TIM2) = TIM_DIER_CC3DE | TIM_DIER_CC4DE;
    timer_enable_oc_output(TIM2, TIM_OC4);
    timer_enable_counter(TIM2);
}

void ow_reset(void) {
    ow_done = 0;
    rstat = 0;
    // A window without any rising edge (the line held low) reports 0: no
    // presence, rather than the edge of an earlier window.
    lastcc3 = 0;
    TIM_SR(TIM2) = 0;
    TIM_DIER(TIM2) = 0;
    timer_set_period(TIM2, kResetPeriod);
    timer_set_oc_value(TIM2, TIM_OC4, kResetLow);
    timer_generate_event(TIM2, TIM_EGR_UG);  // CNT 0 < 499: the line goes low at once
    timer_one_shot_mode(TIM2);
    timer_enable_counter(TIM2);
    TIM_SR(TIM2) = 0;
    TIM_DIER(TIM2) = TIM_DIER_UIE | TIM_DIER_CC3IE;
    nvic_enable_irq(NVIC_TIM2_IRQ);
}

void ow_stop(void) {
    // TIM2 first: no interrupt and no DMA request once its enables are off.
    TIM_DIER(TIM2) = 0;
    timer_disable_counter(TIM2);
    nvic_disable_irq(NVIC_TIM2_IRQ);
    nvic_disable_irq(NVIC_DMA1_CHANNEL1_IRQ);
    dma_disable_channel(DMA1, DMA_CHANNEL7);
    dma_disable_channel(DMA1, DMA_CHANNEL1);
    // Compare 0 and an update release the line, wherever the slot or the
    // window had left it.
    timer_set_oc_value(TIM2, TIM_OC4, 0);
    timer_generate_event(TIM2, TIM_EGR_UG);
    TIM_SR(TIM2) = 0;
    DMA_IFCR(DMA1) = DMA_IFCR_CIF(DMA_CHANNEL1) | DMA_IFCR_CIF(DMA_CHANNEL7);
    nvic_clear_pending_irq(NVIC_TIM2_IRQ);
    nvic_clear_pending_irq(NVIC_DMA1_CHANNEL1_IRQ);
    nvic_clear_pending_irq(NVIC_DMA1_CHANNEL7_IRQ);
    ow_done = 1;
}

uint8_t OW_get_reset_status(void) { return rstat > OW_PRESENCE_AFTER; }

void tim2_isr(void) {
    if (timer_get_flag(TIM2, TIM_SR_UIF)) {
        // The window has ended and the counter stopped at 0, where compare 499
        // pulls the line again: compare 0 and an update release it.
        timer_clear_flag(TIM2, TIM_SR_UIF);
        TIM_DIER(TIM2) = 0;
        timer_set_oc_value(TIM2, TIM_OC4, 0);
        timer_generate_event(TIM2, TIM_EGR_UG);
        timer_disable_counter(TIM2);
        nvic_disable_irq(NVIC_TIM2_IRQ);
        rstat = lastcc3;
        ow_done = 1;
    }
    if (timer_get_flag(TIM2, TIM_SR_CC3IF)) {  // a rising edge in the window
        TIM_SR(TIM2) = 0;
        lastcc3 = static_cast<uint16_t>(TIM_CCR3(TIM2));
    }
}

void dma1_channel7_isr(void) {
    if (dma_get_interrupt_flag(DMA1, DMA_CHANNEL7, DMA_TCIF)) {
        // The last table entry is in CCR4's preload register; it stays in force.
        dma_clear_interrupt_flags(DMA1, DMA_CHANNEL7, DMA_TCIF);
        dma_disable_channel(DMA1, DMA_CHANNEL7);
    } else if (dma_get_interrupt_flag(DMA1, DMA_CHANNEL7, DMA_TEIF)) {
        dma_clear_interrupt_flags(DMA1, DMA_CHANNEL7, DMA_TEIF);
        prnt("DMA out transfer error\n", lastsendfun);
    }
}

void dma1_channel1_isr(void) {
    if (dma_get_interrupt_flag(DMA1, DMA_CHANNEL1, DMA_TCIF)) {
        dma_clear_interrupt_flags(DMA1, DMA_CHANNEL1, DMA_TCIF);
        timer_disable_counter(TIM2);
        // TIM2's requests off too: a later edge on the line must not push a
        // capture into the channel once it is the ADC's again.
        timer_disable_irq(TIM2, TIM_DIER_CC3DE | TIM_DIER_CC4DE);
        dma_disable_channel(DMA1, DMA_CHANNEL1);
        nvic_disable_irq(NVIC_DMA1_CHANNEL1_IRQ);
        ow_done = 1;
    } else if (dma_get_interrupt_flag(DMA1, DMA_CHANNEL1, DMA_TEIF)) {
        dma_clear_interrupt_flags(DMA1, DMA_CHANNEL1, DMA_TEIF);
        prnt("DMA in transfer error\n", lastsendfun);
    }
}

void read_from_OWbuf(uint8_t start_idx, uint8_t N, uint8_t *outbuf) {
    int last = static_cast<uint8_t>(start_idx + 8 * N);
    if (last > kSlots) last = kSlots;
    int i = start_idx;
    while (i < last) {
        uint8_t byte = 0;
        for (int k = 0; k < 8 && i < last; ++k, ++i) {
            const uint16_t c = tim2_inbuff[i];
            print_int(c, lastsendfun);
            lastsendfun(' ');
            byte = static_cast<uint8_t>(byte >> 1);
            if (c <= OW_READ1_MAX) byte |= 0x80;
        }
        *outbuf++ = byte;
        prnt("readed \n", lastsendfun);
    }
}
