// nbdkit plugin "wrp2718": target 0 of the simulated PC, with the driver loaded, as an NBD
// export. The simulator is a 32-bit program, so it runs as a child process (wrpserve) that
// the plugin starts after nbdkit has forked and speaks to over pipes (docs/nbd.md). The
// simulated PC has one port driver that takes one request at a time, so nbdkit is told to
// serialise every request of every connection; all connections see the same device.
#define NBDKIT_API_VERSION 2
#define THREAD_MODEL NBDKIT_THREAD_MODEL_SERIALIZE_ALL_REQUESTS
#include <nbdkit-plugin.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "block_io.h"
#include "serve_protocol.h"
#include "simulator_process.h"
#include "tools/common/text.h"

#ifndef WRPSERVE_PATH
#define WRPSERVE_PATH "wrpserve"
#endif

namespace {

using wrpserve::Op;
using wrpserve::Outcome;
using Millis = std::chrono::milliseconds;

struct Settings {
  std::string wrpserve = WRPSERVE_PATH;
  std::vector<std::string> arguments;  // passed on to wrpserve
  Millis timeout{60000};               // real time allowed for one reply
  std::string stats_file;
};

struct Totals {
  std::uint64_t reads = 0, read_bytes = 0, writes = 0, write_bytes = 0, flushes = 0, failures = 0;
  std::uint64_t simulated_ns = 0, simulator_ns = 0, exchange_ns = 0;
  std::uint64_t boot_ns = 0;  // the first exchange, Info, which waits for the machine's bring-up
};

Settings settings;
wrpserve::InfoPayload info{};
std::string machine_name;
Totals totals;
std::mutex exchange_lock;  // nbdkit serialises requests; this keeps the pipe safe regardless
wrpnbd::SimulatorProcess simulator;
std::uint32_t sequence = 0;

// The keys passed on to wrpserve as --KEY VALUE; paths are made absolute first, since nbdkit
// changes to / when it runs in the background.
struct PassedKey {
  const char* key;
  bool path;
  bool flag;  // a boolean: --KEY when true
};
constexpr PassedKey kPassedKeys[] = {
    {"machine", true, false}, {"image", true, false},    {"disk", true, false},      {"mode", false, false},
    {"options", false, false}, {"request-kb", false, false}, {"noint", false, true}, {"read-only", false, true},
    {"adapter", false, false},
};

// nbdkit's absolute form of a path given relative to where it was started.
bool AbsolutePath(const char* value, std::string& out) {
  char* path = nbdkit_absolute_path(value);
  if (!path) return false;
  out = path;
  free(path);
  return true;
}

int Config(const char* key, const char* value) {
  const std::string k = key;
  if (k == "wrpserve") return AbsolutePath(value, settings.wrpserve) ? 0 : -1;
  if (k == "stats") return AbsolutePath(value, settings.stats_file) ? 0 : -1;
  if (k == "timeout") {
    unsigned seconds = 0;
    if (nbdkit_parse_unsigned("timeout", value, &seconds) == -1 || seconds == 0) {
      nbdkit_error("timeout must be a number of seconds above 0");
      return -1;
    }
    settings.timeout = Millis(std::uint64_t{seconds} * 1000);
    return 0;
  }
  for (const PassedKey& p : kPassedKeys) {
    if (k != p.key) continue;
    if (p.flag) {
      const int on = nbdkit_parse_bool(value);
      if (on == -1) return -1;
      if (on) settings.arguments.push_back(std::string("--") + p.key);
      return 0;
    }
    std::string v = value;
    if (p.path && !AbsolutePath(value, v)) return -1;
    settings.arguments.push_back(std::string("--") + p.key);
    settings.arguments.push_back(v);
    return 0;
  }
  nbdkit_error("unknown parameter '%s'", key);
  return -1;
}

void ReportGone() { nbdkit_error("the simulated PC is gone: %s; requests are refused", simulator.reason().c_str()); }

// One exchange with the simulator; false with the NBD error set when it did not succeed.
// A successful read's data go straight to read_into (count blocks).
bool Exchange(Op op, std::uint64_t block, std::uint32_t count, const std::uint8_t* data, std::uint32_t length,
              wrpnbd::Reply& reply, Millis limit, std::uint8_t* read_into = nullptr) {
  if (simulator.gone()) {
    ReportGone();
    nbdkit_set_error(EIO);
    return false;
  }
  wrpserve::RequestFrame frame{};
  frame.magic = wrpserve::kRequestMagic;
  frame.op = static_cast<std::uint16_t>(op);
  frame.sequence = ++sequence;
  frame.block = static_cast<std::uint32_t>(block);
  frame.count = count;
  frame.length = length;
  const auto start = std::chrono::steady_clock::now();
  const bool answered =
      simulator.exchange(frame, data, reply, limit, read_into, read_into ? std::size_t{count} * info.block_length : 0);
  totals.exchange_ns += static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count());
  if (!answered) {
    ReportGone();
    nbdkit_set_error(EIO);
    return false;
  }
  totals.simulated_ns += reply.frame.virtual_ns;
  totals.simulator_ns += reply.frame.real_ns;
  switch (reply.outcome()) {
    case Outcome::Ok:
      return true;
    case Outcome::Failed:
      nbdkit_error("%s; the client gets an I/O error", reply.text().c_str());
      nbdkit_set_error(EIO);
      break;
    case Outcome::Refused:
      nbdkit_error("the simulator refused the request: %s", reply.text().c_str());
      nbdkit_set_error(EINVAL);
      break;
    case Outcome::Broken:
    default:
      nbdkit_error("the simulated PC cannot go on: %s", reply.text().c_str());
      simulator.stop(Millis(2000), reply.text());
      nbdkit_set_error(EIO);
      break;
  }
  ++totals.failures;
  return false;
}

int AfterFork() {
  std::vector<std::string> argv = {settings.wrpserve};
  argv.insert(argv.end(), settings.arguments.begin(), settings.arguments.end());
  std::lock_guard lock(exchange_lock);
  if (!simulator.start(argv)) {
    nbdkit_error("cannot start the simulator: %s", simulator.reason().c_str());
    return -1;
  }
  nbdkit_debug("started %s as process %d", settings.wrpserve.c_str(), static_cast<int>(simulator.pid()));
  // Discovery and the unit's bring-up run before the first reply; they take longer than a request.
  wrpnbd::Reply reply;
  if (!Exchange(Op::Info, 0, 0, nullptr, 0, reply, std::max(settings.timeout * 4, Millis(120000)))) return -1;
  // exchange_ns is the clients' requests' cost: the bring-up is told apart.
  totals.boot_ns = std::exchange(totals.exchange_ns, 0);
  if (reply.data.size() < sizeof info) {
    nbdkit_error("the simulator's description of the target is too short");
    return -1;
  }
  std::memcpy(&info, reply.data.data(), sizeof info);
  machine_name.assign(reply.data.begin() + sizeof info, reply.data.end());
  if (info.block_length == 0 || info.max_transfer < info.block_length) {
    nbdkit_error("the simulator reports a block length of %u bytes and requests of %u bytes", info.block_length,
                 info.max_transfer);
    return -1;
  }
  nbdkit_debug("%s: %s %s %s, %" PRIu64 " blocks of %u bytes, %s", machine_name.c_str(),
               tools::TrimmedText({info.vendor, sizeof info.vendor}).c_str(), tools::TrimmedText({info.product, sizeof info.product}).c_str(),
               tools::TrimmedText({info.revision, sizeof info.revision}).c_str(), info.blocks, info.block_length,
               info.writable ? "writable" : "read-only");
  return 0;
}

void WriteStats() {
  char line[512];
  std::snprintf(line, sizeof line,
                "reads=%" PRIu64 " read_bytes=%" PRIu64 " writes=%" PRIu64 " write_bytes=%" PRIu64 " flushes=%" PRIu64
                " failures=%" PRIu64 " simulated_seconds=%.6f simulator_seconds=%.6f exchange_seconds=%.6f"
                " boot_seconds=%.6f",
                totals.reads, totals.read_bytes, totals.writes, totals.write_bytes, totals.flushes, totals.failures,
                totals.simulated_ns / 1e9, totals.simulator_ns / 1e9, totals.exchange_ns / 1e9, totals.boot_ns / 1e9);
  nbdkit_debug("served %s", line);
  if (settings.stats_file.empty()) return;
  if (FILE* f = std::fopen(settings.stats_file.c_str(), "w")) {
    std::fprintf(f, "%s\n", line);
    std::fclose(f);
  }
}

void Unload() {
  std::lock_guard lock(exchange_lock);
  simulator.stop(Millis(5000));
  WriteStats();
}

void* Open(int /*readonly*/) {
  std::lock_guard lock(exchange_lock);
  // A child that died between requests is found here, so that the new client's failure says why.
  if (!simulator.check_alive()) {
    nbdkit_error("the simulated PC stopped: %s; new connections and requests are refused", simulator.reason().c_str());
    nbdkit_set_error(EIO);
    return nullptr;
  }
  return &simulator;
}

std::int64_t GetSize(void*) { return static_cast<std::int64_t>(info.blocks * info.block_length); }
int CanWrite(void*) { return info.writable; }
int CanFlush(void*) { return 1; }
int CanMultiConn(void*) { return 1; }  // one device behind every connection; flush covers all writes

int BlockSize(void*, std::uint32_t* minimum, std::uint32_t* preferred, std::uint32_t* maximum) {
  *minimum = 1;  // any byte range: edge blocks are read and patched here
  // NBD wants a power of two from 512 bytes to 32 MB; a block length that is none (2352, say)
  // still works, with edge blocks patched.
  const std::uint32_t bl = info.block_length;
  *preferred = (bl & (bl - 1)) == 0 && bl >= 512 && bl <= (32u << 20) ? bl : 512;
  *maximum = 0xFFFFFFFF;
  return 0;
}

wrpnbd::BlockDevice Device() {
  wrpnbd::BlockDevice d;
  d.blocks = info.blocks;
  d.block_length = info.block_length;
  // One exchange carries a whole client request up to the frame's limit; the simulator splits
  // it into the driver's requests.
  d.max_blocks = std::max<std::uint32_t>(1, wrpserve::kMaxData / info.block_length);
  d.read = [](std::uint64_t block, std::uint32_t count, std::uint8_t* data) {
    wrpnbd::Reply reply;
    if (!Exchange(Op::Read, block, count, nullptr, 0, reply, settings.timeout, data)) return false;
    ++totals.reads;
    totals.read_bytes += std::uint64_t{count} * info.block_length;
    return true;
  };
  d.write = [](std::uint64_t block, std::uint32_t count, const std::uint8_t* data) {
    wrpnbd::Reply reply;
    const std::uint32_t bytes = count * info.block_length;
    if (!Exchange(Op::Write, block, count, data, bytes, reply, settings.timeout)) return false;
    ++totals.writes;
    totals.write_bytes += bytes;
    return true;
  };
  // nbdkit's sleep returns at once with an error when the client has disconnected or the
  // server is stopping: a zero sleep asks only that.
  d.wanted = [] {
    if (nbdkit_nanosleep(0, 0) == 0) return true;
    nbdkit_error("the client went away: the rest of its request is not sent to the driver");
    nbdkit_set_error(ESHUTDOWN);
    return false;
  };
  return d;
}

// nbdkit checks ranges against the size before it calls the plugin; checked again here so
// that no request past the end ever reaches the driver.
bool InRange(std::uint32_t count, std::uint64_t offset, int error) {
  const std::uint64_t size = info.blocks * info.block_length;
  if (offset <= size && count <= size - offset) return true;
  nbdkit_error("%u bytes at %" PRIu64 " lie past the end of the export (%" PRIu64 " bytes)", count, offset, size);
  nbdkit_set_error(error);
  return false;
}

int Pread(void*, void* buffer, std::uint32_t count, std::uint64_t offset, std::uint32_t) {
  std::lock_guard lock(exchange_lock);
  if (!InRange(count, offset, EINVAL)) return -1;
  return wrpnbd::ReadRange(Device(), static_cast<std::uint8_t*>(buffer), count, offset) ? 0 : -1;
}

int Pwrite(void*, const void* buffer, std::uint32_t count, std::uint64_t offset, std::uint32_t) {
  std::lock_guard lock(exchange_lock);
  if (!info.writable) {
    nbdkit_error("the medium cannot be written");
    nbdkit_set_error(EROFS);
    return -1;
  }
  if (!InRange(count, offset, ENOSPC)) return -1;
  return wrpnbd::WriteRange(Device(), static_cast<const std::uint8_t*>(buffer), count, offset) ? 0 : -1;
}

int Flush(void*, std::uint32_t) {
  std::lock_guard lock(exchange_lock);
  wrpnbd::Reply reply;
  if (!Exchange(Op::Flush, 0, 0, nullptr, 0, reply, settings.timeout)) return -1;
  ++totals.flushes;
  return 0;
}

nbdkit_plugin MakePlugin() {
  nbdkit_plugin p{};
  p.name = "wrp2718";
  p.longname = "WRP2718 driver on the simulated PC";
  p.version = "1.0";
  p.description = "Target 0 of the simulated PC, reached through the WRP2718 driver";
  p.config = Config;
  p.config_help =
      "machine=FILE        machine description (JSON)\n"
      "image=FILE          ISO image in the CD-ROM drive\n"
      "disk=FILE           raw image of the ATA disk\n"
      "read-only=true      do not write the disk image\n"
      "mode=pio16|pio32|mmio   transfer mode after discovery\n"
      "noint=true          drive requests by the poll timer\n"
      "options=TEXT        the driver's option string\n"
      "request-kb=N        largest request to the driver (2 to 64)\n"
      "adapter=N           the adapter served on a machine with a card in each socket (0)\n"
      "timeout=SECONDS     real time allowed for one request (60)\n"
      "stats=FILE          write request counts and times here at exit\n"
      "wrpserve=PATH       the simulator program";
  p.after_fork = AfterFork;
  p.unload = Unload;
  p.open = Open;
  p.get_size = GetSize;
  p.can_write = CanWrite;
  p.can_flush = CanFlush;
  p.can_multi_conn = CanMultiConn;
  p.block_size = BlockSize;
  p.pread = Pread;
  p.pwrite = Pwrite;
  p.flush = Flush;
  p.errno_is_preserved = 0;
  return p;
}

nbdkit_plugin plugin = MakePlugin();

}  // namespace

NBDKIT_REGISTER_PLUGIN(plugin)
