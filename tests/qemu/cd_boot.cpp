// The CD-ROM boot: the class driver's bring-up, the whole disc read and compared with the ISO,
// MODE SENSE(6) conversion, READ TOC, sense after a refused command, abort and bus reset while
// a 64 KB read is in flight.
#include "boots.h"
#include "commands.h"
#include "runtime.h"

namespace qhost {

namespace {

constexpr u32 kBlock = 2048;
constexpr u16 kChunk = 32;  // 64 KB, the adapter's largest transfer

// Stops at the first block that differs, so a bad read yields one failed check and not one per
// block; first serves only to turn the index into a disc block number for the message.
bool compare_blocks(const u8* got, const u8* want, u32 first, u32 blocks, const char* what) {
  for (u32 b = 0; b < blocks; ++b) {
    if (memcmp(got + b * kBlock, want + b * kBlock, kBlock) != 0) {
      // The scan needs no bound, because memcmp has just found a difference inside this block.
      u32 at = 0;
      while (got[b * kBlock + at] == want[b * kBlock + at]) ++at;
      check(false, what, "block %u differs from the ISO at byte %u (%02x, not %02x)", first + b, at,
            got[b * kBlock + at], want[b * kBlock + at]);
      return false;
    }
  }
  return true;
}

// INQUIRY comes first because a drive answers it even with a unit attention pending. READ CAPACITY
// would be refused in that state, so it waits until wait_ready has used the attention up.
void bring_up(u32 iso_blocks) {
  Request r;
  Outcome o = execute(cdb6(0x12, 0, 0, 0, 36), SRB_FLAGS_DATA_IN, 36, r);
  check(o.srb_status == SRB_STATUS_SUCCESS && (r.data[0] & 0x1F) == 5 && (r.data[1] & 0x80),
        "INQUIRY: a removable CD-ROM device", "srb %02x, type %02x, rmb %02x", o.srb_status, r.data[0], r.data[1]);
  // Bytes 8 to 35 of the reply are vendor (8), product (16) and revision (4), padded with spaces
  // and not terminated, hence 28 characters and a zero added here.
  char ident[29];
  memcpy(ident, r.data + 8, 28);
  ident[28] = 0;
  say("  inquiry: \"%s\", %u bytes\n", ident, o.transferred);
  check(wait_ready("TEST UNIT READY clears the unit attention"), "the drive becomes ready");
  o = execute(cdb10(0x25, 0, 0), SRB_FLAGS_DATA_IN, 8, r);
  // The drive answers with the number of the last block, not with a count: an ISO of 1000 blocks
  // must give 999.
  check(o.srb_status == SRB_STATUS_SUCCESS && be32(r.data) == iso_blocks - 1 && be32(r.data + 4) == kBlock,
        "READ CAPACITY: the ISO's last block, 2048-byte blocks", "srb %02x, last %u (want %u), block %u", o.srb_status,
        be32(r.data), iso_blocks - 1, be32(r.data + 4));
}

// Reports success once, after the last chunk, and leaves the loop at the first failure, which has
// already recorded its own failed check.
void whole_disc(const u8* iso, u32 iso_blocks) {
  bool ok = true;
  for (u32 lba = 0; lba < iso_blocks && ok; lba += kChunk) {
    // The last chunk is cut to what remains: 100 blocks are read as 32, 32, 32 and 4.
    const u16 n = static_cast<u16>(iso_blocks - lba < kChunk ? iso_blocks - lba : kChunk);
    Request r;
    const Outcome o = execute(cdb10(0x28, lba, n), SRB_FLAGS_DATA_IN, n * kBlock, r);
    // The byte count is checked as well as the status, since a request may end in success with
    // less data than was asked for.
    if (o.srb_status != SRB_STATUS_SUCCESS || o.transferred != n * kBlock) {
      say_outcome("read(10)", o);
      check(false, "READ(10) of the whole disc", "at block %u", lba);
      ok = false;
      break;
    }
    ok = compare_blocks(r.data, iso + lba * kBlock, lba, n, "READ(10) of the whole disc");
  }
  if (ok) check(true, "READ(10) of the whole disc equals the ISO block by block");
}

// The converted reply's header must not depend on the allocation length: its mode data length
// counts what the device has, not what was asked for.
void mode_sense() {
  // Page 0x3F asks for all pages at once, so its reply may begin with whichever page the drive
  // puts first.
  const u8 pages[] = {0x01, 0x0D, 0x0E, 0x2A, 0x3F};
  // 4 bytes hold just the mode header, 12 the header and one 8-byte block descriptor, and 255 is
  // the most that the one-byte allocation length can ask for.
  const u8 lengths[] = {4, 12, 28, 255};
  for (u8 page : pages) {
    u8 first_length = 0;
    bool ok = true;
    for (u8 alloc : lengths) {
      Request r;
      const Outcome o = execute(cdb6(0x1A, 0x00, page, 0, alloc), SRB_FLAGS_DATA_IN, alloc, r);
      if (o.srb_status != SRB_STATUS_SUCCESS) {
        // A page the drive does not have is refused at the first length already: ILLEGAL REQUEST,
        // from the sense data or from REQUEST SENSE.
        say_outcome("mode sense(6)", o);
        Request sense;
        execute(cdb6(0x03, 0, 0, 0, 18), SRB_FLAGS_DATA_IN, 18, sense);
        // When the request brought its own sense data, that is used; the REQUEST SENSE reply
        // counts only when it did not, because fetching the sense clears it in the drive.
        const u8 key = o.sense_valid ? o.sense_key : sense.data[2] & 0x0F;
        // A refusal is accepted only at the first length. A page that was returned in 4 bytes and
        // is then refused at 12 fails the check.
        ok = key == 5 && alloc == lengths[0] && o.scsi_status == SCSISTAT_CHECK_CONDITION;
        if (ok) say("  mode sense(6) page %02x: refused by the drive (ILLEGAL REQUEST)\n", page);
        else check(false, "MODE SENSE(6)", "page %02x, %u bytes: srb %02x, sense key %x", page, alloc, o.srb_status, key);
        // 0xFF marks a refused page, so that the summary line below is left out although ok may
        // still be true.
        first_length = 0xFF;
        break;
      }
      const u8 length = r.data[0], descriptors = r.data[3];
      // The first reply sets the value that the replies at the longer lengths must repeat.
      if (alloc == lengths[0]) first_length = length;
      if (length != first_length || o.transferred > alloc || (descriptors != 0 && descriptors != 8)) {
        check(false, "MODE SENSE(6)", "page %02x, %u bytes: mode data length %u (first %u), descriptors %u, %u moved",
              page, alloc, length, first_length, descriptors, o.transferred);
        ok = false;
        break;
      }
      if (alloc == 255 && page != 0x3F) {
        // The first page follows the 4-byte header and the descriptors: with one 8-byte descriptor
        // its code is at offset 12. The code is the low six bits, and a reply that ends before
        // that offset is not compared.
        const u32 at = 4u + descriptors;
        if (at < o.transferred && (r.data[at] & 0x3F) != page) {
          check(false, "MODE SENSE(6)", "page %02x came back as page %02x", page, r.data[at] & 0x3F);
          ok = false;
        }
      }
    }
    if (ok && first_length != 0xFF)
      say("  mode sense(6) page %02x: mode data length %u at every allocation length\n", page, first_length);
    check(ok, "MODE SENSE(6) converted, its length independent of the allocation length");
  }
}

// The TOC length leaves out its own two bytes: 2 for the first and last track numbers and 2 * 8
// for two descriptors make 18. Track 1's descriptor starts at byte 4 and the lead-out's at 12,
// each with its track number at +2 and its block address at +4.
void read_toc(u32 iso_blocks) {
  Request r;
  // 804 bytes are room for the 4-byte header and 100 descriptors; cdb10 puts the number in bytes 7
  // and 8, where READ TOC has its allocation length.
  Cdb c = cdb10(0x43, 0, 804);
  Outcome o = execute(c, SRB_FLAGS_DATA_IN, 804, r);
  const u32 length = be16(r.data);
  // One data track: the header, track 1 at block 0 and the lead-out at the disc's end.
  const bool ok = o.srb_status == SRB_STATUS_SUCCESS && r.data[2] == 1 && r.data[3] == 1 && length == 2 + 2 * 8 &&
                  r.data[4 + 2] == 1 && be32(r.data + 8) == 0 && r.data[12 + 2] == 0xAA && be32(r.data + 16) == iso_blocks;
  check(ok, "READ TOC: track 1 at 0, the lead-out at the disc's end", "srb %02x, length %u, tracks %u-%u, lead-out %u",
        o.srb_status, length, r.data[2], r.data[3], be32(r.data + 16));
  // 12 bytes hold the header and track 1 only, yet the length field must still say 18, as it
  // describes the whole TOC.
  o = execute(c = cdb10(0x43, 0, 12), SRB_FLAGS_DATA_IN, 12, r);
  check(o.srb_status == SRB_STATUS_SUCCESS && be16(r.data) == length, "READ TOC into 12 bytes keeps the full length",
        "srb %02x, length %u", o.srb_status, be16(r.data));
}

void refused_command(u32 iso_blocks) {
  Request r;
  const Outcome o = execute(cdb10(0x28, iso_blocks + 100, 1), SRB_FLAGS_DATA_IN, kBlock, r);
  say_outcome("read past the end", o);
  // The mask removes the flag bits, such as SRB_STATUS_AUTOSENSE_VALID, that may be set beside the
  // status code.
  check((o.srb_status & 0x3F) == SRB_STATUS_ERROR && o.scsi_status == SCSISTAT_CHECK_CONDITION,
        "READ(10) past the end is refused with CHECK CONDITION");
  check(!o.sense_valid || (o.sense_key == 5 && o.asc == 0x21), "its sense: ILLEGAL REQUEST, LBA out of range",
        "%x/%02x/%02x", o.sense_key, o.asc, o.ascq);
  const Outcome s = execute(cdb6(0x03, 0, 0, 0, 18), SRB_FLAGS_DATA_IN, 18, r);
  say_outcome("request sense", s);
  // If the failed read already delivered its sense, the drive may have none left, so key 0 passes
  // as well; otherwise this request must return 5/21 itself.
  const u8 key = r.data[2] & 0x0F, asc = r.data[12];
  check(s.srb_status == SRB_STATUS_SUCCESS && (r.data[0] & 0x7F) == 0x70 &&
            (o.sense_valid ? key == 0 || (key == 5 && asc == 0x21) : key == 5 && asc == 0x21),
        "REQUEST SENSE after the refused command", "response %02x, sense %x/%02x", r.data[0], key, asc);
}

// A 64 KB read is started; before it ends, an abort request (or HwResetBus) takes it back.
void interrupted_read(const u8* iso, bool by_abort) {
  const char* what = by_abort ? "abort during a 64 KB read" : "bus reset during a 64 KB read";
  const Cdb c = cdb10(0x28, 16, kChunk);
  const Request read = make_request(0, c.bytes, c.length, SRB_FLAGS_DATA_IN, kChunk * kBlock);
  const u32 resets_before = counters.resets_detected;
  // The read is only started here, not waited for, so it is still outstanding when the abort or
  // the reset is issued.
  start_request(read);
  if (by_abort) {
    // The abort uses slot 1 because slot 0 still belongs to the read.
    const Request abort = make_function(1, SRB_FUNCTION_ABORT_COMMAND);
    const bool done = run_request(abort);
    check(done && abort.srb->SrbStatus == SRB_STATUS_SUCCESS, what, "the abort request ends %02x", abort.srb->SrbStatus);
  } else {
    check(reset_bus(), what, "HwResetBus returned FALSE");
  }
  // Both ways of taking the read back must complete it with SRB_STATUS_BUS_RESET; the wait ends a
  // read that is never completed with completed false, and the check fails.
  const Outcome o = outcome_of(read, wait_request(read, 2000));
  check(o.completed && o.srb_status == SRB_STATUS_BUS_RESET, what, "the read ended %02x (completed %u)", o.srb_status,
        o.completed);
  say("  %s: resets detected %u\n", what, counters.resets_detected - resets_before);
  // A reset leaves a unit attention pending, which would fail the next read if it were not used up
  // first.
  wait_ready("the drive is ready again");
  Request r;
  // Repeating the same blocks shows that nothing of the interrupted transfer is left over in the
  // data path.
  const Outcome again = execute(c, SRB_FLAGS_DATA_IN, kChunk * kBlock, r);
  check(again.srb_status == SRB_STATUS_SUCCESS && compare_blocks(r.data, iso + 16 * kBlock, 16, kChunk, what),
        "the same read after it equals the ISO", "srb %02x", again.srb_status);
}

}  // namespace

// The order matters: bring_up clears the unit attention that would fail the later requests. The
// ISO must have at least 48 blocks, since interrupted_read compares blocks 16 to 47.
void run_cdrom_boot(const u8* iso, u32 iso_bytes) {
  const u32 blocks = iso_bytes / kBlock;
  say("CD-ROM: ISO of %u blocks\n", blocks);
  bring_up(blocks);
  whole_disc(iso, blocks);
  mode_sense();
  read_toc(blocks);
  refused_command(blocks);
  interrupted_read(iso, true);
  interrupted_read(iso, false);
}

}  // namespace qhost
