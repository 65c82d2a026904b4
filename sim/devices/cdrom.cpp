// The ATAPI CD-ROM model and its command table.
#include "sim/devices/cdrom.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace sim {

using namespace scsi;
using namespace command;

namespace {

// Carries out the packet commands of a CD-ROM drive against CdImage media, with one Disc state per
// logical unit. Handlers listed in kCommands check their fields and address, then finish with a
// check condition, a plain completion or a reply, or describe the wanted bytes in stream_ and call
// stream_sectors. That starts one data-in phase whose callback, fill_sectors, has make_sector
// produce sectors as chunks are asked for. The position and read_ahead_from in each Disc carry
// over between commands and decide how long the next access takes, so code that moves the head has
// to keep both in step.
std::uint32_t be32(const Cdb& c, unsigned at) {
  return std::uint32_t{c[at]} << 24 | std::uint32_t{c[at + 1]} << 16 | std::uint32_t{c[at + 2]} << 8 | c[at + 3];
}
std::uint32_t be16(const Cdb& c, unsigned at) { return std::uint32_t{c[at]} << 8 | c[at + 1]; }
void put16(std::vector<std::uint8_t>& v, unsigned at, std::uint32_t x) {
  v[at] = static_cast<std::uint8_t>(x >> 8);
  v[at + 1] = static_cast<std::uint8_t>(x);
}
void put32(std::vector<std::uint8_t>& v, unsigned at, std::uint32_t x) {
  for (unsigned i = 0; i < 4; ++i) v[at + i] = static_cast<std::uint8_t>(x >> (24 - 8 * i));
}
// MSF goes out in binary behind a zero byte, not in the BCD of a sector header: LBA 0 becomes 00
// 00 02 00.
void put_address(std::vector<std::uint8_t>& v, unsigned at, std::uint32_t lba, bool msf) {
  if (!msf) {
    put32(v, at, lba);
    return;
  }
  Msf m = lba_to_msf(lba);
  v[at] = 0;
  v[at + 1] = m.minute;
  v[at + 2] = m.second;
  v[at + 3] = m.frame;
}
// The high nibble is ADR 1 and the low one the control bits, where 4 marks a data track. A null
// track is reported as audio.
std::uint8_t control_of(const CdTrack* t) { return t && t->kind == CdTrackKind::Mode1 ? 0x14 : 0x10; }

// READ CD field selection (byte 9) for one sector of the given kind: the bytes it yields.
struct Fields {
  bool sync, header, user, edc_ecc;
  unsigned c2;
};
// This must agree with copy_fields byte for byte, since the stream's sector size comes from here.
// For Mode 1, all four fields make 12 + 4 + 2048 + 288 = 2352, and 294 C2 bytes raise that to
// 2646. For audio the user flag alone selects the whole sector.
std::uint32_t field_bytes(CdTrackKind kind, const Fields& f) {
  std::uint32_t n = f.c2;
  if (kind == CdTrackKind::Audio) return n + (f.user ? kCdRawSector : 0);
  return n + (f.sync ? 12 : 0) + (f.header ? 4 : 0) + (f.user ? kCdUserData : 0) + (f.edc_ecc ? 288 : 0);
}
// Writes the selected fields of one sector (field_bytes of them) to out.
void copy_fields(const std::uint8_t* raw, CdTrackKind kind, const Fields& f, std::uint8_t* out) {
  auto put = [&](const std::uint8_t* from, std::uint32_t n) {
    std::memcpy(out, from, n);
    out += n;
  };
  if (kind == CdTrackKind::Audio) {
    if (f.user) put(raw, kCdRawSector);
  } else {
    if (f.sync) put(raw, 12);
    if (f.header) put(raw + 12, 4);
    if (f.user) put(raw + 16, kCdUserData);
    if (f.edc_ecc) put(raw + 2064, kCdRawSector - 2064);
  }
  std::memset(out, 0, f.c2);  // no C2 errors
}

}  // namespace

DeviceTiming CdromConfig::default_timing() {
  DeviceTiming t;
  t.chunk_turnaround = 20 * kMicro;  // BSY between two chunks whose data is already in the buffer
  t.power_on = 50 * kMilli;
  t.reset = 1 * kMilli;
  t.command = 200 * kMicro;
  t.identify = 100 * kMicro;
  t.access = 90 * kMilli;        // average access of a 24x drive
  t.per_sector = 555 * kMicro;   // 24 x 75 sectors per second
  t.spin_up = 2 * kSecond;
  t.eject = 1 * kSecond;
  return t;
}

// Handlers such as read_capacity and read_toc use disc().medium without a null test, so they
// depend on kNeedsMedium. START STOP UNIT goes without it because loading has to work while the
// tray is open.
const PacketCommand CdromDrive::kCommands[] = {
    {0x00, "TEST UNIT READY", kNeedsMedium, handler(&CdromDrive::test_unit_ready)},
    {0x1B, "START STOP UNIT", 0, handler(&CdromDrive::start_stop)},
    {0x1E, "PREVENT ALLOW MEDIUM REMOVAL", 0, handler(&CdromDrive::prevent_allow)},
    {0x25, "READ CAPACITY", kNeedsMedium, handler(&CdromDrive::read_capacity)},
    {0x28, "READ(10)", kNeedsMedium, handler(&CdromDrive::read10)},
    {0x2B, "SEEK(10)", kNeedsMedium, handler(&CdromDrive::seek)},
    {0x42, "READ SUB-CHANNEL", kNeedsMedium, handler(&CdromDrive::read_subchannel)},
    {0x43, "READ TOC", kNeedsMedium, handler(&CdromDrive::read_toc)},
    {0x4E, "STOP PLAY/SCAN", 0, handler(&CdromDrive::stop_play_scan)},
    {0x55, "MODE SELECT(10)", 0, handler(&CdromDrive::mode_select)},
    {0x5A, "MODE SENSE(10)", 0, handler(&CdromDrive::mode_sense)},
    {0xA8, "READ(12)", kNeedsMedium, handler(&CdromDrive::read12)},
    {0xB9, "READ CD MSF", kNeedsMedium, handler(&CdromDrive::read_cd_msf)},
    {0xBA, "SCAN", kNeedsMedium, handler(&CdromDrive::scan)},
    {0xBE, "READ CD", kNeedsMedium, handler(&CdromDrive::read_cd)},
};

// The base class is initialised before config_, so the unit count is worked out while config still
// holds its values, and discs_ is sized once units() is known. An explicit units wins; otherwise a
// model beginning with QJ- gets two units and others one. power_on() comes last, after timing,
// media and identify data are set.
CdromDrive::CdromDrive(Clock& c, CdromConfig config, std::shared_ptr<CdImage> medium,
                       std::shared_ptr<CdImage> second_medium)
    : AtapiDevice(c, config.units ? config.units : (config.model.rfind("QJ-", 0) == 0 ? 2u : 1u), kCommands),
      config_(std::move(config)),
      discs_(units()) {
  timing = config_.timing;
  power_on_attention_ = config_.power_on_unit_attention;
  discs_[0].medium = std::move(medium);
  if (discs_.size() > 1) discs_[1].medium = std::move(second_medium);
  init_mode_pages();
  build_identify();
  power_on();
}

void CdromDrive::build_identify() {
  build_packet_identify(config_.word0, config_.serial, config_.firmware, config_.model, config_.identify_words);
}

std::vector<std::uint8_t> CdromDrive::inquiry_data(unsigned) const {
  return standard_inquiry(0x05, config_.vendor, config_.product, config_.revision);  // CD-ROM
}

// The disc counts as becoming ready until spin_up has passed. Read-ahead is dropped because those
// sectors came from the previous medium.
void CdromDrive::insert_medium(std::shared_ptr<CdImage> medium, unsigned lun) {
  Disc& d = unit(lun);
  d.medium = std::move(medium);
  d.tray_open = false;
  d.position = 0;
  d.read_ahead_from.reset();
  d.ready_at = clock.now() + timing.spin_up;
  set_unit_attention(lun, 0x28, 0x00);  // NOT READY TO READY CHANGE, MEDIUM MAY HAVE CHANGED
}

void CdromDrive::remove_medium(unsigned lun) {
  Disc& d = unit(lun);
  d.medium.reset();
  d.locked = false;
  d.read_ahead_from.reset();
}

bool CdromDrive::medium_not_ready(Sense& s) const {
  const Disc& d = unit(current_lun());
  // An ejected disc stays in d.medium, so the open tray has to be tested before the medium. A disc
  // of no sectors counts as absent, since read_capacity and read_subchannel compute sector_count()
  // - 1.
  if (d.tray_open) s = Sense{kNotReady, 0x3A, 0x02};       // medium not present, tray open
  else if (!d.medium || d.medium->sector_count() == 0) s = Sense{kNotReady, 0x3A, 0x01};  // no (readable) disc
  else if (clock.now() < d.ready_at) s = Sense{kNotReady, 0x04, 0x01};  // becoming ready
  else return false;
  return true;
}

void CdromDrive::on_finish() {
  AtapiDevice::on_finish();
  stream_.medium.reset();  // a medium taken out meanwhile is let go with the read
}

void CdromDrive::on_reset(bool power_on) {
  AtapiDevice::on_reset(power_on);
  stream_.medium.reset();
  for (Disc& d : discs_) d.read_ahead_from.reset();  // the buffer is dropped
}

void CdromDrive::move_head(std::uint32_t lba) {
  disc().position = lba;
  disc().read_ahead_from.reset();
}

Nanos CdromDrive::seek_time(std::uint32_t lba) const {
  return unit(current_lun()).position == lba ? 0 : timing.access;
}

// The two low bits of byte 4 choose the action: 2 ejects, 3 loads, and 0 or 1 just completes after
// dropping the read-ahead. Ejecting opens the tray but keeps the medium, so a later load finds the
// same disc, spins it up again and raises a unit attention.
void CdromDrive::start_stop(const Cdb& cdb) {
  bool load_eject = cdb[4] & 0x02, start = cdb[4] & 0x01;
  Disc& d = disc();
  d.read_ahead_from.reset();  // the spindle stops or the disc moves
  if (!load_eject) {
    complete_good(timing.command);
    return;
  }
  if (!start) {
    if (d.locked) {
      complete_check(kIllegalRequest, 0x53, 0x02, timing.command);  // medium removal prevented
      return;
    }
    d.tray_open = true;
    complete_good(timing.eject);
    return;
  }
  if (d.tray_open) {
    d.tray_open = false;
    if (d.medium) {
      d.ready_at = clock.now() + timing.eject + timing.spin_up;
      set_unit_attention(current_lun(), 0x28, 0x00);
    }
  }
  complete_good(timing.eject);
}

void CdromDrive::prevent_allow(const Cdb& cdb) {
  disc().locked = cdb[4] & 0x01;
  complete_good(timing.command);
}

void CdromDrive::read_capacity(const Cdb&) {
  std::vector<std::uint8_t> r(8, 0);
  put32(r, 0, disc().medium->sector_count() - 1);
  put32(r, 4, kCdUserData);
  reply(std::move(r), 8, timing.command);
}

void CdromDrive::read10(const Cdb& cdb) { read_user_blocks(be32(cdb, 2), be16(cdb, 7)); }
void CdromDrive::read12(const Cdb& cdb) { read_user_blocks(be32(cdb, 2), be32(cdb, 6)); }

void CdromDrive::read_user_blocks(std::uint32_t lba, std::uint32_t count) {
  Disc& d = disc();
  CdImage* image = d.medium.get();
  // The sum is taken in 64 bits, so a huge lba or count cannot wrap into range; past this test lba
  // + count fits 32 bits.
  if (std::uint64_t{lba} + count > image->sector_count()) {
    complete_check(kIllegalRequest, 0x21, 0x00, timing.command);  // LBA out of range
    return;
  }
  if (count == 0) {
    complete_good(timing.command);
    return;
  }
  // The walk goes track by track: b jumps to the last sector of its track and the increment lands
  // on the next one's first. An audio track in the range refuses the command before data moves.
  for (std::uint32_t b = lba; b < lba + count; ++b) {
    const CdTrack* t = image->track_at(b);
    if (!t || t->kind != CdTrackKind::Mode1) {
      complete_check(kIllegalRequest, 0x64, 0x00, timing.command);  // illegal mode for this track
      return;
    }
    b = t->start + t->length - 1;  // the rest of this track is Mode 1 as well
  }
  stream_.read_cd = false;
  stream_.size = d.block_length;
  stream_sectors(lba, count);
}

void CdromDrive::read_cd(const Cdb& cdb) {
  std::uint32_t count = std::uint32_t{cdb[6]} << 16 | std::uint32_t{cdb[7]} << 8 | cdb[8];
  read_cd_sectors(be32(cdb, 2), count, cdb);
}

void CdromDrive::read_cd_msf(const Cdb& cdb) {
  std::uint32_t start = msf_to_lba(Msf{cdb[3], cdb[4], cdb[5]});
  std::uint32_t end = msf_to_lba(Msf{cdb[6], cdb[7], cdb[8]});
  // End is exclusive: 00:02:00 to 00:02:10 reads ten sectors from LBA 0. A start before 00:02:00
  // wraps to a huge number, 00:01:74 becoming 0xFFFFFFFF, which the second test catches when end
  // has wrapped as well.
  if (end < start || start > 0x7FFFFFFF) {
    complete_check(kIllegalRequest, 0x24, 0x00, timing.command);
    return;
  }
  read_cd_sectors(start, end - start, cdb);
}

void CdromDrive::read_cd_sectors(std::uint32_t lba, std::uint32_t count, const Cdb& cdb) {
  Disc& d = disc();
  CdImage* image = d.medium.get();
  unsigned expected = (cdb[1] >> 2) & 7;
  unsigned c2 = (cdb[9] >> 1) & 3;
  if (expected > 5 || c2 == 3 || (cdb[10] & 0x07) != 0) {
    complete_check(kIllegalRequest, 0x24, 0x00, timing.command);  // invalid field in CDB
    return;
  }
  if (std::uint64_t{lba} + count > image->sector_count()) {
    complete_check(kIllegalRequest, 0x21, 0x00, timing.command);
    return;
  }
  if (count == 0) {
    complete_good(timing.command);
    return;
  }
  const CdTrack* first = image->track_at(lba);
  // The first track's kind binds the whole transfer, because field sizes depend on it and the
  // stream has a single sector size.
  CdTrackKind kind = first->kind;
  for (std::uint32_t b = lba; b < lba + count; ++b) {
    const CdTrack* t = image->track_at(b);
    bool fits = t->kind == kind && (expected == 0 || (expected == 1 && kind == CdTrackKind::Audio) ||
                                    (expected == 2 && kind == CdTrackKind::Mode1));
    if (!fits) {
      complete_check(kIllegalRequest, 0x64, 0x00, timing.command);
      return;
    }
    b = t->start + t->length - 1;
  }
  Fields f{(cdb[9] & 0x80) != 0, (cdb[9] & 0x20) != 0, (cdb[9] & 0x10) != 0, (cdb[9] & 0x08) != 0,
           c2 == 1 ? 294u : c2 == 2 ? 296u : 0u};
  // A data sector's fields must be contiguous: sync only before a header, EDC/ECC after headers
  // only with the user data between them. Real drives refuse the other combinations.
  bool header_code = (cdb[9] & 0x60) != 0;
  if (kind != CdTrackKind::Audio && ((f.sync && !f.header) || (f.edc_ecc && !f.user && header_code))) {
    complete_check(kIllegalRequest, 0x24, 0x00, timing.command);
    return;
  }
  const std::uint32_t size = field_bytes(kind, f);
  if (size == 0) {  // no fields selected: nothing moves
    // The delay has to be worked out before move_head overwrites the position it depends on.
    const Nanos t = timing.command + seek_time(lba);
    move_head(lba + count);
    complete_good(t);
    return;
  }
  stream_.read_cd = true;
  stream_.size = size;
  stream_.kind = kind;
  stream_.sync = f.sync, stream_.header = f.header, stream_.user = f.user, stream_.edc_ecc = f.edc_ecc;
  stream_.c2 = f.c2;
  stream_sectors(lba, count);
}

bool CdromDrive::make_sector(std::uint32_t index, std::uint8_t* sector) {
  CdImage& medium = *stream_.medium;
  const std::uint32_t block = stream_.lba + index;
  if (!stream_.read_cd) {
    return stream_.size == kCdRawSector ? medium.read_raw(block, sector) : medium.read_user(block, sector);
  }
  stream_.raw.resize(kCdRawSector);
  if (!medium.read_raw(block, stream_.raw.data())) return false;
  copy_fields(stream_.raw.data(), stream_.kind, Fields{stream_.sync, stream_.header, stream_.user, stream_.edc_ecc, stream_.c2},
              sector);
  return true;
}

// Whole sectors of a chunk are built in place; a sector split between two chunks is built once
// and kept for the next chunk.
bool CdromDrive::fill_sectors(std::uint32_t offset, std::uint32_t length, std::uint8_t* out) {
  const std::uint32_t size = stream_.size;
  for (std::uint32_t pos = offset; pos < offset + length;) {
    // With 2048-byte sectors, a first chunk of 3000 bytes gets sector 0 in place and 952 bytes of
    // sector 1 from split. The next chunk starts at 3000, finds split_index still 1 and copies
    // from byte 952 on without reading the medium again.
    const std::uint32_t s = pos / size, within = pos % size;
    const std::uint32_t n = std::min(size - within, offset + length - pos);
    if (n == size) {
      if (!make_sector(s, out)) return false;
    } else {
      if (s != stream_.split_index) {
        stream_.split.resize(size);
        if (!make_sector(s, stream_.split.data())) return false;
        stream_.split_index = s;
      }
      std::memcpy(out, stream_.split.data() + within, n);
    }
    pos += n;
    out += n;
  }
  return true;
}

// Sends count sectors from lba as one data-in phase, paced by the medium.
void CdromDrive::stream_sectors(std::uint32_t lba, std::uint32_t count) {
  Disc& d = disc();
  // Sharing ownership keeps the disc alive for the fill callback even if remove_medium runs during
  // the transfer.
  stream_.medium = d.medium;
  stream_.lba = lba;
  stream_.split_index = ~0u;
  const std::uint32_t size = stream_.size;
  DataIn in;
  in.length = count * size;
  in.fill = [this](std::uint32_t offset, std::uint32_t length, std::uint8_t* out) {
    return fill_sectors(offset, length, out);
  };
  in.first_delay = timing.command + seek_time(lba);
  in.per_block = timing.per_sector;
  in.block_bytes = size;
  if (d.read_ahead_from && lba == d.position) {
    // The sectors have been streaming into the buffer since the last read ended; once the buffer
    // was full the medium waited, so at most buffer_sectors of them are there already.
    const Nanos now = clock.now(), buffer = Nanos{config_.buffer_sectors} * timing.per_sector;
    // The later of the two moments caps the credit. If the buffer held 100 sectors at 555 us, that
    // would be 55.5 ms: with the last read ended 200 ms ago, streaming counts from 55.5 ms ago.
    // Zero is used while the clock has not yet run that long.
    in.streaming_since = std::max(*d.read_ahead_from, now > buffer ? now - buffer : 0);
  }
  // Read-ahead begins once the last requested sector has passed, count sector times after
  // streaming started. The position changes only after seek_time and the read-ahead test have used
  // the old value.
  const Nanos start = in.streaming_since.value_or(clock.now() + in.first_delay);
  d.position = lba + count;
  if (config_.read_ahead) d.read_ahead_from = start + Nanos{count} * timing.per_sector;
  send_data(std::move(in));
}

void CdromDrive::read_toc(const Cdb& cdb) {
  CdImage* image = disc().medium.get();
  bool msf = cdb[1] & 0x02;
  unsigned format = cdb[2] & 0x0F;
  // When the low nibble of byte 2 is zero, the format may sit in the top two bits of byte 9
  // instead, as older ATAPI hosts send it.
  if (format == 0) format = cdb[9] >> 6;
  const auto& tracks = image->tracks();
  std::uint8_t first = tracks.front().number, last = tracks.back().number;
  std::vector<std::uint8_t> r(4, 0);
  auto descriptor = [&](std::uint8_t number, std::uint8_t control, std::uint32_t lba) {
    std::size_t at = r.size();
    r.resize(at + 8, 0);
    r[at + 1] = control;
    r[at + 2] = number;
    put_address(r, static_cast<unsigned>(at + 4), lba, msf);
  };
  if (format == 0) {
    std::uint8_t start = cdb[6];
    // Track 0xAA is the lead-out, so it is let through although it exceeds the last track; the
    // loop below then skips the tracks and leaves just the lead-out descriptor.
    if (start > last && start != 0xAA) {
      complete_check(kIllegalRequest, 0x24, 0x00, timing.command);
      return;
    }
    for (const auto& t : tracks)
      if (start != 0xAA && t.number >= start) descriptor(t.number, control_of(&t), t.start);
    descriptor(0xAA, control_of(&tracks.back()), image->sector_count());
    r[2] = first;
    r[3] = last;
  } else if (format == 1) {
    descriptor(first, control_of(&tracks.front()), tracks.front().start);
    r[2] = 1;
    r[3] = 1;
  } else {
    complete_check(kIllegalRequest, 0x24, 0x00, timing.command);
    return;
  }
  // Filled in last because descriptors grow the reply. The length leaves out its own two bytes:
  // one track and the lead-out make 4 + 8 + 8 = 20 bytes, stored as 18.
  put16(r, 0, static_cast<std::uint32_t>(r.size() - 2));
  reply(std::move(r), be16(cdb, 7), timing.command);
}

void CdromDrive::read_subchannel(const Cdb& cdb) {
  Disc& d = disc();
  CdImage* image = d.medium.get();
  bool msf = cdb[1] & 0x02, subq = cdb[2] & 0x40;
  unsigned format = cdb[3];
  std::vector<std::uint8_t> r(4, 0);
  r[1] = d.audio_status;
  if (!subq) {
    reply(std::move(r), be16(cdb, 7), timing.command);
    return;
  }
  if (format == 1) {  // current position
    r.resize(16, 0);
    // After a read to the end of the disc, position equals sector_count and lies in no track, so
    // it is held to the last sector.
    std::uint32_t at = std::min(d.position, image->sector_count() - 1);
    const CdTrack* t = image->track_at(at);
    r[4] = 0x01;
    r[5] = control_of(t);
    r[6] = t ? t->number : 0;
    r[7] = 1;
    put_address(r, 8, at, msf);
    std::uint32_t rel = t ? at - t->start : 0;
    // Relative time starts at zero in the track, so put_address does not fit here: it would add
    // the 150-frame offset. Sector 4500 of a track gives 01:00:00.
    if (msf) {
      r[12] = 0;
      r[13] = static_cast<std::uint8_t>(rel / (60 * 75));
      r[14] = static_cast<std::uint8_t>(rel / 75 % 60);
      r[15] = static_cast<std::uint8_t>(rel % 75);
    } else {
      put32(r, 12, rel);
    }
  } else if (format == 2) {  // media catalog number
    r.resize(24, 0);
    r[4] = 0x02;
    if (!image->catalog.empty()) {
      r[8] = 0x80;
      for (std::size_t i = 0; i < 13 && i < image->catalog.size(); ++i) r[9 + i] = static_cast<std::uint8_t>(image->catalog[i]);
    }
  } else if (format == 3) {  // track ISRC
    const CdTrack* t = image->track_number(cdb[6]);
    if (!t) {
      complete_check(kIllegalRequest, 0x24, 0x00, timing.command);
      return;
    }
    r.resize(24, 0);
    r[4] = 0x03;
    r[5] = control_of(t);
    r[6] = t->number;
    if (t->kind == CdTrackKind::Audio && !image->isrc.empty()) {
      r[8] = 0x80;
      for (std::size_t i = 0; i < 12 && i < image->isrc.size(); ++i) r[9 + i] = static_cast<std::uint8_t>(image->isrc[i]);
    }
  } else {
    complete_check(kIllegalRequest, 0x24, 0x00, timing.command);
    return;
  }
  put16(r, 2, static_cast<std::uint32_t>(r.size() - 4));
  reply(std::move(r), be16(cdb, 7), timing.command);
}

void CdromDrive::seek(const Cdb& cdb) {
  std::uint32_t lba = be32(cdb, 2);
  if (lba >= disc().medium->sector_count()) {
    complete_check(kIllegalRequest, 0x21, 0x00, timing.command);
    return;
  }
  Nanos t = timing.command + seek_time(lba);
  move_head(lba);
  complete_good(t);
}

void CdromDrive::scan(const Cdb& cdb) {
  CdImage* image = disc().medium.get();
  std::uint32_t lba = 0;
  switch (cdb[9] >> 6) {
    case 0: lba = be32(cdb, 2); break;
    case 1: lba = msf_to_lba(Msf{cdb[3], cdb[4], cdb[5]}); break;
    case 2: {
      const CdTrack* t = image->track_number(cdb[5]);
      // An unknown track becomes an address beyond the end, so it shares the out-of-range refusal
      // below, as does an MSF before 00:02:00 once it has wrapped.
      lba = t ? t->start : 0xFFFFFFFF;
      break;
    }
    default:
      complete_check(kIllegalRequest, 0x24, 0x00, timing.command);
      return;
  }
  const CdTrack* t = lba < image->sector_count() ? image->track_at(lba) : nullptr;
  if (!t) {
    complete_check(kIllegalRequest, 0x21, 0x00, timing.command);
    return;
  }
  if (t->kind != CdTrackKind::Audio) {
    complete_check(kIllegalRequest, 0x64, 0x00, timing.command);
    return;
  }
  Nanos time = timing.command + seek_time(lba);
  move_head(lba);
  // The head moves once, to the start address, and the command completes; read_subchannel then
  // reports this status byte.
  disc().audio_status = 0x11;  // play (scan) in progress
  complete_good(time);
}

void CdromDrive::stop_play_scan(const Cdb&) {
  disc().audio_status = 0x15;
  complete_good(timing.command);
}

}  // namespace sim
