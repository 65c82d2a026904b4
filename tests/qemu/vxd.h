// The host's virtual-device services for the image, served from the int 20h gate: the VMM's
// registry, time and mapping services, the configuration manager, and Card Services. This host
// has no PC Card controller and no Card Services: ReturnSSEntry fails, as on a machine without.
#pragma once

#include "host/types.h"

#include "cpu.h"

namespace qhost {

void init_vxd_services();
// A 32-bit value the registry holds before the driver runs (the tuning's "Flags").
void preset_registry_number(const char* name, u32 value);
bool known_service(u32 id);
// The native build's way in: the service with its C arguments (a C-callable one) or the register
// image in the frame (a register call); EAX (and the carry for Card Services) in the frame.
void run_host_service(u32 id, const u32* arguments, TrapFrame& frame);
// Prints the values the driver wrote under HKEY_LOCAL_MACHINE\SOFTWARE\RVQ\WRP2718.
void say_registry();
// The 32-bit value the driver stored under that name, or `otherwise`.
u32 registry_number(const char* name, u32 otherwise);
// The string value the driver stored under that name, or "".
const char* registry_text(const char* name);

}  // namespace qhost
