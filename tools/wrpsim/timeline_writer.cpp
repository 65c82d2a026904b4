/*
 * Turns the platform's events into a Value Change Dump. start() registers the signals of kSignals,
 * writes their declarations and then watches the platform. From there the callbacks hand values to
 * set(), which gathers them in instant_ until at() sees a later time and write_instant() writes
 * the bits that differ. Data transfers are first counted in burst_ and written by close_burst()
 * under the time the burst began, so a callback closes the burst before it sets anything newer.
 */
#include "timeline_writer.h"

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "driver/host/pccard_services.h"
#include "driver/host/port_driver.h"
#include "sim/machine/trial_namer.h"

namespace wrpsim {

namespace {

constexpr std::uint8_t kPacketCommand = 0xA0;
constexpr std::uint64_t kPacketWords = 6;

// The signals, in the order they are declared: scope, name, width.
struct SignalSpec {
  std::string_view scope;
  std::string_view name;
  unsigned width;
};
// The one-bit lines and the phase first: a reader that takes only the first signals (sigrok's
// numchannels) gets these.
constexpr SignalSpec kBeforeTrials[] = {
    {"lines", "INTRQ", 1},
    {"lines", "isr", 1},
    {"lines", "BSY", 1},
    {"lines", "DRDY", 1},
    {"lines", "DRQ", 1},
    {"lines", "ERR", 1},
    {"lines", "burst", 1},
    {"lines", "packet", 1},
    {"lines", "data_write", 1},
    {"phase", "discovery", 1},
    {"phase", "trial", 1},
    {"phase", "request", 1},
    {"phase", "request_op", 8},
};
// Then one wire per trial the machine names, in its order, and the registers.
constexpr SignalSpec kAfterTrials[] = {
    {"data", "chunk", 16},
    {"data", "packet_op", 8},
    {"data", "data_width", 6},
    {"data", "data_count", 32},
    {"data", "window_count", 32},
    {"task_file", "Status", 8},
    {"task_file", "Command", 8},
    {"task_file", "Error", 8},
    {"task_file", "Features", 8},
    {"task_file", "SectorCount", 8},
    {"task_file", "InterruptReason", 8},
    {"task_file", "SectorNumber", 8},
    {"task_file", "CylinderLow", 8},
    {"task_file", "CylinderHigh", 8},
    {"task_file", "DriveHead", 8},
    {"task_file", "DeviceControl", 8},
    {"card", "CardControl", 8},
    {"card", "window_speed", 8},
};
// kFirstTrialWire is an index into kSignals, not a count of wires: the first trial is signal 13,
// but request_op takes eight wires, so 20 wires come before it.
constexpr unsigned kFirstTrialWire = std::size(kBeforeTrials), kTrialWires = sim::tuning::kTrials.size();

// Joined at compile time, so a trial added to sim::tuning::kTrials gets its signal here by itself;
// the assertion below then fails until kLeadingWires is raised.
constexpr auto kSignals = [] {
  std::array<SignalSpec, kFirstTrialWire + kTrialWires + std::size(kAfterTrials)> all{};
  std::size_t n = 0;
  for (const SignalSpec& s : kBeforeTrials) all[n++] = s;
  for (const sim::tuning::Trial& t : sim::tuning::kTrials) all[n++] = {"trials", t.name, 1};
  for (const SignalSpec& s : kAfterTrials) all[n++] = s;
  return all;
}();

constexpr unsigned WiresBefore(unsigned signal) {
  unsigned wires = 0;
  for (unsigned i = 0; i < signal; ++i) wires += kSignals[i].width;
  return wires;
}
// Twelve one-bit signals and the eight bits of request_op make 20, so 31 holds for exactly eleven
// trials.
static_assert(WiresBefore(kFirstTrialWire + kTrialWires) == TimelineWriter::kLeadingWires);

}  // namespace

// The order must match kSignals entry by entry, because set() uses these values as indices into
// signals_. The trials have no enumerators; kChunk jumps over them, to 13 + 11 = 24.
enum TimelineWriter::Id : unsigned {
  kIntrq, kIsr, kBsy, kDrdy, kDrq, kErr, kBurst, kPacket, kDataWrite, kDiscovery, kTrial, kRequest, kRequestOp,
  kChunk = kFirstTrialWire + kTrialWires, kPacketOp, kDataWidth, kDataCount, kWindowCount,
  kStatus, kCommand, kError, kFeatures, kSectorCount, kInterruptReason, kSectorNumber, kCylinderLow, kCylinderHigh,
  kDriveHead, kDeviceControl, kCardControl, kWindowSpeed,
};

TimelineWriter::TimelineWriter(const std::string& path, sim::Platform& platform)
    : file_(path, "timeline"), platform_(platform) {
  start();
}

TimelineWriter::TimelineWriter(int fd, sim::Platform& platform) : file_(fd, "timeline"), platform_(platform) {
  start();
}

void TimelineWriter::start() {
  for (const SignalSpec& s : kSignals) add(std::string(s.scope), std::string(s.name), s.width);
  std::string head = "$version wrpsim: the WRP2718 driver on the simulated PC $end\n$timescale 1ns $end\n";
  head += "$comment every signal is a one-bit wire; name[n] is bit n of a register $end\n";
  head += "$scope module wrp2718 $end\n";
  // Signals of one scope are declared together, the scopes in the order they first appear.
  std::vector<std::string> scopes;
  for (const Signal& s : signals_)
    if (std::find(scopes.begin(), scopes.end(), s.scope) == scopes.end()) scopes.push_back(s.scope);
  for (const std::string& scope : scopes) {
    head += fmt::format("$scope module {} $end\n", scope);
    for (const Signal& s : signals_) {
      if (s.scope != scope) continue;
      for (unsigned b = 0; b < s.width; ++b) {
        // ids[0] belongs to the highest bit, so Status[7] is declared first and Status[0] last.
        const unsigned bit = s.width - 1 - b;
        const std::string index = s.width > 1 ? fmt::format("[{}]", bit) : "";
        head += fmt::format("$var wire 1 {} {}{} $end\n", s.ids[b], s.name, index);
      }
    }
    head += "$upscope $end\n";
  }
  head += "$upscope $end\n$enddefinitions $end\n";
  file_.put(head);
  // The stored bits are still '?', so these zeros all count as changes and the dump opens with a
  // value for each wire. An event at time 0 replaces the queued zero.
  for (unsigned i = 0; i < signals_.size(); ++i) set(0, i, 0);
  // Watching comes last: if a step above throws, the destructor does not run, and the platform
  // would keep a reference to a destroyed observer.
  platform_.watch(*this);
}

TimelineWriter::~TimelineWriter() {
  // Unwatching comes first, so that no event arrives while the open burst and the current instant
  // are written out.
  platform_.unwatch(*this);
  close_burst(now_);
  write_instant();
}

void TimelineWriter::add(std::string scope, std::string name, unsigned width) {
  Signal s{std::move(scope), std::move(name), width, {}, std::string(width, '?')};
  for (unsigned b = 0; b < width; ++b) {
    // Identifiers: printable characters from '!' on, in base 94.
    std::string id;
    // The - 1 makes the two-character identifiers follow the one-character ones without a repeat:
    // 93 gives "~", 94 gives "!!". The signals need more than 94 wires, so both lengths occur.
    for (unsigned n = next_id_++;; n = n / 94 - 1) {
      id.insert(id.begin(), static_cast<char>('!' + n % 94));
      if (n < 94) break;
    }
    s.ids.push_back(std::move(id));
  }
  signals_.push_back(std::move(s));
}

// Moves on to t after writing the instant that is now complete. A time at or before now_ does not
// turn the clock back; its values join the current instant, which keeps the time stamps in the
// file rising.
void TimelineWriter::at(sim::Nanos t) {
  if (!started_ || t > now_) {
    write_instant();
    now_ = std::max(now_, t);
    started_ = true;
  }
}

void TimelineWriter::write_instant() {
  if (instant_.empty()) return;
  std::string out = fmt::format("#{}\n", now_);
  // Marks where the time stamp ends, so that an instant in which no bit changed is not written at
  // all.
  const std::size_t header = out.size();
  for (const auto& [signal, value] : instant_) {
    Signal& s = signals_[signal];
    for (unsigned b = 0; b < s.width; ++b) {
      const char bit = (value >> (s.width - 1 - b)) & 1 ? '1' : '0';
      if (s.bits[b] == bit) continue;
      s.bits[b] = bit;
      out += bit;
      out += s.ids[b];
      out += '\n';
      ++changes_;
    }
  }
  instant_.clear();
  if (out.size() > header) file_.put(out);
}

// A second value for the same signal in one instant replaces the first, so a rise and fall at the
// same time would not show.
void TimelineWriter::set(sim::Nanos t, unsigned signal, std::uint64_t value) {
  at(t);
  instant_[signal] = value;
}

// Closing the burst splits a transfer that is still going on: its next access opens a new burst,
// counted from 1.
void TimelineWriter::flush() {
  close_burst(now_);
  write_instant();
  file_.flush();
}

std::string TimelineWriter::CommandNames() {
  std::string names;
  // 00 stays a number: it is TEST UNIT READY while a request runs, and no request otherwise.
  for (unsigned op = 1; op < 256; ++op) {
    // op is wider than a byte so that the loop can end at 256; a byte would wrap to 0. Codes
    // without a name get no line.
    const std::string_view name = ScsiCommandName(static_cast<std::uint8_t>(op));
    if (!name.empty()) names += fmt::format("{:02X} {}\n", op, name);
  }
  return names;
}

std::string TimelineWriter::GtkwaveLayout(const std::string& vcd_path, const std::string& names_path) {
  // Display flags of a trace: hex 0x22, decimal 0x24, binary 0x28, a comment 0x200, translated 0x2022.
  constexpr const char* kHex = "@22", *kDecimal = "@24", *kWire = "@28", *kNamed = "@2022";
  std::string out = fmt::format("[dumpfile] \"{}\"\n[size] 1500 760\n[sst_width] 0\n[signals_width] 190\n", vcd_path);
  // The leading module name has to be the one start() declares, or the viewer cannot match the
  // traces to the dump.
  auto full = [](const SignalSpec& s) { return fmt::format("wrp2718.{}.{}", s.scope, s.name); };
  auto bus = [&](const SignalSpec& s) {
    std::string line = fmt::format("#{{{}[{}:0]}}", full(s), s.width - 1);
    // Bits run from the highest down to 0; testing before the decrement ends the loop without the
    // unsigned b wrapping first.
    for (unsigned b = s.width; b-- > 0;) line += fmt::format(" {}[{}]", full(s), b);
    return line;
  };
  auto comment = [&](const char* text) { out += fmt::format("@200\n-{}\n", text); };
  // A name that is not in kSignals adds nothing and raises no error, so a renamed signal must be
  // renamed in the lists below too.
  auto show = [&](std::string_view scope, std::string_view name) {
    for (const SignalSpec& s : kSignals) {
      const std::string_view n = s.name;
      if (s.scope != scope || n != name) continue;
      if (s.width == 1) {
        out += fmt::format("{}\n{}\n", kWire, full(s));
      } else if (n == "request_op" || n == "packet_op") {
        out += fmt::format("^1 {}\n{}\n{}\n", names_path, kNamed, bus(s));
      } else {
        const bool count = n == "chunk" || n.starts_with("data_") || n == "window_count";
        out += fmt::format("{}\n{}\n", count ? kDecimal : kHex, bus(s));
      }
    }
  };
  comment("phase");
  for (const char* n : {"discovery", "trial", "request", "request_op"}) show("phase", n);
  comment("lines");
  for (const char* n : {"INTRQ", "isr", "BSY", "DRDY", "DRQ", "ERR"}) show("lines", n);
  comment("task file");
  for (const char* n : {"Command", "Status", "InterruptReason", "CylinderLow", "CylinderHigh", "DriveHead"})
    show("task_file", n);
  comment("card and data");
  show("card", "CardControl");
  for (const char* n : {"burst", "packet"}) show("lines", n);
  for (const char* n : {"packet_op", "chunk", "data_width", "data_count", "window_count"}) show("data", n);
  show("card", "window_speed");
  return out;
}

// The direction is part of the key because one address can be a different register for reads and
// for writes. The view returned stays valid, since map entries do not move and none is removed.
std::string_view TimelineWriter::register_of(const sim::Access& a) {
  if (a.space != sim::Space::Io) return {};
  const std::uint64_t key = std::uint64_t(a.address) << 1 | a.write;
  auto [it, fresh] = names_.try_emplace(key);
  if (fresh) it->second = platform_.io.describe(a.address, a.write);
  return it->second;
}

// Writes the burst as a pulse: its values at the start, zeros at the end. The count is known only
// at the end, so it is dated back, which works because no callback sets a value while a burst is
// open.
void TimelineWriter::close_burst(sim::Nanos end) {
  if (!burst_.open) return;
  burst_.open = false;
  const sim::Nanos t = burst_.start;
  if (burst_.window) {
    set(t, kWindowCount, burst_.count);
  } else {
    set(t, kDataWidth, 8 * burst_.width);
    set(t, kDataCount, burst_.count);
    set(t, kDataWrite, burst_.write);
  }
  if (burst_.packet) {
    set(t, kPacket, 1);
    set(t, kPacketOp, burst_.opcode);
  }
  // The burst ends when the next thing happens; a burst that is all of one instant ends a tick later.
  const sim::Nanos after = std::max(end, t + 1);
  // All six are cleared whatever the kind of burst; those already zero produce no output. A burst
  // that starts and ends at 500 gets its zeros at 501, as zeros at 500 would overwrite its values.
  for (unsigned s : {kWindowCount, kDataWidth, kDataCount, kDataWrite, kPacket, kPacketOp}) set(after, s, 0);
}

void TimelineWriter::access(const sim::Access& a) {
  const bool window = a.space == sim::Space::Memory;
  const std::string_view reg = register_of(a);
  const bool data = window || reg == "Data";
  // A window burst goes on at whatever address, a data-port burst only at its own. Width and
  // direction must stay the same for both.
  if (burst_.open && data && window == burst_.window && a.write == burst_.write && a.width == burst_.width &&
      (window || a.address == burst_.address)) {
    ++burst_.count;
    return;
  }
  close_burst(a.time);
  if (data) {
    if (window && platform_.memory.describe(a.address, false).rfind("window", 0) != 0) return;  // not the card's
    burst_ = Burst{true, a.time, window, a.write, false, a.width, a.address, 1, 0};
    if (!window && a.write && packet_expected_) {
      burst_.packet = true;
      // The first byte of a packet, its operation code, is the low byte of the first value
      // written.
      burst_.opcode = static_cast<std::uint8_t>(a.value);
    }
    // A data write uses up the expectation, so only the first written burst after the PACKET
    // command is marked as a packet.
    if (!window && a.write) packet_expected_ = false;
    return;
  }
  const auto v = static_cast<std::uint8_t>(a.value);
  static const std::map<std::string_view, unsigned> kRegisters = {
      {"Error", kError}, {"Features", kFeatures}, {"SectorCount", kSectorCount},
      {"InterruptReason", kInterruptReason}, {"SectorNumber", kSectorNumber}, {"CylinderLow", kCylinderLow},
      {"CylinderHigh", kCylinderHigh}, {"DriveHead", kDriveHead}, {"Command", kCommand},
      {"DeviceControl", kDeviceControl}};
  // Both names feed one status signal. A value of 0x58, for example, raises DRDY and DRQ and
  // lowers BSY and ERR.
  if (reg == "Status" || reg == "AltStatus") {
    set(a.time, kStatus, v);
    set(a.time, kBsy, (v >> 7) & 1);
    set(a.time, kDrdy, (v >> 6) & 1);
    set(a.time, kDrq, (v >> 3) & 1);
    set(a.time, kErr, v & 1);
  } else if (reg == "CardControl") {
    // The decoder follows the sequence of written bytes, so a read must not reach it.
    if (!a.write) return;
    set(a.time, kCardControl, v);
    const bool was_open = card_control_.burst_open();
    card_control_.written(v);
    const bool open = card_control_.burst_open();
    set(a.time, kBurst, open);
    // A chunk is counted when the bracket goes from closed to open inside a request; writing
    // CardControl again while it is open does not count twice.
    if (open && !was_open && in_request_) set(a.time, kChunk, ++chunk_);
  } else if (auto it = kRegisters.find(reg); it != kRegisters.end()) {
    set(a.time, it->second, v);
    if (it->second == kCommand) packet_expected_ = v == kPacketCommand;
  }
}

void TimelineWriter::interrupt_line(sim::Nanos t, bool level) {
  close_burst(t);
  set(t, kIntrq, level);
}

void TimelineWriter::host_call(const sim::HostCall& c) {
  // Carry set means the call failed and the speed did not change. Calls that return here or on the
  // next line do not split an open burst.
  if (c.service != "SocketServices" || !c.in || !c.out || c.out->Carry) return;
  // The function number is in AH and, further down, the speed in DL.
  if (std::uint8_t(c.in->Eax >> 8) != kSocketSetWindow) return;
  close_burst(c.time);
  set(c.time, kWindowSpeed, c.in->Edx & 0xFF);
}

void TimelineWriter::driver_call(sim::Nanos t, std::string_view routine, bool entered) {
  if (routine == "HwInterrupt") {
    close_burst(t);
    set(t, kIsr, entered);
  } else if (routine == "HwFindAdapter") {
    close_burst(t);
    set(t, kDiscovery, entered);
  }
}

// The operation code is taken from the CDB only for function 0, execute SCSI, with a CDB that is
// not empty; otherwise 00 is shown.
void TimelineWriter::request_started(sim::Nanos t, const SCSI_REQUEST_BLOCK& srb) {
  close_burst(t);
  chunk_ = 0;
  in_request_ = true;
  set(t, kChunk, 0);
  set(t, kRequest, 1);
  set(t, kRequestOp, srb.Function == 0 && srb.CdbLength ? srb.Cdb[0] : 0);
}

// The chunk signal is left as it is, so the total of the request stays visible until the next one
// starts.
void TimelineWriter::request_ended(sim::Nanos t, const SCSI_REQUEST_BLOCK&, std::uint8_t) {
  close_burst(t);
  in_request_ = false;
  set(t, kRequest, 0);
  set(t, kRequestOp, 0);
}

// A name without a wire of its own falls back to the general trial signal, which the callers set
// to the same value anyway.
unsigned TimelineWriter::trial_wire(std::string_view name) const {
  for (unsigned i = 0; i < kTrialWires; ++i)
    if (kSignals[kFirstTrialWire + i].name == name) return kFirstTrialWire + i;
  return kTrial;
}

void TimelineWriter::trial_started(sim::Nanos t, const sim::TrialInfo& trial) {
  close_burst(t);
  set(t, kTrial, 1);
  set(t, trial_wire(trial.name), 1);
}

void TimelineWriter::trial_ended(sim::Nanos t, const sim::TrialInfo& trial, bool) {
  close_burst(t);
  set(t, kTrial, 0);
  set(t, trial_wire(trial.name), 0);
}

}  // namespace wrpsim
