// Every driver header in one unit: each record layout the driver asserts is checked by this
// compiler for this target too, also where no driver source happens to include the header.
#include "controller/controller.h"
#include "controller/controller_table.h"
#include "device/device.h"
#include "device/scsi.h"
#include "device/taskfile.h"
#include "host/cpu_access.h"
#include "host/host_services.h"
#include "host/pccard_services.h"
#include "host/port_driver.h"
#include "host/types.h"
#include "miniport/adapter.h"
#include "miniport/miniport.h"
#include "tuning/tuning.h"

// The PE i386 ABI lays the port layer's records out as the Linux i386 one does; these are the
// records whose layout the port layer and the driver share.
static_assert(sizeof(SCSI_REQUEST_BLOCK) == 64);
static_assert(sizeof(ACCESS_RANGE) == 13);
static_assert(sizeof(PORT_CONFIGURATION_INFORMATION) == 136);
static_assert(sizeof(HW_INITIALIZATION_DATA) == 76);
static_assert(alignof(u64) == 8, "the PE i386 ABI aligns 64-bit integers to 8 in records");
