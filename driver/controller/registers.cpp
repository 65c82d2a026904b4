// The 82365-compatible controller register layer: an index port and a data port, or a memory-mapped
// register block (socket registers at 0x800 + n), reached with the processor's own port and memory
// accesses. Also the Cirrus Logic timing set 0 and the wait-state bits of the socket's windows.
#include "controller/controller.h"
#include "host/cpu_access.h"

namespace {

constexpr u8 kRegIdentification = 0x00;
constexpr u8 kRegIoControl = 0x07;
constexpr u8 kRegMemory0EndHigh = 0x13;
constexpr u8 kRegCirrusChipInfo = 0x1F;
constexpr u8 kRegSetupTiming0 = 0x3A;  // then command 0x3B and recovery 0x3C

constexpr u8 kSocketStride = 0x40;
constexpr u8 kIdentificationMask = 0xF0;
constexpr u8 kIdentification82365 = 0x80;
constexpr u8 kCirrusToggleBits = 0xC0;
constexpr u8 kIoWaitClearMask = 0x77;      // bits 3 and 7: wait states of I/O windows 0 and 1
constexpr u8 kMemoryWaitClearMask = 0x3F;  // bits 7 and 6: wait states of memory window 0

constexpr u32 kBlockRegisters = 0x800;
constexpr u32 kBlockIdentification = 0x935;
constexpr u8 kBlockIdentificationValue = 0x40;
constexpr u32 kTimingBytes = 0x00FFFFFF;

bool PortMapped(const ControllerEntry& c) { return c.Kind == kControllerPortMapped; }
u16 IndexPort(const ControllerEntry& c) { return static_cast<u16>(c.Base); }
u8 SocketIndex(u8 socket, u8 reg) { return static_cast<u8>(socket * kSocketStride + reg); }

u8 ReadSocketRegister(const ControllerEntry& c, u8 socket, u8 reg) {
  if (PortMapped(c)) return ReadIndexed(IndexPort(c), SocketIndex(socket, reg));
  return CpuReadMemoryByte(c.Mapped + kBlockRegisters + reg);
}

void WriteSocketRegister(const ControllerEntry& c, u8 socket, u8 reg, u8 value) {
  if (PortMapped(c)) {
    CpuOutPortByte(IndexPort(c), SocketIndex(socket, reg));
    CpuOutPortByte(static_cast<u16>(IndexPort(c) + 1), value);
    return;
  }
  CpuWriteMemoryByte(c.Mapped + kBlockRegisters + reg, value);
}

bool BlockIdentified(const ControllerEntry& c) {
  return CpuReadMemoryByte(c.Mapped + kBlockIdentification) == kBlockIdentificationValue;
}

}  // namespace

u8 ReadIndexed(u16 indexPort, u8 index) {
  CpuOutPortByte(indexPort, index);
  return CpuInPortByte(static_cast<u16>(indexPort + 1));
}

u8 IsCirrusController(const ControllerEntry& controller) {
  if (!PortMapped(controller)) return BlockIdentified(controller) ? 1 : 0;
  // The chip information register flips bits 7 and 6 on every read on Cirrus Logic parts.
  const u8 a = ReadIndexed(IndexPort(controller), kRegCirrusChipInfo) & kCirrusToggleBits;
  const u8 b = ReadIndexed(IndexPort(controller), kRegCirrusChipInfo) & kCirrusToggleBits;
  return ((a & b) == 0 && (a | b) == kCirrusToggleBits) ? 1 : 0;
}

u32 ReadTiming(const ControllerEntry& controller, u8 socket) {
  if (!PortMapped(controller)) {
    return CpuReadMemoryUlong(controller.Mapped + kBlockRegisters + kRegSetupTiming0) & kTimingBytes;
  }
  u32 timing = 0;
  for (u8 i = 0; i < 3; ++i) {
    timing |= static_cast<u32>(ReadIndexed(IndexPort(controller), SocketIndex(socket, static_cast<u8>(kRegSetupTiming0 + i))))
              << (8 * i);
  }
  return timing;
}

u32 ExchangeTiming(const ControllerEntry& controller, u8 socket, u32 timing) {
  if (!PortMapped(controller)) {
    const u32 old = ReadTiming(controller, socket);
    for (u8 i = 0; i < 3; ++i) {
      CpuWriteMemoryByte(controller.Mapped + kBlockRegisters + kRegSetupTiming0 + i, static_cast<u8>(timing >> (8 * i)));
    }
    return old;
  }
  const u16 index = IndexPort(controller);
  u32 old = 0;
  for (u8 i = 0; i < 3; ++i) {
    CpuOutPortByte(index, SocketIndex(socket, static_cast<u8>(kRegSetupTiming0 + i)));
    old |= static_cast<u32>(CpuInPortByte(static_cast<u16>(index + 1))) << (8 * i);
    CpuOutPortByte(static_cast<u16>(index + 1), static_cast<u8>(timing >> (8 * i)));
  }
  return old;
}

u8 ClearMemoryWait(const ControllerEntry& controller, u8 socket, u8* saved) {
  if (PortMapped(controller)) {
    // The identification register is read from socket 0 whatever the socket.
    const u8 id = ReadIndexed(IndexPort(controller), kRegIdentification);
    if ((id & kIdentificationMask) != kIdentification82365) return kControllerRefused;
  } else if (!BlockIdentified(controller)) {
    return kControllerRefused;
  }
  const u8 value = ReadSocketRegister(controller, socket, kRegMemory0EndHigh);
  *saved = value;
  WriteSocketRegister(controller, socket, kRegMemory0EndHigh, value & kMemoryWaitClearMask);
  return kControllerDone;
}

void RestoreMemoryWait(const ControllerEntry& controller, u8 socket, u8 value) {
  if (!PortMapped(controller) && !BlockIdentified(controller)) return;
  WriteSocketRegister(controller, socket, kRegMemory0EndHigh, value);
}

u8 ClearIoWait(const ControllerEntry& controller, u8 socket) {
  const u8 value = ReadSocketRegister(controller, socket, kRegIoControl);
  WriteSocketRegister(controller, socket, kRegIoControl, value & kIoWaitClearMask);
  return value;
}

void RestoreIoWait(const ControllerEntry& controller, u8 socket, u8 value) {
  WriteSocketRegister(controller, socket, kRegIoControl, value);
}
