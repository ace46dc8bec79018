#include "hardware_ini.h"

#include <libopencm3/cm3/nvic.h>
#include <libopencm3/cm3/systick.h>
#include <libopencm3/stm32/adc.h>
#include <libopencm3/stm32/dma.h>
#include <libopencm3/stm32/gpio.h>
#include <libopencm3/stm32/rcc.h>
#include <libopencm3/stm32/spi.h>

#include "flash.h"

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
