// Finding the PC Card controller, and the socket on it, whose I/O window maps the card's task-file
// ports. Candidates are the devices of class "PCMCIA" under HKEY_LOCAL_MACHINE\Enum with the
// resources the configuration manager gave them, or the table saved as "PCIC" when the host's
// dynamic configuration tree is missing.
//
// Everything read from the registry is outside input: strings are only used when they end within
// the buffer they were read into, paths are only built when they fit, and the resource records of
// "Allocation" are only read within the bytes returned.
#include "controller/controller.h"
#include "host/cpu_access.h"
#include "host/host_services.h"

namespace {

constexpr const char* kConfigManagerEnum = "Config Manager\\Enum";
constexpr const char* kEnumKey = "Enum";
constexpr const char* kTuningKey = "SOFTWARE\\RVQ\\WRP2718";
constexpr const char* kControllerClass = "PCMCIA";

constexpr u32 kNameBytes = 256;
constexpr u32 kClassBytes = 20;
constexpr u32 kAllocationBytes = 200;
constexpr u32 kBlockBytes = 4096;

// The walk below HKEY_LOCAL_MACHINE\Enum recurses once per level. Enum trees are three levels deep
// (enumerator\device\instance); keys more than this many levels below the starting key are not
// visited, so a hostile tree cannot exhaust the stack. All levels share one 256-byte name buffer:
// ring-0 stacks are small, and nine copies of it were most of the driver's deepest stack.
constexpr u32 kMaxWalkDepth = 8;

// A device whose path does not fit in 256 bytes gets this path. It names no key and
// FindControllerBase never matches it, so the device takes its slot with Base 0 and Kind 0.
constexpr char kUnnameablePath = '\\';

// "Allocation": an 8-byte header, then records {u32 length, u32 type, data...}; the base is at
// record offset 12.
constexpr u32 kAllocationHeader = 8;
constexpr u32 kRecordHeader = 8;
constexpr u32 kRecordBase = 12;
constexpr u32 kResourceMemory = 1;
constexpr u32 kResourceIo = 2;

// 82365 registers of socket 0; socket 1's lie 0x40 above.
constexpr u8 kRegIdentification = 0x00;
constexpr u8 kRegWindowEnable = 0x06;
constexpr u8 kRegIoWindow0Start = 0x08;  // low byte; high byte at + 1; window 1 four registers on
constexpr u8 kSocketStride = 0x40;
constexpr u8 kIoWindowStride = 0x04;
constexpr u8 kIoWindow0Enabled = 0x40;  // window 1: 0x80
constexpr u8 kIdentificationMask = 0xF0;
constexpr u8 kIdentification82365 = 0x80;

constexpr u32 kBlockRegisters = 0x800;
constexpr u32 kBlockIdentification = 0x935;
constexpr u8 kBlockIdentificationValue = 0x40;

constexpr u32 kLocateFlagEnabled = 0x04;
constexpr u32 kFlagNoIoWaitTrial = 0x80;
constexpr u32 kFlagNoCirrusTiming = 0x100;

u32 TextLength(const char* text) {
  u32 n = 0;
  while (text[n] != 0) ++n;
  return n;
}

u32 ReadLe32(const u8* p) {
  return static_cast<u32>(p[0]) | static_cast<u32>(p[1]) << 8 | static_cast<u32>(p[2]) << 16 |
         static_cast<u32>(p[3]) << 24;
}
u16 ReadLe16(const u8* p) { return static_cast<u16>(p[0] | p[1] << 8); }

// Reads a string value into buffer (size bytes). The string is usable only when it ends within
// the buffer: a value without a terminator is ended after the bytes returned, and one that fills
// the whole buffer without a terminator is too long to use, though the value is there.
enum class StringRead { Absent, TooLong, Read };
StringRead ReadString(u32 key, const char* name, char* buffer, u32 size) {
  u32 type = 0;
  u32 length = size;
  if (_RegQueryValueEx(key, name, nullptr, &type, reinterpret_cast<u8*>(buffer), &length) != ERROR_SUCCESS) {
    return StringRead::Absent;
  }
  if (length > size) return StringRead::Absent;  // a service that claims more than it may copy
  for (u32 i = 0; i < length; ++i) {
    if (buffer[i] == 0) return StringRead::Read;
  }
  if (length == size) return StringRead::TooLong;
  buffer[length] = 0;
  return StringRead::Read;
}

// path := name + "\" + path (or name alone when path is empty), only when it fits the 256 bytes.
void PrependPathName(char* path, char* name) {
  if (path[0] == kUnnameablePath) return;
  if (path[0] == 0) {
    TextCopy(path, name);  // a name from _RegEnumKey is at most 255 characters
    return;
  }
  if (TextLength(name) + 1 + TextLength(path) + 1 > kNameBytes) {
    path[0] = kUnnameablePath;
    path[1] = 0;
    return;
  }
  TextAppend(name, "\\");
  TextAppend(name, path);
  TextCopy(path, name);
}

// subKey may be name itself: it is opened before name is used again.
u32 WalkClassKey(u32 parent, const char* subKey, char* classBuffer, u32 classSize, u32* skip, char* path, char* name,
                 u32 depth) {
  u32 key = 0;
  if (_RegOpenKey(parent, subKey, &key) != ERROR_SUCCESS) return kWalkExhausted;
  u32 result = kWalkExhausted;
  const StringRead cls = ReadString(key, "Class", classBuffer, classSize);
  if (cls != StringRead::Absent) {
    // A class too long for the buffer still makes this a class key; it just names no class.
    if (cls == StringRead::TooLong) classBuffer[0] = 0;
    if (*skip == 0) {
      result = kWalkFound;
    } else {
      --*skip;
      result = kWalkSkipped;
    }
  } else if (depth < kMaxWalkDepth) {
    // Any answer but success ends the enumeration, the last-item code as well as a name that did
    // not fit: the index-th name cannot be opened either way.
    for (u32 i = 0; _RegEnumKey(key, i, name, kNameBytes) == ERROR_SUCCESS; ++i) {
      name[kNameBytes - 1] = 0;
      if (WalkClassKey(key, name, classBuffer, classSize, skip, path, name, depth + 1) != kWalkFound) continue;
      // The levels below used the name buffer: this level's name is read again for the path. A
      // key that no longer answers leaves a path that names no key.
      if (_RegEnumKey(key, i, name, kNameBytes) == ERROR_SUCCESS) {
        name[kNameBytes - 1] = 0;
        PrependPathName(path, name);
      } else {
        path[0] = kUnnameablePath;
        path[1] = 0;
      }
      result = kWalkFound;
      break;
    }
  }
  _RegCloseKey(key);
  return result;
}

bool Mapped(u32 linear) { return linear != kMapFailed && linear != 0; }
u32 MapBlock(u32 physical) {
  const u32 linear = _MapPhysToLinear(physical, kBlockBytes, 0);
  return linear == kMapFailed ? 0 : linear;
}

// The socket (0 or 1) of a port-mapped controller whose enabled I/O window starts at ioBase.
// Socket 0 window 0, socket 0 window 1, socket 1 window 0, socket 1 window 1, in that order.
bool PortWindowMapsCard(u16 port, u32 ioBase, u8* socket) {
  if ((ReadIndexed(port, kRegIdentification) & kIdentificationMask) != kIdentification82365) return false;
  for (u8 s = 0; s < 2; ++s) {
    const u8 socketBase = static_cast<u8>(s * kSocketStride);
    const u8 enable = ReadIndexed(port, static_cast<u8>(socketBase + kRegWindowEnable));
    for (u8 w = 0; w < 2; ++w) {
      if ((enable & (kIoWindow0Enabled << w)) == 0) continue;
      const u8 low = static_cast<u8>(socketBase + kRegIoWindow0Start + w * kIoWindowStride);
      const u32 start = ReadIndexed(port, low) | static_cast<u32>(ReadIndexed(port, static_cast<u8>(low + 1))) << 8;
      if (start == ioBase) {
        *socket = s;
        return true;
      }
    }
  }
  return false;
}

// A memory-mapped block serves one socket; only its windows 0 and 1 are compared.
bool BlockWindowMapsCard(u32 linear, u32 ioBase) {
  if (CpuReadMemoryByte(linear + kBlockIdentification) != kBlockIdentificationValue) return false;
  const u8 enable = CpuReadMemoryByte(linear + kBlockRegisters + kRegWindowEnable);
  for (u8 w = 0; w < 2; ++w) {
    if ((enable & (kIoWindow0Enabled << w)) == 0) continue;
    const u32 start = CpuReadMemoryUshort(linear + kBlockRegisters + kRegIoWindow0Start + w * kIoWindowStride);
    if (start == ioBase) return true;
  }
  return false;
}

// Walks the resource records of an "Allocation" value of length bytes. A record is used only when
// it lies wholly within those bytes and is long enough for the fields read from it; the first one
// that is not ends the walk, as does a record of length 0.
u32 WalkAllocation(const u8* data, u32 length, u32* kind, u32 ioBase) {
  u32 base = 0;
  u32 offset = kAllocationHeader;
  while (offset <= length && length - offset >= kRecordHeader) {
    const u32 recordLength = ReadLe32(data + offset);
    if (recordLength == 0) break;
    if (recordLength > length - offset) break;
    const u32 type = ReadLe32(data + offset + 4);
    const u32 needed = type == kResourceMemory ? kRecordBase + 4 : type == kResourceIo ? kRecordBase + 2 : kRecordHeader;
    if (recordLength < needed) break;
    *kind = type;
    if (type == kResourceIo) {
      base = ReadLe16(data + offset + kRecordBase);
      u8 socket = 0;
      if (PortWindowMapsCard(static_cast<u16>(base), ioBase, &socket)) break;
    } else if (type == kResourceMemory) {
      base = ReadLe32(data + offset + kRecordBase);
      const u32 linear = _MapPhysToLinear(base, kBlockBytes, 0);
      if (Mapped(linear) && BlockWindowMapsCard(linear, ioBase)) break;
    }
    offset += recordLength;
  }
  return base;
}

}  // namespace

u32 FindClassKey(u32 parent, const char* subKey, char* classBuffer, u32 classSize, u32* skip, char* path) {
  char name[kNameBytes];
  return WalkClassKey(parent, subKey, classBuffer, classSize, skip, path, name, 0);
}

u32 FindNthClassDevice(const char* className, char* path, u32 n) {
  char classBuffer[kClassBytes];
  u32 matches = 0;
  for (u32 k = 0;; ++k) {
    path[0] = 0;
    classBuffer[0] = 0;
    u32 skip = k;
    const u32 r = FindClassKey(HKEY_LOCAL_MACHINE, kEnumKey, classBuffer, kClassBytes, &skip, path);
    if (r == kWalkExhausted) return kWalkExhausted;
    // Skipped at the top: Enum itself has a "Class" value, so its sub-keys are never visited and
    // it is the only class key there is. Every later pass would answer the same; stop here.
    if (r == kWalkSkipped) return kWalkExhausted;
    if (TextCompare(classBuffer, className) == 0) {
      if (matches == n) return r;
      ++matches;
    }
  }
}

u32 FindControllerBase(const char* devicePath, u32* kind, u32 ioBase) {
  if (devicePath[0] == kUnnameablePath) return 0;
  u32 enumKey = 0;
  if (_RegOpenKey(HKEY_DYN_DATA, kConfigManagerEnum, &enumKey) != ERROR_SUCCESS) return 0;
  u32 base = 0;
  char name[kNameBytes];
  for (u32 i = 0; _RegEnumKey(enumKey, i, name, kNameBytes) == ERROR_SUCCESS; ++i) {
    name[kNameBytes - 1] = 0;
    u32 device = 0;
    if (_RegOpenKey(enumKey, name, &device) != ERROR_SUCCESS) continue;
    char hardwareKey[kNameBytes];
    if (ReadString(device, "HardWareKey", hardwareKey, kNameBytes) != StringRead::Read ||
        TextCompare(hardwareKey, devicePath) != 0) {
      _RegCloseKey(device);
      continue;
    }
    u8 allocation[kAllocationBytes];
    u32 type = 0;
    u32 length = kAllocationBytes;
    const u32 status = _RegQueryValueEx(device, "Allocation", nullptr, &type, allocation, &length);
    _RegCloseKey(device);
    if (status == ERROR_SUCCESS) base = WalkAllocation(allocation, length > kAllocationBytes ? kAllocationBytes : length, kind, ioBase);
    break;
  }
  _RegCloseKey(enumKey);
  return base;
}

bool BuildControllerTable(ControllerTable* table, u32 capacity, u32 ioBase) {
  if (capacity > kControllerSlots) capacity = kControllerSlots;
  bool found = false;
  u32 key = 0;
  if (_RegOpenKey(HKEY_DYN_DATA, kConfigManagerEnum, &key) == ERROR_SUCCESS) {
    _RegCloseKey(key);
    char path[kNameBytes];
    u32 i = 0;
    for (; i < capacity; ++i) {
      if (FindNthClassDevice(kControllerClass, path, i) == kWalkExhausted) break;
      found = true;
      TextToUpper(path);
      u32 kind = 0;
      const u32 base = FindControllerBase(path, &kind, ioBase);
      ControllerEntry& slot = table->Slot[i];
      slot.Base = base;
      slot.Kind = kind;
      slot.Mapped = kind == kControllerMemoryMapped ? MapBlock(base) : 0;
    }
    table->Count = i;
    return found;
  }

  if (_RegOpenKey(HKEY_LOCAL_MACHINE, kTuningKey, &key) != ERROR_SUCCESS) return false;
  // The saved table is read straight into place: a shorter value replaces only the bytes it holds,
  // a longer one does not fit and counts as absent.
  u32 type = 0;
  u32 length = sizeof(ControllerTable);
  if (_RegQueryValueEx(key, "PCIC", nullptr, &type, reinterpret_cast<u8*>(table), &length) == ERROR_SUCCESS) {
    found = true;
    if (table->Count > kControllerSlots) table->Count = kControllerSlots;
    // Linear addresses saved by an earlier run mean nothing now: map the blocks again.
    for (ControllerEntry& slot : table->Slot) {
      if (slot.Kind == kControllerMemoryMapped) slot.Mapped = MapBlock(slot.Base);
    }
  }
  _RegCloseKey(key);
  return found;
}

bool FindCardSocket(const ControllerTable* table, u32 ioBase, u8* index, u8* socket) {
  const u32 count = table->Count > kControllerSlots ? kControllerSlots : table->Count;
  for (u32 i = 0; i < count; ++i) {
    const ControllerEntry& slot = table->Slot[i];
    if (slot.Kind == kControllerPortMapped) {
      if (!PortWindowMapsCard(static_cast<u16>(slot.Base), ioBase, socket)) continue;
    } else if (slot.Kind == kControllerMemoryMapped) {
      if (slot.Mapped == 0 || !BlockWindowMapsCard(slot.Mapped, ioBase)) continue;
      *socket = 0;
    } else {
      continue;
    }
    *index = static_cast<u8>(i);
    return true;
  }
  return false;
}

u8 LocateController(AdapterExtension* ext, u32 flags) {
  if ((flags & kLocateFlagEnabled) == 0) return kControllerRefused;
  u8 index = 0;
  u8 socket = 0;
  if (!FindCardSocket(&ext->ControllerTable, ext->CommandBlock, &index, &socket)) return kControllerRefused;
  ext->CardSocket = socket;
  ext->Controller = ext->ControllerTable.Slot[index];
  if ((flags & kFlagNoIoWaitTrial) == 0) ext->CheckFlags |= kCheckIoWait;
  if ((flags & kFlagNoCirrusTiming) == 0 && IsCirrusController(ext->Controller) == 1) ext->CheckFlags |= kCheckCirrusTiming;
  return kControllerDone;
}
