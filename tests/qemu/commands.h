// SCSI requests as the class drivers send them, run through the port layer, and their outcome.
#pragma once

#include "port_layer.h"

namespace qhost {

struct Cdb {
  u8 bytes[12] = {};
  u8 length = 0;
};
Cdb cdb6(u8 op, u8 b1, u8 b2, u8 b3, u8 b4, u8 b5 = 0);
Cdb cdb10(u8 op, u32 lba, u16 blocks, u8 b1 = 0, u8 b9 = 0);

struct Outcome {
  u8 srb_status = 0, scsi_status = 0;
  u32 transferred = 0;
  u8 sense_key = 0, asc = 0, ascq = 0;
  bool sense_valid = false;
  bool completed = false;
};
// Runs one request in slot 0 (data in, out or none) and fills `request` with its buffers.
Outcome execute(const Cdb& cdb, u32 flags, u32 length, Request& request, const u8* out_data = nullptr);
Outcome outcome_of(const Request& r, bool completed);
void say_outcome(const char* what, const Outcome& o);
// TEST UNIT READY until GOOD (a unit attention or "becoming ready" first is fine): true when ready.
bool wait_ready(const char* what);
u32 be32(const u8* p);
u16 be16(const u8* p);

}  // namespace qhost
