// Watching a run as it happens, for traces and timelines: every bus access, the card's interrupt
// line, the host services the driver calls, the driver routines the port layer calls, the requests
// it hands over and gets back, and the throughput trials of discovery by name. Observers are told
// in virtual-time order while the run goes on, so nothing has to be kept for them; they must not
// change the run.
//
// The trials are named from what the driver does on the bus and in the registry: the "Flags" value
// it reads says which port trials run, the CardControl byte after BeginTrial says which path a
// trial reads, and the Socket Services SetWindow calls between window trials say which speed
// method each one measures.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sim/bus.h"
#include "sim/clock.h"

struct SCSI_REQUEST_BLOCK;
struct ServiceRegisters;

namespace sim {

// One call of a host service (registry, Card and Socket Services, configuration manager, mapping),
// with what it was given and what it answered. Fields a service does not have stay empty.
struct HostCall {
  Nanos time = 0;
  std::string_view service{};          // the entry point, e.g. "_RegSetValueEx", "SocketServices"
  std::uint32_t key = 0;               // registry: the key handle passed
  std::string_view name{};             // registry: the sub-key or value name (enumeration: the one returned)
  std::uint32_t type = 0;              // registry: the value type written or read
  std::span<const std::uint8_t> data{};  // registry: the value bytes written or read
  std::uint32_t argument = 0;          // a sub-key index, a physical address, a device node
  std::uint32_t size = 0;              // mapping: the bytes asked for
  std::uint32_t result = 0;            // the answer: an error code, or the linear address of a mapping
  std::uint32_t handle = 0;            // registry: the key handle opened
  const ServiceRegisters* in = nullptr;   // Card / Socket Services: registers as called
  const ServiceRegisters* out = nullptr;  // and as returned
};

// A throughput trial: its name (the registry value its time goes to first), the path it reads and
// the bytes it reads if it runs to the end.
struct TrialInfo {
  std::string_view name{};
  std::string_view what{};
  std::uint32_t bytes = 0;
  bool window = false;  // read through the memory window; otherwise through the data port
};

class RunObserver {
 public:
  virtual ~RunObserver() = default;
  virtual void access(const Access&) {}
  virtual void interrupt_line(Nanos, bool /*level*/) {}
  virtual void host_call(const HostCall&) {}
  // A registered routine of the driver (HwFindAdapter, HwStartIo, HwInterrupt, ...) entered or left.
  virtual void driver_call(Nanos, std::string_view /*routine*/, bool /*entered*/) {}
  // A request handed to HwStartIo; its end is the RequestComplete for it (status as set then),
  // or the port layer's own completion after a time-out.
  virtual void request_started(Nanos, const SCSI_REQUEST_BLOCK&) {}
  virtual void request_ended(Nanos, const SCSI_REQUEST_BLOCK&, std::uint8_t /*srb_status*/) {}
  // A trial's bracket opened (at BeginTrial's transfer-kind byte) or closed (after EndTrial).
  virtual void trial_started(Nanos, const TrialInfo&) {}
  virtual void trial_ended(Nanos, const TrialInfo&, bool /*completed*/) {}
};

// Names the trials from the accesses and host calls it is shown; tells the trials to `sink`.
class TrialNamer {
 public:
  // The card's CardControl port: BeginTrial and EndTrial are written there.
  void set_card_control_port(std::uint32_t port) { card_control_ = port; }
  bool begins_trial(const Access& a) const { return is_card_control_write(a) && a.value == kBeginTrial; }
  // The trial that the BeginTrial write `begin` opens, told by the transfer kind written next.
  const TrialInfo* open(const Access& begin, const Access& kind);
  // Counts the trial's reads; true when `a` closed the open trial (see last()).
  bool close_by(const Access& a);
  const TrialInfo& last() const { return current_; }
  bool completed() const { return bytes_read_ >= current_.bytes; }
  void host_call(const HostCall& c);

 private:
  static constexpr std::uint8_t kBeginTrial = 0x91, kEndTrial = 0x90, kWindowKind = 0x51;
  bool is_card_control_write(const Access& a) const {
    return a.write && a.space == Space::Io && a.address == card_control_ && card_control_ != 0;
  }
  TrialInfo name_port_trial();
  TrialInfo name_window_trial();

  std::uint32_t card_control_ = 0;
  std::uint32_t flags_ = 7;        // the driver's default when "Flags" cannot be read
  unsigned port_trials_ = 0;       // since "Flags" was read
  std::string_view last_window_trial_;
  unsigned set_window_calls_ = 0;  // since the last trial
  bool open_ = false;
  bool after_end_ = false;  // 0x90 written; the next CardControl byte closes the bracket
  std::uint64_t bytes_read_ = 0;
  TrialInfo current_;
};

// The observers of one platform. Every hook of the simulator calls it; with none added it does
// nothing.
class RunObservers : public RunObserver {
 public:
  void add(RunObserver* o);
  void remove(RunObserver* o);
  bool empty() const { return list_.empty(); }
  TrialNamer& trials() { return namer_; }

  void access(const Access& a) override;
  void interrupt_line(Nanos t, bool level) override;
  void host_call(const HostCall& c) override;
  void driver_call(Nanos t, std::string_view routine, bool entered) override;
  void request_started(Nanos t, const SCSI_REQUEST_BLOCK& srb) override;
  void request_ended(Nanos t, const SCSI_REQUEST_BLOCK& srb, std::uint8_t status) override;
  void trial_started(Nanos t, const TrialInfo& trial) override;
  void trial_ended(Nanos t, const TrialInfo& trial, bool completed) override;

 private:
  void release_held();

  std::vector<RunObserver*> list_;
  TrialNamer namer_;
  // A BeginTrial write waits for the next access, which names the trial, so that every observer
  // is told of the trial before the bracket's first byte.
  std::optional<Access> held_;
};

}  // namespace sim
