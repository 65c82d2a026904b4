// The bad-input table: every registry value the driver reads, in the forms it should never meet
// (wrong type, wrong size, no terminator, huge), the option string's forms, the fields of a
// request, and the controller-location trees, each on the fully tuned PC with a CD-ROM drive or an
// ATA disk. A row gives its input and the answer: the parts of the outcome it names ("key=value",
// separated by blanks) must read exactly so; the driver must never fault the port layer or the
// card, and a request must complete once.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "driver/device/device.h"
#include "sim/devices/ata_disk.h"
#include "sim/devices/cd_image.h"
#include "sim/devices/cdrom.h"
#include "sim/machine/machine.h"
#include "sim/machine/tuned_pc.h"
#include "support/clean_run.h"
#include "support/machine_parts.h"

namespace {

using Bytes = std::vector<u8>;

// The tuned PC with short trials: the controller trials only, so rows stay fast.
constexpr const char* kShortTrials = "[HKEY_LOCAL_MACHINE\\SOFTWARE\\RVQ\\WRP2718]\n\"Flags\"=dword:00000044\n";

// A controller-location tree that finds the PC's 82365 at 0x3E0: the device of class PCMCIA
// below Enum, and its dynamic configuration with an I/O resource at 0x3E0.
constexpr const char* kTree =
    "[HKEY_LOCAL_MACHINE\\Enum\\ROOT\\PCIC\\0000]\n\"Class\"=\"PCMCIA\"\n"
    "[HKEY_DYN_DATA\\Config Manager\\Enum\\C29A0000]\n\"HardWareKey\"=\"ROOT\\\\PCIC\\\\0000\"\n"
    "\"Allocation\"=hex:00,00,00,00,00,00,00,00,10,00,00,00,02,00,00,00,00,00,00,00,e0,03,00,00,00,00,00,00\n";
// The same tree with one value replaced: KEY "NAME"=VALUE lines after it override.
std::string Tree(const std::string& dyn_values, const std::string& enum_values = "") {
  return std::string(kTree) + "[HKEY_DYN_DATA\\Config Manager\\Enum\\C29A0000]\n" + dyn_values +
         "[HKEY_LOCAL_MACHINE\\Enum\\ROOT\\PCIC\\0000]\n" + enum_values;
}

// The adapter's hardware key, and its registry lines for the option-string rows: the key naming
// its driver key, and the driver key itself.
constexpr const char* kAdapterKey = "Enum\\PCMCIA\\RVQ-WRP2718\\1";
constexpr const char* kHardwareKey = "[HKEY_LOCAL_MACHINE\\Enum\\PCMCIA\\RVQ-WRP2718\\1]\n\"Driver\"=\"SCSIAdapter\\\\0000\"\n";
constexpr const char* kSoftwareKey = "[HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Services\\Class\\SCSIAdapter\\0000]\n";

// LargestDisk: the most blocks a disk's geometry describes (65535 x 16 x 255, 127.5 GiB);
// Dvd: a disc of 4.7 GB. Both are generated, so they cost no memory or disk.
enum class Device { Cdrom, Disk, LargestDisk, Dvd };
constexpr u32 kLargestDiskBlocks = 65535u * 16 * 255, kDvdSectors = 2'294'921;
u32 BlocksOf(Device d) { return d == Device::LargestDisk ? kLargestDiskBlocks : d == Device::Dvd ? kDvdSectors : 0; }
bool IsDisk(Device d) { return d == Device::Disk || d == Device::LargestDisk; }
enum class Req {
  None,
  Read10,             // READ(10) of one block, buffer and flags as they should be
  ReadNoHost,         // without the port layer's HostRequest
  ReadCdbShort,       // READ(10) with CdbLength 6
  ReadCdb16,          // READ(10) in a 16-byte CDB
  ReadCdb0,           // CdbLength 0
  ReadFlagsOut,       // READ(10) marked data-out
  ReadNoFlags,        // READ(10) with data but neither direction
  ReadOddLength,      // one block plus one byte of buffer
  ReadShortBuffer,    // half a block of buffer
  ReadNoBuffer,       // DataTransferLength 0
  ReadHugeCount,      // transfer length 0xFFFF blocks, one block of buffer
  ReadPastEnd,        // LBA beyond the medium
  InquiryLength1,     // INQUIRY with an allocation length of 1
  SenseBuffer0,       // a failing command with no sense buffer
  SenseBuffer5,       // a failing command with a 5-byte sense buffer
  Target1,
  Lun1,
  Path1,
  Function0x20,       // a function the driver does not serve
  AbortIdle,          // ABORT with nothing in progress
  ResetBus,
  FragmentsOver18,    // 20 fragments
  FragmentZeroFirst,  // a fragment list whose first entry is empty
  ReadLast,           // READ(10) of the medium's last block (large media)
  ReadAfterLast,      // READ(10) of the block after it
};

struct Row {
  const char* name;
  Device device;
  std::string options;   // the driver's option string
  std::string registry;  // REGEDIT4 lines after the short-trials key
  Req request;
  const char* answer;
};

std::unique_ptr<sim::Request> Build(Req req, Device device) {
  const u32 block = IsDisk(device) ? 512 : 2048;
  const Bytes read10 = {0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0};
  sim::RequestShape s;
  s.cdb = read10;
  s.direction = sim::DataDirection::In;
  s.data_length = block;
  switch (req) {
    case Req::None: return nullptr;
    case Req::Read10: break;
    case Req::ReadNoHost: s.host_request = false; break;
    case Req::ReadCdbShort: s.cdb.resize(6); break;
    case Req::ReadCdb16: s.cdb.resize(16, 0); break;
    case Req::ReadCdb0: s.cdb.clear(); break;
    case Req::ReadFlagsOut: s.direction = sim::DataDirection::Out; break;
    case Req::ReadNoFlags: s.direction = sim::DataDirection::None; break;
    case Req::ReadOddLength: s.data_length = block + 1; break;
    case Req::ReadShortBuffer: s.data_length = block / 2; break;
    case Req::ReadNoBuffer: s.data_length = 0; s.direction = sim::DataDirection::None; break;
    case Req::ReadHugeCount: s.cdb[7] = s.cdb[8] = 0xFF; break;
    case Req::ReadPastEnd: s.cdb[2] = 0x10; break;
    case Req::InquiryLength1: s.cdb = {0x12, 0, 0, 0, 1, 0}; s.data_length = 1; break;
    case Req::SenseBuffer0: s.cdb[2] = 0x10; s.sense_length = 0; break;
    case Req::SenseBuffer5: s.cdb[2] = 0x10; s.sense_length = 5; break;
    case Req::Target1: s.target = 1; break;
    case Req::Lun1: s.lun = 1; break;
    case Req::Path1: s.path = 1; break;
    case Req::Function0x20: s.function = 0x20; break;
    case Req::AbortIdle: s.function = SRB_FUNCTION_ABORT_COMMAND; s.cdb.clear(); s.data_length = 0; break;
    case Req::ResetBus: s.function = SRB_FUNCTION_RESET_BUS; s.cdb.clear(); s.data_length = 0; break;
    case Req::FragmentsOver18:
      s.cdb[8] = 20;
      s.data_length = 20 * block;
      s.fragments.assign(20, block);
      break;
    case Req::FragmentZeroFirst: break;
    case Req::ReadLast:
    case Req::ReadAfterLast: {
      const u32 lba = BlocksOf(device) - (req == Req::ReadLast ? 1 : 0);
      for (int i = 0; i < 4; ++i) s.cdb[2 + i] = static_cast<u8>(lba >> (24 - 8 * i));
      break;
    }
  }
  auto r = std::make_unique<sim::Request>(s);
  r->fill_data(Bytes(r->data_length(), 0xA5));
  if (req == Req::FragmentZeroFirst) {
    static HostFragment empty[2] = {{0, 0}, {0, 0}};
    r->host_request()->Flags |= kHostRequestFragmented;
    r->host_request()->FragmentList = empty;
  }
  return r;
}

// n bytes of 0 as a REGEDIT4 hex list, after a comma.
std::string MoreZeros(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += ",00";
  return s;
}

std::string Hex(u32 v) {
  char b[16];
  std::snprintf(b, sizeof(b), "%x", v);
  return b;
}

// Everything a row may name, as "key=value" pairs.
std::map<std::string, std::string> Outcome(const Row& row, std::string& faults) {
  sim::MachineConfig c = sim::tuned_pc({row.options});
  // No option string in the row: the port layer reads it from the adapter's registry keys.
  if (row.options.empty()) c.adapters[0].hardware_key = kAdapterKey;
  c.host.registry = std::string("REGEDIT4\n\n") + kShortTrials + row.registry;
  sim::Machine m(c);
  if (row.device == Device::Disk) {
    m.insert(std::make_unique<sim::AtaDisk>(m.platform.clock));
  } else if (row.device == Device::LargestDisk) {
    sim::AtaDiskConfig largest;
    largest.cylinders = 65535;
    largest.sectors = 255;
    m.insert(std::make_unique<sim::AtaDisk>(m.platform.clock, largest));
  } else if (row.device == Device::Dvd) {
    m.insert(test::StampedDrive(m.platform.clock, kDvdSectors));
  } else {
    m.insert(test::StampedDrive(m.platform.clock, 64));
  }
  auto guard = m.install();
  m.load_driver();
  std::map<std::string, std::string> out;
  const bool found = m.port_driver.adapter_count() == 1 && m.adapter().found();
  out["found"] = found ? "1" : "0";
  if (m.port_driver.adapter_count() == 1)
    out["options"] = m.adapter().options_after() ? "'" + *m.adapter().options_after() + "'" : "null";
  if (found) {
    const auto& ext = *m.adapter().extension_as<AdapterExtension>();
    static const char* const kModes[] = {"pio16", "pio32", "mmio"};
    out["mode"] = ext.TransferMode < 3 ? kModes[ext.TransferMode] : Hex(ext.TransferMode);
    out["noint"] = std::to_string(ext.NoInterrupt);
    out["burst"] = std::to_string(ext.BurstMode);
    out["nomult"] = std::to_string(ext.NoMultiple);
    out["mult"] = std::to_string(ext.MultipleLimit);
    out["multiple"] = std::to_string(ext.MultipleBlockSectors[0]);
    out["cmdt"] = Hex(ext.NormalCommandTiming);
    out["checklist"] = Hex(ext.CheckFlags);
    out["controller"] = Hex(ext.Controller.Base) + "/" + std::to_string(ext.Controller.Kind);
    out["table"] = std::to_string(ext.ControllerTable.Count);
    out["interrupt"] = std::to_string(m.adapter().port_config().BusInterruptLevel);
  }
  if (auto v = m.host.registry.get(sim::kRegLocalMachine, "SOFTWARE\\RVQ\\WRP2718", "Status"); v && v->data.size() == 4)
    out["status"] = Hex(v->data[0] | v->data[1] << 8 | v->data[2] << 16 | v->data[3] << 24);

  if (auto r = Build(row.request, row.device); r && found) {
    m.adapter().submit(*r);
    const bool done = m.port_driver.run_until_complete(*r, 120 * sim::kSecond);
    out["done"] = done ? std::to_string(r->completions) : "never";
    out["srb"] = Hex(r->status());
    out["scsi"] = Hex(r->scsi_status());
    const Bytes sense = r->sense_bytes();
    if (sense.size() >= 14 && sense[0] != 0)
      out["sense"] = Hex(sense[2] & 0x0F) + "/" + Hex(sense[12]) + "/" + Hex(sense[13]);
    else
      out["sense"] = "none";
    // The buffer: untouched (every byte still the canary), the medium's first blocks (then
    // untouched), or other data.
    const Bytes got = r->data_bytes();
    const u32 block = IsDisk(row.device) ? 512 : 2048;
    const u8* cdb = r->srb()->Cdb;  // the medium's blocks from the one the request names
    const u32 first = r->srb()->CdbLength >= 6 ? u32{cdb[2]} << 24 | cdb[3] << 16 | cdb[4] << 8 | cdb[5] : 0;
    Bytes medium(got.size() / block * block + block);
    for (u32 i = 0; i * block < medium.size(); ++i) sim::stamp_block(first + i, block, medium.data() + i * block);
    bool untouched = true, from_medium = true;
    std::size_t moved = 0;
    for (std::size_t i = 0; i < got.size(); ++i) {
      untouched = untouched && got[i] == 0xA5;
      if (got[i] != 0xA5) moved = i + 1;
    }
    for (std::size_t i = 0; i < moved; ++i) from_medium = from_medium && got[i] == medium[i];
    out["data"] = untouched ? "untouched" : from_medium ? "medium:" + std::to_string(moved) : "other";
  }
  faults = test::MachineFaults(m);
  return out;
}

// Flags and CmdT are read through a 4-byte buffer whatever their type: fewer bytes fill only
// their part, more than four count as absent (the default: Flags 7, CmdT 0x300).
const Row kRows[] = {
    // ---- registry values of the tuning key ----
    {"Flags as a number", Device::Cdrom, "", "\"Flags\"=dword:00000044\n", Req::None, "found=1 checklist=80 cmdt=300"},
    {"Flags as a string", Device::Cdrom, "", "\"Flags\"=\"4\"\n", Req::None, "found=1"},
    {"Flags of 2 bytes", Device::Cdrom, "", "\"Flags\"=hex:44,00\n", Req::None, "found=1 checklist=80"},
    {"Flags of 8 bytes (absent)", Device::Cdrom, "", "\"Flags\"=hex:44,00,00,00,00,00,00,00\n", Req::None, "found=1"},
    {"Flags empty", Device::Cdrom, "", "\"Flags\"=hex:\n", Req::None, "found=1 checklist=0"},
    {"Flags of another type", Device::Cdrom, "", "\"Flags\"=hex(7):44,00,00,00\n", Req::None, "found=1 checklist=80"},
    {"CmdT of 1 byte", Device::Cdrom, "", "\"CmdT\"=hex:05\n", Req::None, "found=1 cmdt=5"},
    {"CmdT huge (absent)", Device::Cdrom, "", "\"CmdT\"=hex:01,02,03,04,05,06,07,08,09,0a,0b,0c,0d,0e,0f,10\n", Req::None, "found=1 cmdt=300"},
    {"CmdT as a string without end", Device::Cdrom, "", "\"CmdT\"=hex(1):41,42,43,44\n", Req::None, "found=1 cmdt=44434241"},
    // ---- the saved controller table, used without the dynamic configuration tree ----
    {"PCIC absent: the default port", Device::Cdrom, "", "", Req::None, "found=1 controller=3e0/2 table=1"},
    {"PCIC of 4 bytes, count 0", Device::Cdrom, "", "\"PCIC\"=hex:00,00,00,00\n", Req::None, "found=1 table=0 checklist=0"},
    {"PCIC with count 200", Device::Cdrom, "", "\"PCIC\"=hex:c8,00,00,00,e0,03,00,00,00,00,00,00,02,00,00,00\n", Req::None, "found=1 table=6 controller=3e0/2"},
    {"PCIC longer than the table (absent)", Device::Cdrom, "", "\"PCIC\"=hex:01" + MoreZeros(79) + "\n", Req::None, "found=1"},
    {"PCIC naming an unmapped block", Device::Cdrom, "", "\"PCIC\"=hex:01,00,00,00,00,00,f0,ff,78,56,34,12,01,00,00,00\n", Req::None, "found=1 table=1 checklist=0"},
    {"PCIC of an unknown kind", Device::Cdrom, "", "\"PCIC\"=hex:01,00,00,00,e0,03,00,00,00,00,00,00,09,00,00,00\n", Req::None, "found=1 checklist=0"},
    // ---- controller-location trees ----
    {"tree: found", Device::Cdrom, "", kTree, Req::None, "found=1 controller=3e0/2 table=1 checklist=80"},
    {"tree: Class of 19 characters", Device::Cdrom, "", Tree("", "\"Class\"=\"PCMCIAPCMCIAPCMCIAX\"\n"), Req::None, "found=1 table=1 controller=3e0/2"},
    {"tree: Class without terminator", Device::Cdrom, "", Tree("", "\"Class\"=hex(1):50,43,4d,43,49,41\n"), Req::None, "found=1 controller=3e0/2"},
    {"tree: Class of 20 bytes, no terminator", Device::Cdrom, "", Tree("", "\"Class\"=hex(1):50,43,4d,43,49,41,41,41,41,41,41,41,41,41,41,41,41,41,41,41\n"), Req::None, "found=1 table=1 controller=3e0/2"},
    {"tree: Class as a number", Device::Cdrom, "", Tree("", "\"Class\"=dword:00000001\n"), Req::None, "found=1 table=1 controller=3e0/2"},
    {"tree: HardWareKey elsewhere", Device::Cdrom, "", Tree("\"HardWareKey\"=\"ROOT\\\\PCIC\\\\0001\"\n"), Req::None, "found=1 table=1 controller=0/0"},
    {"tree: HardWareKey in lower case", Device::Cdrom, "", Tree("\"HardWareKey\"=\"root\\\\pcic\\\\0000\"\n"), Req::None, "found=1 controller=0/0"},
    {"tree: HardWareKey of 300 bytes", Device::Cdrom, "", Tree("\"HardWareKey\"=\"" + std::string(300, 'A') + "\"\n"), Req::None, "found=1 controller=0/0"},
    {"tree: Allocation cut in its record", Device::Cdrom, "", Tree("\"Allocation\"=hex:00,00,00,00,00,00,00,00,10,00,00,00,02,00,00,00,00,00\n"), Req::None, "found=1 controller=0/0"},
    {"tree: Allocation record of length 0", Device::Cdrom, "", Tree("\"Allocation\"=hex:00,00,00,00,00,00,00,00,00,00,00,00,02,00,00,00,00,00,00,00,e0,03,00,00\n"), Req::None, "found=1 controller=0/0"},
    {"tree: Allocation record longer than the value", Device::Cdrom, "", Tree("\"Allocation\"=hex:00,00,00,00,00,00,00,00,ff,ff,00,00,02,00,00,00,00,00,00,00,e0,03,00,00\n"), Req::None, "found=1 controller=0/0"},
    {"tree: Allocation of 400 bytes", Device::Cdrom, "", Tree("\"Allocation\"=hex:00,00,00,00,00,00,00,00,10,00,00,00,02,00,00,00,00,00,00,00,e0,03,00,00" + MoreZeros(376) + "\n"), Req::None, "found=1 table=1 controller=0/0 checklist=0"},
    {"tree: Allocation as a string", Device::Cdrom, "", Tree("\"Allocation\"=\"x\"\n"), Req::None, "found=1 controller=0/0"},
    {"tree: memory block at an address with nothing", Device::Cdrom, "", Tree("\"Allocation\"=hex:00,00,00,00,00,00,00,00,10,00,00,00,01,00,00,00,00,00,00,00,00,00,ee,00,00,00,00,00\n"), Req::None, "found=1 checklist=0"},
    {"tree: no dynamic configuration entry", Device::Cdrom, "", "[HKEY_LOCAL_MACHINE\\Enum\\ROOT\\PCIC\\0000]\n\"Class\"=\"PCMCIA\"\n[HKEY_DYN_DATA\\Config Manager\\Enum]\n", Req::None, "found=1 table=1 controller=0/0"},
    {"tree: Enum itself a class key", Device::Cdrom, "", "[HKEY_LOCAL_MACHINE\\Enum]\n\"Class\"=\"PCMCIA\"\n[HKEY_DYN_DATA\\Config Manager\\Enum]\n", Req::None, "found=1 table=1"},
    {"tree: 12 levels deep", Device::Cdrom, "", "[HKEY_LOCAL_MACHINE\\Enum\\A\\B\\C\\D\\E\\F\\G\\H\\I\\J\\K\\L]\n\"Class\"=\"PCMCIA\"\n[HKEY_DYN_DATA\\Config Manager\\Enum]\n", Req::None, "found=1 table=1 controller=3e0/2"},
    // ---- option strings ----
    {"options: none", Device::Cdrom, "", "", Req::None, "found=1 noint=0 burst=0 nomult=0 mult=8 interrupt=11"},
    {"options: upper case and tabs", Device::Cdrom, "\tNOINT\tBURST", "", Req::None, "noint=1 burst=1 interrupt=0"},
    {"options: mult=16", Device::Disk, "mult=16", "", Req::None, "mult=16 multiple=16"},
    {"options: mult = 4 with blanks", Device::Disk, "mult =  4", "", Req::None, "mult=4 multiple=4"},
    {"options: mult odd", Device::Disk, "mult=5", "", Req::None, "mult=8 multiple=8"},
    {"options: mult=0", Device::Disk, "mult=0", "", Req::None, "mult=8"},
    {"options: mult not a number", Device::Disk, "mult=x4", "", Req::None, "mult=8"},
    {"options: mult wraps past 2^32", Device::Disk, "mult=4294967298", "", Req::None, "mult=2 multiple=2"},
    {"options: mult without a value", Device::Disk, "mult", "", Req::None, "mult=8"},
    {"options: nomult (also matches mult)", Device::Disk, "nomult", "", Req::None, "nomult=1 multiple=0"},
    {"options: inside another word", Device::Cdrom, "xnointx", "", Req::None, "noint=1"},
    {"options: every mode at once", Device::Cdrom, "pio16 pio32 mmio", "\"Flags\"=dword:00000047\n", Req::None, "found=1 mode=mmio"},
    {"options: mmspd huge", Device::Cdrom, "mmspd=99999999999", "", Req::None, "found=1"},
    {"options: 300 characters", Device::Cdrom, std::string(300, 'z'), "", Req::None, "found=1 noint=0"},
    // ---- AdapterSettings in the adapter's registry keys (the port layer passes it on) ----
    {"AdapterSettings typed", Device::Cdrom, "", std::string(kHardwareKey) + "\"AdapterSettings\"=\"noint\"\n", Req::Read10, "options='noint' noint=1 done=1 srb=1"},
    {"AdapterSettings as a number", Device::Cdrom, "", std::string(kHardwareKey) + "\"AdapterSettings\"=dword:00000001\n", Req::None, "found=1 options=null noint=0"},
    {"AdapterSettings as bytes", Device::Cdrom, "", std::string(kHardwareKey) + "\"AdapterSettings\"=hex:6e,6f,69,6e,74,00\n", Req::None, "found=1 options=null noint=0"},
    {"AdapterSettings without terminator", Device::Cdrom, "", std::string(kHardwareKey) + "\"AdapterSettings\"=hex(1):6e,6f,69,6e,74\n", Req::None, "options='noint' noint=1"},
    {"AdapterSettings ends early", Device::Cdrom, "", std::string(kHardwareKey) + "\"AdapterSettings\"=hex(1):62,75,72,73,74,00,6e,6f,69,6e,74,00\n", Req::None, "options='burst' noint=0 burst=1"},
    {"AdapterSettings a number in the driver key", Device::Cdrom, "", std::string(kHardwareKey) + "\"AdapterSettings\"=\"noint\"\n" + kSoftwareKey + "\"AdapterSettings\"=dword:00000000\n", Req::None, "found=1 options=null noint=0"},
    {"AdapterSettings, Driver naming no key", Device::Cdrom, "", "[HKEY_LOCAL_MACHINE\\Enum\\PCMCIA\\RVQ-WRP2718\\1]\n\"Driver\"=\"SCSIAdapter\\\\0099\"\n\"AdapterSettings\"=\"noint\"\n", Req::None, "options='noint' noint=1"},
    {"AdapterSettings, Driver a number", Device::Cdrom, "", "[HKEY_LOCAL_MACHINE\\Enum\\PCMCIA\\RVQ-WRP2718\\1]\n\"Driver\"=dword:00000000\n\"AdapterSettings\"=\"noint\"\n", Req::None, "options='noint' noint=1"},
    // ---- request fields (CD-ROM drive) ----
    {"drive: READ(10) as it should be", Device::Cdrom, "", "", Req::Read10, "done=1 srb=1 data=medium:2048"},
    {"drive: no HostRequest", Device::Cdrom, "", "", Req::ReadNoHost, "done=1 srb=1 data=medium:2048"},
    {"drive: READ(10) in 6 CDB bytes", Device::Cdrom, "", "", Req::ReadCdbShort, "done=1 srb=6 data=untouched"},
    {"drive: READ(10) in 16 CDB bytes", Device::Cdrom, "", "", Req::ReadCdb16, "done=1 srb=6 data=untouched"},
    {"drive: CdbLength 0", Device::Cdrom, "", "", Req::ReadCdb0, "done=1 data=untouched"},
    {"drive: one byte more buffer", Device::Cdrom, "", "", Req::ReadOddLength, "done=1 srb=84 scsi=2 sense=3/30/2 data=untouched"},
    {"drive: half a block of buffer", Device::Cdrom, "", "", Req::ReadShortBuffer, "done=1 srb=84 scsi=2 sense=3/30/2 data=untouched"},
    {"drive: 65535 blocks into one", Device::Cdrom, "", "", Req::ReadHugeCount, "done=1"},
    {"drive: past the medium's end", Device::Cdrom, "", "", Req::ReadPastEnd, "done=1 srb=4 scsi=2 data=untouched"},
    {"drive: INQUIRY of 1 byte", Device::Cdrom, "", "", Req::InquiryLength1, "done=1 srb=1 data=other"},
    {"drive: no sense buffer", Device::Cdrom, "", "", Req::SenseBuffer0, "done=1 srb=4 scsi=2 sense=none"},
    {"drive: target 1", Device::Cdrom, "", "", Req::Target1, "done=1 srb=a data=untouched"},
    {"drive: LUN 1", Device::Cdrom, "", "", Req::Lun1, "done=1 srb=a data=untouched"},
    {"drive: a function not served", Device::Cdrom, "", "", Req::Function0x20, "done=1 srb=6"},
    {"drive: ABORT with nothing running", Device::Cdrom, "", "", Req::AbortIdle, "done=1 srb=3"},
    {"drive: bus reset", Device::Cdrom, "", "", Req::ResetBus, "done=1 srb=1"},
    {"drive: 20 fragments in mmio", Device::Cdrom, "mmio", "", Req::FragmentsOver18, "done=1 srb=1"},
    {"drive: an empty fragment list in mmio", Device::Cdrom, "mmio", "", Req::FragmentZeroFirst, "done=1 srb=1 data=medium:2048"},
    // ---- request fields (ATA disk) ----
    {"disk: READ(10) as it should be", Device::Disk, "", "", Req::Read10, "done=1 srb=1 data=medium:512"},
    {"disk: READ(10) marked data-out", Device::Disk, "", "", Req::ReadFlagsOut, "done=1 srb=6 data=untouched"},
    {"disk: READ(10) without direction", Device::Disk, "", "", Req::ReadNoFlags, "done=1 srb=6 data=untouched"},
    {"disk: READ(10) in 6 CDB bytes", Device::Disk, "", "", Req::ReadCdbShort, "done=1 srb=6 data=untouched"},
    {"disk: one byte more buffer", Device::Disk, "", "", Req::ReadOddLength, "done=1 srb=84 scsi=2 sense=5/24/0 data=untouched"},
    {"disk: half a sector of buffer", Device::Disk, "", "", Req::ReadShortBuffer, "done=1 srb=84 scsi=2 sense=5/24/0 data=untouched"},
    {"disk: READ(10) of a block, no buffer", Device::Disk, "", "", Req::ReadNoBuffer, "done=1 srb=84 sense=5/24/0"},
    {"disk: 65535 sectors into one", Device::Disk, "", "", Req::ReadHugeCount, "done=1 srb=84 scsi=2 sense=5/24/0 data=untouched"},
    {"disk: past the medium's end", Device::Disk, "", "", Req::ReadPastEnd, "done=1 data=untouched"},
    {"disk: 5-byte sense buffer", Device::Disk, "", "", Req::SenseBuffer5, "done=1 data=untouched"},
    {"disk: target 1", Device::Disk, "", "", Req::Target1, "done=1 srb=a data=untouched"},
    {"disk: LUN 1", Device::Disk, "", "", Req::Lun1, "done=1 srb=a data=untouched"},
    {"disk: path 1", Device::Disk, "", "", Req::Path1, "done=1"},
    // ---- large media: the last block past every 32-bit byte offset, and the one after ----
    {"largest disk: its last block", Device::LargestDisk, "", "", Req::ReadLast, "done=1 srb=1 data=medium:512"},
    {"largest disk: the block after", Device::LargestDisk, "", "", Req::ReadAfterLast, "done=1 srb=84 scsi=2 data=untouched"},
    {"4.7 GB disc: its last sector", Device::Dvd, "", "", Req::ReadLast, "done=1 srb=1 data=medium:2048"},
    {"4.7 GB disc: the sector after", Device::Dvd, "", "", Req::ReadAfterLast, "done=1 srb=4 scsi=2 data=untouched"},
};

class BadInput : public testing::TestWithParam<Row> {};

TEST_P(BadInput, GetsAClearAnswerAndLosesNothing) {
  const Row& row = GetParam();
  std::string faults;
  const auto out = Outcome(row, faults);
  std::istringstream answer(row.answer);
  std::string want, got_all;
  for (const auto& [k, v] : out) got_all += k + "=" + v + " ";
  while (answer >> want) {
    const auto eq = want.find('=');
    ASSERT_NE(eq, std::string::npos) << want;
    const auto it = out.find(want.substr(0, eq));
    ASSERT_NE(it, out.end()) << "no " << want.substr(0, eq) << " in: " << got_all;
    EXPECT_EQ(it->first + "=" + it->second, want) << got_all;
  }
  if (out.count("done")) {
    EXPECT_EQ(out.at("done"), "1") << got_all;
  }
  EXPECT_EQ(faults, "");
}

INSTANTIATE_TEST_SUITE_P(Table, BadInput, testing::ValuesIn(kRows), [](const auto& info) {
  std::string n = std::to_string(info.index) + "_" + info.param.name;
  for (char& c : n)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  return n;
});

}  // namespace
