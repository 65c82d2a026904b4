// The driver's entry point, the one routine the loader calls by name: it registers the driver's
// routines with the port driver, which then runs discovery. A host (the simulator too) sees it here.
#pragma once

#include "host/types.h"

extern "C" u32 WRP_STDCALL DriverEntry(void* DriverObject, void* Argument2);
