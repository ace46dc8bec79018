/* Definitions shared by every header of the libopencm3-compatible layer.
 *
 * Register access goes through MMIO8/16/32(addr) from <reg_access.h>; the build
 * picks the chip's volatile-pointer version or the simulator's bus proxy by
 * include path, so nothing in this layer knows which one it runs on. */
#pragma once

#include <stdint.h>
#include <stdbool.h>
#include <reg_access.h>

/* Every function of the layer has C linkage, so firmware written in C++ links
 * against the same symbol names as C code would. */
#ifdef __cplusplus
#define BEGIN_DECLS extern "C" {
#define END_DECLS }
#else
#define BEGIN_DECLS
#define END_DECLS
#endif

/* Unsigned, so BIT31 is a valid constant and ~BITn does not sign-extend. */
#define BIT0  (1u << 0)
#define BIT1  (1u << 1)
#define BIT2  (1u << 2)
#define BIT3  (1u << 3)
#define BIT4  (1u << 4)
#define BIT5  (1u << 5)
#define BIT6  (1u << 6)
#define BIT7  (1u << 7)
#define BIT8  (1u << 8)
#define BIT9  (1u << 9)
#define BIT10 (1u << 10)
#define BIT11 (1u << 11)
#define BIT12 (1u << 12)
#define BIT13 (1u << 13)
#define BIT14 (1u << 14)
#define BIT15 (1u << 15)
#define BIT16 (1u << 16)
#define BIT17 (1u << 17)
#define BIT18 (1u << 18)
#define BIT19 (1u << 19)
#define BIT20 (1u << 20)
#define BIT21 (1u << 21)
#define BIT22 (1u << 22)
#define BIT23 (1u << 23)
#define BIT24 (1u << 24)
#define BIT25 (1u << 25)
#define BIT26 (1u << 26)
#define BIT27 (1u << 27)
#define BIT28 (1u << 28)
#define BIT29 (1u << 29)
#define BIT30 (1u << 30)
#define BIT31 (1u << 31)
