// Hostile requests against the well-behaved models: a CD-ROM drive with a stamped disc, or an
// ATA disk (fixed or removable) with a stamped medium, on a machine with options and a transfer
// mode the input chooses. Each request's CDB bytes and length, data length, direction flags,
// buffer and sense sizes, target, LUN, host request and fragments come from the input, with bus
// resets, medium changes and ejections in between. Beyond the sanitizers: every request
// completes exactly once within its bound; the fault lists stay empty; a read never writes the
// medium; a read reported as a success holds the medium's data; a write reported as a success
// left the medium holding the buffer. Inputs whose first byte has bit 3 set also stretch the
// requests: the memory window with fragment lists that cover less than the transfer, and data-out
// commands whose CDB asks for more than the buffer holds; such a request must end by the driver,
// never only by the port layer's time-out.
#include <algorithm>
#include <cstdint>
#include <memory>

#include "driver/miniport/adapter.h"
#include "fuzz/support/oracle.h"
#include "fuzz/support/setup.h"
#include "sim/devices/ata_disk.h"
#include "sim/devices/cd_image.h"
#include "sim/devices/cdrom.h"
#include "sim/machine/machine.h"
#include "tests/support/adapter_record.h"

namespace {

constexpr unsigned kMostRequests = 12;
constexpr std::uint32_t kDiscBlocks = 96;
constexpr std::uint64_t kDiskBlocks = 2048;

// A medium that counts its writes.
class WatchedImage : public sim::BlockImage {
 public:
  explicit WatchedImage(std::uint64_t blocks) : inner_(blocks, 512) {}
  std::uint32_t block_size() const override { return inner_.block_size(); }
  std::uint64_t block_count() const override { return inner_.block_count(); }
  bool read(std::uint64_t block, std::uint8_t* out) override { return inner_.read(block, out); }
  bool write(std::uint64_t block, const std::uint8_t* in) override {
    ++writes;
    lowest = std::min(lowest, block);
    highest = std::max(highest, block);
    return inner_.write(block, in);
  }
  void forget() {
    lowest = UINT64_MAX;
    highest = 0;
  }
  bool writable() const override { return true; }
  unsigned writes = 0;
  std::uint64_t lowest = UINT64_MAX, highest = 0;  // blocks written since forget()

 private:
  sim::StampedImage inner_;
};

struct Lba {
  std::uint32_t first = 0, count = 0;
};
// The blocks a READ or WRITE of the usual forms addresses.
Lba Addressed(const SCSI_REQUEST_BLOCK& srb) {
  const std::uint8_t* c = srb.Cdb;
  switch (c[0]) {
    case 0x08: case 0x0A:
      return {static_cast<std::uint32_t>((c[1] & 0x1F) << 16 | c[2] << 8 | c[3]), c[4] ? c[4] : 256u};
    case 0x28: case 0x2A: case 0x2E:
      return {static_cast<std::uint32_t>(c[2] << 24 | c[3] << 16 | c[4] << 8 | c[5]),
              static_cast<std::uint32_t>(c[7] << 8 | c[8])};
    default:
      return {static_cast<std::uint32_t>(c[2] << 24 | c[3] << 16 | c[4] << 8 | c[5]),
              static_cast<std::uint32_t>(c[6] << 24 | c[7] << 16 | c[8] << 8 | c[9])};
  }
}

// Makes a data-out command ask for more than its buffer holds, where its CDB has a length field;
// true when it did.
bool AskForMore(SCSI_REQUEST_BLOCK& srb, fuzz::Input& in) {
  std::uint8_t* c = srb.Cdb;
  const std::uint32_t beyond = srb.DataTransferLength + 1 + in.below(256);
  switch (srb.CdbLength >= 10 ? c[0] : 0) {
    case 0x55:  // MODE SELECT(10): the list length in bytes
      c[7] = static_cast<std::uint8_t>(beyond >> 8);
      c[8] = static_cast<std::uint8_t>(beyond);
      return true;
    case 0x2A:
    case 0x2E: {  // WRITE(10), WRITE AND VERIFY(10): blocks
      const std::uint32_t blocks = srb.DataTransferLength / 512 + 1 + in.below(4);
      c[7] = static_cast<std::uint8_t>(blocks >> 8);
      c[8] = static_cast<std::uint8_t>(blocks);
      return true;
    }
    default:
      break;
  }
  if (srb.CdbLength >= 6 && (c[0] == 0x15 || c[0] == 0x0A)) {  // MODE SELECT(6), WRITE(6)
    c[4] = static_cast<std::uint8_t>(beyond > 0xFF ? 0xFF : beyond);
    return true;
  }
  return false;
}

// The fragment list covers less than the buffer.
bool ShortList(const sim::Request& r) {
  const auto& list = r.fragment_list();
  if (list.empty()) return false;
  std::uint64_t covered = 0;
  for (const HostFragment& f : list) covered += std::uint64_t{f.Count} << 9;
  return covered < r.data_length();
}

bool FullCdb(const SCSI_REQUEST_BLOCK& srb) {
  const std::uint8_t op = srb.Cdb[0];
  const unsigned need = op < 0x20 ? 6 : op >= 0xA0 ? 12 : 10;
  return srb.CdbLength >= need;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  const std::uint8_t kind = in.byte();
  const bool disk = (kind & 1) != 0;
  const bool stretched = (kind & 0x08) != 0;
  const std::string options = fuzz::OptionsFrom(in);
  sim::Machine m(fuzz::MachineFrom(in, options));

  sim::CdromDrive* drive = nullptr;
  sim::AtaDisk* ata = nullptr;
  std::shared_ptr<WatchedImage> medium;
  if (disk) {
    sim::AtaDiskConfig c;
    c.removable = (kind & 2) != 0;
    c.max_multiple = static_cast<std::uint8_t>((kind & 4) ? 0 : 16);
    c.cylinders = 4, c.heads = 16, c.sectors = 32;
    medium = std::make_shared<WatchedImage>(kDiskBlocks);
    ata = m.insert(std::make_unique<sim::AtaDisk>(m.platform.clock, c, medium));
  } else {
    sim::CdromConfig c;
    c.word0 = (kind & 2) ? 0x85A0 : 0x8580;  // the packet asked for by interrupt, or at once
    c.power_on_unit_attention = (kind & 4) != 0;
    drive = m.insert(std::make_unique<sim::CdromDrive>(
        m.platform.clock, c, sim::make_stamped_cd({sim::CdTrack{1, sim::CdTrackKind::Mode1, 0, kDiscBlocks}})));
  }
  auto guard = m.install();
  m.load_driver();
  fuzz::RequireNoFaults(m);
  fuzz::Require(m.adapter().found(), "the driver did not find a well-behaved device");
  fuzz::ForceModeFrom(in, m);
  if (stretched && in.flag()) test::UseTransferMode(m, kModeMmio);

  for (unsigned n = 0; n < kMostRequests && !in.empty(); ++n) {
    // Between requests: a bus reset, a medium change or nothing.
    switch (in.byte() & 0x0F) {
      case 1: m.adapter().call_reset_bus(); m.port_driver.run_pending(); fuzz::RequireNoFaults(m); break;
      case 2:
        if (drive) drive->insert_medium(sim::make_stamped_cd({sim::CdTrack{1, sim::CdTrackKind::Mode1, 0, kDiscBlocks}}));
        if (ata && ata->config().removable) ata->press_eject_button();
        break;
      case 3:
        if (drive) drive->remove_medium();
        if (ata && ata->config().removable) ata->eject_medium();
        break;
      case 4:
        if (ata && ata->config().removable && !ata->medium_present()) ata->insert_medium(medium);
        break;
      default: break;
    }
    const std::uint32_t block = disk ? 512 : (drive->block_length() ? drive->block_length() : 2048);
    auto r = fuzz::RequestFrom(in, block, stretched);
    if (r->srb()->SrbFlags & SRB_FLAGS_DATA_OUT) {
      // The head of what goes out from the input: parameter lists (MODE SELECT) the driver must
      // read and convert, not only the canary.
      std::vector<std::uint8_t> out = r->data_bytes();
      const std::size_t head = std::min<std::size_t>(in.below(64), out.size());
      for (std::size_t i = 0; i < head; ++i) out[i] = in.byte();
      r->fill_data(out);
    }
    const bool overasks = stretched && (r->srb()->SrbFlags & SRB_FLAGS_DATA_OUT) && in.flag() && AskForMore(*r->srb(), in);
    const unsigned timeout_resets = m.adapter().resets_for_timeout;
    const unsigned writes_before = medium ? medium->writes : 0;
    if (medium) medium->forget();
    const std::vector<std::uint8_t> written = r->data_bytes();
    fuzz::RunRequest(m, *r);

    const SCSI_REQUEST_BLOCK& srb = *r->srb();
    if (srb.Function != SRB_FUNCTION_EXECUTE_SCSI || srb.CdbLength == 0) continue;
    // A drive may rightly take longer than a short time-out (a medium loaded, a disc spun up):
    // the rule holds for time-outs of 10 s and more.
    if ((overasks || (stretched && fuzz::ReadsMedium(srb.Cdb[0]) && ShortList(*r))) && srb.TimeOutValue >= 10) {
      fuzz::Require(!r->completed_by_port && m.adapter().resets_for_timeout == timeout_resets,
                    "a request asking for more than its buffer or its fragment list holds ended by the time-out");
    }
    const std::uint8_t op = srb.Cdb[0];
    if (medium && !fuzz::WritesMedium(op) && op != 0x04)
      fuzz::Require(medium->writes == writes_before, "a request that does not write changed the medium");
    if (srb.TargetId != 0 || srb.Lun != 0) {
      fuzz::Require(fuzz::Status(*r) != SRB_STATUS_SUCCESS, "a request for a unit that does not exist succeeded");
      if (medium) fuzz::Require(medium->writes == writes_before, "a request for another unit wrote the medium");
      continue;
    }
    const Lba lba = FullCdb(srb) ? Addressed(srb) : Lba{};
    if (medium && medium->writes != writes_before && op != 0x04)  // FORMAT UNIT names no blocks
      fuzz::Require(medium->lowest >= lba.first && medium->highest < std::uint64_t{lba.first} + lba.count,
                    "a write changed blocks its command does not name");
    if (fuzz::Status(*r) != SRB_STATUS_SUCCESS || !FullCdb(srb)) continue;
    // A drive set to raw sectors by MODE SELECT(6) (the driver's block size, the drive's own
    // stays) reads whole sectors: only user data is compared with the disc.
    const bool cooked = disk || (block == sim::kCdUserData &&
                                 m.adapter().extension_as<AdapterExtension>()->BlockSize[0] == sim::kCdUserData);
    if (fuzz::ReadsMedium(op) && cooked && (disk || drive->tray_open() == false)) {
      std::vector<std::uint8_t> expected(std::size_t{lba.count} * block);
      for (std::uint32_t i = 0; i < lba.count; ++i) {
        if (disk) {
          if (!ata->medium_present()) break;
          medium->read(lba.first + i, expected.data() + i * block);
        } else {
          sim::stamp_block(lba.first + i, block, expected.data() + i * block);
        }
      }
      fuzz::RequireDataOnSuccess(*r, expected);
    }
    if (fuzz::WritesMedium(op) && disk && op != 0x2E) {
      fuzz::Require(std::size_t{lba.count} * 512 <= written.size(), "a write succeeded without the data for it");
      std::vector<std::uint8_t> sector(512);
      for (std::uint32_t i = 0; i < lba.count; ++i) {
        medium->read(lba.first + i, sector.data());
        for (std::size_t b = 0; b < 512; ++b)
          if (sector[b] != written[i * 512 + b]) fuzz::Fail("a write succeeded but the medium holds other data");
      }
    }
  }
  return 0;
}
