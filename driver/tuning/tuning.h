// Transfer-mode selection by throughput trials.
#pragma once

#include "miniport/adapter.h"

// Returned instead of a time once a block mismatches; as the largest u32 it compares slowest.
constexpr u32 kTrialFailed = 0xFFFFFFFF;
constexpr u32 kTestPattern = 0xAA5555AA;

u8 SelectTransferMode(AdapterExtension* ext, u32 timingAllowed, u32 requestedMode, u32 windowSpeedOption);
u32 TimePio32(AdapterExtension* ext);
u32 TimePio16(AdapterExtension* ext);
// Path 1 times the data port, any other value the memory window.
u32 TimeTransfer(AdapterExtension* ext, u8 path);
bool PatternIntact(const u32* words, u32 count);
u32 ReadSystemTime();
