// The processor's own port and memory access, used where the driver reaches hardware outside the
// port driver's services: the PC Card controller's index/data ports and register block, and the
// card's memory window. Linear addresses are the ones the host's mapping service returned.
// On the real machine these are in/out instructions and plain volatile accesses; on the simulated
// PC they are routed to the modelled buses, so that every access is seen and timed.
#pragma once

#include "host/types.h"

extern "C" {
u8 CpuInPortByte(u16 port);
void CpuOutPortByte(u16 port, u8 value);

u8 CpuReadMemoryByte(u32 linear);
u16 CpuReadMemoryUshort(u32 linear);
u32 CpuReadMemoryUlong(u32 linear);
void CpuWriteMemoryByte(u32 linear, u8 value);

// Block copies out of mapped memory: count elements of the named width, from consecutive
// addresses starting at linear, into destination.
void CpuCopyFromMemoryUlong(void* destination, u32 linear, u32 count);
void CpuCopyFromMemoryUshort(void* destination, u32 linear, u32 count);
}
