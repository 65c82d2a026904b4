/*
 * Turns the platform's events into lines of text, folding repeated accesses into one. access()
 * either extends run_ or writes it and starts a new one, with port_of() naming and classifying the
 * port. The other events go through marker(), which writes the pending run first, so lines stay in
 * the order things happened. packet_expected_ and the CardControl decoder advance only when a run
 * is written, so each run must be written once and in order.
 */
#include "trace_writer.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "bus_text.h"
#include "driver/host/port_driver.h"
#include "tools/common/scsi_names.h"

namespace wrpsim {

namespace {
constexpr std::size_t kPacketBytes = 12;
constexpr std::uint8_t kPacketCommand = 0xA0;

// Nanoseconds become microseconds with three decimals, right-aligned so that the columns line up:
// 1234567 becomes 1234.567.
std::string Micros(sim::Nanos t) { return fmt::format("{:>15.3f}", static_cast<double>(t) / 1000.0); }
}  // namespace

TraceWriter::TraceWriter(const std::string& path, sim::Platform& platform)
    : file_(path, "trace"), platform_(platform) {
  start();
}

TraceWriter::TraceWriter(int fd, sim::Platform& platform) : file_(fd, "trace"), platform_(platform) { start(); }

void TraceWriter::start() {
  file_.put("# Time in microseconds from power-on. R/W, register, value, what it means; \"x N\": N accesses\n"
      "# folded into one line. ==== discovery and requests, ---- throughput trials, | host calls.\n");
  // Watching starts after the header is written, so no event line can come before it.
  platform_.watch(*this);
}

TraceWriter::~TraceWriter() {
  platform_.unwatch(*this);
  write_run();
}

void TraceWriter::line(sim::Nanos t, const std::string& text) {
  file_.put(Micros(t) + "  " + text + "\n");
  ++lines_;
}

void TraceWriter::marker(sim::Nanos t, const std::string& text) {
  write_run();
  line(t, text);
}

void TraceWriter::flush() {
  write_run();
  file_.flush();
}

// The answer is kept per address, so the bus is asked for a description only once.
bool TraceWriter::is_index_port(std::uint32_t address) {
  auto [it, fresh] = index_port_.try_emplace(address, false);
  if (fresh) it->second = platform_.io.describe(address, true) == "pcic.index";
  return it->second;
}

const TraceWriter::Port& TraceWriter::port_of(const sim::Access& a) {
  // Bit 1 tells memory from I/O and bit 0 writes from reads: address 0x10 gives 0x40 and 0x41 for
  // I/O, 0x42 and 0x43 for memory.
  const std::uint64_t key = std::uint64_t(a.address) << 2 | (a.space == sim::Space::Memory ? 2 : 0) | a.write;
  auto [it, fresh] = ports_.try_emplace(key);
  if (!fresh) return it->second;
  Port& p = it->second;
  const sim::Bus& bus = a.space == sim::Space::Memory ? platform_.memory : platform_.io;
  p.name = bus.describe(a.address, a.write);
  static const std::map<std::string, Reg> kRegs = {
      {"Data", Reg::Data},           {"Status", Reg::Status},   {"AltStatus", Reg::Status},
      {"Error", Reg::Error},         {"InterruptReason", Reg::Reason}, {"Command", Reg::Command},
      {"DeviceControl", Reg::DeviceControl}, {"CardControl", Reg::CardControl}};
  if (auto r = kRegs.find(p.name); r != kRegs.end()) p.reg = r->second;
  if (a.space == sim::Space::Memory && p.name.starts_with("window")) p.reg = Reg::Window;
  return p;
}

// A run goes on while the same kind of access repeats on one port (a data transfer, or a status
// poll that keeps reading the same value), or walks through memory (window reads, which may start
// again at the first address: the passes of a trial, the pieces of a chunk).
bool TraceWriter::extends(const sim::Access& a) const {
  if (run_.count == 0) return false;
  const sim::Access& f = run_.first;
  if (a.space != f.space || a.write != f.write || a.width != f.width) return false;
  if (a.space == sim::Space::Memory) {
    if (a.address == run_.next_address) return true;
    return run_.port.reg == Reg::Window && a.address == f.address;
  }
  if (a.address != f.address) return false;
  // Wide transfers fold even when the values differ, so the line shows only the first value.
  if (a.width >= 2) return true;
  // Byte registers fold only repeated reads of one value, never writes or the controller's ports.
  return !a.write && a.value == f.value && run_.port.reg != Reg::Other;
}

std::string TraceWriter::decoded(const Run& r) {
  // The first value can stand for the whole run, because byte registers fold only while the value
  // stays the same.
  const auto v = static_cast<std::uint8_t>(r.first.value);
  switch (r.port.reg) {
    case Reg::Status: return StatusText(v);
    case Reg::Error: return ErrorText(v);
    case Reg::Reason: return InterruptReasonText(v);
    case Reg::DeviceControl: return DeviceControlText(v);
    case Reg::Command: {
      const std::string_view name = AtaCommandName(v);
      return name.empty() ? "unknown command" : std::string(name);
    }
    case Reg::CardControl:
      // written() also moves the decoder on, so this must run exactly once for each CardControl
      // write; a read back leaves the decoder alone.
      if (r.first.write) return card_control_.written(v);
      return fmt::format("read back: bit 1 {}, bit 3 {}", (v >> 1) & 1, (v >> 3) & 1);
    default: return {};
  }
}

void TraceWriter::write_run() {
  if (run_.count == 0) return;
  const sim::Access& a = run_.first;
  const char* dir = a.write ? "W" : "R";
  // The width counts the 0x and two digits per byte, so a 16-bit 0x1f prints as 0x001f.
  const std::string value = fmt::format("{:#0{}x}", a.value, 2 + 2 * a.width);
  // Exactly 12 bytes must have been written, such as six 16-bit writes. A longer run also has 12
  // bytes in packet, but fails the count and is written as an ordinary transfer.
  if (run_.port.reg == Reg::Data && a.write && run_.packet.size() == kPacketBytes && run_.count * a.width == kPacketBytes) {
    line(a.time, fmt::format("{} {:<20} packet {}  {}", dir, run_.port.name, HexBytes(run_.packet),
                             CommandName(run_.packet)));
  } else if (run_.port.reg == Reg::Window && run_.passes > 1) {
    line(a.time, fmt::format("{} {:<20} {} x {} ({}-bit, {} passes over {} bytes)", dir, run_.port.name, value,
                             run_.count, 8 * a.width, run_.passes, run_.span));
  } else {
    std::string text = fmt::format("{} {:<20} {}", dir, run_.port.name, value);
    if (run_.count > 1) text += fmt::format(" x {}{}", run_.count, a.width >= 2 ? fmt::format(" ({}-bit)", 8 * a.width) : "");
    const std::string meaning = decoded(run_);
    if (!meaning.empty()) text += "  " + meaning;
    line(a.time, text);
  }
  // Set from the run just written, so access() has to call write_run() before it asks whether a
  // packet is due. Status polls in between leave the flag alone.
  if (run_.port.reg == Reg::Command && a.write) packet_expected_ = a.value == kPacketCommand;
  if (run_.port.reg == Reg::Data && a.write) packet_expected_ = false;
  // A count of zero means that no run is pending, so a second call writes nothing.
  run_.count = 0;
}

void TraceWriter::access(const sim::Access& a) {
  // A 16-bit write to the index port also writes the data port; the low byte is the index.
  if (a.space == sim::Space::Io && a.write && is_index_port(a.address))
    index_written_[a.address] = static_cast<std::uint8_t>(a.value);
  if (extends(a)) {
    ++run_.count;
    // Back at the first address, a new pass begins. Reading 128 bytes twice in 16-bit steps gives
    // a count of 128, 2 passes and a span of 128.
    if (a.address == run_.first.address && a.space == sim::Space::Memory) ++run_.passes;
    run_.next_address = a.address + a.width;
    // The maximum keeps the full span when a later pass starts again from the bottom.
    run_.span = std::max(run_.span, a.address + a.width - run_.first.address);
    // Only a run that began as a possible packet has bytes here. They are added low byte first, up
    // to 12.
    if (!run_.packet.empty() && run_.packet.size() + a.width <= kPacketBytes)
      for (unsigned i = 0; i < a.width; ++i) run_.packet.push_back(static_cast<std::uint8_t>(a.value >> (8 * i)));
    return;
  }
  write_run();
  run_.first = a;
  // This is a copy, so the name given below for the selected index does not change the entry kept
  // in ports_.
  run_.port = port_of(a);
  // The data port lies one above its index port; the test for 0 keeps the subtraction from
  // wrapping.
  if (a.space == sim::Space::Io && a.address > 0 && is_index_port(a.address - 1)) {
    // A controller's data port is named after the index selected when it was reached.
    auto it = index_written_.find(a.address - 1);
    if (it != index_written_.end()) run_.port.name = fmt::format("pcic.data[{:#04x}]", it->second);
  }
  run_.count = 1;
  run_.passes = 1;
  run_.span = a.width;
  run_.next_address = a.address + a.width;
  run_.packet.clear();
  // A first word of 0x0028 puts 0x28, the operation code, in front.
  if (run_.port.reg == Reg::Data && a.write && a.width == 2 && packet_expected_)
    run_.packet = {static_cast<std::uint8_t>(a.value), static_cast<std::uint8_t>(a.value >> 8)};
}

void TraceWriter::interrupt_line(sim::Nanos t, bool level) { marker(t, level ? "INTRQ rises" : "INTRQ falls"); }

void TraceWriter::host_call(const sim::HostCall& c) { marker(c.time, "| " + HostCallText(c)); }

void TraceWriter::driver_call(sim::Nanos t, std::string_view routine, bool entered) {
  // Other routines leave no line and do not break the run being folded.
  if (routine != "HwFindAdapter") return;
  if (entered) {
    discovery_start_ = t;
    marker(t, "==== discovery (HwFindAdapter) ====");
  } else {
    marker(t, fmt::format("==== discovery done after {:.3f} ms ====", static_cast<double>(t - discovery_start_) / 1e6));
  }
}

void TraceWriter::request_started(sim::Nanos t, const SCSI_REQUEST_BLOCK& srb) {
  // Requests are told apart by the address of their block, so the entry is removed at the end and
  // the block can be used again.
  started_[&srb] = t;
  marker(t, fmt::format("==== request {} ====", RequestText(srb)));
}

void TraceWriter::request_ended(sim::Nanos t, const SCSI_REQUEST_BLOCK& srb, std::uint8_t status) {
  std::string took;
  if (auto it = started_.find(&srb); it != started_.end()) {
    took = fmt::format(" after {:.3f} us", static_cast<double>(t - it->second) / 1e3);
    started_.erase(it);
  }
  // The length is held to the size of the array, so a larger CdbLength cannot read past it.
  const std::span<const std::uint8_t> cdb(srb.Cdb, std::min<std::size_t>(srb.CdbLength, sizeof srb.Cdb));
  marker(t, fmt::format("==== end of {}: {}{} ====", CommandName(cdb), scsi::SrbStatusName(status), took));
}

void TraceWriter::trial_started(sim::Nanos t, const sim::TrialInfo& trial) {
  // There is one start time for trials, so they must follow one another and not nest.
  trial_start_ = t;
  marker(t, fmt::format("---- trial {}: {} ----", trial.name, trial.what));
}

void TraceWriter::trial_ended(sim::Nanos t, const sim::TrialInfo& trial, bool completed) {
  marker(t, fmt::format("---- end of trial {}: {:.3f} ms on the virtual clock{} ----", trial.name,
                        static_cast<double>(t - trial_start_) / 1e6, completed ? "" : ", pattern broken off"));
}

}  // namespace wrpsim
