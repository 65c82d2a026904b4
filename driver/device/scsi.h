// SCSI and MMC operation codes the driver looks at, shared by dispatch, packet issue,
// translation, interrupt service, error mapping and disk emulation.
#pragma once

#include "host/types.h"

constexpr u8 kOpTestUnitReady = 0x00;
constexpr u8 kOpRequestSense = 0x03;
constexpr u8 kOpFormatUnit = 0x04;
constexpr u8 kOpRead6 = 0x08;
constexpr u8 kOpSeek6 = 0x0B;
constexpr u8 kOpInquiry = 0x12;
constexpr u8 kOpModeSelect6 = 0x15;
constexpr u8 kOpModeSense6 = 0x1A;
constexpr u8 kOpStartStopUnit = 0x1B;
constexpr u8 kOpPreventAllowRemoval = 0x1E;
constexpr u8 kOpReadCapacity = 0x25;
constexpr u8 kOpRead10 = 0x28;
constexpr u8 kOpWrite10 = 0x2A;
constexpr u8 kOpSeek10 = 0x2B;
constexpr u8 kOpWriteVerify10 = 0x2E;
constexpr u8 kOpVerify10 = 0x2F;
constexpr u8 kOpReadSubChannel = 0x42;
constexpr u8 kOpModeSelect10 = 0x55;
constexpr u8 kOpModeSense10 = 0x5A;
constexpr u8 kOpReadCdMsf = 0xB9;
constexpr u8 kOpReadCd = 0xBE;
// Vendor operation codes the host's CD class driver sends; the driver translates them.
constexpr u8 kOpVendorCd = 0xCD;
constexpr u8 kOpVendorCdda1 = 0xD4;    // CD-DA read
constexpr u8 kOpVendorCdda2 = 0xD8;    // CD-DA read
constexpr u8 kOpVendorCddaMsf = 0xD9;  // CD-DA read by MSF address
