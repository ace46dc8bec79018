// Registers named by address as the reference manual names them, for traces.
#include "core/register_names.h"

#include <gtest/gtest.h>

namespace {

TEST(RegisterNames, AsTheReferenceManualNamesThem) {
    struct Case {
        uint32_t addr;
        const char *name;
    };
    const Case cases[] = {
        {0x40021000, "RCC_CR"},          {0x40021018, "RCC_APB2ENR"},  {0x4001100C, "GPIOC_ODR"},
        {0x40011810, "GPIOE_BSRR"},      {0x40013804, "USART1_DR"},    {0x40000040, "TIM2_CCR4"},
        {0x40000C2C, "TIM5_ARR"},        {0x40012434, "ADC1_SQR3"},    {0x4001300C, "SPI1_DR"},
        {0x40022004, "FLASH_KEYR"},      {0x40005C40, "USB_CNTR"},     {0x40005C1C, "USB_EP7R"},
        // DMA: the channel's number in the name, 20 bytes a channel.
        {0x40020008, "DMA1_CCR1"},       {0x40020014, "DMA1_CMAR1"},   {0x40020080, "DMA1_CCR7"},
        {0x4002008C, "DMA1_CMAR7"},      {0x40020004, "DMA1_IFCR"},
        // The core's private peripherals.
        {0xE000E014, "STK_LOAD"},        {0xE000E104, "NVIC_ISER1"},   {0xE000E180, "NVIC_ICER0"},
        {0xE000E41C, "NVIC_IPR7"},       {0xE000EF00, "NVIC_STIR"},    {0xE000ED14, "SCB_CCR"},
        // A byte inside a register; a block's addresses that are no register.
        {0xE000E41D, "NVIC_IPR7+1"},     {0x40013806, "USART1_DR+2"},  {0x40006040, "USB_PMA+0x040"},
        {0x40013840, "USART1+0x040"},    {0x40020090, "DMA1+0x090"},
        // Where no peripheral is.
        {0x40007800, ""},                {0x20000000, ""},             {0x08000000, ""},
    };
    for (const Case &c : cases) EXPECT_EQ(sim::register_name(c.addr), c.name) << std::hex << c.addr;
}

}  // namespace
