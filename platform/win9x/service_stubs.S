// The host's virtual-device services, reached by the service-call trap: int 20h followed by the
// 32-bit service identifier (device << 16 | service). On the first call the host rewrites those six
// bytes in place into a call (or, with bit 15 of the service set, a jump) through its service
// table, so everything here lives in a code section of its own that is also writable.
//
// Layout (the loader and debugger rely on it): section .vxdcall, the eight C-callable stubs first,
// eight bytes apart in the order below, each `CD 20 <id:4>` then two bytes of int3 padding; then
// the register-call routines GetSystemTime, CallCardServices and CallSocketServices.

        .section .vxdcall, "xw"
        .p2align 3

// A C-callable service in the jump form: the trap becomes `jmp [service]`, so the service returns
// straight to the stub's caller with the arguments as the caller pushed them (cdecl).
.macro jump_stub name, id
        .globl \name
        .def \name; .scl 2; .type 32; .endef
\name:
        int $0x20
        .long \id
        .byte 0xCC, 0xCC
.endm

        jump_stub __MapPhysToLinear,      0x0001806C
        jump_stub __RegOpenKey,           0x00018148
        jump_stub __RegCreateKey,         0x0001814A
        jump_stub __RegCloseKey,          0x00018149
        jump_stub __RegEnumKey,           0x0001814C
        jump_stub __RegQueryValueEx,      0x00018151
        jump_stub __RegSetValueEx,        0x00018152
        jump_stub _CM_Get_Alloc_Log_Conf, 0x0033803B

// u32 Get_System_Time(void): a register call, the milliseconds since start come back in EAX.
        .globl _Get_System_Time
        .def _Get_System_Time; .scl 2; .type 32; .endef
_Get_System_Time:
        int $0x20
        .long 0x0001003F
        ret

// The register image both PC Card calls load and store (ServiceRegisters).
        .set REG_EAX, 0
        .set REG_EBX, 4
        .set REG_ECX, 8
        .set REG_EDX, 12
        .set REG_ESI, 16
        .set REG_EDI, 20
        .set REG_CARRY, 24

// Loads EAX..EDI from the image at EBP. The image's address stays on the stack across the call.
.macro load_registers
        movl REG_EAX(%ebp), %eax
        movl REG_EBX(%ebp), %ebx
        movl REG_ECX(%ebp), %ecx
        movl REG_EDX(%ebp), %edx
        movl REG_ESI(%ebp), %esi
        movl REG_EDI(%ebp), %edi
.endm

// Stores EAX..EDI and the carry flag into the image whose address is on top of the stack. Only
// instructions that leave the flags alone run before the carry is taken.
.macro store_registers
        xchgl (%esp), %ebp
        movl %eax, REG_EAX(%ebp)
        movl %ebx, REG_EBX(%ebp)
        movl %ecx, REG_ECX(%ebp)
        movl %edx, REG_EDX(%ebp)
        movl %esi, REG_ESI(%ebp)
        movl %edi, REG_EDI(%ebp)
        movl $0, REG_CARRY(%ebp)
        adcl $0, REG_CARRY(%ebp)
        popl %eax                       // the EBP the service returned: not kept
.endm

// void CallCardServices(ServiceRegisters* regs): Card Services, PCCARD (0x097C) service 1.
        .globl _CallCardServices
        .def _CallCardServices; .scl 2; .type 32; .endef
_CallCardServices:
        pushl %ebp
        pushl %ebx
        pushl %esi
        pushl %edi
        movl 20(%esp), %ebp             // regs
        pushl %ebp
        load_registers
        int $0x20
        .long 0x097C0001
        store_registers
        popl %edi
        popl %esi
        popl %ebx
        popl %ebp
        ret

// void CallSocketServices(u32 entry, ServiceRegisters* regs): a call through the Socket Services
// entry point that Card Services returned. Every general register carries an argument, so the
// entry point is called through its stack slot.
        .globl _CallSocketServices
        .def _CallSocketServices; .scl 2; .type 32; .endef
_CallSocketServices:
        pushl %ebp
        pushl %ebx
        pushl %esi
        pushl %edi
        movl 24(%esp), %ebp             // regs
        pushl 20(%esp)                  // entry
        pushl %ebp
        load_registers
        call *4(%esp)
        store_registers
        addl $4, %esp                   // entry
        popl %edi
        popl %esi
        popl %ebx
        popl %ebp
        ret
