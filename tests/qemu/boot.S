// The test host's entry, its interrupt and trap entries, and the switches between the host (ring
// 0) and the driver image (ring 3). Multiboot (v1) loads the kernel and hands over in protected
// mode with EAX = the loader's magic and EBX = its information record.
        .set MB_MAGIC, 0x1BADB002
        .set MB_FLAGS, 0x00000003        // modules page-aligned, memory information
        .section .multiboot, "a"
        .p2align 2
        .long MB_MAGIC, MB_FLAGS, -(MB_MAGIC + MB_FLAGS)

        .bss
        .p2align 4
        .globl kernel_stack_bottom
kernel_stack_bottom:
        .skip 65536
kernel_stack_top:

        .text
        .globl _start
_start:
        mov $kernel_stack_top, %esp
        push %ebx
        push %eax
        call kernel_main
1:      cli
        hlt
        jmp 1b

// Interrupt and trap entries: each pushes an error code (0 where the processor pushes none) and
// its vector, then the common path builds a TrapFrame and calls trap_dispatch(TrapFrame*).
.macro trap_entry vector, has_error=0
        .globl trap_entry_\vector
trap_entry_\vector:
        .if \has_error == 0
        push $0
        .endif
        push $\vector
        jmp trap_common
.endm

        trap_entry 0
        trap_entry 1
        trap_entry 2
        trap_entry 3
        trap_entry 4
        trap_entry 5
        trap_entry 6
        trap_entry 7
        trap_entry 8, 1
        trap_entry 9
        trap_entry 10, 1
        trap_entry 11, 1
        trap_entry 12, 1
        trap_entry 13, 1
        trap_entry 14, 1
        trap_entry 16
        trap_entry 17, 1
        trap_entry 18
        trap_entry 19
        trap_entry 32                     // the host's service-call trap, int 20h
        trap_entry 48                     // a SCSIPORT.SYS service stub
        trap_entry 49                     // a registered routine's return into the host
        trap_entry 94                     // IRQ 14, the primary IDE channel
        trap_entry 255                    // any other vector

trap_common:
        pusha
        push %ds
        push %es
        mov $0x10, %ax
        mov %ax, %ds
        mov %ax, %es
        push %esp
        call trap_dispatch
        add $4, %esp
        pop %es
        pop %ds
        popa
        add $8, %esp
        iret

// u32 enter_user(u32 eip, u32 esp): runs ring-3 code at eip on the stack esp, interrupts off,
// until its return reaches the host's return stub (int 49), whose handler calls leave_user.
// Nested calls (discovery inside ScsiPortInitialize) keep their frames: the processor's ring-0
// stack for traps starts below this frame, and the outer frame is put back on the way out.
        .globl enter_user
enter_user:
        push %ebp
        push %ebx
        push %esi
        push %edi
        push resume_esp
        push tss_esp0
        mov %esp, resume_esp
        mov %esp, tss_esp0
        mov 28(%esp), %eax
        mov 32(%esp), %ecx
        push $0x23
        push %ecx
        push $0x002
        push $0x1B
        push %eax
        mov $0x23, %dx
        mov %dx, %ds
        mov %dx, %es
        mov %dx, %fs
        mov %dx, %gs
        xor %eax, %eax
        xor %ebx, %ebx
        xor %ecx, %ecx
        xor %edx, %edx
        xor %esi, %esi
        xor %edi, %edi
        xor %ebp, %ebp
        iret

// void leave_user(u32 result): back to the enter_user that started the routine, with its result.
        .globl leave_user
leave_user:
        mov 4(%esp), %eax
        mov resume_esp, %esp
        pop tss_esp0
        pop resume_esp
        mov $0x10, %dx
        mov %dx, %ds
        mov %dx, %es
        mov %dx, %fs
        mov %dx, %gs
        pop %edi
        pop %esi
        pop %ebx
        pop %ebp
        ret

        .data
        .globl resume_esp
resume_esp:
        .long 0

// The task state: the ring-0 stack for traps from ring 3 (esp0), and an I/O permission bitmap
// that closes every port to ring 3, so that each in or out of the image traps into the host.
        .p2align 4
        .globl tss
tss:    .long 0
        .globl tss_esp0
tss_esp0:
        .long kernel_stack_top
        .long 0x10
        .fill 22, 4, 0
        .word 0, 104
        .fill 8192, 1, 0xFF
        .byte 0xFF
        .globl tss_end
tss_end:
        .section .note.GNU-stack, "", @progbits
