// Task-file access: the register map, status bits, the card's control-register sequences, the
// bounded waits and the device and channel resets.
#pragma once

#include "miniport/adapter.h"

// Task-file registers, offsets from CommandBlock.
constexpr u32 kRegData = 0;
constexpr u32 kRegError = 1;          // read
constexpr u32 kRegFeatures = 1;       // write
constexpr u32 kRegInterruptReason = 2;  // read, packet devices
constexpr u32 kRegSectorCount = 2;    // write
constexpr u32 kRegSectorNumber = 3;
constexpr u32 kRegCylinderLow = 4;    // Byte Count Low on packet devices
constexpr u32 kRegCylinderHigh = 5;   // Byte Count High on packet devices
constexpr u32 kRegByteCountLow = 4;
constexpr u32 kRegByteCountHigh = 5;
constexpr u32 kRegDriveHead = 6;
constexpr u32 kRegStatus = 7;         // read: acknowledges the device's interrupt
constexpr u32 kRegCommand = 7;        // write

// Control ports, offsets from ControlBlock.
constexpr u32 kRegAltStatus = 0;      // read
constexpr u32 kRegDeviceControl = 0;  // write
constexpr u32 kRegCardControl = 1;

// Status bits.
constexpr u8 kStatusBsy = 0x80;
constexpr u8 kStatusDrdy = 0x40;
constexpr u8 kStatusDf = 0x20;
constexpr u8 kStatusDsc = 0x10;
constexpr u8 kStatusDrq = 0x08;
constexpr u8 kStatusCorr = 0x04;
constexpr u8 kStatusIdx = 0x02;
constexpr u8 kStatusErr = 0x01;
constexpr u8 kStatusFloating = 0xFF;  // nothing answers on the bus

// Interrupt reason bits (packet devices).
constexpr u8 kReasonCoD = 0x01;
constexpr u8 kReasonIo = 0x02;

// Packet-device signature in Cylinder Low / High.
constexpr u8 kSignatureLow = 0x14;
constexpr u8 kSignatureHigh = 0xEB;

// Drive/Head selections.
constexpr u8 kSelectChs = 0xA0;
constexpr u8 kSelectLba = 0xE0;

// Device Control values (bit 3 always written as 1).
constexpr u8 kDevCtlReset = 0x0E;  // SRST, interrupts off
constexpr u8 kDevCtlNoInt = 0x0A;  // nIEN
constexpr u8 kDevCtlInt = 0x08;

// ATA and ATAPI command codes.
constexpr u8 kCmdDeviceReset = 0x08;
constexpr u8 kCmdReadSectors = 0x20;
constexpr u8 kCmdWriteSectors = 0x30;
constexpr u8 kCmdReadVerify = 0x40;
constexpr u8 kCmdInitParams = 0x91;
constexpr u8 kCmdPacket = 0xA0;
constexpr u8 kCmdIdentifyPacket = 0xA1;
constexpr u8 kCmdVendorFormat = 0xC2;
constexpr u8 kCmdReadMultiple = 0xC4;
constexpr u8 kCmdWriteMultiple = 0xC5;
constexpr u8 kCmdSetMultiple = 0xC6;
constexpr u8 kCmdGetMediaStatus = 0xDA;
constexpr u8 kCmdMediaLock = 0xDE;
constexpr u8 kCmdMediaUnlock = 0xDF;
constexpr u8 kCmdIdentify = 0xEC;
constexpr u8 kCmdMediaEject = 0xED;

// CardControl bytes and read-back bits.
constexpr u8 kCardPowered = 0x02;      // read-back bit 1
constexpr u8 kCardBurstAssist = 0x08;  // read-back bit 3, right after 0x10

// Kinds of data transfer, each with its CardControl code.
enum class BurstKind : u8 {
  Pio16 = 0x50,
  Mmio = 0x51,
  Pio32 = 0x52,
};

// Task-file and control port access through the port driver.
u8 ReadTaskFile(AdapterExtension* ext, u32 reg);
void WriteTaskFile(AdapterExtension* ext, u32 reg, u8 value);
u8 ReadAltStatus(AdapterExtension* ext);
void WriteDeviceControl(AdapterExtension* ext, u8 value);
u8 ReadCardControl(AdapterExtension* ext);
void WriteCardControl(AdapterExtension* ext, u8 value);
u16* DataPort16(AdapterExtension* ext);
u32* DataPort32(AdapterExtension* ext);

// The ready tests.
inline bool IsReady(u8 status) { return (status & 0xFD) == 0x50; }
inline bool IsReadyIgnoringErrors(u8 status) { return (status & 0xFC) == 0x50; }

bool HasPacketSignature(AdapterExtension* ext);
u8 IdleDeviceControl(const AdapterExtension* ext);

// CardControl sequences.
void BeginBurst(AdapterExtension* ext, BurstKind kind);
void EndBurst(AdapterExtension* ext, BurstKind kind);
void CardIdle(AdapterExtension* ext);
void ReleaseCard(AdapterExtension* ext);
void BeginTrial(AdapterExtension* ext, BurstKind kind);
void EndTrial(AdapterExtension* ext);
bool PowerUpCard(AdapterExtension* ext);
bool ReviveCard(AdapterExtension* ext);

// Words through the 16-bit data port, inside a 16-bit burst bracket.
void ReadWords16(AdapterExtension* ext, void* buffer, u32 words);
void WriteWords16(AdapterExtension* ext, void* buffer, u32 words);

// Reads words from the data port to DataPointer inside the burst bracket of its kind: as
// doublewords in the 32-bit mode when the count is even, otherwise as 16-bit words. DataPointer is
// not moved.
void ReadDataBlock(AdapterExtension* ext, u32 words);

// Writes words from DataPointer to the data port inside the burst bracket of its kind: as
// doublewords in the 32-bit mode when the count is even (an odd count would lose its last word),
// otherwise as 16-bit words (the memory-window mode writes through the port too). DataPointer is
// not moved.
void WriteDataBlock(AdapterExtension* ext, u32 words);

// Bounded waits. WaitNotBusy returns the last status read; the caller judges it.
enum class StatusPort : u8 { Alternate, Primary };

// One bounded poll of a status register, its counts the caller's own: reads until
// (status & Mask) == Wanted, at most Reads times, with a stall of StallMicros after each read
// that misses (or, with StallFirst, before every read).
struct StatusPoll {
  u8 Mask;
  u8 Wanted;
  u32 Reads;
  u32 StallMicros;
  bool StallFirst = false;
};
// The last status read (all ones when there were no reads); the caller judges it.
u8 PollStatus(AdapterExtension* ext, const StatusPoll& poll, StatusPort port = StatusPort::Alternate);
u8 WaitNotBusy(AdapterExtension* ext, StatusPort port = StatusPort::Alternate);
bool WaitForDrq(AdapterExtension* ext);
// Reads and drops words while DRQ shows; returns the number of words read (65536 = never let go).
u32 DrainData(AdapterExtension* ext);

// Resets.
void ResetDevice(AdapterExtension* ext, u32 target);
bool ResetChannel(AdapterExtension* ext);
void PulseReset(AdapterExtension* ext);
