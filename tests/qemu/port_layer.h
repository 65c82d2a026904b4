// The test host's port layer: the 17 SCSIPORT.SYS services the image imports, bound to stubs in a
// user page (int 30h, then the service's own return: stdcall services remove their arguments,
// ScsiPortNotification is cdecl), discovery from ScsiPortInitialize, and requests one at a time
// with the interrupt routine run from IRQ 14 and the timer routine when it falls due.
#pragma once

#include "driver/host/port_driver.h"

namespace qhost {

void init_port_layer();
// The native build's way in: the named service with its arguments; EDX where it returns 8 bytes.
u32 run_port_service(const char* name, const u32* arguments, u32* edx = nullptr);
u32 bind_port_service(const char* name);

struct Discovery {
  const char* options = "";  // the option string for HwFindAdapter
};
// Runs the image's entry point (discovery and HwInitialize inside its ScsiPortInitialize).
// Returns DriverEntry's result; found tells whether HwFindAdapter reported the adapter.
u32 run_driver_entry(u32 entry, const Discovery& discovery, bool& found);
PORT_CONFIGURATION_INFORMATION& configuration();

// A request in the port layer's shared memory; its data buffer ends right before an unmapped page.
struct Request {
  SCSI_REQUEST_BLOCK* srb;
  u8* data;
  u8* sense;
};
// Builds an EXECUTE_SCSI request (slot 0 or 1) with the command and a data buffer of length bytes.
Request make_request(unsigned slot, const u8* cdb, u32 cdb_length, u32 flags, u32 length);
Request make_function(unsigned slot, u8 function);
// Starts the request through HwStartIo and serves interrupts and timer calls until it completes
// (false: it did not within timeout_ms, which is a failed check).
bool run_request(const Request& r, u32 timeout_ms = 20000);
void start_request(const Request& r);
bool wait_request(const Request& r, u32 timeout_ms = 20000);
// HwResetBus(path 0).
bool reset_bus();
BOOLEAN adapter_state(bool save);

struct PortCounters {
  u32 interrupts = 0, interrupts_claimed = 0, timer_calls = 0, resets_detected = 0, errors_logged = 0;
  u32 double_completions = 0, stall_calls = 0, started_without_next_request = 0;
  u64 stalled_us = 0;
};
extern PortCounters counters;

}  // namespace qhost
