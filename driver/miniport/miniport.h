// The miniport frame: entry and registration, the option string, discovery and its tuning tail.
#pragma once

#include "host/driver_entry.h"
#include "miniport/adapter.h"

BOOLEAN WRP_STDCALL CardInitialize(void* extension);
BOOLEAN WRP_STDCALL CardAdapterState(void* extension, void* context, BOOLEAN saveState);
u32 WRP_STDCALL CardFindAdapter(void* extension, void* hwContext, void* busInformation, char* argumentString,
                                PORT_CONFIGURATION_INFORMATION* configInfo, BOOLEAN* again);

// Finds keyword in the option string (lower-casing the string in place). Without a value: 1 when
// present, else 0. With a value: the decimal number after "keyword =", else 0.
u32 ScanOption(char* text, const char* keyword, u32 keywordLength, u8 wantsValue);

// What discovery keeps from the option string for the tuning tail.
constexpr u32 kNoRequestedMode = 0xFFFFFFFF;
struct TuningRequest {
  u32 RequestedMode;      // kNoRequestedMode, or 0, 1, 2
  u32 TimingAllowed;      // 1, or 0 with "ns"
  u32 WindowSpeedOption;  // 0 to 3
};

// Reads the option string into the record (NoMultiple, MultipleLimit, NoInterrupt, BurstMode)
// and into what the tuning tail is given.
void ReadOptions(AdapterExtension* ext, char* argumentString, TuningRequest* request);

// The tuning tail of discovery, run once a device was detected.
void TuneAdapter(AdapterExtension* ext, PORT_CONFIGURATION_INFORMATION* configInfo, const TuningRequest& request);
