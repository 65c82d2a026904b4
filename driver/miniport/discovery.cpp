// Adapter discovery: the options, the card's ports, power-up, the adapter's description for the
// port driver, the firmware geometry quirk and device detection.
#include "device/device.h"
#include "device/taskfile.h"
#include "host/cpu_access.h"
#include "host/port_driver.h"
#include "miniport/miniport.h"

u8 ForcedGeometry = 0;

namespace {

constexpr u32 kTaskFilePorts = 8;
constexpr u32 kControlPorts = 2;
constexpr u32 kMaximumTransfer = 0x10000;
constexpr u32 kUnlimitedBreaks = 0xFFFFFFFF;

// The processor's reset entry in the system firmware. Firmware of machines whose disks need the
// 8-head, 17-sector translation is recognised by two of its bytes.
constexpr u32 kResetVector = 0xFFFF0;
constexpr u32 kResetVectorBytes = 16;
constexpr u32 kQuirkByteA = 3;
constexpr u8 kQuirkValueA = 0x80;
constexpr u32 kQuirkByteB = 4;
constexpr u8 kQuirkValueB = 0xFD;

void* MapRange(AdapterExtension* ext, PORT_CONFIGURATION_INFORMATION* config, u32 start, u32 length, BOOLEAN io) {
  return ScsiPortGetDeviceBase(ext, config->AdapterInterfaceType, config->SystemIoBusNumber,
                               PhysicalAddressOf(start), length, io);
}

u32 PortNumber(void* base) { return static_cast<u32>(reinterpret_cast<uptr>(base)); }

// Reads the firmware's reset entry and sets ForcedGeometry from it. A failed mapping leaves
// ForcedGeometry as it was. The mapped bytes are reached through the processor access routines
// only.
void ProbeResetVector(AdapterExtension* ext, PORT_CONFIGURATION_INFORMATION* config) {
  void* mapping = MapRange(ext, config, kResetVector, kResetVectorBytes, kFalse);
  if (mapping == nullptr) return;
  const u32 linear = PortNumber(mapping);
  u8 bytes[kResetVectorBytes];
  for (u32 i = 0; i < kResetVectorBytes; ++i) bytes[i] = CpuReadMemoryByte(linear + i);
  ForcedGeometry = (bytes[kQuirkByteA] == kQuirkValueA || bytes[kQuirkByteB] == kQuirkValueB) ? 1 : 0;
  ScsiPortFreeDeviceBase(ext, mapping);
}

}  // namespace

u32 WRP_STDCALL CardFindAdapter(void* extension, void* /*hwContext*/, void* /*busInformation*/, char* argumentString,
                                PORT_CONFIGURATION_INFORMATION* configInfo, BOOLEAN* again) {
  if (extension == nullptr) return SP_RETURN_ERROR;
  AdapterExtension* ext = AsAdapter(extension);

  TuningRequest request{};
  ReadOptions(ext, argumentString, &request);
  ext->ModeSenseShrinkPending = 0;

  const u32 interruptLevel = configInfo->BusInterruptLevel;
  constexpr u32 target = 0;
  ext->DevicePresent[target] = 0;
  ext->PacketDevice[target] = 0;
  ext->SequentialDevice[target] = 0;

  // The port driver filled ranges 0 and 1 with the card's task file and control ports.
  const u32 taskFileStart = AccessRangeAt(configInfo, 0).RangeStart.LowPart;
  const u32 controlStart = AccessRangeAt(configInfo, 1).RangeStart.LowPart;
  void* taskFile = MapRange(ext, configInfo, taskFileStart, kTaskFilePorts, kTrue);
  ext->ControlBlock = PortNumber(MapRange(ext, configInfo, controlStart, kControlPorts, kTrue));
  // The task-file base is stored before the power-up, whose last step selects the device through
  // Drive/Head: with the base still 0 that write would go to port 6 of the machine instead.
  ext->CommandBlock = PortNumber(taskFile);

  if (!PowerUpCard(ext)) return SP_RETURN_NOT_FOUND;

  *again = kFalse;  // one call per adapter is enough

  ACCESS_RANGE& taskFileRange = AccessRangeAt(configInfo, 0);
  taskFileRange.RangeStart = PhysicalAddressOf(taskFileStart);
  taskFileRange.RangeStart.HighPart = 0;
  taskFileRange.RangeLength = kTaskFilePorts;
  taskFileRange.RangeInMemory = kFalse;

  if (ext->NoInterrupt != 0) {
    configInfo->BusInterruptLevel = 0;
    configInfo->BusInterruptVector = 0;
    WriteDeviceControl(ext, kDevCtlNoInt);  // keeps the device's interrupt off from here on
  } else {
    configInfo->InterruptMode = kLatched;
    configInfo->BusInterruptLevel = interruptLevel;
  }

  configInfo->NumberOfBuses = 1;
  configInfo->MaximumNumberOfTargets = 1;
  configInfo->MaximumTransferLength = kMaximumTransfer;
  configInfo->BufferAccessScsiPortControlled = kTrue;
  configInfo->NumberOfPhysicalBreaks = kUnlimitedBreaks;
  configInfo->RealModeInitialized = kFalse;

  ProbeResetVector(ext, configInfo);

  if (!DetectDevice(ext)) {
    *again = kFalse;
    ReleaseCard(ext);
    return SP_RETURN_NOT_FOUND;
  }

  TuneAdapter(ext, configInfo, request);
  return SP_RETURN_FOUND;
}
