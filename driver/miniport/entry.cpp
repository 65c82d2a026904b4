// Driver entry and registration, and the two registered routines that belong to no other step:
// CardInitialize and CardAdapterState.
#include "controller/controller.h"
#include "device/device.h"
#include "device/taskfile.h"
#include "miniport/miniport.h"

// Ranges the port driver describes: 0 the task file, 1 the control ports, 2 unused, 3 the card's
// memory window.
constexpr u32 kAccessRanges = 4;
// The driver keeps no per-unit data; the port driver still wants a non-zero size.
constexpr u32 kLuExtensionBytes = 4;

static_assert(sizeof(TransferList) == 148);
static_assert(sizeof(HW_INITIALIZATION_DATA) == 76);

extern "C" u32 WRP_STDCALL DriverEntry(void* DriverObject, void* Argument2) {
  HW_INITIALIZATION_DATA hw;
  u8* bytes = reinterpret_cast<u8*>(&hw);
  for (u32 i = 0; i < sizeof(hw); ++i) bytes[i] = 0;

  hw.HwInitializationDataSize = sizeof(HW_INITIALIZATION_DATA);
  hw.AdapterInterfaceType = kInterfacePcmcia;
  hw.HwInitialize = CardInitialize;
  hw.HwStartIo = CardStartIo;
  hw.HwInterrupt = CardInterrupt;
  hw.HwFindAdapter = CardFindAdapter;
  hw.HwResetBus = CardResetBus;
  hw.HwDmaStarted = nullptr;  // no DMA
  hw.HwAdapterState = CardAdapterState;
  hw.DeviceExtensionSize = sizeof(AdapterExtension);
  hw.SpecificLuExtensionSize = kLuExtensionBytes;
  hw.SrbExtensionSize = sizeof(TransferList);
  hw.NumberOfAccessRanges = kAccessRanges;
  hw.MapBuffers = kTrue;  // data buffers are reached by the processor at linear addresses

  return ScsiPortInitialize(DriverObject, Argument2, &hw, nullptr);
}

BOOLEAN WRP_STDCALL CardInitialize(void*) { return kTrue; }

BOOLEAN WRP_STDCALL CardAdapterState(void* extension, void*, BOOLEAN saveState) {
  if (saveState) return kTrue;  // taking the adapter over: nothing to do
  AdapterExtension* ext = AsAdapter(extension);
  // Handing the adapter back: the socket gets the timing it had before the driver tuned it.
  if (ext->CheckFlags & kCheckCirrusTiming) ExchangeTiming(ext->Controller, ext->CardSocket, ext->OriginalTiming);
  ReleaseCard(ext);
  return kTrue;
}
