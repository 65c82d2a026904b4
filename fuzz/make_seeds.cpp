// Writes the seed inputs of the fuzz targets into fuzz/corpus/: for the chaos device, runs of
// the well-behaved models recorded as the chaos device's input (discovery and a few ordinary
// requests, in several modes); for the hostile requests, ordinary request sequences; for the
// configuration, the machine descriptions (machines/, fuzz/seeds/) and a controller-location tree.
//   fuzz_seeds SOURCE_DIR
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz/support/chaos_run.h"
#include "fuzz/support/recording_device.h"
#include "sim/devices/ata_disk.h"
#include "sim/devices/cd_image.h"
#include "sim/devices/cdrom.h"
#include "sim/devices/tape.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
namespace fs = std::filesystem;

// Request plans in the order RequestFrom reads them (operation code index, CDB bytes after the
// code, blocks - 1 for reads and writes, shape 0, the length for others, time-out 10 s).
const Bytes kInquiry = {4, 0, 0, 0, 36, 0, 0, 36, 9};
const Bytes kTestUnitReady = {0, 0, 0, 0, 0, 0, 0, 0, 9};
const Bytes kRequestSense = {1, 0, 0, 0, 18, 0, 0, 18, 9};
const Bytes kReadCapacity = {9, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 8, 9};
const Bytes kModeSense6 = {6, 0, 0x3F, 0, 64, 0, 0, 64, 9};
Bytes Read10(std::uint8_t blocks) { return {10, 0, 0, 0, 0, 0, 0, 0, 0, 0, static_cast<std::uint8_t>(blocks - 1), 0, 9}; }
Bytes Write10(std::uint8_t blocks) { return {11, 0, 0, 0, 0, 0, 0, 0, 0, 0, static_cast<std::uint8_t>(blocks - 1), 0, 9}; }

Bytes Join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

void Write(const fs::path& file, const Bytes& bytes) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  std::printf("%s: %zu bytes\n", file.c_str(), bytes.size());
}

enum class Model { Cdrom, CdromByInterrupt, Disk, RemovableDisk, Tape };

std::unique_ptr<sim::TaskFileDevice> Make(Model m, sim::Clock& clock) {
  switch (m) {
    case Model::Cdrom:
    case Model::CdromByInterrupt: {
      sim::CdromConfig c;
      if (m == Model::CdromByInterrupt) c.word0 = 0x85A0;
      return std::make_unique<sim::CdromDrive>(clock, c,
                                               sim::make_stamped_cd({sim::CdTrack{1, sim::CdTrackKind::Mode1, 0, 64}}));
    }
    case Model::Disk:
    case Model::RemovableDisk: {
      sim::AtaDiskConfig c;
      c.cylinders = 4, c.heads = 16, c.sectors = 32;
      c.removable = m == Model::RemovableDisk;
      return std::make_unique<sim::AtaDisk>(clock, c);
    }
    case Model::Tape: return std::make_unique<sim::TapeDrive>(clock);
  }
  return nullptr;
}

// The chaos device's input for a run of the model: the plan's choices with the model's answers
// recorded in between.
Bytes Record(Model model, const Bytes& plan) {
  Bytes record;
  fuzz::Input in(plan.data(), plan.size());
  in.record = &record;
  fuzz::ChaosHooks hooks;
  hooks.make_device = [&](sim::Clock& clock) {
    return std::make_unique<fuzz::RecordingDevice>(clock, Make(model, clock), record);
  };
  fuzz::RunChaos(in, hooks);
  return record;
}

Bytes ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fuzz_seeds SOURCE_DIR\n");
    return 2;
  }
  const fs::path corpus = fs::path(argv[1]) / "fuzz" / "corpus";
  // Options byte (see OptionsFrom), machine byte (0: plain), the device's answers to discovery
  // (recorded), the transfer-mode byte (0: as chosen, 0xC0 + mode), then requests.
  const Bytes drive_requests = Join({kInquiry, kTestUnitReady, kTestUnitReady, kReadCapacity, Read10(2), kModeSense6,
                                     kRequestSense, Read10(1)});
  const Bytes disk_requests = Join({kInquiry, kReadCapacity, Read10(3), Write10(2), kModeSense6, Read10(1)});
  struct Seed {
    const char* name;
    Model model;
    std::uint8_t options, mode;
    const Bytes& requests;
  } const seeds[] = {
      {"drive", Model::Cdrom, 0x00, 0x00, drive_requests},
      {"drive-noint-pio16", Model::Cdrom, 0x04, 0xC0, drive_requests},
      {"drive-mmio", Model::Cdrom, 0x00, 0xC2, drive_requests},
      {"drive-packet-by-interrupt", Model::CdromByInterrupt, 0x00, 0x00, drive_requests},
      {"disk", Model::Disk, 0x00, 0x00, disk_requests},
      {"disk-burst-noint", Model::Disk, 0x0C, 0xC1, disk_requests},
      {"disk-nomult-mmio", Model::Disk, 0x10, 0xC2, disk_requests},
      {"removable-disk", Model::RemovableDisk, 0x00, 0x00, disk_requests},
      {"tape", Model::Tape, 0x00, 0x00, Join({kInquiry, kTestUnitReady, kRequestSense})},
  };
  for (const Seed& s : seeds) {
    const Bytes plan = Join({{s.options, 0x00}, {s.mode}, s.requests});
    // The transfer-mode byte is read after discovery: the recorded answers go between.
    Write(corpus / "chaos_device" / s.name, Record(s.model, plan));
    // The hostile-request target: model byte (bit 0 disk, bit 1 packet by interrupt / removable),
    // options, machine, mode, then an event byte (0: none) before each request.
    const bool disk = s.model == Model::Disk || s.model == Model::RemovableDisk;
    if (s.model == Model::Tape) continue;
    Bytes hostile = {static_cast<std::uint8_t>((disk ? 1 : 0) |
                                               (s.model == Model::CdromByInterrupt || s.model == Model::RemovableDisk ? 2 : 0)),
                     s.options, 0x00, s.mode};
    for (std::size_t i = 0; i < s.requests.size();) {
      // Requests are 9 or 13 bytes: the first byte says which.
      const std::size_t n = (s.requests[i] == 9 || s.requests[i] == 10 || s.requests[i] == 11) ? 13 : 9;
      hostile.push_back(0);
      hostile.insert(hostile.end(), s.requests.begin() + i, s.requests.begin() + i + n);
      if (s.requests[i] == 11) hostile.push_back(0);  // a write's buffer: no bytes from the input
      i += n;
    }
    if (!disk) {
      // MODE SELECT(6) out of a parameter list from the input: header, a block descriptor of
      // 2048 bytes, one 12-byte page; the driver sends it on as MODE SELECT(10).
      const Bytes list = {0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0x08, 0x00, 0x01, 0x0A, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
      const Bytes select = {0, 5, 0x10, 0, 0, 24, 0, 0x0C, 24, 9, 24};
      hostile.insert(hostile.end(), select.begin(), select.end());
      hostile.insert(hostile.end(), list.begin(), list.end());
    }
    Write(corpus / "hostile_request" / s.name, hostile);
  }
  // Configuration: every machine description of the repository, a registry file with a
  // controller-location tree, an option string and a small registry tree.
  // fuzz/seeds/ holds descriptions for the fuzzer alone (a memory-mapped controller block, whose
  // linear address differs from one machine to the next, so no end-to-end comparison takes it).
  std::vector<fs::path> descriptions;
  for (const char* dir : {"machines", "fuzz/seeds"})
    for (const auto& e : fs::directory_iterator(fs::path(argv[1]) / dir)) descriptions.push_back(e.path());
  for (const fs::path& file : descriptions) {
    if (file.extension() != ".json") continue;
    Bytes b = {0x00};
    const Bytes text = ReadFile(file);
    b.insert(b.end(), text.begin(), text.end());
    Write(corpus / "configuration" / ("machine-" + file.stem().string()), b);
  }
  const std::string reg =
      "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\Enum\\ROOT\\PCIC\\0000]\n\"Class\"=\"PCMCIA\"\n\n"
      "[HKEY_DYN_DATA\\Config Manager\\Enum\\C29A0000]\n\"HardWareKey\"=\"ROOT\\\\PCIC\\\\0000\"\n"
      "\"Allocation\"=hex:00,00,00,00,00,00,00,00,10,00,00,00,02,00,00,00,00,00,00,00,e0,03,00,00,00,00,00,00\n\n"
      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\RVQ\\WRP2718]\n\"Flags\"=dword:00000044\n\"CmdT\"=dword:00000300\n";
  Bytes r = {0x01};
  r.insert(r.end(), reg.begin(), reg.end());
  Write(corpus / "configuration" / "registry-tree", r);
  const std::string options = "noint burst mult=4 pio32 mmspd=2";
  Bytes o = {0x02};
  o.insert(o.end(), options.begin(), options.end());
  Write(corpus / "configuration" / "options", o);
  Write(corpus / "configuration" / "tree", {0x03, 2, 0, 4, 0x44, 0, 0, 0, 3, 0, 0, 1, 'R', 'O', 'O', 'T', 0, 0, 0});
  return 0;
}
