// Running the benchmark: one fresh machine per mode and run, the driver loaded and tuned, then
// the medium read in READ(10) requests one at a time (queue depth 1) through the port driver.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <chrono>
#include <cstring>
#include <iterator>
#include <memory>
#include <optional>
#include <stdexcept>

#include "driver/host/port_driver.h"
#include "sim/devices/ata_disk.h"
#include "sim/devices/block_image.h"
#include "sim/devices/cd_image.h"
#include "sim/devices/cdrom.h"
#include "sim/machine/after_discovery.h"
#include "sim/machine/machine.h"
#include "sim/machine/machine_description.h"
#include "tools/common/default_machine.h"
#include "tools/wrpbench/bench.h"

namespace wrpbench {

namespace {

constexpr sim::Nanos kRequestTimeout = 60 * sim::kSecond;

// The option's check admits the three names only.
std::uint32_t ModeCode(const std::string& name) { return sim::transfer_mode_code(name).value_or(sim::kTransferMmio); }

// Into `cdb` in place: a vector reused request after request keeps its storage.
void SetCdb10(std::vector<std::uint8_t>& cdb, std::uint8_t op, std::uint32_t lba, std::uint16_t blocks) {
  const std::uint8_t bytes[10] = {op, 0, std::uint8_t(lba >> 24), std::uint8_t(lba >> 16), std::uint8_t(lba >> 8),
                                  std::uint8_t(lba), 0, std::uint8_t(blocks >> 8), std::uint8_t(blocks), 0};
  cdb.assign(std::begin(bytes), std::end(bytes));
}

// One adapter's medium as the bench reads it.
struct Stream {
  std::size_t adapter = 0;
  std::uint32_t block_bytes = 0;
  std::uint64_t blocks = 0;
  // Whether the medium's own copy of a block is `data`: the check of every block read.
  std::function<bool(std::uint64_t block, const std::uint8_t* data)> holds;
};

// A machine ready to be read: built, driver loaded, each device found and past its unit
// attention. A machine with a card in each socket has one stream per card.
struct Bench {
  std::unique_ptr<sim::Machine> machine;
  std::unique_ptr<sim::Machine::Guard> guard;
  std::vector<Stream> streams;
  std::string name;
};

// The default machine of every tool (machines/default.json) with its drive made a bench's: a
// generated disc of the size asked for, no power-on unit attention and, unless asked, no seek or
// per-sector times (the packet's DRQ included), so the bus is what is measured.
Bench DefaultMachine(const BenchOptions& o, const std::string& driver_file) {
  Bench b;
  sim::MachineDescription d =
      sim::parse_machine_description(nlohmann::json::parse(tools::DefaultMachineText(), nullptr, true, true));
  d.machine.driver_file = driver_file;
  d.machine.keep_logs = false;  // memory flat in the medium's size
  Stream s;
  s.blocks = std::uint64_t{o.megabytes} * 1024 * 1024 / sim::kCdUserData;
  d.device.medium.tracks = {sim::CdTrack{1, sim::CdTrackKind::Mode1, 0, static_cast<std::uint32_t>(s.blocks)}};
  d.device.cdrom.power_on_unit_attention = false;
  if (!o.drive_timing) d.device.cdrom.timing = sim::DeviceTiming{};  // every duration 0, the packet's DRQ too
  if (!o.drive_timing) d.device.cdrom.timing.packet_drq = 0;
  b.machine = sim::build_machine(d);
  s.block_bytes = sim::kCdUserData;
  b.name = "default tuned PC";
  s.holds = [](std::uint64_t block, const std::uint8_t* data) { return sim::is_stamped(block, sim::kCdUserData, data); };
  b.streams.push_back(std::move(s));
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
  for (std::size_t i = 0; i < m.card_count(); ++i) {
    Stream s;
    s.adapter = i;
    sim::Card& card = m.card_at(i);
    if (auto* cd = card.device_as<sim::CdromDrive>()) {
      s.holds = [cd, own = std::vector<std::uint8_t>(sim::kCdUserData)](std::uint64_t block,
                                                                         const std::uint8_t* data) mutable {
        return cd->medium() && cd->medium()->read_user(static_cast<std::uint32_t>(block), own.data()) &&
               std::memcmp(own.data(), data, own.size()) == 0;
      };
    } else if (auto* disk = card.device_as<sim::AtaDisk>()) {
      s.holds = [disk, own = std::vector<std::uint8_t>(), seen = static_cast<sim::BlockImage*>(nullptr),
                 stamped = static_cast<sim::StampedImage*>(nullptr)](std::uint64_t block, const std::uint8_t* data) mutable {
        sim::BlockImage* image = disk->image();
        if (!image) return false;
        // A generated image checks its blocks in place; another is read and compared.
        if (image != seen) seen = image, stamped = dynamic_cast<sim::StampedImage*>(image);
        if (stamped) return stamped->holds(block, data);
        own.resize(image->block_size());
        return image->read(block, own.data()) && std::memcmp(own.data(), data, own.size()) == 0;
      };
    } else {
      throw std::runtime_error(m.card_count() == 1 ? "the machine's card holds no CD-ROM drive or disk to read"
                                                   : fmt::format("card {} holds no CD-ROM drive or disk to read", i));
    }
    b.streams.push_back(std::move(s));
  }
  return b;
}

Bench Prepare(const BenchOptions& o, const std::string& driver_file) {
  Bench b = o.machine_file.empty() ? DefaultMachine(o, driver_file) : MachineFromFile(o, driver_file);
  b.guard = b.machine->install();
  b.machine->load_driver();
  for (Stream& s : b.streams) {
    if (!sim::discovery_outcome(*b.machine, s.adapter).adapter_found)
      throw std::runtime_error(b.streams.size() == 1 ? std::string("the driver found no adapter")
                                                     : fmt::format("the driver did not find adapter {}", s.adapter));
    sim::BringUpOptions bring_up;
    bring_up.request_timeout = kRequestTimeout;
    const sim::BringUp ready = sim::bring_up(*b.machine, bring_up, s.adapter);
    if (!ready.ok()) throw std::runtime_error(ready.failure);
    const std::uint64_t capacity = ready.blocks;
    const std::uint32_t block = ready.block_length;
    if (block > 64 * 1024) throw std::runtime_error(fmt::format("block length {} cannot be read", block));
    if (s.block_bytes == 0) s.block_bytes = block;
    s.blocks = std::min(s.blocks ? s.blocks : capacity, std::min(capacity, std::uint64_t{o.megabytes} * 1024 * 1024 / block));
  }
  return b;
}

struct OneRun {
  ModeResult result;
  double real_seconds = 0;
  std::vector<sim::Nanos> latencies;
  std::string chosen;
};

// One stream's reads as they go: the request in flight and the counts before the run.
struct Flow {
  Stream* stream = nullptr;
  OneRun run;
  std::uint64_t lba = 0;
  std::uint32_t per_request = 0;
  std::optional<sim::Request> request;  // made in place: no allocation of it per request
  // The stream's own data buffer and request shape, reused by each of its requests, as a class
  // driver reads into its caller's buffer: no allocation or zero-fill of the data per request.
  // Every block read is checked against the medium. Before each request the first eight bytes of
  // each of its blocks are inverted, so a block the request left alone holds neither what the
  // last request read there nor (on a medium of identical blocks) what this one should have.
  std::vector<std::uint8_t> buffer;
  sim::RequestShape shape;
  sim::Nanos submitted = 0, ended = 0;
  sim::Card::DataReads port0{};
  std::uint64_t window0 = 0, narrow_window0 = 0;
};

// Every stream read to its end, one request in flight on each adapter at a time, the adapters'
// requests side by side in virtual time; one result per stream.
std::vector<OneRun> RunOnce(const BenchOptions& o, const std::string& mode_name, const std::string& driver_file,
                            BenchReport& report, std::map<std::string, unsigned>& stack_use) {
  Bench b = Prepare(o, driver_file);
  sim::Machine& m = *b.machine;
  const std::uint32_t mode = ModeCode(mode_name);
  std::vector<Flow> flows(b.streams.size());
  for (std::size_t k = 0; k < flows.size(); ++k) {
    Flow& f = flows[k];
    f.stream = &b.streams[k];
    const std::size_t a = f.stream->adapter;
    ModeResult& r = f.run.result;
    r.mode = sim::transfer_mode_name(mode);
    r.adapter = a;
    f.run.chosen = sim::transfer_mode_name(sim::discovery_outcome(m, a).transfer_mode);
    // Memory-window mode where discovery mapped no window gets the card's window mapped as
    // discovery maps it when it finds one.
    if (sim::use_transfer_mode(m, mode, a) == sim::ModeChoice::NoWindow)
      throw std::runtime_error("this machine's card has no memory window");
    if (mode == sim::kTransferMmio) {
      r.ceiling = m.timing.memory_ceiling(a);
      r.processor_ceiling = 4.0e9 / static_cast<double>(m.timing.card_window_access(4, a));
    } else {
      r.ceiling = m.timing.io_ceiling(a);
      const unsigned width = mode == sim::kTransferPio32 ? 4 : 2;
      r.processor_ceiling = width * 1.0e9 / static_cast<double>(m.timing.card_port_access(width, a));
    }
    f.per_request = std::max<std::uint32_t>(1, o.request_kb * 1024 / f.stream->block_bytes);
    f.buffer.resize(std::size_t{f.per_request} * f.stream->block_bytes);
    f.port0 = m.card_at(a).data_reads_by_width();
    if (const sim::CardWindow* w = m.window_at(a)) f.window0 = w->data_reads(), f.narrow_window0 = w->narrow_data_reads();
  }
  report.machine = b.name;
  report.block_bytes = b.streams[0].block_bytes;
  report.medium_bytes = b.streams[0].blocks * b.streams[0].block_bytes;
  report.adapters = b.streams.size();

  auto submit = [&](Flow& f) {
    const Stream& s = *f.stream;
    const auto n = static_cast<std::uint16_t>(std::min<std::uint64_t>(f.per_request, s.blocks - f.lba));
    SetCdb10(f.shape.cdb, 0x28, static_cast<std::uint32_t>(f.lba), n);
    f.shape.direction = sim::DataDirection::In;
    f.shape.data_length = n * s.block_bytes;
    f.shape.caller_data = f.buffer.data();
    for (std::size_t at = 0; at + 8 <= f.shape.data_length; at += s.block_bytes) {
      std::uint64_t word;
      std::memcpy(&word, f.buffer.data() + at, 8);
      word = ~word;
      std::memcpy(f.buffer.data() + at, &word, 8);
    }
    f.request.emplace(f.shape);
    f.submitted = m.platform.clock.now();
    m.adapter(s.adapter).submit(*f.request);
  };
  // The request that ended: checked, counted, and the stream's next one sent.
  auto finish = [&](Flow& f) {
    ModeResult& r = f.run.result;
    const Stream& s = *f.stream;
    sim::Request& req = *f.request;
    const std::uint32_t n = req.data_length() / s.block_bytes;
    if (req.status() != SRB_STATUS_SUCCESS)
      throw std::runtime_error(fmt::format("{}: READ(10) at {} failed with SRB status {:#x}", r.mode, f.lba, req.status()));
    f.run.latencies.push_back(req.completed_at - f.submitted);
    if (o.verify) {
      for (std::uint32_t i = 0; i < n; ++i)
        r.verified = s.holds(f.lba + i, req.data() + std::size_t{i} * s.block_bytes) && r.verified;
    }
    r.bytes += req.data_length();
    ++r.requests;
    f.lba += n;
    f.ended = req.completed_at;
    f.request.reset();
    if (f.lba < s.blocks) submit(f);
  };
  const sim::Nanos v0 = m.platform.clock.now();
  const auto t0 = std::chrono::steady_clock::now();
  for (Flow& f : flows)
    if (f.stream->blocks) submit(f);
  for (;;) {
    auto in_flight = [&] { return std::any_of(flows.begin(), flows.end(), [](const Flow& f) { return f.request.has_value(); }); };
    if (!in_flight()) break;
    const bool ended = m.port_driver.run_until(
        [&] { return std::any_of(flows.begin(), flows.end(), [](const Flow& f) { return f.request && f.request->completed; }); },
        kRequestTimeout);
    if (!ended) throw std::runtime_error("a request never ended");
    for (Flow& f : flows)
      if (f.request && f.request->completed) finish(f);
  }
  const double real_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (!m.port_driver.faults.empty()) throw std::runtime_error("port driver fault: " + m.port_driver.faults.front());
  for (const auto& [routine, bytes] : m.driver_code().stack_use()) stack_use[routine] = std::max(stack_use[routine], bytes);

  std::vector<OneRun> runs;
  for (Flow& f : flows) {
    const std::size_t a = f.stream->adapter;
    ModeResult& r = f.run.result;
    f.run.real_seconds = real_seconds;
    r.virtual_ns = f.ended - v0;
    const auto& port = m.card_at(a).data_reads_by_width();
    const sim::CardWindow* w = m.window_at(a);
    const std::uint64_t narrow_port = port.narrow - f.port0.narrow, dword_port = port.dword - f.port0.dword;
    const std::uint64_t window = w ? w->data_reads() - f.window0 : 0;
    const std::uint64_t narrow_window = w ? w->narrow_data_reads() - f.narrow_window0 : 0;
    const double narrow = 2.0 * static_cast<double>(narrow_port + narrow_window);
    const double total = narrow + 4.0 * static_cast<double>(dword_port + window - narrow_window);
    r.narrow_share = total > 0 ? narrow / total : 0;
    runs.push_back(std::move(f.run));
  }
  return runs;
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

// One mode on one build of the driver ("" the native one), over every run: one result per
// adapter read.
std::vector<ModeResult> MeasureMode(const BenchOptions& o, const std::string& name, const std::string& driver,
                                    BenchReport& report) {
  std::vector<ModeResult> merged;
  std::vector<std::vector<sim::Nanos>> latencies;
  try {
    for (unsigned i = 0; i < std::max(1u, o.runs); ++i) {
      std::vector<OneRun> runs = RunOnce(o, name, driver, report, report.stack_use);
      report.chosen_at_discovery = runs.front().chosen;
      for (std::size_t k = 0; k < runs.size(); ++k) {
        OneRun& run = runs[k];
        if (i == 0) {
          merged.push_back(run.result);
          latencies.push_back(run.latencies);
        } else {
          merged[k].verified = merged[k].verified && run.result.verified;
          merged[k].virtual_same_in_every_run =
              merged[k].virtual_same_in_every_run && run.result.virtual_ns == merged[k].virtual_ns;
        }
        merged[k].real_seconds.push_back(run.real_seconds);
      }
    }
  } catch (const std::exception& e) {
    merged.assign(1, ModeResult{});
    merged[0].mode = sim::transfer_mode_name(ModeCode(name));
    merged[0].error = e.what();
    latencies.clear();
  }
  for (std::size_t k = 0; k < merged.size(); ++k) {
    ModeResult& m = merged[k];
    m.driver = driver.empty() ? "native" : "image";
    if (!m.error.empty()) continue;
    const double virtual_s = static_cast<double>(m.virtual_ns) / sim::kSecond;
    m.bus_rate = virtual_s > 0 ? static_cast<double>(m.bytes) / virtual_s : 0;
    m.iops = virtual_s > 0 ? static_cast<double>(m.requests) / virtual_s : 0;
    m.latency = latency_of(latencies[k]);
    std::vector<double> rates;
    for (double s : m.real_seconds) rates.push_back(static_cast<double>(m.bytes) / s);
    m.real_rate = spread_of(rates);
  }
  return merged;
}

}  // namespace

BenchReport run_bench(const BenchOptions& o) {
  BenchReport report;
  report.options = o;
  report.drive = !o.machine_file.empty() ? "as described" : o.drive_timing ? "timed" : "instant";
  report.machine = o.machine_file.empty() ? "default tuned PC" : o.machine_file;
  for (const std::string& name : o.modes) {
    const std::vector<ModeResult> native = MeasureMode(o, name, "", report);
    report.modes.insert(report.modes.end(), native.begin(), native.end());
    if (o.driver_file.empty()) continue;
    std::vector<ModeResult> image = MeasureMode(o, name, o.driver_file, report);
    for (std::size_t k = 0; k < image.size() && k < native.size(); ++k)
      if (native[k].error.empty() && image[k].error.empty())
        image[k].image_over_native = spread_of(image[k].real_seconds).median / spread_of(native[k].real_seconds).median;
    report.modes.insert(report.modes.end(), image.begin(), image.end());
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
