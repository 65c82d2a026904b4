// Hostile configuration: machine descriptions (JSON), REGEDIT4 files, option strings, and the
// registry the driver reads at discovery (its tuning values and the controller-location trees
// under Enum and the dynamic configuration), each followed by discovery and a read where the
// machine has a CD-ROM drive. Loaders must refuse bad input with an exception of their own kind;
// the driver must come through discovery and the read within the request bounds and without a
// protocol fault, whatever the registry holds.
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "fuzz/support/oracle.h"
#include "fuzz/support/setup.h"
#include "sim/devices/cd_image.h"
#include "sim/devices/cdrom.h"
#include "sim/machine/machine_description.h"
#include "sim/machine/tuned_pc.h"

namespace {

constexpr std::uint32_t kDiscBlocks = 32;
constexpr std::uint64_t kLargestMedium = 1u << 16;  // blocks a fuzzed description may generate

// Discovery on the machine, then a READ(10) of the first block when a CD-ROM drive was found.
void LoadAndRead(sim::Machine& m) {
  auto guard = m.install();
  m.load_driver();
  fuzz::RequireNoFaults(m);
  if (m.port_driver.adapter_count() == 0 || !m.adapter().found() || !m.adapter().initialized) return;
  for (int i = 0; i < 3; ++i) {  // the first may take the drive's unit attention
    auto r = sim::Request::scsi({0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0}, sim::DataDirection::In, sim::kCdUserData);
    fuzz::RunRequest(m, *r);
    if (fuzz::Status(*r) == SRB_STATUS_SUCCESS && dynamic_cast<sim::CdromDrive*>(m.device())) {
      std::vector<std::uint8_t> expected(sim::kCdUserData);
      sim::stamp_block(0, sim::kCdUserData, expected.data());
      fuzz::RequireDataOnSuccess(*r, expected);
      break;
    }
  }
}

std::unique_ptr<sim::Machine> CdromMachine(sim::MachineConfig c) {
  c.keep_logs = false;  // millions of runs: nothing kept that nobody reads
  auto m = std::make_unique<sim::Machine>(c);
  m->insert(std::make_unique<sim::CdromDrive>(
      m->platform.clock, sim::CdromConfig{},
      sim::make_stamped_cd({sim::CdTrack{1, sim::CdTrackKind::Mode1, 0, kDiscBlocks}})));
  return m;
}

// A description the fuzzer may build: no files (the fuzzer must not touch the disk) and media
// small enough to generate.
bool Buildable(const sim::MachineDescription& d) {
  using Kind = sim::MediumDescription::Kind;
  for (const auto* medium : {&d.device.medium, &d.device.second_medium}) {
    if (medium->kind == Kind::File || medium->kind == Kind::Iso || medium->kind == Kind::Bin) return false;
    std::uint64_t blocks = 0;
    for (const auto& t : medium->tracks) blocks += t.length;
    if (blocks > kLargestMedium) return false;
  }
  if (d.device.kind == sim::DeviceKind::Disk) {
    const auto& disk = d.device.disk;
    const std::uint64_t chs = std::uint64_t{disk.cylinders} * disk.heads * disk.sectors;
    if ((disk.capacity ? disk.capacity : chs) > kLargestMedium * 64) return false;
  }
  std::uint64_t tape = 0;
  for (int n : d.device.tape.contents) tape += n > 0 ? static_cast<std::uint64_t>(n) : 1;
  return tape <= kLargestMedium;
}

void MachineDescription(const std::string& text) {
  sim::MachineDescription d;
  try {
    d = sim::parse_machine_description(nlohmann::json::parse(text));
  } catch (const nlohmann::json::exception&) {
    return;  // not JSON, or a value of the wrong JSON type
  } catch (const std::invalid_argument&) {
    return;  // refused, as it should be
  } catch (const std::out_of_range&) {
    return;
  } catch (const std::runtime_error&) {
    return;
  }
  if (!Buildable(d)) return;
  d.machine.keep_logs = false;
  std::unique_ptr<sim::Machine> m;
  try {
    m = sim::build_machine(d);
  } catch (const std::runtime_error&) {
    return;
  } catch (const std::invalid_argument&) {
    return;
  }
  LoadAndRead(*m);
}

// The tuned PC with short trials (controller trials only, no port-width or window trials)
// unless the registry says otherwise.
constexpr const char* kShortTrials =
    "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\RVQ\\WRP2718]\n\"Flags\"=dword:00000044\n";

void RegistryFile(const std::string& text) {
  sim::MachineConfig c = sim::tuned_pc({});
  c.host.registry = kShortTrials;
  auto m = CdromMachine(c);
  try {
    m->host.registry.import_reg(text);
  } catch (const std::runtime_error&) {
    return;  // the import refused the file
  }
  LoadAndRead(*m);
}

void OptionString(fuzz::Input& in) {
  const std::string options = in.rest();
  sim::MachineConfig c = (options.size() & 1) ? sim::tuned_pc({options}) : sim::MachineConfig{};
  c.adapters[0].options = options;
  auto m = CdromMachine(c);
  LoadAndRead(*m);
}

// A value of a type, size and content the input chooses.
sim::RegistryValue ValueFrom(fuzz::Input& in) {
  const std::uint8_t t = in.byte();
  sim::RegistryValue v;
  v.type = (t & 3) == 0 ? sim::kRegString : (t & 3) == 1 ? sim::kRegBinary : (t & 3) == 2 ? sim::kRegNumber : t;
  std::size_t n = (t & 4) ? in.below(300) : in.below(9);
  v.data = in.bytes(n);
  return v;
}

// Keys and values the driver reads: its tuning values (Flags, CmdT, PCIC), the device classes
// and resources below Enum, and the dynamic configuration's device list.
void RegistryTree(fuzz::Input& in) {
  sim::MachineConfig c = sim::tuned_pc({});
  c.host.registry = kShortTrials;
  auto m = CdromMachine(c);
  sim::Registry& reg = m->host.registry;
  static const char* const kTuningValues[] = {"Flags", "CmdT", "PCIC", "Status", "Mode"};
  static const char* const kNames[] = {"Class", "Allocation", "HardWareKey", "Status", "Problem", "x"};
  const unsigned values = in.below(4);
  for (unsigned i = 0; i < values; ++i)
    reg.set(sim::kRegLocalMachine, "SOFTWARE\\RVQ\\WRP2718", in.pick(kTuningValues), ValueFrom(in));
  const unsigned keys = in.below(12);
  for (unsigned i = 0; i < keys && !in.empty(); ++i) {
    const bool dyn = in.flag();
    std::string path = dyn ? "Config Manager\\Enum" : "Enum";
    const unsigned depth = 1 + in.below(10);
    for (unsigned d = 0; d < depth; ++d) {
      std::string name = in.text(in.flag() ? 260 : 8);
      if (name.empty() || name.find('\\') != std::string::npos) name = "K" + std::to_string(d);
      path += "\\" + name;
    }
    try {
      const unsigned n = in.below(3);
      reg.create(dyn ? sim::kRegDynData : sim::kRegLocalMachine, path);
      for (unsigned v = 0; v < n; ++v)
        reg.set(dyn ? sim::kRegDynData : sim::kRegLocalMachine, path, in.pick(kNames), ValueFrom(in));
    } catch (const std::exception&) {
      // a name the registry itself refuses
    }
  }
  LoadAndRead(*m);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  switch (in.byte() & 3) {
    case 0: MachineDescription(in.rest()); break;
    case 1: RegistryFile(in.rest()); break;
    case 2: OptionString(in); break;
    default: RegistryTree(in); break;
  }
  return 0;
}
