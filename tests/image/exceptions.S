@ A small Cortex-M3 program for the image backend's tests: each scenario
@ exercises one part of the exception model and leaves its trace in RAM.
@ The test writes the scenario's number to SCENARIO before the core starts
@ (RAM is not loaded from the image); markers go to LOG, one byte each.
    .syntax unified
    .cpu cortex-m3
    .thumb

    .equ NVIC_ISER0, 0xE000E100
    .equ NVIC_ISPR0, 0xE000E200
    .equ NVIC_IPR0, 0xE000E400
    .equ SCB_ICSR, 0xE000ED04
    .equ SCB_CCR, 0xE000ED14
    .equ SCB_SHPR2, 0xE000ED1C
    .equ SYST_CSR, 0xE000E010

    .equ SCENARIO, 0x20000000
    .equ LOGPTR, 0x20000004
    .equ MODE, 0x20000008       @ what irq0_handler does: 1 pends IRQ1, 2 makes an SVC
    .equ SP0, 0x2000000C        @ SP at irq0_handler's first instruction
    .equ LR0, 0x20000010
    .equ SP1, 0x20000014        @ the same in irq1_handler
    .equ LR1, 0x20000018
    .equ RESULT, 0x2000001C
    .equ RESULT2, 0x20000020
    .equ WORD, 0x20000024       @ the exclusive monitor's word
    .equ LOG, 0x20000040
    .equ CODE, 0x20000100       @ where scenario 12 writes its function

    .section .vectors, "a"
    .word 0x2000C000
    .word reset
    .rept 9                     @ NMI .. UsageFault, reserved
    .word default_handler
    .endr
    .word svc_handler           @ 11 SVCall
    .word default_handler       @ 12 DebugMonitor
    .word default_handler       @ 13 reserved
    .word default_handler       @ 14 PendSV
    .word systick_handler       @ 15 SysTick
    .word irq0_handler          @ IRQ0
    .word irq1_handler          @ IRQ1
    .word default_handler       @ IRQ2: no handler
    .word 0x08000400            @ IRQ3: a vector with bit 0 clear

    .text
    .global reset
    .type reset, %function
    .thumb_func
reset:
    ldr r0, =LOGPTR
    ldr r1, =LOG
    str r1, [r0]
    ldr r0, =MODE
    movs r1, #0
    str r1, [r0]
    ldr r0, =SCENARIO
    ldr r0, [r0]
    cmp r0, #16
    bhi done
    tbb [pc, r0]
table:
    .byte (done - table) / 2, (s_nest - table) / 2, (s_tail - table) / 2, (s_primask - table) / 2
    .byte (s_loop - table) / 2, (s_fault - table) / 2, (s_overflow - table) / 2, (s_unmapped - table) / 2
    .byte (s_unhandled - table) / 2, (s_align - table) / 2, (s_exclusive - table) / 2, (s_wfi - table) / 2
    .byte (s_ramcode - table) / 2, (s_svc - table) / 2, (s_svc_masked - table) / 2, (s_flashcode - table) / 2
    .byte (s_svc_priority - table) / 2
    .align 1

@ 1: IRQ1 (priority 0x40) preempts IRQ0 (0x80), which pends it.
s_nest:
    movs r0, #0x80
    movs r1, #0x40
    b nest_or_tail
@ 2: IRQ1 at IRQ0's priority waits for IRQ0 to return and is tail-chained.
s_tail:
    movs r0, #0x80
    movs r1, #0x80
nest_or_tail:
    ldr r2, =NVIC_IPR0
    strb r0, [r2]
    strb r1, [r2, #1]
    ldr r2, =MODE
    movs r0, #1
    str r0, [r2]
    ldr r2, =NVIC_ISER0
    movs r0, #3
    str r0, [r2]
    ldr r2, =NVIC_ISPR0
    movs r0, #1
    str r0, [r2]
    ldr r2, =SCB_ICSR
    ldr r0, [r2]
    movs r0, #'T'
    bl log_r0
    b done

@ 3: PRIMASK holds the pending IRQ0 back until CPSIE.
s_primask:
    ldr r2, =NVIC_ISER0
    movs r0, #1
    str r0, [r2]
    cpsid i
    ldr r2, =NVIC_ISPR0
    str r0, [r2]
    ldr r2, =SCB_ICSR
    ldr r0, [r2]
    ldr r0, [r2]
    movs r0, #'m'
    bl log_r0
    mrs r0, primask
    ldr r1, =RESULT
    str r0, [r1]
    cpsie i
    movs r0, #'u'
    bl log_r0
    b done

@ 4: SysTick's counter read around 1000 turns of a two-instruction loop.
s_loop:
    ldr r2, =SYST_CSR
    ldr r0, =0x00FFFFFF
    str r0, [r2, #4]
    movs r0, #0
    str r0, [r2, #8]
    movs r0, #5                 @ enabled, core clock, no interrupt
    str r0, [r2]
    ldr r1, [r2, #8]
    movw r0, #1000
loop:
    subs r0, #1
    bne loop
    ldr r3, [r2, #8]
    subs r1, r1, r3
    ldr r0, =RESULT
    str r1, [r0]
    b done

@ 5: an undefined instruction.
s_fault:
    movs r0, #0x55
    .global fault_here
    .type fault_here, %function
fault_here:
    udf #7

@ 6: an interrupt taken with the stack at the bottom of RAM.
s_overflow:
    ldr r0, =0x20000010
    mov sp, r0
    ldr r2, =NVIC_ISER0
    movs r0, #1
    str r0, [r2]
    ldr r2, =NVIC_ISPR0
    str r0, [r2]
    ldr r2, =SCB_ICSR
    ldr r0, [r2]
    b done

@ 7: a read where nothing is mapped.
s_unmapped:
    ldr r2, =0x60000000
    .global unmapped_here
    .type unmapped_here, %function
unmapped_here:
    ldr r0, [r2]
    b done

@ 8: IRQ2, whose vector is the default handler (a branch to itself).
s_unhandled:
    ldr r2, =NVIC_ISER0
    movs r0, #4
    str r0, [r2]
    ldr r2, =NVIC_ISPR0
    str r0, [r2]
    ldr r2, =SCB_ICSR
    ldr r0, [r2]
    b done

@ 9: STKALIGN set, SP 4 mod 8 at the interrupt: the frame is realigned.
@ RESULT: SP after the return; SP0 (by irq0_handler): SP in the handler.
s_align:
    ldr r2, =SCB_CCR
    ldr r0, =0x200
    str r0, [r2]
    sub sp, #4
    ldr r2, =NVIC_ISER0
    movs r0, #1
    str r0, [r2]
    ldr r2, =NVIC_ISPR0
    str r0, [r2]
    ldr r2, =SCB_ICSR
    ldr r0, [r2]
    mov r0, sp
    ldr r1, =RESULT
    str r0, [r1]
    add sp, #4
    b done

@ 10: LDREX, then an interrupt, then STREX: the store must fail.
@ RESULT: STREX's status with the interrupt; RESULT2: without one.
s_exclusive:
    ldr r4, =WORD
    ldr r2, =NVIC_ISER0
    movs r0, #1
    str r0, [r2]
    ldrex r1, [r4]
    ldr r2, =NVIC_ISPR0
    str r0, [r2]
    ldr r2, =SCB_ICSR
    ldr r0, [r2]
    movs r3, #1
    strex r5, r3, [r4]
    ldr r1, =RESULT
    str r5, [r1]
    ldrex r1, [r4]
    strex r5, r3, [r4]
    ldr r1, =RESULT2
    str r5, [r1]
    b done

@ 11: WFI with SysTick interrupting every millisecond (8000 cycles).
s_wfi:
    bl systick_1ms
1:  wfi
    movs r0, #'w'
    bl log_r0
    b 1b

@ 12: a function written into RAM runs, one of its instructions is rewritten
@ by a store, and it runs again: the second call runs the new instruction.
@ Then a WFI in RAM sleeps until SysTick, as one in flash does.
@ RESULT: r0 from the first call (1); RESULT2: from the second (2).
s_ramcode:
    ldr r4, =CODE
    ldr r0, =0x47702001         @ movs r0, #1; bx lr
    str r0, [r4]
    ldr r0, =0x4770bf30         @ wfi; bx lr
    str r0, [r4, #4]
    dsb
    isb
    adds r5, r4, #1             @ Thumb
    blx r5
    ldr r1, =RESULT
    str r0, [r1]
    movs r0, #2
    strb r0, [r4]               @ movs r0, #2
    dsb
    isb
    blx r5
    ldr r1, =RESULT2
    str r0, [r1]
    bl systick_1ms
    adds r5, r4, #5             @ the WFI, Thumb
1:  blx r5
    movs r0, #'w'
    bl log_r0
    b 1b

@ 13: SVC is taken before the next instruction; the handler finds its
@ immediate through the stacked return address. RESULT: the immediate.
s_svc:
    movs r0, #'s'
    bl log_r0
    svc #42
    movs r0, #'t'
    bl log_r0
    b done

@ 14: SVC with PRIMASK set cannot be taken: it escalates to HardFault.
s_svc_masked:
    cpsid i
    svc #1
    b done

@ 15: once a millisecond (SysTick) the loop calls flash_fn and logs its
@ result as a digit; the test rewrites flash_fn in flash between two calls.
s_flashcode:
    bl systick_1ms
1:  bl flash_fn
    adds r0, #'0'
    bl log_r0
    wfi
    b 1b

    .global flash_fn
    .type flash_fn, %function
    .thumb_func
flash_fn:
    movs r0, #1
    bx lr

@ 16: SVC in IRQ0's handler (priority 0x40) with SVCall at 0x80 cannot be
@ taken: it escalates to HardFault.
s_svc_priority:
    ldr r2, =SCB_SHPR2
    movs r0, #0x80
    strb r0, [r2, #3]           @ SVCall's priority byte
    ldr r2, =NVIC_IPR0
    movs r0, #0x40
    strb r0, [r2]
    ldr r2, =MODE
    movs r0, #2
    str r0, [r2]
    ldr r2, =NVIC_ISER0
    movs r0, #1
    str r0, [r2]
    ldr r2, =NVIC_ISPR0
    str r0, [r2]
    b done

done:
    movs r0, #'E'
    bl log_r0
1:  wfi
    b 1b

@ SysTick interrupts every millisecond (8000 cycles of the reset clock).
@ Clobbers r0, r2.
    .type systick_1ms, %function
    .thumb_func
systick_1ms:
    ldr r2, =SYST_CSR
    movw r0, #7999
    str r0, [r2, #4]
    movs r0, #0
    str r0, [r2, #8]
    movs r0, #7                 @ enabled, core clock, interrupt
    str r0, [r2]
    bx lr

@ r0: the marker. Clobbers r1, r2.
    .type log_r0, %function
    .thumb_func
log_r0:
    ldr r1, =LOGPTR
    ldr r2, [r1]
    strb r0, [r2]
    adds r2, #1
    str r2, [r1]
    bx lr

    .type irq0_handler, %function
    .thumb_func
irq0_handler:
    ldr r0, =SP0
    mov r1, sp
    str r1, [r0]
    ldr r0, =LR0
    str lr, [r0]
    push {r4, lr}
    movs r0, #'A'
    bl log_r0
    ldr r0, =MODE
    ldr r0, [r0]
    cmp r0, #2
    bne 2f
    svc #3
2:  cmp r0, #1
    bne 1f
    ldr r2, =NVIC_ISPR0
    movs r0, #2
    str r0, [r2]
    ldr r2, =SCB_ICSR
    ldr r0, [r2]
1:  movs r0, #'a'
    bl log_r0
    pop {r4, pc}

    .type irq1_handler, %function
    .thumb_func
irq1_handler:
    ldr r0, =SP1
    mov r1, sp
    str r1, [r0]
    ldr r0, =LR1
    str lr, [r0]
    push {r4, lr}
    movs r0, #'B'
    bl log_r0
    pop {r4, pc}

    .type systick_handler, %function
    .thumb_func
systick_handler:
    push {r4, lr}
    movs r0, #'S'
    bl log_r0
    pop {r4, pc}

    .type svc_handler, %function
    .thumb_func
svc_handler:
    ldr r0, [sp, #24]           @ the stacked return address
    ldrb r0, [r0, #-2]          @ the SVC's immediate
    ldr r1, =RESULT
    str r0, [r1]
    push {r4, lr}
    movs r0, #'V'
    bl log_r0
    pop {r4, pc}

    .type default_handler, %function
    .thumb_func
default_handler:
    b default_handler
    .ltorg
