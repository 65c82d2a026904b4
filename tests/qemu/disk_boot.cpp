// The ATA disk boot: READ CAPACITY, reads of the stamped sectors and writes across the LBA
// fields' byte boundaries, the multi-sector path with 64 KB requests, VERIFY, a request past the
// end, and a bus reset between requests. The image file is checked afterwards on the host side.
#include "boots.h"
#include "commands.h"
#include "disk_plan.h"
#include "runtime.h"

namespace qhost {

namespace {

using disk_plan::kSectorBytes;

bool matches(const u8* data, u32 lba, u32 count, disk_plan::Kind kind, const char* what) {
  u8 want[kSectorBytes];
  for (u32 i = 0; i < count; ++i) {
    disk_plan::fill(want, lba + i, kind);
    if (memcmp(data + i * kSectorBytes, want, kSectorBytes) != 0) {
      check(false, what, "sector %x holds other data (first word %x)", lba + i,
            *reinterpret_cast<const u32*>(data + i * kSectorBytes));
      return false;
    }
  }
  return true;
}

// What the sector should hold now: written, stamped, or zero.
disk_plan::Kind expected_kind(u32 lba, bool after_writes) {
  if (after_writes)
    for (const auto& w : disk_plan::kWritten)
      if (disk_plan::in(w, lba)) return disk_plan::kWrite;
  return disk_plan::kStamp;
}

bool read_and_compare(u32 lba, u16 count, bool after_writes, const char* what) {
  Request r;
  const Outcome o = execute(cdb10(0x28, lba, count), SRB_FLAGS_DATA_IN, count * kSectorBytes, r);
  if (o.srb_status != SRB_STATUS_SUCCESS || o.transferred != count * kSectorBytes) {
    say_outcome("read(10)", o);
    check(false, what, "READ(10) of %u sectors at %x", count, lba);
    return false;
  }
  for (u32 i = 0; i < count; ++i)
    if (!matches(r.data + i * kSectorBytes, lba + i, 1, expected_kind(lba + i, after_writes), what)) return false;
  return true;
}

bool write_planned(const disk_plan::Range& w) {
  u8 buffer[kSectorBytes];
  Request r = make_request(0, cdb10(0x2A, w.lba, static_cast<u16>(w.count)).bytes, 10, SRB_FLAGS_DATA_OUT,
                           w.count * kSectorBytes);
  for (u32 i = 0; i < w.count; ++i) {
    disk_plan::fill(buffer, w.lba + i, disk_plan::kWrite);
    memcpy(r.data + i * kSectorBytes, buffer, kSectorBytes);
  }
  const bool done = run_request(r);
  const Outcome o = outcome_of(r, done);
  if (o.srb_status != SRB_STATUS_SUCCESS) say_outcome("write(10)", o);
  return o.srb_status == SRB_STATUS_SUCCESS;
}

}  // namespace

void run_disk_boot() {
  Request r;
  Outcome o = execute(cdb6(0x12, 0, 0, 0, 36), SRB_FLAGS_DATA_IN, 36, r);
  check(o.srb_status == SRB_STATUS_SUCCESS && (r.data[0] & 0x1F) == 0, "INQUIRY: a direct-access device",
        "srb %02x, type %02x", o.srb_status, r.data[0]);
  check(wait_ready("the disk is ready"), "TEST UNIT READY");
  o = execute(cdb10(0x25, 0, 0), SRB_FLAGS_DATA_IN, 8, r);
  const u32 last = be32(r.data);
  // The driver reports the capacity of the disk's CHS geometry: QEMU gives a disk this large
  // 16383 cylinders, 16 heads and 63 sectors, short of the disk's LBA capacity. The blocks past
  // it are still reachable, and the boot writes some of them.
  check(o.srb_status == SRB_STATUS_SUCCESS && last == disk_plan::kChsSectors - 1 && be32(r.data + 4) == kSectorBytes,
        "READ CAPACITY: the CHS geometry's last sector, 512-byte blocks", "srb %02x, last %x (want %x), block %u",
        o.srb_status, last, disk_plan::kChsSectors - 1, be32(r.data + 4));

  bool ok = true;
  for (const auto& s : disk_plan::kStamped)
    ok = read_and_compare(s.lba, static_cast<u16>(s.count), false, "reads of the stamped sectors") && ok;
  check(ok, "reads of the stamped sectors, across each byte boundary of the LBA");

  ok = true;
  for (const auto& w : disk_plan::kWritten) {
    const bool written = write_planned(w);
    check(written, "WRITE(10)", "%u sectors at %x", w.count, w.lba);
    ok = ok && written;
  }
  for (const auto& s : disk_plan::kStamped)
    ok = read_and_compare(s.lba, static_cast<u16>(s.count), true, "writes across the LBA byte boundaries") && ok;
  ok = read_and_compare(0x2000, 128, true, "the 64 KB write read back") && ok;
  check(ok, "writes read back, across each byte boundary and in 64 KB");

  o = execute(cdb10(0x2F, 0x2000, 128), 0, 0, r);
  check(o.srb_status == SRB_STATUS_SUCCESS, "VERIFY(10) of 128 sectors", "srb %02x", o.srb_status);
  o = execute(cdb10(0x28, disk_plan::kSectors, 1), SRB_FLAGS_DATA_IN, kSectorBytes, r);
  say_outcome("read past the end", o);
  check(o.completed && (o.srb_status & 0x3F) != SRB_STATUS_SUCCESS, "READ(10) past the disk's end fails");

  // A bus reset between requests; the multi-sector path must work as before (a disk can lose its
  // multiple mode in a software reset, and the driver must set it again).
  check(reset_bus(), "HwResetBus between requests");
  wait_ready("the disk is ready after the reset");
  check(read_and_compare(0x2000, 128, true, "64 KB read after the bus reset"), "64 KB read after the bus reset");
  check(write_planned(disk_plan::kWritten[3]), "64 KB write after the bus reset");
  check(read_and_compare(0x2000, 128, true, "64 KB read back after the bus reset"), "64 KB read back after the bus reset");
}

}  // namespace qhost
