// Running the benchmark: one fresh machine per mode and run, the driver loaded and tuned, then
// the medium read in READ(10) requests one at a time (queue depth 1) through the port driver.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <chrono>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "driver/host/port_driver.h"
#include "sim/devices/ata_disk.h"
#include "sim/devices/block_image.h"
#include "sim/devices/cd_image.h"
#include "sim/devices/cdrom.h"
#include "sim/machine/after_discovery.h"
#include "sim/machine/machine.h"
#include "sim/machine/machine_description.h"
#include "sim/machine/tuned_pc.h"
#include "tools/wrpbench/bench.h"

namespace wrpbench {

namespace {

constexpr sim::Nanos kRequestTimeout = 60 * sim::kSecond;

const char* ModeName(std::uint32_t m) {
  return m == sim::kTransferPio16 ? "PIO16" : m == sim::kTransferPio32 ? "PIO32" : "MMIO";
}
std::uint32_t ModeCode(const std::string& name) {
  return name == "pio16" ? sim::kTransferPio16 : name == "pio32" ? sim::kTransferPio32 : sim::kTransferMmio;
}

std::vector<std::uint8_t> Cdb10(std::uint8_t op, std::uint32_t lba, std::uint16_t blocks) {
  return {op, 0, std::uint8_t(lba >> 24), std::uint8_t(lba >> 16), std::uint8_t(lba >> 8), std::uint8_t(lba),
          0, std::uint8_t(blocks >> 8), std::uint8_t(blocks), 0};
}

// A machine ready to be read: built, driver loaded, the device found and past its unit attention.
struct Bench {
  std::unique_ptr<sim::Machine> machine;
  std::unique_ptr<sim::Machine::Guard> guard;
  std::uint32_t block_bytes = 0;
  std::uint64_t blocks = 0;
  std::string name;
  // The medium's own copy of a block, to verify against.
  std::function<bool(std::uint64_t block, std::uint8_t* out)> expected;

  // The data buffer of every request, as a class driver's own: allocated once, never cleared (the
  // verification compares each request's data with the medium, so stale bytes would show).
  std::vector<std::uint8_t> buffer;

  std::unique_ptr<sim::Request> run(std::vector<std::uint8_t> cdb, sim::DataDirection dir, std::uint32_t length) {
    if (buffer.size() < length) buffer.resize(length);
    sim::RequestShape shape;
    shape.cdb = std::move(cdb);
    shape.direction = dir;
    shape.data_length = length;
    shape.caller_data = buffer.data();
    auto r = std::make_unique<sim::Request>(shape);
    machine->adapter().submit(*r);
    if (!machine->port_driver.run_until_complete(*r, kRequestTimeout)) throw std::runtime_error("a request never ended");
    return r;
  }
};

Bench DefaultMachine(const BenchOptions& o, const std::string& driver_file) {
  Bench b;
  sim::MachineConfig config = sim::tuned_pc();
  config.driver_file = driver_file;
  config.keep_logs = false;  // memory flat in the medium's size
  b.machine = std::make_unique<sim::Machine>(config);
  sim::CdromConfig drive;
  drive.power_on_unit_attention = false;
  if (!o.drive_timing) drive.timing = sim::DeviceTiming{};  // every duration 0, the packet's DRQ too
  if (!o.drive_timing) drive.timing.packet_drq = 0;
  b.blocks = std::uint64_t{o.megabytes} * 1024 * 1024 / sim::kCdUserData;
  auto disc = sim::make_stamped_cd({sim::CdTrack{1, sim::CdTrackKind::Mode1, 0, static_cast<std::uint32_t>(b.blocks)}});
  b.machine->insert(std::make_unique<sim::CdromDrive>(b.machine->platform.clock, drive, std::move(disc)));
  b.block_bytes = sim::kCdUserData;
  b.name = "default tuned PC";
  b.expected = [](std::uint64_t block, std::uint8_t* out) {
    sim::stamp_block(block, sim::kCdUserData, out);
    return true;
  };
  return b;
}

Bench MachineFromFile(const BenchOptions& o, const std::string& driver_file) {
  Bench b;
  sim::MachineDescription d = sim::load_machine_description(o.machine_file);
  d.machine.driver_file = driver_file;
  d.machine.keep_logs = false;
  b.machine = sim::build_machine(d);
  b.name = d.name.empty() ? o.machine_file : d.name;
  sim::Machine& m = *b.machine;
  if (auto* cd = m.card.device_as<sim::CdromDrive>()) {
    b.expected = [cd](std::uint64_t block, std::uint8_t* out) {
      return cd->medium() && cd->medium()->read_user(static_cast<std::uint32_t>(block), out);
    };
  } else if (auto* disk = m.card.device_as<sim::AtaDisk>()) {
    b.expected = [disk](std::uint64_t block, std::uint8_t* out) { return disk->image() && disk->image()->read(block, out); };
  } else {
    throw std::runtime_error("the machine's card holds no CD-ROM drive or disk to read");
  }
  return b;
}

Bench Prepare(const BenchOptions& o, const std::string& driver_file) {
  Bench b = o.machine_file.empty() ? DefaultMachine(o, driver_file) : MachineFromFile(o, driver_file);
  b.guard = b.machine->install();
  b.machine->load_driver();
  if (!sim::discovery_outcome(*b.machine).adapter_found) throw std::runtime_error("the driver found no adapter");
  sim::BringUpOptions bring_up;
  bring_up.request_timeout = kRequestTimeout;
  const sim::BringUp ready = sim::bring_up(*b.machine, bring_up);
  if (!ready.ok()) throw std::runtime_error(ready.failure);
  const std::uint64_t capacity = ready.blocks;
  const std::uint32_t block = ready.block_length;
  if (block > 64 * 1024) throw std::runtime_error(fmt::format("block length {} cannot be read", block));
  if (b.block_bytes == 0) b.block_bytes = block;
  b.blocks = std::min(b.blocks ? b.blocks : capacity, std::min(capacity, std::uint64_t{o.megabytes} * 1024 * 1024 / block));
  return b;
}

struct OneRun {
  ModeResult result;
  double real_seconds = 0;
  std::vector<sim::Nanos> latencies;
  std::string chosen;
  std::map<std::string, unsigned> stack_use;
};

OneRun RunOnce(const BenchOptions& o, const std::string& mode_name, const std::string& driver_file,
              BenchReport& report) {
  Bench b = Prepare(o, driver_file);
  sim::Machine& m = *b.machine;
  const std::uint32_t mode = ModeCode(mode_name);
  OneRun run;
  ModeResult& r = run.result;
  r.mode = ModeName(mode);
  run.chosen = ModeName(sim::discovery_outcome(m).transfer_mode);
  // Memory-window mode where discovery mapped no window gets the card's window mapped as discovery
  // maps it when it finds one.
  if (sim::use_transfer_mode(m, mode) == sim::ModeChoice::NoWindow)
    throw std::runtime_error("this machine's card has no memory window");
  if (mode == sim::kTransferMmio) {
    r.ceiling = m.timing.memory_ceiling();
    r.processor_ceiling = 4.0e9 / static_cast<double>(m.timing.card_window_access(4));
  } else {
    r.ceiling = m.timing.io_ceiling();
    const unsigned width = mode == sim::kTransferPio32 ? 4 : 2;
    r.processor_ceiling = width * 1.0e9 / static_cast<double>(m.timing.card_port_access(width));
  }
  report.machine = b.name;
  report.block_bytes = b.block_bytes;
  report.medium_bytes = b.blocks * b.block_bytes;

  const std::uint32_t per_request = std::max<std::uint32_t>(1, o.request_kb * 1024 / b.block_bytes);
  std::vector<std::uint8_t> want(std::size_t{per_request} * b.block_bytes);
  const auto port0 = m.card.data_reads_by_width();
  const std::uint64_t window0 = m.card_window ? m.card_window->data_reads() : 0;
  const std::uint64_t narrow_window0 = m.card_window ? m.card_window->narrow_data_reads() : 0;
  const sim::Nanos v0 = m.platform.clock.now();
  const auto t0 = std::chrono::steady_clock::now();
  for (std::uint64_t lba = 0; lba < b.blocks; lba += per_request) {
    const auto n = static_cast<std::uint16_t>(std::min<std::uint64_t>(per_request, b.blocks - lba));
    const std::uint32_t bytes = n * b.block_bytes;
    const sim::Nanos submitted = m.platform.clock.now();
    auto req = b.run(Cdb10(0x28, static_cast<std::uint32_t>(lba), n), sim::DataDirection::In, bytes);
    if (req->status() != SRB_STATUS_SUCCESS)
      throw std::runtime_error(fmt::format("{}: READ(10) at {} failed with SRB status {:#x}", r.mode, lba, req->status()));
    run.latencies.push_back(req->completed_at - submitted);
    if (o.verify) {
      for (std::uint32_t i = 0; i < n; ++i)
        r.verified = b.expected(lba + i, want.data() + std::size_t{i} * b.block_bytes) && r.verified;
      r.verified = r.verified && std::memcmp(want.data(), req->data(), bytes) == 0;
    }
    r.bytes += bytes;
    ++r.requests;
  }
  run.real_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  r.virtual_ns = m.platform.clock.now() - v0;
  if (!m.port_driver.faults.empty()) throw std::runtime_error("port driver fault: " + m.port_driver.faults.front());
  run.stack_use = m.driver_code().stack_use();

  const auto& port = m.card.data_reads_by_width();
  const std::uint64_t narrow_port = port.narrow - port0.narrow, dword_port = port.dword - port0.dword;
  const std::uint64_t window = m.card_window ? m.card_window->data_reads() - window0 : 0;
  const std::uint64_t narrow_window = m.card_window ? m.card_window->narrow_data_reads() - narrow_window0 : 0;
  const double narrow = 2.0 * static_cast<double>(narrow_port + narrow_window);
  const double total = narrow + 4.0 * static_cast<double>(dword_port + window - narrow_window);
  r.narrow_share = total > 0 ? narrow / total : 0;
  return run;
}

// Bytes per second of copying `total` bytes with memcpy in copies of `bytes` between two buffers
// of that size; the median of three timings, after one copy that brings the pages in. A buffer
// that fits the caches measures a cache-hot copy; one far larger than them a streaming copy,
// bound by memory bandwidth.
double MemcpyRate(std::size_t bytes, std::uint64_t total) {
  std::vector<std::uint8_t> from(bytes, 0x5A), to(bytes, 0);
  std::memcpy(to.data(), from.data(), bytes);
  const std::uint64_t rounds = std::max<std::uint64_t>(1, total / bytes);
  std::vector<double> rates;
  for (int timing = 0; timing < 3; ++timing) {
    const auto t0 = std::chrono::steady_clock::now();
    for (std::uint64_t i = 0; i < rounds; ++i) {
      std::memcpy(to.data(), from.data(), bytes);
      asm volatile("" : : "r"(to.data()) : "memory");  // the copy is used: not optimised away
    }
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    rates.push_back(static_cast<double>(rounds * bytes) / s);
  }
  return spread_of(rates).median;
}

}  // namespace

Spread spread_of(std::vector<double> v) {
  if (v.empty()) return {};
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  const double median = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  double mean = 0, squares = 0;
  for (const double x : v) mean += x / static_cast<double>(n);
  for (const double x : v) squares += (x - mean) * (x - mean);
  const double stddev = n > 1 ? std::sqrt(squares / static_cast<double>(n - 1)) : 0;
  return Spread{v.front(), median, v.back(), static_cast<unsigned>(n), stddev};
}

Latency latency_of(const std::vector<sim::Nanos>& samples) {
  Latency l;
  if (samples.empty()) return l;
  std::vector<sim::Nanos> v = samples;
  std::sort(v.begin(), v.end());
  double sum = 0;
  for (sim::Nanos s : v) sum += static_cast<double>(s);
  l.min = static_cast<double>(v.front());
  l.max = static_cast<double>(v.back());
  l.mean = sum / static_cast<double>(v.size());
  for (double p : {1.0, 5.0, 10.0, 20.0, 30.0, 40.0, 50.0, 60.0, 70.0, 80.0, 90.0, 95.0, 99.0, 99.5, 99.9, 99.95,
                   99.99}) {  // fio's default list
    // The nearest-rank percentile: the smallest sample with at least p % of them at or below it.
    std::size_t rank = static_cast<std::size_t>(p / 100.0 * static_cast<double>(v.size()) + 0.999999);
    rank = std::clamp<std::size_t>(rank, 1, v.size());
    l.percentiles.emplace_back(p, static_cast<double>(v[rank - 1]));
  }
  return l;
}

namespace {

// One mode on one build of the driver ("" the native one), over every run.
ModeResult MeasureMode(const BenchOptions& o, const std::string& name, const std::string& driver, BenchReport& report) {
  ModeResult merged;
  std::vector<sim::Nanos> latencies;
  try {
    for (unsigned i = 0; i < std::max(1u, o.runs); ++i) {
      OneRun run = RunOnce(o, name, driver, report);
      report.chosen_at_discovery = run.chosen;
      for (const auto& [routine, bytes] : run.stack_use)
        report.stack_use[routine] = std::max(report.stack_use[routine], bytes);
      if (i == 0) {
        merged = run.result;
        latencies = run.latencies;
      } else {
        merged.verified = merged.verified && run.result.verified;
        merged.virtual_same_in_every_run = merged.virtual_same_in_every_run && run.result.virtual_ns == merged.virtual_ns;
      }
      merged.real_seconds.push_back(run.real_seconds);
    }
  } catch (const std::exception& e) {
    merged = ModeResult{};
    merged.mode = ModeName(ModeCode(name));
    merged.error = e.what();
  }
  merged.driver = driver.empty() ? "native" : "image";
  if (!merged.error.empty()) return merged;
  const double virtual_s = static_cast<double>(merged.virtual_ns) / sim::kSecond;
  merged.bus_rate = virtual_s > 0 ? static_cast<double>(merged.bytes) / virtual_s : 0;
  merged.iops = virtual_s > 0 ? static_cast<double>(merged.requests) / virtual_s : 0;
  merged.latency = latency_of(latencies);
  std::vector<double> rates;
  for (double s : merged.real_seconds) rates.push_back(static_cast<double>(merged.bytes) / s);
  merged.real_rate = spread_of(rates);
  return merged;
}

}  // namespace

BenchReport run_bench(const BenchOptions& o) {
  BenchReport report;
  report.options = o;
  report.drive = !o.machine_file.empty() ? "as described" : o.drive_timing ? "timed" : "instant";
  report.machine = o.machine_file.empty() ? "default tuned PC" : o.machine_file;
  for (const std::string& name : o.modes) {
    const ModeResult native = MeasureMode(o, name, "", report);
    report.modes.push_back(native);
    if (o.driver_file.empty()) continue;
    ModeResult image = MeasureMode(o, name, o.driver_file, report);
    if (native.error.empty() && image.error.empty())
      image.image_over_native = spread_of(image.real_seconds).median / spread_of(native.real_seconds).median;
    report.modes.push_back(image);
  }
  if (!o.driver_file.empty()) probe_stack(o.driver_file, report.stack_use);
  const std::uint32_t request_bytes = std::max(report.block_bytes, o.request_kb * 1024 / std::max(1u, report.block_bytes) * report.block_bytes);
  const std::uint64_t medium = std::max<std::uint64_t>(report.medium_bytes, 64u << 20);
  report.memcpy_bytes = request_bytes ? request_bytes : o.request_kb * 1024;
  report.memcpy_rate = MemcpyRate(report.memcpy_bytes, medium);
  // The medium's size (at least 64 MB) copied between 64 MB buffers: far beyond any cache, and
  // flat memory for a large medium.
  report.streaming_bytes = 64u << 20;
  report.streaming_memcpy_rate = MemcpyRate(report.streaming_bytes, medium);
  return report;
}

}  // namespace wrpbench
