// The PC Card controllers that may serve the card's socket. The table is stored in the registry
// byte for byte as held here (value "PCIC"), so its layout is fixed: 12-byte packed entries.
#pragma once

#include "host/types.h"

constexpr u32 kControllerMemoryMapped = 1;  // Base: physical address of a 4 KB register block
constexpr u32 kControllerPortMapped = 2;    // Base: index port; data port is Base + 1
constexpr u32 kControllerSlots = 6;

#pragma pack(push, 1)
struct ControllerEntry {
  u32 Base;    // index port, or physical address of the register block
  u32 Mapped;  // linear address of that block (memory-mapped controllers only)
  u32 Kind;    // kControllerPortMapped or kControllerMemoryMapped
};

struct ControllerTable {
  u32 Count;  // 0 to 6
  ControllerEntry Slot[kControllerSlots];
};
#pragma pack(pop)
static_assert(sizeof(ControllerEntry) == 12, "ControllerEntry is 12 bytes, packed");
static_assert(sizeof(ControllerTable) == 76, "ControllerTable is stored as a 76-byte registry value");
