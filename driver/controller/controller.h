// PC Card controller access: the 82365-compatible register layer (index/data ports or a
// memory-mapped register block), Cirrus Logic timing and wait states, and locating the
// controller, socket and memory window that serve the card.
#pragma once

#include "controller/controller_table.h"
#include "miniport/adapter.h"

constexpr u8 kControllerDone = 0;
constexpr u8 kControllerRefused = 0xFF;

// ---- Register access and timing ----
u8 ReadIndexed(u16 indexPort, u8 index);
u8 IsCirrusController(const ControllerEntry& controller);
u32 ReadTiming(const ControllerEntry& controller, u8 socket);
u32 ExchangeTiming(const ControllerEntry& controller, u8 socket, u32 timing);
u8 ClearMemoryWait(const ControllerEntry& controller, u8 socket, u8* saved);
void RestoreMemoryWait(const ControllerEntry& controller, u8 socket, u8 value);
u8 ClearIoWait(const ControllerEntry& controller, u8 socket);
void RestoreIoWait(const ControllerEntry& controller, u8 socket, u8 value);

// ---- Controller table and location ----
constexpr u32 kWalkFound = 0;
constexpr u32 kWalkSkipped = 1;
constexpr u32 kWalkExhausted = 2;

bool BuildControllerTable(ControllerTable* table, u32 capacity, u32 ioBase);
u32 FindNthClassDevice(const char* className, char* path, u32 n);
u32 FindClassKey(u32 parent, const char* subKey, char* classBuffer, u32 classSize, u32* skip, char* path);
u32 FindControllerBase(const char* devicePath, u32* kind, u32 ioBase);
bool FindCardSocket(const ControllerTable* table, u32 ioBase, u8* index, u8* socket);
u8 LocateController(AdapterExtension* ext, u32 flags);
int TextCompare(const char* a, const char* b);
void TextAppend(char* destination, const char* source);
void TextCopy(char* destination, const char* source);
void TextToUpper(char* text);

// ---- Memory window and Socket Services window ----
u32 LocateMemoryWindow(AdapterExtension* ext);
u8 SetWindowSpeed(AdapterExtension* ext, u8 speedCode);
