// Transfer-mode selection: measures the port and memory-window paths, tries the window speeds and
// the controller's wait-state and Cirrus timing settings, keeps the fastest, and records every
// measurement and the outcome under the driver's registry key.
#include "controller/controller.h"
#include "host/host_services.h"
#include "tuning/tuning.h"

namespace {

constexpr const char* kTuningKey = "SOFTWARE\\RVQ\\WRP2718";

constexpr u32 kDefaultFlags = 7;
constexpr u32 kDefaultCommandTiming = 0x300;

// "Flags" bits.
constexpr u32 kFlagWindowTrials = 0x02;
constexpr u32 kFlagController = 0x04;  // controller trials and the "direct" speed method
constexpr u32 kFlagMmioOnly = 0x10;
constexpr u32 kFlagPreferWord = 0x20;
constexpr u32 kFlagSkipPortWidth = 0x40;

// Error codes (byte 2 of "Status").
constexpr u8 kErrorNone = 0;
constexpr u8 kErrorNoWindowTrials = 1;
constexpr u8 kErrorNoSocketServices = 2;
constexpr u8 kErrorWindowSpeed = 7;
constexpr u8 kErrorDirectMethod = 8;
constexpr u8 kErrorWindowUnmapped = 11;

// Socket Services status that counts as success while the trials change speeds.
constexpr u8 kSpeedAcceptedAnyway = 0x17;

// Window-speed methods, by index.
constexpr u32 kMethodVadem = 0;
constexpr u32 kMethod100ns = 1;
constexpr u32 kMethodDirect = 2;
constexpr u32 kMethodOriginal = 3;
constexpr u32 kMethodOsr2 = 4;
constexpr u32 kMethods = 5;

constexpr u8 kSpeedVadem = 0x52;
constexpr u8 kSpeed100ns = 0x04;
constexpr u8 kSpeedOsr2 = 0x08;

constexpr u32 kWindowOptionOriginalOnly = 3;

constexpr u8 kPathPort = 1;
constexpr u8 kPathWindow = 2;

constexpr const char* kMethodWord[kMethods] = {"vadem ", "100ns ", "direct ", "original ", "osr2 "};
constexpr const char* kModeWord[3] = {"PIO16 ", "PIO32 ", "MMIO "};
constexpr u32 kModeTextBytes = 18;

struct Trials {
  u32 Speed[kMethods];  // by method index
  u32 Io;
  u32 IoNoWait;
  u32 IoCirrus;
  u32 MtIo;
  u32 MtMm;
  u32 Time32;
  u32 Time16;
};

struct Selection {
  AdapterExtension* Ext;
  u32 Key;
  u32 Flags;
  u32 TimingAllowed;
  u32 RequestedMode;
  u32 WindowOption;
  u8 StartingSpeed;
  // True only once LocateController has filled Controller: until then no controller routine may
  // run, since an empty entry would point it at port 0 or at an unmapped block.
  bool ControllerLocated;
  u32 Method;
  u32 Mode;
  u8 Error;
  Trials T;
};

// Each value is read with the 4-byte buffer offered afresh, whatever its type: a shorter value fills
// only the bytes it holds (the others read 0), a longer one cannot be read and counts as absent.
u32 ReadTuningValue(u32 key, const char* name, u32 fallback) {
  u8 data[4] = {0, 0, 0, 0};
  u32 size = sizeof(data);
  u32 type = 0;
  if (_RegQueryValueEx(key, name, nullptr, &type, data, &size) != ERROR_SUCCESS) return fallback;
  return data[0] | (u32{data[1]} << 8) | (u32{data[2]} << 16) | (u32{data[3]} << 24);
}

void WriteDword(u32 key, const char* name, u32 value) {
  const u8 data[4] = {static_cast<u8>(value), static_cast<u8>(value >> 8), static_cast<u8>(value >> 16),
                      static_cast<u8>(value >> 24)};
  _RegSetValueEx(key, name, 0, REG_DWORD, data, sizeof(data));
}

bool SpeedAccepted(u8 status) { return status == 0 || status == kSpeedAcceptedAnyway; }

// Sets a window speed during the trials or to apply a method; false (error 7) when refused.
bool TrySpeed(Selection& s, u8 code) {
  if (SpeedAccepted(SetWindowSpeed(s.Ext, code))) return true;
  s.Error = kErrorWindowSpeed;
  return false;
}

u8 ClearMemoryWaitOfCard(Selection& s, u8* saved) {
  if (!s.ControllerLocated) return kControllerRefused;
  return ClearMemoryWait(s.Ext->Controller, s.Ext->CardSocket, saved);
}

void PortWidthTrials(Selection& s) {
  AdapterExtension* ext = s.Ext;
  if (s.Flags & kFlagPreferWord) {
    ext->PreferWordIo = 1;
    return;
  }
  if (s.Flags & kFlagSkipPortWidth) return;
  s.T.Time32 = TimePio32(ext);
  s.T.Time16 = TimePio16(ext);
  // Compared as measured, although the 16-bit trial reads twice the bytes.
  if (s.T.Time32 > s.T.Time16) ext->PreferWordIo = 1;
}

void ControllerTrials(Selection& s) {
  AdapterExtension* ext = s.Ext;
  if (s.TimingAllowed == 0) ext->CheckFlags &= ~kCheckCirrusTiming;

  if (ext->CheckFlags & kCheckIoWait) {
    const u8 saved = ClearIoWait(ext->Controller, ext->CardSocket);
    s.T.IoNoWait = TimeTransfer(ext, kPathPort);
    s.T.Io = s.T.MtIo;
    RestoreIoWait(ext->Controller, ext->CardSocket, saved);
    if (s.T.IoNoWait < s.T.Io) {
      s.T.MtIo = s.T.IoNoWait;
    } else {
      s.T.MtIo = s.T.Io;
      ext->CheckFlags &= ~kCheckIoWait;
    }
  }

  if (ext->CheckFlags & kCheckCirrusTiming) {
    const u32 timing = ReadTiming(ext->Controller, ext->CardSocket);
    ext->OriginalTiming = timing;
    u8 saved = 0;
    if (ext->CheckFlags & kCheckIoWait) saved = ClearIoWait(ext->Controller, ext->CardSocket);
    s.T.IoCirrus = TimeTransfer(ext, kPathPort);
    if (ext->CheckFlags & kCheckIoWait) RestoreIoWait(ext->Controller, ext->CardSocket, saved);
    ExchangeTiming(ext->Controller, ext->CardSocket, timing);
    if (s.T.MtIo > s.T.IoCirrus)
      s.T.MtIo = s.T.IoCirrus;
    else
      ext->CheckFlags &= ~kCheckIoWait;
  }
}

// The window-speed trials; false when a speed change failed (error 7).
bool SpeedTrials(Selection& s) {
  AdapterExtension* ext = s.Ext;
  u32* sp = s.T.Speed;
  if (s.WindowOption == kWindowOptionOriginalOnly) {
    sp[kMethodOriginal] = TimeTransfer(ext, kPathWindow);
    return true;
  }
  if (!TrySpeed(s, kSpeedOsr2)) return false;
  sp[kMethodOsr2] = TimeTransfer(ext, kPathWindow);
  if (!TrySpeed(s, kSpeedVadem)) return false;
  sp[kMethodVadem] = TimeTransfer(ext, kPathWindow);
  if (!TrySpeed(s, kSpeed100ns)) return false;
  sp[kMethod100ns] = TimeTransfer(ext, kPathWindow);
  u8 saved = 0;
  if ((s.Flags & kFlagController) && ClearMemoryWaitOfCard(s, &saved) == kControllerDone) {
    sp[kMethodDirect] = TimeTransfer(ext, kPathWindow);
    RestoreMemoryWait(ext->Controller, ext->CardSocket, saved);
  }
  // Back to the starting speed: here only a clean success will do.
  if (SetWindowSpeed(ext, s.StartingSpeed) != 0) {
    s.Error = kErrorWindowSpeed;
    return false;
  }
  sp[kMethodOriginal] = TimeTransfer(ext, kPathWindow);
  return true;
}

// Sets the window up for the chosen method; false on error 7 or 8.
bool ApplyMethod(Selection& s) {
  switch (s.Method) {
    case kMethodVadem: return TrySpeed(s, kSpeedVadem);
    case kMethod100ns: return TrySpeed(s, kSpeed100ns);
    case kMethodOsr2: return TrySpeed(s, kSpeedOsr2);
    case kMethodDirect: {
      u8 saved = 0;  // the wait states stay cleared for the life of the adapter
      if (ClearMemoryWaitOfCard(s, &saved) == kControllerDone) return true;
      s.Error = kErrorDirectMethod;
      return false;
    }
    default: return true;  // original: the window keeps its starting speed
  }
}

// Runs everything from the controller trials to the mode choice; stops at the first error.
void MeasureAndChoose(Selection& s) {
  AdapterExtension* ext = s.Ext;
  if (ext->SocketServicesEntry == 0) {
    s.Error = kErrorNoSocketServices;
    return;
  }
  if (LocateController(ext, s.Flags) == kControllerDone) {
    s.ControllerLocated = true;
    ControllerTrials(s);
  }
  if (ext->CheckFlags & kCheckCirrusTiming) ExchangeTiming(ext->Controller, ext->CardSocket, ext->NormalCommandTiming);

  if (!(s.Flags & kFlagWindowTrials)) {
    s.Error = kErrorNoWindowTrials;
    return;
  }
  if (!ext->MemoryWindowAvailable) {
    s.Error = kErrorWindowUnmapped;
    return;
  }
  if (!SpeedTrials(s)) return;

  u32 best = s.T.Speed[kMethodVadem];
  s.Method = kMethodVadem;
  for (u32 i = 1; i < kMethods; ++i) {
    if (s.T.Speed[i] < best) {
      best = s.T.Speed[i];
      s.Method = i;
    }
  }
  if (!ApplyMethod(s)) return;

  s.T.MtMm = TimeTransfer(ext, kPathWindow);
  best = kTrialFailed;
  s.Mode = kModePio16;
  if (!(s.Flags & kFlagMmioOnly) && s.T.MtIo < best) {
    best = s.T.MtIo;
    s.Mode = kModePio32;
  }
  if (s.T.MtMm < best) s.Mode = kModeMmio;

  if (s.RequestedMode == kModeMmio)
    s.Mode = kModeMmio;
  else if (s.RequestedMode == kModePio16 || s.RequestedMode == kModePio32)
    s.Mode = kModePio32;
}

void AppendText(u8* text, u32& length, const char* word) {
  for (u32 i = 0; word[i] != 0 && length + 1 < kModeTextBytes; ++i) text[length++] = static_cast<u8>(word[i]);
}

void WriteOut(Selection& s) {
  AdapterExtension* ext = s.Ext;
  const u32 key = s.Key;
  WriteDword(key, "SpVdm", s.T.Speed[kMethodVadem]);
  WriteDword(key, "Sp04h", s.T.Speed[kMethod100ns]);
  WriteDword(key, "SpDir", s.T.Speed[kMethodDirect]);
  WriteDword(key, "SpOrg", s.T.Speed[kMethodOriginal]);
  WriteDword(key, "Sp08h", s.T.Speed[kMethodOsr2]);
  WriteDword(key, "IO", s.T.Io);
  WriteDword(key, "IONoWait", s.T.IoNoWait);
  WriteDword(key, "IOCirrus", s.T.IoCirrus);
  WriteDword(key, "MtIO", s.T.MtIo);
  WriteDword(key, "MtMM", s.T.MtMm);

  // Leave timing set 0 as the chosen mode needs it: PIO32 runs at the timing found, the other
  // modes at the normal command timing (switched around writes by the data path).
  if (ext->CheckFlags & kCheckCirrusTiming) {
    if (s.Mode == kModePio32) {
      ExchangeTiming(ext->Controller, ext->CardSocket, ext->OriginalTiming);
      ext->CheckFlags &= ~kCheckCirrusTiming;
    } else {
      ExchangeTiming(ext->Controller, ext->CardSocket, ext->NormalCommandTiming);
    }
  }
  WriteDword(key, "CheckList", ext->CheckFlags);

  if (s.Mode == kModePio32 && ext->PreferWordIo) s.Mode = kModePio16;

  const u32 status = s.Method | (s.Mode << 8) | (u32{s.Error} << 16) | (u32{ext->PreferWordIo ? 0x02u : 0u} << 24);
  WriteDword(key, "Status", status);
  WriteDword(key, "Time32", s.T.Time32);
  WriteDword(key, "Time16", s.T.Time16);
  _RegSetValueEx(key, "PCIC", 0, REG_BINARY, reinterpret_cast<const u8*>(&ext->ControllerTable),
                 sizeof(ext->ControllerTable));

  // Bytes after the terminating zero are written as zeros.
  u8 text[kModeTextBytes] = {};
  u32 length = 0;
  AppendText(text, length, kMethodWord[s.Method]);
  AppendText(text, length, kModeWord[s.Mode]);
  AppendText(text, length, (ext->CheckFlags & kCheckCirrusTiming) ? "HS" : "NS");
  _RegSetValueEx(key, "Mode", 0, REG_SZ, text, kModeTextBytes);
}

}  // namespace

u8 SelectTransferMode(AdapterExtension* ext, u32 timingAllowed, u32 requestedMode, u32 windowSpeedOption) {
  ext->PreferWordIo = 0;
  ext->CheckFlags = 0;

  Selection s{};
  s.Ext = ext;
  s.TimingAllowed = timingAllowed;
  s.RequestedMode = requestedMode;
  s.WindowOption = windowSpeedOption;
  s.StartingSpeed = ext->OriginalWindowSpeed;
  s.Method = kMethodVadem;
  s.Mode = kModePio32;
  s.Error = kErrorNone;
  for (u32& t : s.T.Speed) t = kTrialFailed;
  s.T.Io = s.T.IoNoWait = s.T.IoCirrus = s.T.MtIo = s.T.MtMm = s.T.Time32 = s.T.Time16 = kTrialFailed;

  if (_RegCreateKey(HKEY_LOCAL_MACHINE, kTuningKey, &s.Key) != ERROR_SUCCESS) return static_cast<u8>(kModePio32);

  s.Flags = ReadTuningValue(s.Key, "Flags", kDefaultFlags);
  ext->NormalCommandTiming = ReadTuningValue(s.Key, "CmdT", kDefaultCommandTiming);

  if (requestedMode == kModePio16) ext->PreferWordIo = 1;
  PortWidthTrials(s);
  s.T.MtIo = TimeTransfer(ext, kPathPort);

  MeasureAndChoose(s);
  WriteOut(s);
  _RegCloseKey(s.Key);
  return static_cast<u8>(s.Mode);
}
