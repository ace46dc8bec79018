// ADC calls (RM0008 11.12). CR2 writes take care not to start a conversion
// by accident: a write that leaves ADON at 1 and changes nothing else is a
// start (RM0008 11.12.3), so every bit change here is a read-modify-write of
// that bit alone.

#include <libopencm3/stm32/adc.h>

// Configures and runs the ADC through its registers, with no setting mirrored in RAM. A typical
// run powers the converter on, calibrates it, sets sample times and the channel sequence, starts a
// conversion, waits for its end and reads the data register. Calibration and the software start
// spin until the hardware clears the bit they set.
void adc_power_off(uint32_t adc)
{
    ADC_CR2(adc) &= ~ADC_CR2_ADON;
}

void adc_off(uint32_t adc)
{
    adc_power_off(adc);
}

void adc_power_on(uint32_t adc)
{
    // Skips the write when ADON is already 1, because writing it again would start a conversion.
    if (!(ADC_CR2(adc) & ADC_CR2_ADON)) ADC_CR2(adc) |= ADC_CR2_ADON;
}

void adc_set_dual_mode(uint32_t mode)
{
    ADC_CR1(ADC1) |= mode;
}

void adc_enable_scan_mode(uint32_t adc) { ADC_CR1(adc) |= ADC_CR1_SCAN; }

void adc_set_continuous_conversion_mode(uint32_t adc) { ADC_CR2(adc) |= ADC_CR2_CONT; }
void adc_set_right_aligned(uint32_t adc) { ADC_CR2(adc) &= ~ADC_CR2_ALIGN; }
void adc_enable_dma(uint32_t adc) { ADC_CR2(adc) |= ADC_CR2_DMA; }
void adc_disable_dma(uint32_t adc) { ADC_CR2(adc) &= ~ADC_CR2_DMA; }

void adc_disable_external_trigger_regular(uint32_t adc)
{
    ADC_CR2(adc) &= ~ADC_CR2_EXTTRIG;
}

void adc_set_sample_time_on_all_channels(uint32_t adc, uint8_t time)
{
    const uint32_t code = time & 0x7u;
    uint32_t smpr2 = 0, smpr1 = 0;
    for (unsigned ch = 0; ch < 10; ++ch) smpr2 |= code << (3u * ch);
    for (unsigned ch = 10; ch < 18; ++ch) smpr1 |= code << (3u * (ch - 10u));
    ADC_SMPR2(adc) = smpr2;
    ADC_SMPR1(adc) = smpr1;  // channels 10..17 only: bits 24..31 are reserved
}

void adc_set_regular_sequence(uint32_t adc, uint8_t length, uint8_t channel[])
{
    // An out-of-range length leaves the previous sequence in place.
    if (length < 1 || length > ADC_SQR_MAX_CHANNELS_REGULAR) return;
    uint32_t sqr[3] = {0, 0, 0};  // SQR3 (SQ1..6), SQR2 (SQ7..12), SQR1 (SQ13..16)
    // Six 5-bit slots per register: k = 7 lands in sqr[1] at shift 5, which is SQ8.
    for (unsigned k = 0; k < length; ++k) sqr[k / 6] |= uint32_t(channel[k] & 0x1Fu) << (5u * (k % 6));
    ADC_SQR3(adc) = sqr[0];
    ADC_SQR2(adc) = sqr[1];
    ADC_SQR1(adc) = sqr[2] | (uint32_t(length - 1) << ADC_SQR1_L_SHIFT);
}

void adc_reset_calibration(uint32_t adc)
{
    ADC_CR2(adc) |= ADC_CR2_RSTCAL;
    while (ADC_CR2(adc) & ADC_CR2_RSTCAL) {
    }
}

void adc_calibrate(uint32_t adc)
{
    ADC_CR2(adc) |= ADC_CR2_CAL;
    while (ADC_CR2(adc) & ADC_CR2_CAL) {
    }
}

void adc_calibration(uint32_t adc)
{
    adc_calibrate(adc);
}

// Returns once the conversion has begun, not when it is finished; poll adc_eoc() before reading
// the result.
void adc_start_conversion_regular(uint32_t adc)
{
    ADC_CR2(adc) |= ADC_CR2_SWSTART;
    while (ADC_CR2(adc) & ADC_CR2_SWSTART) {
    }
}

void adc_start_conversion_direct(uint32_t adc)
{
    // Writing ADON back unchanged is the start condition; with the ADC off, the same write would
    // only power it on.
    if (ADC_CR2(adc) & ADC_CR2_ADON) ADC_CR2(adc) |= ADC_CR2_ADON;
}
