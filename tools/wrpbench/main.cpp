// wrpbench: reads a whole medium (64 MB by default) through the driver in each transfer mode on
// the default tuned PC and reports, per mode, the throughput on the modelled bus (bytes over the
// virtual time of the read), the bus's own ceiling for that mode (two bytes per card cycle at the
// settings the tuning left, no processor time), their ratio, and the real time and throughput of
// the simulation. The drive answers instantly unless --drive-timing is given, so the figures are
// those of the transfer path, not of the drive.
#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "driver/miniport/adapter.h"
#include "sim/devices/block_image.h"
#include "sim/devices/cd_image.h"
#include "sim/devices/cdrom.h"
#include "sim/machine.h"
#include "sim/tuned_pc.h"
#include "tools/charts/svg_chart.h"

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

ModeResult RunMode(std::uint32_t mode, std::uint32_t blocks, std::uint32_t request_blocks, bool drive_timing,
                   bool verify) {
  sim::Machine m(sim::tuned_pc());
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
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Throughput of each transfer mode on the modelled bus, and of the simulation itself"};
  std::uint32_t megabytes = 64;
  std::uint32_t request_kb = 32;
  std::vector<std::string> modes = {"pio16", "pio32", "mmio"};
  bool drive_timing = false, no_verify = false;
  std::string svg_path;
  app.add_option("--mb", megabytes, "size of the medium read in each mode, in MB")->check(CLI::Range(1u, 512u));
  app.add_option("--modes", modes, "modes to measure")->check(CLI::IsMember({"pio16", "pio32", "mmio"}));
  app.add_option("--request-kb", request_kb,
                 "size of each READ(10) in KB; 64 KB requests reach the drive's 65534-byte chunk limit, an odd "
                 "word count that every mode reads 16 bits wide")
      ->check(CLI::IsMember({2u, 4u, 8u, 16u, 32u, 64u}));
  app.add_flag("--drive-timing", drive_timing, "keep the drive's own seek and per-sector times");
  app.add_flag("--no-verify", no_verify, "do not compare the data read with the medium");
  app.add_option("--svg", svg_path, "also draw each mode's throughput against its bus ceiling as an SVG chart");
  CLI11_PARSE(app, argc, argv);

  const std::uint32_t blocks = megabytes * 1024 * 1024 / sim::kCdUserData;
  fmt::print("Reading {} MB ({} sectors of 2048 bytes) in {} KB READ(10) requests on the default tuned PC{}\n\n",
             megabytes, blocks, request_kb, drive_timing ? ", drive timing kept" : ", instant drive");
  fmt::print("{:<6} {:>10} {:>13} {:>7} {:>10} {:>8} {:>10} {:>9}\n", "mode", "bus MB/s", "ceiling MB/s", "ratio",
             "virtual s", "real s", "real MB/s", "verified");
  int status = 0;
  std::string chosen;
  charts::BarGroup bars{fmt::format("{} MB read in {} KB READ(10) requests", megabytes, request_kb), {}};
  for (const std::string& name : modes) {
    const std::uint32_t mode = name == "pio16" ? kModePio16 : name == "pio32" ? kModePio32 : kModeMmio;
    try {
      const ModeResult r = RunMode(mode, blocks, request_kb / 2, drive_timing, !no_verify);
      const double virtual_s = static_cast<double>(r.virtual_ns) / sim::kSecond;
      const double bus = static_cast<double>(r.bytes) / virtual_s;
      fmt::print("{:<6} {:>10.3f} {:>13.3f} {:>7.3f} {:>10.3f} {:>8.3f} {:>10.1f} {:>9}\n", r.mode, bus / 1e6,
                 r.ceiling / 1e6, bus / r.ceiling, virtual_s, r.real_seconds,
                 static_cast<double>(r.bytes) / 1e6 / r.real_seconds, no_verify ? "-" : r.verified ? "yes" : "NO");
      chosen = r.chosen_at_discovery;
      bars.bars.push_back({r.mode, bus / 1e6, fmt::format("{:.3f} of {:.3f} MB/s ({:.0f}%)", bus / 1e6, r.ceiling / 1e6,
                                                          100 * bus / r.ceiling), "", r.ceiling / 1e6});
      if (!r.verified) status = 1;
    } catch (const std::exception& e) {
      fmt::print(stderr, "wrpbench: {}\n", e.what());
      status = 2;
    }
  }
  if (!chosen.empty()) fmt::print("\nDiscovery's own choice on this machine: {}.", chosen);
  if (!svg_path.empty()) {
    for (charts::Bar& b : bars.bars)
      if (b.label == chosen) b.mark = "◀ discovery's choice";
    charts::WriteSvg({"Throughput of each transfer mode on the modelled bus",
                      drive_timing ? "default tuned PC, drive timing kept" : "default tuned PC, instant drive",
                      "MB/s on the virtual clock (10^6 bytes per second)",
                      {bars},
                      {"Bars: bytes read over the virtual time of the read; red ticks: the bus ceiling of the mode "
                       "(two bytes per card cycle, no processor time)."}},
                     svg_path);
  }
  fmt::print("\nbus MB/s: bytes read over the virtual time of the read phase; ceiling: two bytes per card\n"
             "cycle at the settings the tuning left, without processor time; ratio: bus / ceiling;\n"
             "real: wall-clock time and throughput of the simulation itself.\n");
  return status;
}
