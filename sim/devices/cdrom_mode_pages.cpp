// MODE SENSE(10) and MODE SELECT(10) of the CD-ROM model, and its mode pages.
#include <algorithm>

#include "sim/devices/cdrom.h"

namespace sim {

using namespace scsi;

namespace {

// Answers MODE SENSE(10) and MODE SELECT(10) from one table of page definitions, each pairing a
// page's defaults with a mask of its changeable bits. The current values live in pages_, which
// init_mode_pages must fill before either command runs. mode_sense appends the chosen view of the
// pages to an eight-byte header, while mode_select checks a parameter list against the masks and
// stores it only if the whole list passes. Page values are shared by the drive's units, but the
// block length belongs to the addressed unit.
std::uint32_t be16(const Cdb& c, unsigned at) { return std::uint32_t{c[at]} << 8 | c[at + 1]; }
void put16(std::vector<std::uint8_t>& v, unsigned at, std::uint32_t x) {
  v[at] = static_cast<std::uint8_t>(x >> 8);
  v[at + 1] = static_cast<std::uint8_t>(x);
}

// Mode pages: default values and the bytes a MODE SELECT may change.
struct PageDef {
  std::uint8_t code;
  // Both vectors have the page's full length, code and length bytes included, so defaults[1] is
  // the size minus 2. A set bit in changeable marks a bit the host may alter.
  std::vector<std::uint8_t> defaults, changeable;
};
const std::vector<PageDef>& page_defs() {
  // Built once and kept, so the pointers page_def() hands out stay valid.
  static const std::vector<PageDef> defs = {
      {0x01, {0x01, 0x06, 0x00, 0x05, 0x00, 0x00, 0x00, 0x00}, {0, 0, 0xFF, 0xFF, 0, 0, 0, 0}},  // read error recovery
      {0x0D, {0x0D, 0x06, 0x00, 0x00, 0x00, 0x3C, 0x00, 0x4B}, {0, 0, 0, 0x0F, 0, 0, 0, 0}},      // CD device parameters
      {0x0E,  // CD audio control: ports 0 and 1 on channels 0 and 1 at full volume
       {0x0E, 0x0E, 0x04, 0x00, 0, 0, 0, 0, 0x01, 0xFF, 0x02, 0xFF, 0, 0, 0, 0},
       {0, 0, 0x06, 0, 0, 0, 0, 0, 0x0F, 0xFF, 0x0F, 0xFF, 0, 0, 0, 0}},
      {0x2A,  // capabilities: 24x (4224 KB/s), audio play, lock, eject, tray loader
       {0x2A, 0x12, 0x00, 0x00, 0x71, 0x63, 0x29, 0x03, 0x10, 0x80, 0x01, 0x00, 0x00, 0x80, 0x10, 0x80, 0, 0, 0, 0},
       std::vector<std::uint8_t>(20, 0)},
  };
  return defs;
}
const PageDef* page_def(std::uint8_t code) {
  for (auto& d : page_defs())
    if (d.code == code) return &d;
  return nullptr;
}

}  // namespace

void CdromDrive::init_mode_pages() {
  for (auto& d : page_defs()) pages_[d.code] = d.defaults;
}

// control 1 gives the change mask, 2 the defaults and anything else the current values. The code
// must be in page_defs(), since def is not checked here; mode_sense sees to that.
std::vector<std::uint8_t> CdromDrive::mode_page(std::uint8_t code, unsigned control) const {
  const PageDef* def = page_def(code);
  if (control == 1) return def->changeable;
  if (control == 2) return def->defaults;
  return pages_.at(code);
}

void CdromDrive::mode_sense(const Cdb& cdb) {
  unsigned control = cdb[2] >> 6;
  std::uint8_t code = cdb[2] & 0x3F;
  if (control == 3) {
    complete_check(kIllegalRequest, 0x39, 0x00, timing.command);  // saving parameters not supported
    return;
  }
  // Code 0x3F asks for all pages, so it passes without a definition of its own.
  if (code != 0x3F && !page_def(code)) {
    complete_check(kIllegalRequest, 0x24, 0x00, timing.command);
    return;
  }
  std::vector<std::uint8_t> r(8, 0);
  const Disc& d = disc();
  bool audio_only = d.medium && std::all_of(d.medium->tracks().begin(), d.medium->tracks().end(),
                                            [](auto& t) { return t.kind == CdTrackKind::Audio; });
  bool mixed = d.medium && !audio_only && std::any_of(d.medium->tracks().begin(), d.medium->tracks().end(),
                                                      [](auto& t) { return t.kind == CdTrackKind::Audio; });
  // The order matters: an open tray is reported before a missing medium, and both before the
  // disc's contents.
  r[2] = d.tray_open ? 0x71 : !d.medium ? 0x70 : audio_only ? 0x02 : mixed ? 0x03 : 0x01;  // medium type
  for (auto& def : page_defs()) {
    if (code != 0x3F && def.code != code) continue;
    auto p = mode_page(def.code, control);
    r.insert(r.end(), p.begin(), p.end());
  }
  // The length field does not count its own two bytes: page 0x01 alone gives 8 + 8 - 2 = 14.
  put16(r, 0, static_cast<std::uint32_t>(r.size() - 2));  // block descriptor length (6-7) stays 0
  reply(std::move(r), be16(cdb, 7), timing.command);
}

void CdromDrive::mode_select(const Cdb& cdb) {
  if (!(cdb[1] & 0x10) || (cdb[1] & 0x01)) {  // page format required, saving not supported
    complete_check(kIllegalRequest, 0x24, 0x00, timing.command);
    return;
  }
  std::uint32_t length = be16(cdb, 7);
  // An empty parameter list is a valid request that changes nothing.
  if (length == 0) {
    complete_good(timing.command);
    return;
  }
  if (length < 8) {
    complete_check(kIllegalRequest, 0x1A, 0x00, timing.command);  // parameter list length error
    return;
  }
  std::uint8_t cdb_page = cdb[2];
  receive_data(length, timing.command, [this, cdb_page](std::vector<std::uint8_t> p) {
    const Sense bad{kIllegalRequest, 0x26, 0x00};  // invalid field in parameter list
    std::uint32_t descriptors = std::uint32_t{p[6]} << 8 | p[7];
    if (descriptors != 0 && descriptors != 8) return complete_check(bad, timing.command);
    std::optional<std::uint32_t> new_block;
    std::size_t at = 8;
    if (descriptors == 8) {
      if (p.size() < 16) return complete_check(bad, timing.command);
      // The block length is the descriptor's last three bytes: 00 08 00 is 2048.
      std::uint32_t bl = std::uint32_t{p[13]} << 16 | std::uint32_t{p[14]} << 8 | p[15];
      if (bl != kCdUserData && bl != kCdRawSector) return complete_check(bad, timing.command);
      new_block = bl;
      at = 16;
    }
    if (config_.page_code_in_cdb && at < p.size() && cdb_page != (p[at] & 0x3F))
      return complete_check(kIllegalRequest, 0x24, 0x00, timing.command);
    // Changes go into a copy, so a bad later page leaves earlier ones unapplied.
    auto pages = pages_;
    while (at < p.size()) {
      if (at + 2 > p.size()) return complete_check(bad, timing.command);
      const PageDef* def = page_def(p[at] & 0x3F);
      std::size_t len = std::size_t{p[at + 1]} + 2;
      if (!def || len != def->defaults.size() || at + len > p.size()) return complete_check(bad, timing.command);
      auto& current = pages[def->code];
      for (std::size_t i = 2; i < len; ++i) {
        std::uint8_t changed = p[at + i] ^ current[i];
        // With mask 0x0F, changing 0x00 to 0x05 passes, but 0x15 also flips bit 4 and is refused.
        if (changed & ~def->changeable[i]) return complete_check(bad, timing.command);
        current[i] = p[at + i];
      }
      at += len;
    }
    pages_ = std::move(pages);
    if (new_block) disc().block_length = *new_block;
    complete_good(timing.command);
  });
}

}  // namespace sim
