// wrpbench: reads a whole medium (64 MB by default) through the driver in each transfer mode on
// the default tuned PC and reports, per mode, the throughput on the modelled bus (bytes over the
// virtual time of the read), the bus's own ceiling for that mode (two bytes per card cycle at the
// settings the tuning left, no processor time), their ratio, and the real time and throughput of
// the simulation. The drive answers instantly unless --drive-timing is given, so the figures are
// those of the transfer path, not of the drive.
#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <chrono>
#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "driver/miniport/adapter.h"
#include "sim/devices/ata_disk.h"
#include "sim/devices/block_image.h"
#include "sim/devices/cd_image.h"
#include "sim/devices/cdrom.h"
#include "sim/image/guest_cpu.h"
#include "sim/machine.h"
#include "sim/tuned_pc.h"

namespace {

constexpr sim::Nanos kRequestTimeout = 60 * sim::kSecond;

struct ModeResult {
  std::string mode;
  std::uint64_t bytes = 0;
  bool verified = true;
  sim::Nanos virtual_ns = 0;
  double ceiling = 0;  // bytes per second
  double real_seconds = 0;
  std::string chosen_at_discovery;
};

const char* ModeName(std::uint32_t m) { return m == kModePio16 ? "PIO16" : m == kModePio32 ? "PIO32" : "MMIO"; }

std::vector<std::uint8_t> Read10(std::uint32_t lba, std::uint16_t blocks) {
  return {0x28, 0, std::uint8_t(lba >> 24), std::uint8_t(lba >> 16), std::uint8_t(lba >> 8), std::uint8_t(lba),
          0, std::uint8_t(blocks >> 8), std::uint8_t(blocks), 0};
}

// Deepest stack use per registered routine over every run of a driver image (bytes).
std::map<std::string, unsigned> g_stack_use;

ModeResult RunMode(std::uint32_t mode, std::uint32_t blocks, std::uint32_t request_blocks, bool drive_timing,
                   bool verify, const std::string& driver_file) {
  sim::MachineConfig config = sim::tuned_pc();
  config.driver_file = driver_file;
  sim::Machine m(config);
  sim::CdromConfig drive;
  drive.power_on_unit_attention = false;
  if (!drive_timing) {
    drive.timing.access = 0;
    drive.timing.per_sector = 0;
    drive.timing.command = 0;
    drive.timing.packet_drq = 0;
  }
  auto disc = sim::make_stamped_cd({sim::CdTrack{1, sim::CdTrackKind::Mode1, 0, blocks}});
  m.insert(std::make_unique<sim::CdromDrive>(m.platform.clock, drive, std::move(disc)));
  auto guard = m.install();
  m.load_driver();
  if (m.port_driver.adapter_count() != 1 || !m.adapter().found()) throw std::runtime_error("no adapter found");
  auto* ext = m.adapter().extension_as<AdapterExtension>();
  ModeResult r;
  r.mode = ModeName(mode);
  r.chosen_at_discovery = ModeName(ext->TransferMode);
  if (mode == kModeMmio && !ext->MemoryWindowAvailable) throw std::runtime_error("the memory window is not mapped");
  ext->TransferMode = mode;
  r.ceiling = mode == kModeMmio ? m.timing.memory_ceiling() : m.timing.io_ceiling();

  std::vector<std::uint8_t> want(std::size_t{request_blocks} * sim::kCdUserData);
  const sim::Nanos v0 = m.platform.clock.now();
  const auto t0 = std::chrono::steady_clock::now();
  for (std::uint32_t lba = 0; lba < blocks; lba += request_blocks) {
    const auto n = static_cast<std::uint16_t>(std::min(request_blocks, blocks - lba));
    auto req = sim::Request::scsi(Read10(lba, n), sim::DataDirection::In, n * sim::kCdUserData);
    m.adapter().submit(*req);
    if (!m.port_driver.run_until_complete(*req, kRequestTimeout) || req->status() != SRB_STATUS_SUCCESS)
      throw std::runtime_error(fmt::format("{}: READ(10) at {} failed", r.mode, lba));
    if (verify) {
      for (std::uint32_t i = 0; i < n; ++i) sim::stamp_block(lba + i, sim::kCdUserData, want.data() + i * sim::kCdUserData);
      r.verified = r.verified && std::equal(want.begin(), want.begin() + n * sim::kCdUserData, req->data());
    }
    r.bytes += n * sim::kCdUserData;
  }
  r.real_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  r.virtual_ns = m.platform.clock.now() - v0;
  if (!m.port_driver.faults.empty()) throw std::runtime_error("port driver fault: " + m.port_driver.faults.front());
  for (const auto& [routine, bytes] : m.driver_code().stack_use()) g_stack_use[routine] = std::max(g_stack_use[routine], bytes);
  return r;
}

// A short run of the image for what the reads above do not reach: discovery that walks the host's
// configuration tree for the controller (the deepest path), reads driven by the poll timer
// ("noint"), then a bus reset and the hand-back to real mode as the port layer makes them (after
// a time-out, at shutdown); and an ATA disk's emulated commands.
void ProbeStack(const std::string& driver_file) {
  sim::MachineConfig config = sim::tuned_pc();
  config.driver_file = driver_file;
  config.adapters[0].options = "noint";
  config.host.registry = "REGEDIT4\n\n" + sim::controller_configuration_tree(0x3E0);
  sim::Machine m(config);
  sim::CdromConfig drive;
  drive.power_on_unit_attention = false;
  auto disc = sim::make_stamped_cd({sim::CdTrack{1, sim::CdTrackKind::Mode1, 0, 64}});
  m.insert(std::make_unique<sim::CdromDrive>(m.platform.clock, drive, std::move(disc)));
  auto guard = m.install();
  m.load_driver();
  if (m.port_driver.adapter_count() != 1 || !m.adapter().found()) throw std::runtime_error("no adapter found");
  for (std::uint32_t lba = 0; lba < 64; lba += 16) {
    auto req = sim::Request::scsi(Read10(lba, 16), sim::DataDirection::In, 16 * sim::kCdUserData);
    m.adapter().submit(*req);
    if (!m.port_driver.run_until_complete(*req, kRequestTimeout)) throw std::runtime_error("a noint read did not end");
  }
  m.adapter().call_reset_bus(0);
  m.adapter().call_adapter_state(kFalse);
  for (const auto& [routine, bytes] : m.driver_code().stack_use()) g_stack_use[routine] = std::max(g_stack_use[routine], bytes);

  // An ATA disk on the same PC: the commands the driver emulates, a write and a read back.
  sim::MachineConfig disk_config = sim::tuned_pc();
  disk_config.driver_file = driver_file;
  sim::Machine d(disk_config);
  d.insert(std::make_unique<sim::AtaDisk>(d.platform.clock, sim::AtaDiskConfig{}));
  auto disk_guard = d.install();
  d.load_driver();
  if (d.port_driver.adapter_count() != 1 || !d.adapter().found()) throw std::runtime_error("no disk found");
  const std::vector<std::uint8_t> write10 = {0x2A, 0, 0, 0, 0, 8, 0, 0, 16, 0};
  for (const auto& cdb : {std::vector<std::uint8_t>{0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, write10, Read10(8, 16)}) {
    const bool out = cdb[0] == 0x2A;
    auto req = sim::Request::scsi(cdb, out ? sim::DataDirection::Out : sim::DataDirection::In, cdb[0] == 0x25 ? 8 : 16 * 512);
    d.adapter().submit(*req);
    if (!d.port_driver.run_until_complete(*req, kRequestTimeout)) throw std::runtime_error("a disk request did not end");
  }
  d.adapter().call_adapter_state(kFalse);
  for (const auto& [routine, bytes] : d.driver_code().stack_use()) g_stack_use[routine] = std::max(g_stack_use[routine], bytes);
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Throughput of each transfer mode on the modelled bus, and of the simulation itself"};
  std::uint32_t megabytes = 64;
  std::uint32_t request_kb = 32;
  std::vector<std::string> modes = {"pio16", "pio32", "mmio"};
  bool drive_timing = false, no_verify = false;
  std::string driver_file;
  app.add_option("--mb", megabytes, "size of the medium read in each mode, in MB")->check(CLI::Range(1u, 512u));
  app.add_option("--modes", modes, "modes to measure")->check(CLI::IsMember({"pio16", "pio32", "mmio"}));
  app.add_option("--request-kb", request_kb,
                 "size of each READ(10) in KB; 64 KB requests reach the drive's 65534-byte chunk limit, an odd "
                 "word count that every mode reads 16 bits wide")
      ->check(CLI::IsMember({2u, 4u, 8u, 16u, 32u, 64u}));
  app.add_flag("--drive-timing", drive_timing, "keep the drive's own seek and per-sector times");
  app.add_flag("--no-verify", no_verify, "do not compare the data read with the medium");
  app.add_option("--driver", driver_file,
                 "also run every mode on this driver image (build/win9x/WRP2718.MPD) on the emulated processor, "
                 "beside the native build")
      ->check(CLI::ExistingFile);
  CLI11_PARSE(app, argc, argv);

  const std::uint32_t blocks = megabytes * 1024 * 1024 / sim::kCdUserData;
  fmt::print("Reading {} MB ({} sectors of 2048 bytes) in {} KB READ(10) requests on the default tuned PC{}\n\n",
             megabytes, blocks, request_kb, drive_timing ? ", drive timing kept" : ", instant drive");
  const bool both = !driver_file.empty();
  fmt::print("{:<{}} {:>10} {:>13} {:>7} {:>10} {:>8} {:>10} {:>9}{}\n", "mode", both ? 13 : 6, "bus MB/s",
             "ceiling MB/s", "ratio", "virtual s", "real s", "real MB/s", "verified", both ? "  image/native" : "");
  int status = 0;
  std::string chosen;
  for (const std::string& name : modes) {
    const std::uint32_t mode = name == "pio16" ? kModePio16 : name == "pio32" ? kModePio32 : kModeMmio;
    double native_seconds = 0;
    for (const std::string& driver : both ? std::vector<std::string>{"", driver_file} : std::vector<std::string>{""}) {
      try {
        const ModeResult r = RunMode(mode, blocks, request_kb / 2, drive_timing, !no_verify, driver);
        const double virtual_s = static_cast<double>(r.virtual_ns) / sim::kSecond;
        const double bus = static_cast<double>(r.bytes) / virtual_s;
        const std::string label = both ? r.mode + (driver.empty() ? " native" : " image") : r.mode;
        fmt::print("{:<{}} {:>10.3f} {:>13.3f} {:>7.3f} {:>10.3f} {:>8.3f} {:>10.1f} {:>9}", label, both ? 13 : 6,
                   bus / 1e6, r.ceiling / 1e6, bus / r.ceiling, virtual_s, r.real_seconds,
                   static_cast<double>(r.bytes) / 1e6 / r.real_seconds, no_verify ? "-" : r.verified ? "yes" : "NO");
        if (driver.empty()) native_seconds = r.real_seconds;
        if (!driver.empty() && native_seconds > 0) fmt::print("  {:>12.2f}", r.real_seconds / native_seconds);
        fmt::print("\n");
        chosen = r.chosen_at_discovery;
        if (!r.verified) status = 1;
      } catch (const std::exception& e) {
        fmt::print(stderr, "wrpbench: {}\n", e.what());
        status = 2;
      }
    }
  }
  if (both) {
    try {
      ProbeStack(driver_file);
    } catch (const std::exception& e) {
      fmt::print(stderr, "wrpbench: {}\n", e.what());
      status = 2;
    }
    fmt::print("\nDeepest stack use of the image's routines, measured in the emulator (bytes below the\n"
               "stack pointer the port layer called it with, over every run above, a short \"noint\" run\n"
               "ending with a bus reset and the hand-back to real mode, and an ATA disk's reads and writes;\n"
               "the stack is {} bytes):\n",
               sim::kGuestStackBytes);
    for (const auto& [routine, bytes] : g_stack_use) fmt::print("  {:<16} {:>6}\n", routine, bytes);
  }
  if (!chosen.empty()) fmt::print("\nDiscovery's own choice on this machine: {}.", chosen);
  fmt::print("\nbus MB/s: bytes read over the virtual time of the read phase; ceiling: two bytes per card\n"
             "cycle at the settings the tuning left, without processor time; ratio: bus / ceiling;\n"
             "real: wall-clock time and throughput of the simulation itself; image/native: the image's\n"
             "real time over the native build's for the same read.\n");
  return status;
}
