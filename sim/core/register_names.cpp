/*
 * Turns an address into a readable register name for traces and messages. register_name() finds
 * the block that contains the address and hands the word-aligned offset to that block's naming
 * function. Most blocks search a constant table through the table template, while DMA, NVIC and
 * STIR work the name out from the offset. An empty result from a naming function means no register
 * is known there, and the block's name with the offset is used instead. Nothing here keeps state
 * or touches the simulated registers.
 */
#include "core/register_names.h"

#include "core/log.h"

namespace sim {

namespace {

// One table row: the byte offset from the block's base, and the part of the name that
// register_name() puts after the block's name and an underscore.
struct Reg {
    uint16_t offset;
    const char *name;
};

// RM0008's register maps, by kind of peripheral (offsets of 32-bit registers).
constexpr Reg kTim[] = {{0x00, "CR1"},   {0x04, "CR2"},   {0x08, "SMCR"},  {0x0C, "DIER"}, {0x10, "SR"},
                        {0x14, "EGR"},   {0x18, "CCMR1"}, {0x1C, "CCMR2"}, {0x20, "CCER"}, {0x24, "CNT"},
                        {0x28, "PSC"},   {0x2C, "ARR"},   {0x30, "RCR"},   {0x34, "CCR1"}, {0x38, "CCR2"},
                        {0x3C, "CCR3"},  {0x40, "CCR4"},  {0x44, "BDTR"},  {0x48, "DCR"},  {0x4C, "DMAR"}};
constexpr Reg kGpio[] = {{0x00, "CRL"},  {0x04, "CRH"}, {0x08, "IDR"}, {0x0C, "ODR"},
                         {0x10, "BSRR"}, {0x14, "BRR"}, {0x18, "LCKR"}};
constexpr Reg kUsart[] = {{0x00, "SR"},  {0x04, "DR"},  {0x08, "BRR"}, {0x0C, "CR1"},
                          {0x10, "CR2"}, {0x14, "CR3"}, {0x18, "GTPR"}};
constexpr Reg kSpi[] = {{0x00, "CR1"},    {0x04, "CR2"},    {0x08, "SR"},      {0x0C, "DR"},   {0x10, "CRCPR"},
                        {0x14, "RXCRCR"}, {0x18, "TXCRCR"}, {0x1C, "I2SCFGR"}, {0x20, "I2SPR"}};
constexpr Reg kI2c[] = {{0x00, "CR1"}, {0x04, "CR2"}, {0x08, "OAR1"}, {0x0C, "OAR2"},  {0x10, "DR"},
                        {0x14, "SR1"}, {0x18, "SR2"}, {0x1C, "CCR"},  {0x20, "TRISE"}};
constexpr Reg kAdc[] = {{0x00, "SR"},    {0x04, "CR1"},   {0x08, "CR2"},   {0x0C, "SMPR1"}, {0x10, "SMPR2"},
                        {0x14, "JOFR1"}, {0x18, "JOFR2"}, {0x1C, "JOFR3"}, {0x20, "JOFR4"}, {0x24, "HTR"},
                        {0x28, "LTR"},   {0x2C, "SQR1"},  {0x30, "SQR2"},  {0x34, "SQR3"},  {0x38, "JSQR"},
                        {0x3C, "JDR1"},  {0x40, "JDR2"},  {0x44, "JDR3"},  {0x48, "JDR4"},  {0x4C, "DR"}};
constexpr Reg kRcc[] = {{0x00, "CR"},      {0x04, "CFGR"},    {0x08, "CIR"},    {0x0C, "APB2RSTR"},
                        {0x10, "APB1RSTR"}, {0x14, "AHBENR"}, {0x18, "APB2ENR"}, {0x1C, "APB1ENR"},
                        {0x20, "BDCR"},    {0x24, "CSR"}};
// The offsets skip 0x18, so an access there is shown as FLASH+0x018.
constexpr Reg kFlash[] = {{0x00, "ACR"}, {0x04, "KEYR"}, {0x08, "OPTKEYR"}, {0x0C, "SR"},
                          {0x10, "CR"},  {0x14, "AR"},   {0x1C, "OBR"},     {0x20, "WRPR"}};
constexpr Reg kAfio[] = {{0x00, "EVCR"},    {0x04, "MAPR"},    {0x08, "EXTICR1"}, {0x0C, "EXTICR2"},
                         {0x10, "EXTICR3"}, {0x14, "EXTICR4"}, {0x1C, "MAPR2"}};
constexpr Reg kExti[] = {{0x00, "IMR"}, {0x04, "EMR"}, {0x08, "RTSR"}, {0x0C, "FTSR"}, {0x10, "SWIER"}, {0x14, "PR"}};
// The endpoint registers end at 0x1C and the common ones start at 0x40; offsets between them, such
// as 0x20, are shown as USB+0x020.
constexpr Reg kUsb[] = {{0x00, "EP0R"}, {0x04, "EP1R"}, {0x08, "EP2R"}, {0x0C, "EP3R"},  {0x10, "EP4R"},
                        {0x14, "EP5R"}, {0x18, "EP6R"}, {0x1C, "EP7R"}, {0x40, "CNTR"},  {0x44, "ISTR"},
                        {0x48, "FNR"},  {0x4C, "DADDR"}, {0x50, "BTABLE"}};
constexpr Reg kIwdg[] = {{0x00, "KR"}, {0x04, "PR"}, {0x08, "RLR"}, {0x0C, "SR"}};
constexpr Reg kWwdg[] = {{0x00, "CR"}, {0x04, "CFR"}, {0x08, "SR"}};
constexpr Reg kPwr[] = {{0x00, "CR"}, {0x04, "CSR"}};
constexpr Reg kCrc[] = {{0x00, "DR"}, {0x04, "IDR"}, {0x08, "CR"}};
constexpr Reg kDbgmcu[] = {{0x00, "IDCODE"}, {0x04, "CR"}};
// PM0056 4.5 and 4.4: SysTick and the system control block.
constexpr Reg kStk[] = {{0x00, "CTRL"}, {0x04, "LOAD"}, {0x08, "VAL"}, {0x0C, "CALIB"}};
constexpr Reg kScb[] = {{0x00, "CPUID"}, {0x04, "ICSR"},  {0x08, "VTOR"},  {0x0C, "AIRCR"}, {0x10, "SCR"},
                        {0x14, "CCR"},   {0x18, "SHPR1"}, {0x1C, "SHPR2"}, {0x20, "SHPR3"}, {0x24, "SHCSR"},
                        {0x28, "CFSR"},  {0x2C, "HFSR"},  {0x34, "MMFAR"}, {0x38, "BFAR"}};

// The register of a table at off, or empty.
template <const auto &Regs>
std::string table(uint32_t off) {
    // Only an exact match counts, which works because the caller has cleared the low two bits of
    // off. The table is a template argument, so each instance is a plain function that fits
    // Block::reg.
    for (const Reg &r : Regs)
        if (r.offset == off) return r.name;
    return {};
}

// DMA: ISR, IFCR, then 20 bytes a channel (RM0008 13.4.7).
std::string dma(uint32_t off) {
    if (off == 0x00) return "ISR";
    if (off == 0x04) return "IFCR";
    // Seven channels of 20 bytes end at 0x94. The bound keeps larger offsets from being named as
    // channels 8 and up.
    if (off < 0x08 || off >= 0x08 + 7 * 20) return {};
    // Each channel takes five words but has four registers; the null marks the unused fifth, so
    // offset 0x18 gets no register name.
    static const char *const kChannel[] = {"CCR", "CNDTR", "CPAR", "CMAR", nullptr};
    // Offset 0x80 is 120 bytes past the first channel: 120 % 20 / 4 = 0 picks CCR, and 120 / 20 +
    // 1 = 7 makes it CCR7.
    const char *r = kChannel[(off - 0x08) % 20 / 4];
    return r ? strprintf("%s%u", r, (off - 0x08) / 20 + 1) : std::string();
}

// NVIC (PM0056 4.3): banks of 32 IRQs from 0xE000E100; the priority words.
std::string nvic(uint32_t off) {
    static const char *const kBank[] = {"ISER", "ICER", "ISPR", "ICPR", "IABR"};
    // Offset 0x104 gives bank 0x104 / 0x80 = 2 and word 4 / 4 = 1, hence ISPR1. The limit of 0x280
    // keeps the index within the five banks, and 0x0C allows three words in each.
    if (off < 0x280 && off % 0x80 < 0x0C) return strprintf("%s%u", kBank[off / 0x80], off % 0x80 / 4);
    // Covers 21 words, IPR0 to IPR20; for example 0x31C is word 0x1C / 4 = 7, IPR7.
    if (off >= 0x300 && off < 0x300 + 0x54) return strprintf("IPR%u", (off - 0x300) / 4);
    return {};
}

// The software trigger register, apart from the others (PM0056 4.3.10).
std::string stir(uint32_t off) { return off == 0 ? "STIR" : std::string(); }

// An address range that starts at base and ends just before base + size, with the function that
// names the registers in it.
struct Block {
    uint32_t base, size;
    const char *name;
    std::string (*reg)(uint32_t off);  // null: a memory, named by offset only
};

// The ranges do not overlap, so the order of the rows does not affect the result; a new row must
// keep it that way. NVIC has two rows because STIR lies beyond the SCB, which starts right where
// the first NVIC range ends.
constexpr Block kBlocks[] = {
    {0x40000000, 0x400, "TIM2", table<kTim>},       {0x40000400, 0x400, "TIM3", table<kTim>},
    {0x40000800, 0x400, "TIM4", table<kTim>},       {0x40000C00, 0x400, "TIM5", table<kTim>},
    {0x40001000, 0x400, "TIM6", table<kTim>},       {0x40001400, 0x400, "TIM7", table<kTim>},
    {0x40002800, 0x400, "RTC", nullptr},            {0x40002C00, 0x400, "WWDG", table<kWwdg>},
    {0x40003000, 0x400, "IWDG", table<kIwdg>},      {0x40003800, 0x400, "SPI2", table<kSpi>},
    {0x40003C00, 0x400, "SPI3", table<kSpi>},       {0x40004400, 0x400, "USART2", table<kUsart>},
    {0x40004800, 0x400, "USART3", table<kUsart>},   {0x40004C00, 0x400, "UART4", table<kUsart>},
    {0x40005000, 0x400, "UART5", table<kUsart>},    {0x40005400, 0x400, "I2C1", table<kI2c>},
    {0x40005800, 0x400, "I2C2", table<kI2c>},       {0x40005C00, 0x400, "USB", table<kUsb>},
    {0x40006000, 0x400, "USB_PMA", nullptr},        {0x40006400, 0x400, "CAN", nullptr},
    {0x40006C00, 0x400, "BKP", nullptr},            {0x40007000, 0x400, "PWR", table<kPwr>},
    {0x40007400, 0x400, "DAC", nullptr},            {0x40010000, 0x400, "AFIO", table<kAfio>},
    {0x40010400, 0x400, "EXTI", table<kExti>},      {0x40010800, 0x400, "GPIOA", table<kGpio>},
    {0x40010C00, 0x400, "GPIOB", table<kGpio>},     {0x40011000, 0x400, "GPIOC", table<kGpio>},
    {0x40011400, 0x400, "GPIOD", table<kGpio>},     {0x40011800, 0x400, "GPIOE", table<kGpio>},
    {0x40011C00, 0x400, "GPIOF", table<kGpio>},     {0x40012000, 0x400, "GPIOG", table<kGpio>},
    {0x40012400, 0x400, "ADC1", table<kAdc>},       {0x40012800, 0x400, "ADC2", table<kAdc>},
    {0x40012C00, 0x400, "TIM1", table<kTim>},       {0x40013000, 0x400, "SPI1", table<kSpi>},
    {0x40013400, 0x400, "TIM8", table<kTim>},       {0x40013800, 0x400, "USART1", table<kUsart>},
    {0x40013C00, 0x400, "ADC3", table<kAdc>},       {0x40018000, 0x400, "SDIO", nullptr},
    {0x40020000, 0x400, "DMA1", dma},               {0x40020400, 0x400, "DMA2", dma},
    {0x40021000, 0x400, "RCC", table<kRcc>},        {0x40022000, 0x400, "FLASH", table<kFlash>},
    {0x40023000, 0x400, "CRC", table<kCrc>},        {0xE000E010, 0x10, "STK", table<kStk>},
    {0xE000E100, 0xC00, "NVIC", nvic},              {0xE000ED00, 0x90, "SCB", table<kScb>},
    {0xE000EF00, 0x4, "NVIC", stir},                {0xE0042000, 0x8, "DBGMCU", table<kDbgmcu>},
};

}  // namespace

std::string register_name(uint32_t addr) {
    for (const Block &b : kBlocks) {
        // Unsigned wraparound lets one comparison test both ends: for an address below the base,
        // such as 0x40000000 against 0x40000400, off becomes 0xFFFFFC00 and fails the size test.
        const uint32_t off = addr - b.base;
        if (off >= b.size) continue;
        const std::string reg = b.reg ? b.reg(off & ~3u) : std::string();
        // Uses the full offset, not the aligned one, so the exact byte is still visible.
        if (reg.empty()) return strprintf("%s+0x%03x", b.name, off);
        // For 0xE000E41D off is 0x31D: the aligned 0x31C gives IPR7 and the remainder 1 is
        // appended, which makes NVIC_IPR7+1.
        return std::string(b.name) + "_" + reg + (off & 3 ? strprintf("+%u", off & 3) : std::string());
    }
    return {};
}

void trace_register_write(unsigned size, uint32_t addr, uint32_t value) {
    const std::string name = register_name(addr);
    // size is in bytes and printed in bits. Without a name the separating space goes too, as in
    // "w32 0x20000000 = 0x1".
    trace("w%u 0x%08x%s%s = 0x%x", size * 8, addr, name.empty() ? "" : " ", name.c_str(), value);
}

}  // namespace sim
