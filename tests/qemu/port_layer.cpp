// The test host's port layer: SCSIPORT.SYS services, discovery and the request loop.
#include "port_layer.h"

#include "card.h"
#include "cpu.h"
#include "runtime.h"

namespace qhost {

PortCounters counters;

namespace {

// Stub i lies at kStubPage + 0x10 + 8 * i. The 16 bytes before the first stub hold the int 31h
// through which called routines come back.
constexpr u32 kStubsOffset = 0x10;
constexpr u32 kStubBytes = 8;
constexpr u32 kPortRecordBytes = 128;  // the port layer's own record before the extension
constexpr u32 kExtensionAt = kSharedBase + kPortRecordBytes;
constexpr u32 kConfigAt = kSharedBase + 0x10000;
constexpr u32 kRangesAt = kConfigAt + 0x100;
constexpr u32 kOptionsAt = kConfigAt + 0x200;
constexpr u32 kAgainAt = kConfigAt + 0x400;
constexpr u32 kSlotsAt = kSharedBase + 0x20000;
constexpr u32 kDataAt = kSharedBase + 0x40000;
// Slot 1's window starts at kDataAt + 0x40000 and its buffer ends at kDataAt + 0x60000; a request
// of 0x10000 bytes then starts at kDataAt + 0x50000.
constexpr u32 kDataWindow = 0x40000;  // per slot: the buffer ends 0x20000 in, an unmapped page after

// A copy of the driver's registration, from which the later calls take the addresses of its
// routines.
HW_INITIALIZATION_DATA registration;
bool registered = false;
u32 extension = 0;
// Points at the caller's object, which must live until DriverEntry returns, because run_discovery
// reads the options from it.
const Discovery* pending_discovery = nullptr;
bool adapter_found = false;

SCSI_REQUEST_BLOCK* in_flight = nullptr;  // the SCSI request HwStartIo took
// Indexed by slot, like slot_srb. It is set by complete and cleared when a request is built or
// started; wait_request polls it.
bool completed[2] = {};
SCSI_REQUEST_BLOCK* slot_srb[2] = {};
bool awaiting_next_request = false;  // a SCSI request ended; NextRequest not yet signalled
bool timer_armed = false;
// There is one timer: a new RequestTimerCall replaces the routine and due time of the one before.
u32 timer_routine = 0;
u64 timer_due_us = 0;

// Byte-sized arguments and BOOLEAN results fill just the low byte of a 32-bit word and the rest
// may hold anything, so it is cut off before a test or a store.
u8 low(u32 v) { return static_cast<u8>(v); }

bool in_image(u32 a) { return a >= image_place.base && a < image_place.base + image_place.size; }

// Ends the run and names the service, the argument and the driver routine that was running.
[[noreturn]] void bad_argument(const char* service, const char* argument, u32 value) {
  fatal("%s: argument %s = %x is not memory the driver may use (in %s)", service, argument, value, running_routine());
}

void need(bool ok, const char* service, const char* argument, u32 value) {
  if (!ok) bad_argument(service, argument, value);
}

// The start is rounded down to its page, so a range of 0x100 bytes starting at page offset 0xF80
// maps two pages. A length of 0 at a page boundary maps nothing.
void map_range(u32 start, u32 length) {
  for (u32 a = start & ~0xFFFu; a < start + length; a += 0x1000) map_page(a, kUserWrite);
}

// Empty slots are skipped, so a null request matches none and gives -1.
int slot_of(u32 srb) {
  for (int i = 0; i < 2; ++i)
    if (slot_srb[i] && reinterpret_cast<u32>(slot_srb[i]) == srb) return i;
  return -1;
}

// Both ways of ending a request, RequestComplete and ScsiPortCompleteRequest, meet here. A request
// that neither slot holds ends the run; a second completion of the same one is counted and
// reported.
void complete(u32 srb, const char* how) {
  const int slot = slot_of(srb);
  if (slot < 0) fatal("%s for %x, which is no request of the port layer", how, srb);
  if (completed[slot]) {
    ++counters.double_completions;
    check(false, "one completion per request", "%s for a request already completed", how);
  }
  completed[slot] = true;
  // Only SCSI requests oblige the driver to signal NextRequest before the next start; other
  // functions leave the flag as it is.
  if (slot_srb[slot]->Function == SRB_FUNCTION_EXECUTE_SCSI) awaiting_next_request = true;
  // Once this is cleared, a later ScsiPortCompleteRequest finds nothing to end and does not
  // complete the request twice.
  if (slot_srb[slot] == in_flight) in_flight = nullptr;
}

void port_io(u32 port, u32 length, const char* service) {
  if (!card::is_card_port(port, length))
    fatal("%s on port %x, outside the card's ranges (in %s)", service, port, running_routine());
}

template <unsigned Width>
void buffer_move(const u32* a, bool in, const char* service) {
  const u32 port = a[0], buffer = a[1], count = a[2];
  port_io(port, Width, service);
  // Block moves are accepted on the data port alone, the first port of the command block.
  if (port != card::kCommandBlock) fatal("%s on port %x: the data port is %x", service, port, card::kCommandBlock);
  // The 64-bit product is tested first because count * Width could wrap: 0x40000001 items of 4
  // bytes would look like 4 bytes. A read from the card writes to the buffer, so it asks for
  // writable memory.
  need(u64{count} * Width <= 0x10000000 && user_range_ok(buffer, count * Width, in), service, "Buffer", buffer);
  if (in) card::read_data(Width, reinterpret_cast<void*>(buffer), count);
  else card::write_data(Width, reinterpret_cast<const void*>(buffer), count);
}

u32 run_discovery(const u32* a);

// One table serves both builds: the image reaches run through a stub and port_service, the native
// build by name through run_port_service.
struct Service {
  const char* name;
  u32 argument_bytes;  // removed by the stub's ret; 0 for the cdecl notification
  u32 (*run)(TrapFrame& f, const u32* a);
};

// An entry's position is also its stub's number. init_port_layer, bind_port_service and
// port_service all derive it from this table, so entries can be added or moved here alone, as long
// as the stubs still fit in their page.
const Service kServices[] = {
    {"ScsiPortInitialize", 16, [](TrapFrame&, const u32* a) { return run_discovery(a); }},
    {"ScsiPortConvertUlongToPhysicalAddress", 4,
     [](TrapFrame& f, const u32* a) {
       // The 64-bit result goes back in edx:eax. The high half is 0 and the low half is the
       // address itself, unchanged.
       f.edx = 0;
       return a[0];
     }},
    {"ScsiPortGetDeviceBase", 28,
     [](TrapFrame&, const u32* a) -> u32 {
       const u32 low_part = a[3], high = a[4], length = a[5];
       const bool io = low(a[6]) != 0;
       if (a[0] != extension) fatal("ScsiPortGetDeviceBase: extension %x is not the adapter's", a[0]);
       // An address above 4 GB is answered with 0, the result for nothing mapped.
       if (high != 0) return 0;
       if (io) {
         if (!card::is_card_port(low_part, length)) fatal("ScsiPortGetDeviceBase: I/O %x+%u is not the card's", low_part, length);
         return low_part;
       }
       // The range may reach the 1 MB mark but not pass it: 16 bytes at 0xFFFF0 are granted, 17
       // are not. The address is returned as it is, with no new mapping.
       if (low_part >= 0xFFFF0 && u64{low_part} + length <= 0x100000) return low_part;  // the firmware's last bytes
       say("note: ScsiPortGetDeviceBase of memory %x+%u: nothing there\n", low_part, length);
       return 0;
     }},
    {"ScsiPortFreeDeviceBase", 8, [](TrapFrame&, const u32*) -> u32 { return 0; }},
    {"ScsiPortReadPortUchar", 4,
     [](TrapFrame&, const u32* a) {
       port_io(a[0], 1, "ScsiPortReadPortUchar");
       return card::read_port(a[0], 1);
     }},
    {"ScsiPortWritePortUchar", 8,
     [](TrapFrame&, const u32* a) -> u32 {
       port_io(a[0], 1, "ScsiPortWritePortUchar");
       card::write_port(a[0], 1, low(a[1]));
       return 0;
     }},
    {"ScsiPortReadPortUshort", 4,
     [](TrapFrame&, const u32* a) {
       port_io(a[0], 2, "ScsiPortReadPortUshort");
       return card::read_port(a[0], 2);
     }},
    {"ScsiPortReadPortBufferUshort", 12, [](TrapFrame&, const u32* a) -> u32 { return buffer_move<2>(a, true, "ScsiPortReadPortBufferUshort"), 0; }},
    {"ScsiPortWritePortBufferUshort", 12, [](TrapFrame&, const u32* a) -> u32 { return buffer_move<2>(a, false, "ScsiPortWritePortBufferUshort"), 0; }},
    {"ScsiPortReadPortBufferUlong", 12, [](TrapFrame&, const u32* a) -> u32 { return buffer_move<4>(a, true, "ScsiPortReadPortBufferUlong"), 0; }},
    {"ScsiPortWritePortBufferUlong", 12, [](TrapFrame&, const u32* a) -> u32 { return buffer_move<4>(a, false, "ScsiPortWritePortBufferUlong"), 0; }},
    {"ScsiPortReadRegisterBufferUchar", 12,
     [](TrapFrame&, const u32* a) -> u32 {
       // Both ranges are checked before the host copies, so a bad pointer ends the run with the
       // service and argument named instead of faulting inside the host's own memcpy.
       need(user_range_ok(a[0], a[2], false), "ScsiPortReadRegisterBufferUchar", "Register", a[0]);
       need(user_range_ok(a[1], a[2], true), "ScsiPortReadRegisterBufferUchar", "Buffer", a[1]);
       memcpy(reinterpret_cast<void*>(a[1]), reinterpret_cast<const void*>(a[0]), a[2]);
       return 0;
     }},
    {"ScsiPortMoveMemory", 12,
     [](TrapFrame&, const u32* a) -> u32 {
       need(user_range_ok(a[0], a[2], true), "ScsiPortMoveMemory", "WriteBuffer", a[0]);
       need(user_range_ok(a[1], a[2], false), "ScsiPortMoveMemory", "ReadBuffer", a[1]);
       // memmove, because the two ranges may overlap.
       memmove(reinterpret_cast<void*>(a[0]), reinterpret_cast<const void*>(a[1]), a[2]);
       return 0;
     }},
    {"ScsiPortStallExecution", 4,
     [](TrapFrame&, const u32* a) -> u32 {
       ++counters.stall_calls;
       // Adds up the time the driver asked for, not the time that passed.
       counters.stalled_us += a[0];
       stall_us(a[0]);
       return 0;
     }},
    {"ScsiPortNotification", 0,
     [](TrapFrame&, const u32* a) -> u32 {
       // a[0] is the type and a[1] the extension; a[2] and a[3] have a meaning only for the types
       // that use them below.
       switch (a[0]) {
         case RequestComplete:
           complete(a[2], "RequestComplete");
           break;
         case NextRequest:
           awaiting_next_request = false;
           break;
         case ResetDetected:
           ++counters.resets_detected;
           break;
         case RequestTimerCall:
           // A delay of 0 cancels the timer, and the routine address is then not looked at.
           if (a[3] == 0) {
             timer_armed = false;
             break;
           }
           if (!in_image(a[2])) fatal("RequestTimerCall: the routine %x lies outside the image", a[2]);
           timer_armed = true;
           timer_routine = a[2];
           // The delay is in microseconds and is stored as a point in time. Nothing fires here:
           // wait_request compares it with the clock and calls the routine from its loop.
           timer_due_us = now_us() + a[3];
           break;
         default:
           fatal("ScsiPortNotification: type %u is not one this port layer serves", a[0]);
       }
       return 0;
     }},
    {"ScsiPortCompleteRequest", 20,
     [](TrapFrame&, const u32* a) -> u32 {
       // Ends the SCSI request in flight whatever path, target and unit are given, as there is one
       // at most. With none in flight the call does nothing. The status is stored before
       // completion clears in_flight.
       if (in_flight) {
         in_flight->SrbStatus = low(a[4]);
         complete(reinterpret_cast<u32>(in_flight), "ScsiPortCompleteRequest");
       }
       return 0;
     }},
    {"ScsiPortLogError", 28,
     [](TrapFrame&, const u32* a) -> u32 {
       ++counters.errors_logged;
       say("note: ScsiPortLogError code %x unique id %x\n", a[5], a[6]);
       return 0;
     }},
};
constexpr u32 kServiceCount = sizeof(kServices) / sizeof(kServices[0]);

void port_service(TrapFrame& f) {
  // The saved eip points past the two bytes of int 30h. An eip of kStubPage + 0x1A gives (0x1A - 2
  // - 0x10) / 8 = 1, the second service.
  const u32 index = (f.eip - 2 - kStubPage - kStubsOffset) / kStubBytes;
  // The first test catches addresses below the stubs, for which the subtraction above wraps.
  if (f.eip < kStubPage + kStubsOffset + 2 || index >= kServiceCount) fatal("int 30h from %x, which is no service stub", f.eip);
  const Service& s = kServices[index];
  // The stub was called: its return address on top of the stack, then the arguments (the
  // notification's four words at most).
  const u32 bytes = s.argument_bytes ? s.argument_bytes : 16;
  // The 4 extra bytes are the return address that lies below the arguments. The check comes before
  // the host reads a single word of them.
  if (!user_range_ok(f.user_esp, 4 + bytes, false)) fatal("%s: its arguments lie outside the stack", s.name);
  const u32* a = reinterpret_cast<const u32*>(f.user_esp + 4);
  // The result goes into the saved eax, which the driver sees when the trap returns; a service
  // that needs edx sets it in the frame itself.
  f.eax = s.run(f, a);
}

u32 call(const char* name, u32 routine, const u32* args, unsigned n) {
  // Each routine address the driver registered is checked before the jump. One inside the
  // preferred range points to a missing relocation, and the message says so.
  if (!in_image(routine)) {
    const bool preferred = routine >= image_place.preferred && routine < image_place.preferred + image_place.size;
    fatal("%s at %x lies outside the image%s", name, routine,
          preferred ? ", in its preferred range: an address the relocations did not move" : "");
  }
  return call_routine(name, routine, args, n);
}

void call_interrupt() {
  ++counters.interrupts;
  const u32 args[] = {extension};
  // The routine's BOOLEAN result tells whether the interrupt was the driver's own, so claimed
  // interrupts are counted apart from all calls.
  if (low(call("HwInterrupt", reinterpret_cast<u32>(registration.HwInterrupt), args, 1))) ++counters.interrupts_claimed;
}

void call_timer() {
  ++counters.timer_calls;
  // Disarmed before the call, because the routine may request the timer again; clearing the flag
  // afterwards would lose that request.
  timer_armed = false;
  const u32 args[] = {extension};
  call("timer routine", timer_routine, args, 1);
}

// ScsiPortInitialize(Argument1, Argument2, HwInitializationData, HwContext): one adapter, the card.
u32 run_discovery(const u32* a) {
  // This runs while DriverEntry is still waiting for ScsiPortInitialize, so HwFindAdapter and
  // HwInitialize are called nested inside it and have finished before it gets its status.
  need(user_range_ok(a[2], sizeof(HW_INITIALIZATION_DATA), false), "ScsiPortInitialize", "HwInitializationData", a[2]);
  memcpy(&registration, reinterpret_cast<const void*>(a[2]), sizeof registration);
  registered = true;
  const HW_INITIALIZATION_DATA& r = registration;
  if (r.HwInitializationDataSize != sizeof(HW_INITIALIZATION_DATA)) return 0xC000000D;  // STATUS_INVALID_PARAMETER
  check(r.AdapterInterfaceType == kInterfacePcmcia && r.NumberOfAccessRanges == 4 && r.MapBuffers,
        "registration", "interface %u, %u access ranges, MapBuffers %u", r.AdapterInterfaceType, r.NumberOfAccessRanges,
        r.MapBuffers);
  // The limits follow from the layout: 128 + 0xF000 bytes end below the configuration at 0x10000,
  // and an SRB extension of 0x400 bytes from offset 0x400 stays inside the slot's page.
  if (r.DeviceExtensionSize > 0xF000 || r.SrbExtensionSize > 0x400) fatal("extension sizes %u / %u are out of bounds",
                                                                         r.DeviceExtensionSize, r.SrbExtensionSize);
  map_range(kSharedBase, kPortRecordBytes + r.DeviceExtensionSize);
  // The driver finds its extension zeroed on the first call.
  memset(reinterpret_cast<void*>(kSharedBase), 0, kPortRecordBytes + r.DeviceExtensionSize);
  extension = kExtensionAt;
  map_range(kConfigAt, 0x1000);
  auto& config = configuration();
  memset(&config, 0, 0x1000);
  config.Length = sizeof(PORT_CONFIGURATION_INFORMATION);
  config.AdapterInterfaceType = kInterfacePcmcia;
  config.BusInterruptLevel = 14;
  config.BusInterruptVector = 14;
  config.InterruptMode = kLevelSensitive;
  config.NumberOfAccessRanges = 4;
  // This pointer has to be set before AccessRangeAt is used, which finds the ranges through it.
  // They lie in the page just cleared, so ranges 2 and 3 stay zero for the driver to fill.
  config.AccessRanges = reinterpret_cast<ACCESS_RANGE(*)[]>(kRangesAt);
  AccessRangeAt(&config, 0) = ACCESS_RANGE{{card::kCommandBlock, 0}, 8, kFalse};
  AccessRangeAt(&config, 1) = ACCESS_RANGE{{card::kControlBlock, 0}, 2, kFalse};
  config.DeviceExtensionSize = r.DeviceExtensionSize;
  config.SpecificLuExtensionSize = r.SpecificLuExtensionSize;
  config.SrbExtensionSize = r.SrbExtensionSize;
  const char* options = pending_discovery->options;
  const u32 length = text_length(options);
  if (length > 255) fatal("option string too long");
  // The options are copied into memory the driver's ring-3 code can read. At most 255 characters
  // and the zero fill 256 bytes, well short of kAgainAt.
  memcpy(reinterpret_cast<void*>(kOptionsAt), options, length + 1);
  *reinterpret_cast<u8*>(kAgainAt) = 0x5A;
  // In order: the extension, no context, no bus information, the option string, the configuration
  // and the address of the Again byte.
  const u32 find_args[] = {extension, 0, 0, kOptionsAt, kConfigAt, kAgainAt};
  const u32 found = call("HwFindAdapter", reinterpret_cast<u32>(r.HwFindAdapter), find_args, 6);
  // Any other result counts as no adapter, and HwInitialize is then not called.
  adapter_found = found == SP_RETURN_FOUND;
  if (!adapter_found) return 0xC0000001;  // STATUS_UNSUCCESSFUL: no adapter
  const u32 init_args[] = {extension};
  check(low(call("HwInitialize", reinterpret_cast<u32>(r.HwInitialize), init_args, 1)) != 0, "HwInitialize returns TRUE");
  return 0;
}

// Lays out one page per slot: the SRB at 0, the host's request at 0x80, the device record at
// 0x180, sense data at 0x200 and the SRB extension at 0x400. The SRB has the same address each
// time, so building a new request in a slot overwrites the one before; the old one must have
// ended.
void request_buffers(unsigned slot, SCSI_REQUEST_BLOCK*& srb, u32 length, u8*& data, u8*& sense) {
  const u32 page = kSlotsAt + slot * 0x1000;
  map_range(page, 0x1000);
  memset(reinterpret_cast<void*>(page), 0, 0x1000);
  srb = reinterpret_cast<SCSI_REQUEST_BLOCK*>(page);
  auto* host = reinterpret_cast<HostRequest*>(page + 0x80);
  auto* device = reinterpret_cast<HostDeviceRecord*>(page + 0x180);
  host->Device = device;
  host->TransferLength = length;
  *reinterpret_cast<HostRequest**>(page + sizeof(SCSI_REQUEST_BLOCK)) = host;
  sense = reinterpret_cast<u8*>(page + 0x200);
  srb->Length = sizeof(SCSI_REQUEST_BLOCK);
  srb->SenseInfoBuffer = sense;
  srb->SenseInfoBufferLength = 32;
  srb->SrbExtension = reinterpret_cast<void*>(page + 0x400);
  srb->TimeOutValue = 10;
  // The data buffer ends where an unmapped page begins: a byte too many faults.
  const u32 window = kDataAt + slot * kDataWindow, end = window + 0x20000;
  // The whole window is unmapped first, so pages left from a longer request in this slot cannot
  // hide an access before the new buffer.
  for (u32 a = window; a < window + kDataWindow; a += 0x1000) unmap_page(a);
  if (length > 0x20000) fatal("a request of %u bytes is larger than the port layer's buffer", length);
  // The end is fixed and the start moves: 512 bytes start at window + 0x1FE00. The start shares
  // its page with unused bytes unless the length is a multiple of 0x1000, so an underrun need not
  // fault.
  data = reinterpret_cast<u8*>(end - length);
  map_range(end - length, length);
  memset(data, 0, length);
  // A request without data gets a null buffer, since the address computed for length 0 is the
  // unmapped page itself.
  srb->DataBuffer = length ? data : nullptr;
  srb->DataTransferLength = length;
  slot_srb[slot] = srb;
  completed[slot] = false;
}

}  // namespace

// Valid once run_discovery has mapped and filled the page, which happens during run_driver_entry.
PORT_CONFIGURATION_INFORMATION& configuration() { return *reinterpret_cast<PORT_CONFIGURATION_INFORMATION*>(kConfigAt); }

void init_port_layer() {
  map_page(kStubPage, kHostWrite);
  u8* page = reinterpret_cast<u8*>(kStubPage);
  // The filler is int3, so a jump to a place between the stubs traps at once.
  memset(page, 0xCC, 0x1000);
  page[0] = 0xCD;  // int 31h: a registered routine returned into the host
  page[1] = 0x31;
  for (u32 i = 0; i < kServiceCount; ++i) {
    u8* stub = page + kStubsOffset + i * kStubBytes;
    // int 30h enters port_service, which tells the services apart by the address of this
    // instruction.
    stub[0] = 0xCD;
    stub[1] = 0x30;
    // The stdcall services remove their own arguments: 16 bytes give C2 10 00, so a stub takes 5
    // of its 8 bytes. The notification takes a varying number, so its stub is a plain ret and the
    // caller cleans up.
    if (kServices[i].argument_bytes) {
      stub[2] = 0xC2;  // ret N
      stub[3] = static_cast<u8>(kServices[i].argument_bytes);
      stub[4] = 0;
    } else {
      stub[2] = 0xC3;
    }
  }
  // The page is writable just while the stubs are being written; the driver can run them but not
  // change them.
  map_page(kStubPage, kUserRead);
  for (u32 a = kStackBottom; a < kStackTop; a += 0x1000) map_page(a, kUserWrite);
  on_port_service = port_service;
}

// The native build's way in: the same handler runs with a blank frame, without a stub or stack
// check. The high result word is handed out if the caller asks for it.
u32 run_port_service(const char* name, const u32* arguments, u32* edx) {
  for (const Service& s : kServices) {
    if (!text_equal(name, s.name)) continue;
    TrapFrame f{};
    const u32 eax = s.run(f, arguments);
    if (edx) *edx = f.edx;
    return eax;
  }
  fatal("no port service %s", name);
}

u32 bind_port_service(const char* name) {
  // Names must match exactly. The address is that of the stub, not of the handler, so the fourth
  // service (index 3) binds to kStubPage + 0x28.
  for (u32 i = 0; i < kServiceCount; ++i)
    if (text_equal(name, kServices[i].name)) return kStubPage + kStubsOffset + i * kStubBytes;
  return 0;
}

// Adapter discovery happens inside this call, through ScsiPortInitialize. found stays false when
// the driver never gets that far, whatever status it returns.
u32 run_driver_entry(u32 entry, const Discovery& discovery, bool& found) {
  pending_discovery = &discovery;
  const u32 args[] = {0x00DE0000, 0x00DE0001};  // the driver object and the second argument, as handles
  const u32 status = call_routine("DriverEntry", entry, args, 2);
  check(registered, "DriverEntry calls ScsiPortInitialize");
  found = adapter_found;
  return status;
}

Request make_request(unsigned slot, const u8* cdb, u32 cdb_length, u32 flags, u32 length) {
  Request r{};
  request_buffers(slot, r.srb, length, r.data, r.sense);
  r.srb->Function = SRB_FUNCTION_EXECUTE_SCSI;
  r.srb->CdbLength = static_cast<u8>(cdb_length);
  memcpy(r.srb->Cdb, cdb, cdb_length);
  r.srb->SrbFlags = flags;
  return r;
}

// For requests that are no SCSI command: no CDB, no data, and a null data buffer.
Request make_function(unsigned slot, u8 function) {
  Request r{};
  request_buffers(slot, r.srb, 0, r.data, r.sense);
  r.srb->Function = function;
  return r;
}

void start_request(const Request& r) {
  const int slot = slot_of(reinterpret_cast<u32>(r.srb));
  // Cleared again here so that the same request can be started more than once.
  completed[slot] = false;
  // Each start without a NextRequest is counted, but only the first five are printed. Other
  // functions skip this and leave in_flight alone.
  if (r.srb->Function == SRB_FUNCTION_EXECUTE_SCSI) {
    // The port layer sends the next request only after NextRequest.
    if (awaiting_next_request && counters.started_without_next_request++ < 5)
      say("  opcode %02x starts without a NextRequest after the last request\n", r.srb->Cdb[0]);
    // Set before the call, because the driver may complete the request from within HwStartIo.
    in_flight = r.srb;
  }
  const u32 args[] = {extension, reinterpret_cast<u32>(r.srb)};
  call("HwStartIo", reinterpret_cast<u32>(registration.HwStartIo), args, 2);
}

bool wait_request(const Request& r, u32 timeout_ms) {
  const int slot = slot_of(reinterpret_cast<u32>(r.srb));
  const u64 deadline = now_us() + u64{timeout_ms} * 1000;
  // A request already completed inside HwStartIo skips the loop. Otherwise an interrupt comes
  // first, then a due timer, and the deadline is looked at in a pass where neither was waiting;
  // with nothing to do the processor idles.
  while (!completed[slot]) {
    if (take_irq14()) call_interrupt();
    else if (timer_armed && now_us() >= timer_due_us) call_timer();
    else if (now_us() > deadline) {
      check(false, "request completes", "opcode %02x never completed within %u ms", r.srb->Cdb[0], timeout_ms);
      // The request stays marked as in flight, so a late completion by the driver is still
      // accepted.
      return false;
    } else idle_with_interrupts();
  }
  return true;
}

bool run_request(const Request& r, u32 timeout_ms) {
  start_request(r);
  return wait_request(r, timeout_ms);
}

bool reset_bus() {
  // The second argument is the path, and the one bus is number 0.
  const u32 args[] = {extension, 0};
  return low(call("HwResetBus", reinterpret_cast<u32>(registration.HwResetBus), args, 2)) != 0;
}

BOOLEAN adapter_state(bool save) {
  // The last argument selects the direction: 1 asks the driver to save its state, 0 to restore the
  // adapter, which the host uses at the end of a boot to have the card released.
  const u32 args[] = {extension, 0, save ? 1u : 0u};
  return low(call("HwAdapterState", reinterpret_cast<u32>(registration.HwAdapterState), args, 3));
}

}  // namespace qhost
