// The test host's processor set-up: descriptor tables, the task state with its I/O bitmap,
// paging, the interrupt controller, the trap dispatch, and calls of the image's routines in ring 3.
#pragma once

#include "host/types.h"

namespace qhost {

// Linear layout (identity-mapped). Page 0 and everything below 1 MB but the firmware's last page
// stay unmapped, and so does the image's preferred range: a missed relocation or a stray pointer
// faults. The host (1 MB to 16 MB) is supervisor-only; the image, its stack and what the port
// layer shares with it are user pages above 16 MB.
constexpr u32 kHostEnd = 0x01000000;
constexpr u32 kImageBase = 0x01000000;  // where the image is loaded (its own base is 0x10000)
constexpr u32 kImageLimit = 0x00100000;
constexpr u32 kStubPage = 0x01100000;   // the port services' stubs and the return stub
constexpr u32 kStackBottom = 0x01102000;  // 12 KB, unmapped guard pages below and above
constexpr u32 kStackTop = 0x01105000;
constexpr u32 kSharedBase = 0x01200000;  // records and buffers the port layer shares
constexpr u32 kSharedLimit = 0x00200000;
constexpr u32 kFirmwarePage = 0x000FF000;

struct TrapFrame {
  u32 es, ds, edi, esi, ebp, esp_, ebx, edx, ecx, eax, vector, error, eip, cs, eflags, user_esp, user_ss;
  bool from_user() const { return (cs & 3) == 3; }
};

enum PageAccess : u32 { kUserRead = 0x5, kUserWrite = 0x7, kHostWrite = 0x3 };

void init_cpu();
void map_page(u32 linear, u32 access);
void unmap_page(u32 linear);
// The range is ordinary user memory the image may read (or write). In the native build the
// driver runs in the host's ring 0 and its memory is the host's: mapped memory passes there.
bool user_range_ok(u32 address, u32 length, bool write);
extern bool native_mode;

// The image as the host located it, for fault messages: its load base, size and preferred base.
struct ImagePlace {
  u32 base = 0, size = 0, preferred = 0;
};
extern ImagePlace image_place;
// "rva 0x1234 (0x11234 in objdump -d of the file)" or "outside the image".
void say_image_address(u32 address);

// Calls a registered routine (stdcall, argument_count words) in ring 3 and returns EAX. A
// routine called while another is suspended in a service (discovery from ScsiPortInitialize)
// runs on the stack below the suspended one. Ends the boot if the routine leaves the stack
// pointer anywhere but where stdcall leaves it.
u32 call_routine(const char* name, u32 address, const u32* arguments, unsigned argument_count);
// The deepest stack use seen per routine name (bytes below the stack pointer it was called with).
struct StackFigure {
  const char* name;
  u32 deepest;
  u32 calls;
};
const StackFigure* stack_figures(unsigned& count);

// The user stack pointer of the trap being served (the stub's return address on top).
u32 trap_user_esp();
// Interrupt from IRQ 14 seen since the last take.
bool take_irq14();
// An interrupt the card presents for the device where QEMU's pin stays quiet (see card.h).
void raise_irq14();
// Waits a moment with interrupts on (the port layer's idle loop).
void idle_with_interrupts();

// Accesses of the image's own in and out instructions, each answered as an empty slot answers.
struct ProbeLog {
  u32 accesses = 0;
  u32 ports[16] = {};
  unsigned distinct = 0;
};
extern ProbeLog probe_log;
void record_probe(u32 port);

// Handlers the other parts of the host install.
extern void (*on_service_call)(TrapFrame&);  // int 20h
extern void (*on_port_service)(TrapFrame&);  // a SCSIPORT.SYS stub
const char* running_routine();

}  // namespace qhost
