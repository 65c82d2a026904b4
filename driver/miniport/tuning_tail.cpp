// The tuning tail of discovery: find and map the card's memory window, gather the candidate PC Card
// controllers, then let the throughput trials choose the transfer mode. Nothing here can make
// discovery fail; a missing piece only narrows the choice.
#include "controller/controller.h"
#include "host/host_services.h"
#include "host/port_driver.h"
#include "miniport/miniport.h"
#include "tuning/tuning.h"

namespace {
constexpr u32 kWindowRange = 3;  // access range 3 describes the memory window
constexpr u32 kWindowBytes = 0x1000;
constexpr u32 kDefaultControllerPort = 0x3E0;  // conventional 82365 index port (data at 0x3E1)
}  // namespace

void TuneAdapter(AdapterExtension* ext, PORT_CONFIGURATION_INFORMATION* configInfo, const TuningRequest& request) {
  ext->SocketServicesEntry = 0;  // null afterwards: no Socket Services window was found
  const u32 base = LocateMemoryWindow(ext);
  ext->MemoryWindowAvailable = 1;

  if (base != 0) {
    const SCSI_PHYSICAL_ADDRESS physical = PhysicalAddressOf(base);
    ACCESS_RANGE& range = AccessRangeAt(configInfo, kWindowRange);
    range.RangeStart = physical;
    range.RangeLength = kWindowBytes;
    range.RangeInMemory = kTrue;
    ScsiPortGetDeviceBase(ext, configInfo->AdapterInterfaceType, configInfo->SystemIoBusNumber, physical,
                          kWindowBytes, kFalse);
    const u32 linear = _MapPhysToLinear(base, kWindowBytes, 0);
    if (linear != 0 && linear != kMapFailed)
      ext->WindowAddress = linear;
    else
      ext->MemoryWindowAvailable = 0;
  } else {
    ext->MemoryWindowAvailable = 0;
  }

  if (!BuildControllerTable(&ext->ControllerTable, kControllerSlots, ext->CommandBlock)) {
    ext->ControllerTable.Count = 1;
    ext->ControllerTable.Slot[0].Base = kDefaultControllerPort;
    ext->ControllerTable.Slot[0].Kind = kControllerPortMapped;
  }

  ext->TransferMode =
      SelectTransferMode(ext, request.TimingAllowed, request.RequestedMode, request.WindowSpeedOption);
}
