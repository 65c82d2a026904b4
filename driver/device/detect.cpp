// Device detection at discovery: what sits behind the task file (ATA disk, packet device or
// nothing), its identification block, the per-target flags derived from it, the disk geometry
// repairs and the multiple-block size.
#include "device/internal.h"
#include "host/port_driver.h"

namespace {

// IDENTIFY PACKET DEVICE word 0.
constexpr u16 kConfigCdbByInterrupt = 0x0020;  // the device asks for the packet by interrupt
constexpr u16 kConfigTypeMask = 0x0F00;
constexpr u16 kConfigTypeSequential = 0x0100;

constexpr u32 kPacketBlockSize = 2048;

// Byte count limit written before identification: 512 bytes, one identification block.
constexpr u8 kIdentifyByteCountHigh = 0x02;
constexpr u8 kIdentifyByteCountLow = 0x00;

constexpr u32 kIdentifyPasses = 4;
constexpr u32 kInitParamsPolls = 65535;
constexpr u32 kInitParamsStallUs = 20;
constexpr u32 kNoDevicePulseUs = 50000;

// SET MULTIPLE MODE takes its block size in one byte; 128 is the largest power of two that fits.
constexpr u32 kLargestMultipleBlock = 128;

inline u8 SelectFor(u32 target) { return static_cast<u8>(kSelectChs | (target << 4)); }

// Model prefixes, compared on the first three characters exactly as stored.
struct ModelPrefix {
  char Text[3];
};
constexpr ModelPrefix kPageInCdbModels[] = {{{'Y', 'G', 'T'}}, {{'R', 'V', 'Q'}}};
constexpr ModelPrefix kMultiUnitModel = {{'Q', 'J', '-'}};

// The first three model characters: word 27 holds characters 0 (high byte) and 1 (low byte),
// word 28 character 2 in its high byte.
bool ModelStartsWith(const AdapterExtension* ext, u32 target, const ModelPrefix& prefix) {
  const u16 first = IdentifyWord(ext, target, kWordModel);
  const u16 second = IdentifyWord(ext, target, kWordModel + 1);
  return static_cast<u8>(first >> 8) == static_cast<u8>(prefix.Text[0]) &&
         static_cast<u8>(first) == static_cast<u8>(prefix.Text[1]) &&
         static_cast<u8>(second >> 8) == static_cast<u8>(prefix.Text[2]);
}

// Rewrites the geometry of known odd disks and recomputes the cylinder count so that the
// capacity stays what the disk reported. Returns true when the geometry counts as remapped
// (the disk then gets no INITIALIZE DEVICE PARAMETERS and no multiple-block probe).
bool RepairGeometry(AdapterExtension* ext, u32 target) {
  const u32 cylinders = IdentifyWord(ext, target, kWordCylinders);
  const u32 heads = IdentifyWord(ext, target, kWordHeads) & 0xFF;
  const u32 sectors = IdentifyWord(ext, target, kWordSectors) & 0xFF;

  u32 newHeads = heads;
  u32 newSectors = sectors;
  bool changed = false;
  bool remapped = false;
  // The rows are tried in order, each on the values the rows before it left.
  if (newSectors == 53 && newHeads == 7) {
    newSectors = 52;
    newHeads = 14;
    changed = true;
  }
  if (newSectors == 53 && newHeads == 15) {
    newSectors = 52;
    changed = true;
  }
  if (newSectors == 54 && newHeads == 7) {
    newSectors = 63;
    newHeads = 16;
    changed = true;
    remapped = true;
  }
  if (ForcedGeometry == 1) {
    newSectors = 17;
    newHeads = 8;
    changed = true;
  }
  if (changed) {
    SetIdentifyWord(ext, target, kWordHeads, static_cast<u16>(newHeads));
    SetIdentifyWord(ext, target, kWordSectors, static_cast<u16>(newSectors));
  }
  // 65535 x 255 x 255 still fits in 32 bits. DetectDevice turns away a disk reporting 0 heads or
  // 0 sectors before it gets here and every row gives non-zero values; the test only guards.
  const u32 divisor = newHeads * newSectors;
  if (divisor != 0) {
    SetIdentifyWord(ext, target, kWordCylinders, static_cast<u16>(cylinders * heads * sectors / divisor));
  }
  return remapped;
}

// A disk without heads or sectors per track has no geometry to address it by: its capacity and
// every CHS address would divide by zero. Such a disk is kept out of use instead: it is marked
// absent (requests to it end in a selection timeout) while the adapter is still reported, as for
// a disk that refuses its geometry. Its identify words stay as it reported them.
bool HasUsableGeometry(const AdapterExtension* ext, u32 target) {
  return (IdentifyWord(ext, target, kWordHeads) & 0xFF) != 0 && (IdentifyWord(ext, target, kWordSectors) & 0xFF) != 0;
}

void SetUpDisk(AdapterExtension* ext, u32 target) {
  if (!HasUsableGeometry(ext, target)) {
    ext->DevicePresent[target] = 0;
    return;
  }
  if (RepairGeometry(ext, target)) return;

  WriteTaskFile(ext, kRegDriveHead, kSelectChs);
  if ((ReadAltStatus(ext) & kStatusErr) != 0) PulseReset(ext);

  if (!InitDiskGeometry(ext, target)) {
    ext->DevicePresent[target] = 0;
    return;
  }
  if (ext->NoMultiple == 0 && (IdentifyWord(ext, target, kWordMultiple) & 0xFF) != 0) {
    ProbeMultipleBlock(ext, target);
  } else {
    ext->MultipleBlockSectors[target] = 0;
  }
}

bool SetUpPacketDevice(AdapterExtension* ext, u32 target) {
  if (!ReadIdentify(ext, target, kCmdIdentifyPacket)) {
    ext->DevicePresent[target] = 0;
    return false;
  }
  ext->PacketDevice[target] = 1;
  ext->DevicePresent[target] = 1;
  ext->PageInCdbDrive[target] = 0;
  ext->ExtendTimeout[target] = 1;
  ext->MultiUnitDrive[target] = 0;
  ext->BlockSize[target] = kPacketBlockSize;
  for (const ModelPrefix& prefix : kPageInCdbModels) {
    if (ModelStartsWith(ext, target, prefix)) {
      ext->PageInCdbDrive[target] = 1;
      ext->ExtendTimeout[target] = 1;
    }
  }
  if (ModelStartsWith(ext, target, kMultiUnitModel)) ext->MultiUnitDrive[target] = 1;
  return true;
}

// Brings a device back that was not ready for IDENTIFY DEVICE. False when it turns out to be a
// packet device, does not hold its selection or does not become ready.
bool RecoverBeforeIdentify(AdapterExtension* ext, u32 target, u8 select) {
  ResetDevice(ext, target);
  WriteTaskFile(ext, kRegDriveHead, select);
  WaitNotBusy(ext, StatusPort::Alternate);
  if (HasPacketSignature(ext)) return false;
  PulseReset(ext);
  WriteTaskFile(ext, kRegDriveHead, select);
  if (ReadTaskFile(ext, kRegDriveHead) != select) return false;
  if (HasPacketSignature(ext)) return false;
  return IsReady(ReadAltStatus(ext));
}

}  // namespace

bool DetectDevice(AdapterExtension* ext) {
  constexpr u32 target = 0;
  ext->InterruptExpected = 0;
  ext->CurrentRequest = nullptr;
  bool found = false;

  WriteTaskFile(ext, kRegDriveHead, kSelectChs);
  if (ReadAltStatus(ext) != kStatusFloating) {
    bool packet = false;
    if (HasPacketSignature(ext)) {
      ResetDevice(ext, target);
      WaitNotBusy(ext, StatusPort::Alternate);
      packet = true;
    } else if (ReadIdentify(ext, target, kCmdIdentify)) {
      ext->DevicePresent[target] = 1;
      ext->PacketDevice[target] = 0;
      found = true;
      SetUpDisk(ext, target);
    } else {
      // IDENTIFY DEVICE failing is not final: a packet device shows its signature after a reset.
      ResetDevice(ext, target);
      WaitNotBusy(ext, StatusPort::Alternate);
      packet = HasPacketSignature(ext);
    }
    if (packet) found = SetUpPacketDevice(ext, target);
  }

  WriteTaskFile(ext, kRegDriveHead, kSelectChs);
  if (!found) {
    WriteDeviceControl(ext, kDevCtlReset);
    ScsiPortStallExecution(kNoDevicePulseUs);
    WriteDeviceControl(ext, IdleDeviceControl(ext));
  }
  return found;
}

bool ReadIdentify(AdapterExtension* ext, u32 target, u8 command) {
  // Only target 0 has room in the per-target arrays.
  if (target >= kTargets) return false;
  const u8 select = SelectFor(target);
  WriteTaskFile(ext, kRegDriveHead, select);
  u8 status = ReadTaskFile(ext, kRegStatus);

  if (command == kCmdIdentify && !IsReadyIgnoringErrors(status)) {
    if (!RecoverBeforeIdentify(ext, target, select)) return false;
  }

  WriteTaskFile(ext, kRegCylinderHigh, kIdentifyByteCountHigh);
  WriteTaskFile(ext, kRegCylinderLow, kIdentifyByteCountLow);

  bool sawDrq = false;
  for (u32 attempt = 0; attempt < 2 && !sawDrq; ++attempt) {
    if (attempt == 1) {
      // One retry after a reset; the byte count limit is not written again.
      ResetDevice(ext, target);
      status = ReadAltStatus(ext);
    }
    WaitNotBusy(ext, StatusPort::Alternate);
    WriteTaskFile(ext, kRegCommand, command);
    for (u32 pass = 0; pass < kIdentifyPasses; ++pass) {
      if (WaitForDrq(ext)) {
        status = ReadTaskFile(ext, kRegStatus);  // acknowledges the interrupt
        if (HasPacketSignature(ext)) return false;
        sawDrq = true;
        break;
      }
      if (command == kCmdIdentify && HasPacketSignature(ext)) return false;
      status = WaitNotBusy(ext, StatusPort::Alternate);
    }
  }

  if ((status & kStatusDrq) == 0) return false;
  if (command == kCmdIdentify && (status & kStatusErr) != 0) return false;

  WaitNotBusy(ext, StatusPort::Alternate);
  ReadWords16(ext, ext->IdentifyBuffer, kIdentifyWords);
  ScsiPortMoveMemory(ext->IdentifyData[target], ext->IdentifyBuffer, kIdentifyDataBytes);

  if (command == kCmdIdentifyPacket) {
    const u16 config = IdentifyWord(ext, target, kWordConfig);
    if ((config & kConfigCdbByInterrupt) != 0) ext->CdbByInterrupt[target] = 1;
    if ((config & kConfigTypeMask) == kConfigTypeSequential) ext->SequentialDevice[target] = 1;
  }
  DrainData(ext);
  return true;
}

bool InitDiskGeometry(AdapterExtension* ext, u32 target) {
  if (target >= kTargets) return false;
  const u8 heads = static_cast<u8>(IdentifyWord(ext, target, kWordHeads));
  const u8 sectors = static_cast<u8>(IdentifyWord(ext, target, kWordSectors));
  // Bits 7 and 5 stay clear in this one selection.
  WriteTaskFile(ext, kRegDriveHead, static_cast<u8>((target << 4) | static_cast<u8>(heads - 1)));
  WriteTaskFile(ext, kRegSectorCount, sectors);
  WriteTaskFile(ext, kRegCommand, kCmdInitParams);
  for (u32 poll = 0; poll < kInitParamsPolls; ++poll) {
    const u8 status = ReadAltStatus(ext);
    if ((status & kStatusErr) != 0) return false;
    if (IsReady(status)) return true;
    ScsiPortStallExecution(kInitParamsStallUs);
  }
  return false;
}

void ProbeMultipleBlock(AdapterExtension* ext, u32 target) {
  if (target >= kTargets) return;
  // The doubling stops at 128 whatever the option allows: a larger size does not fit the
  // command's count byte (256 would go out as 0), so the size recorded is always one the device
  // accepted and at most 128.
  u32 limit = ext->MultipleLimit;
  if (limit > kLargestMultipleBlock) limit = kLargestMultipleBlock;

  WriteDeviceControl(ext, kDevCtlNoInt);  // polled: interrupts off
  WriteTaskFile(ext, kRegDriveHead, SelectFor(target));
  u32 size = 2;
  for (;;) {
    WriteTaskFile(ext, kRegSectorCount, static_cast<u8>(size));
    WriteTaskFile(ext, kRegCommand, kCmdSetMultiple);
    if ((WaitNotBusy(ext, StatusPort::Primary) & kStatusErr) != 0) break;
    size *= 2;
    if (size > limit) break;
  }
  // Set the device to the last size it accepted (1 when it refused 2), and confirm it.
  size /= 2;
  if (size != 0) {
    WriteTaskFile(ext, kRegSectorCount, static_cast<u8>(size));
    WriteTaskFile(ext, kRegCommand, kCmdSetMultiple);
    if ((WaitNotBusy(ext, StatusPort::Primary) & kStatusErr) != 0) size = 0;
  }
  WriteDeviceControl(ext, IdleDeviceControl(ext));
  ext->MultipleBlockSectors[target] = static_cast<u8>(size);
}

// A software reset may take the device back to its power-on multiple mode (several drives turn
// it off): the size found at detection is set again, so that the device and the data phase agree
// on the sectors per DRQ block. A device that no longer takes it is read sector by sector.
void RestoreMultipleBlock(AdapterExtension* ext, u32 target) {
  if (target >= kTargets || ext->MultipleBlockSectors[target] == 0) return;
  WriteDeviceControl(ext, kDevCtlNoInt);  // polled: interrupts off
  WriteTaskFile(ext, kRegDriveHead, SelectFor(target));
  WriteTaskFile(ext, kRegSectorCount, ext->MultipleBlockSectors[target]);
  WriteTaskFile(ext, kRegCommand, kCmdSetMultiple);
  if ((WaitNotBusy(ext, StatusPort::Primary) & (kStatusBsy | kStatusErr)) != 0) ext->MultipleBlockSectors[target] = 0;
  WriteDeviceControl(ext, IdleDeviceControl(ext));
}
