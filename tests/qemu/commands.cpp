// SCSI requests for the boots.
#include "commands.h"

#include "runtime.h"

namespace qhost {

Cdb cdb6(u8 op, u8 b1, u8 b2, u8 b3, u8 b4, u8 b5) {
  Cdb c;
  c.length = 6;
  c.bytes[0] = op;
  c.bytes[1] = b1;
  c.bytes[2] = b2;
  c.bytes[3] = b3;
  c.bytes[4] = b4;
  c.bytes[5] = b5;
  return c;
}

// Address and count are stored high byte first: block 0x00012345 becomes 00 01 23 45 in bytes 2 to
// 5, and a count of 128 becomes 00 80 in bytes 7 and 8. Byte 6 keeps the zero from Cdb's
// initialiser.
Cdb cdb10(u8 op, u32 lba, u16 blocks, u8 b1, u8 b9) {
  Cdb c;
  c.length = 10;
  c.bytes[0] = op;
  c.bytes[1] = b1;
  for (int i = 0; i < 4; ++i) c.bytes[2 + i] = static_cast<u8>(lba >> (24 - 8 * i));
  c.bytes[7] = static_cast<u8>(blocks >> 8);
  c.bytes[8] = static_cast<u8>(blocks);
  c.bytes[9] = b9;
  return c;
}

// Each byte is widened to u32 before its shift; as an int, a first byte of 0x80 or more would be
// shifted into the sign bit.
u32 be32(const u8* p) { return (u32{p[0]} << 24) | (u32{p[1]} << 16) | (u32{p[2]} << 8) | p[3]; }
u16 be16(const u8* p) { return static_cast<u16>((p[0] << 8) | p[1]); }

Outcome outcome_of(const Request& r, bool completed) {
  Outcome o;
  o.completed = completed;
  o.srb_status = r.srb->SrbStatus;
  o.scsi_status = r.srb->ScsiStatus;
  o.transferred = r.srb->DataTransferLength;
  // Sense bytes are read only when this flag is set; otherwise the key and codes stay 0.
  // srb_status keeps the flag, so callers mask it where it may be present.
  o.sense_valid = (o.srb_status & SRB_STATUS_AUTOSENSE_VALID) != 0;
  if (o.sense_valid) {
    o.sense_key = r.sense[2] & 0x0F;
    o.asc = r.sense[12];
    o.ascq = r.sense[13];
  }
  return o;
}

Outcome execute(const Cdb& cdb, u32 flags, u32 length, Request& request, const u8* out_data) {
  request = make_request(0, cdb.bytes, cdb.length, flags, length);
  // The copy has to follow make_request, which supplies the data buffer; out_data must hold length
  // bytes.
  if (out_data) memcpy(request.data, out_data, length);
  const bool done = run_request(request);
  return outcome_of(request, done);
}

void say_outcome(const char* what, const Outcome& o) {
  say("  %s: srb %02x scsi %02x, %u bytes", what, o.srb_status, o.scsi_status, o.transferred);
  if (o.sense_valid) say(", sense %x/%02x/%02x", o.sense_key, o.asc, o.ascq);
  say("\n");
}

// Each refused attempt also uses up a pending unit attention, so the next one can succeed. With 50
// ms between attempts the loop allows about a second, while a request that does not complete ends
// it at once.
bool wait_ready(const char* what) {
  for (int attempt = 0; attempt < 20; ++attempt) {
    Request r;
    const Outcome o = execute(cdb6(0x00, 0, 0, 0, 0), 0, 0, r);
    if (!o.completed) return false;
    if (o.srb_status == SRB_STATUS_SUCCESS) {
      say("  %s: ready after %d test unit ready\n", what, attempt + 1);
      return true;
    }
    say_outcome("test unit ready", o);
    stall_us(50000);
  }
  check(false, what, "not ready after 20 TEST UNIT READY");
  return false;
}

}  // namespace qhost
