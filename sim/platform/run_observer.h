// Watching a run as it happens, for traces and timelines: every bus access, the card's interrupt
// line, the host services the driver calls, the driver routines the port layer calls, the requests
// it hands over and gets back, and the throughput trials of discovery by name. Observers are told
// in virtual-time order while the run goes on, so nothing has to be kept for them; they must not
// change the run.
//
// The platform core only passes events on. What reads a meaning into them (the machine's namer of
// the throughput trials, sim/machine/trial_namer.h) is a RunInterpreter that every access and host
// call goes through first.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sim/platform/bus.h"
#include "sim/platform/clock.h"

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

// Reads events of its own out of the run before the observers see it. Every access goes through
// it: it hands each one on to `to`, and may hold one back until the next event, or tell `to` of an
// event of its own first. It sees each host call before the observers do.
class RunInterpreter {
 public:
  virtual ~RunInterpreter() = default;
  virtual void access(const Access& a, RunObserver& to) = 0;
  virtual void host_call(const HostCall&) {}
  // An event of another kind follows: hand on what is held.
  virtual void release(RunObserver& /*to*/) {}
};

// The observers of one platform. Every hook of the simulator calls it; with none added it does
// nothing.
class RunObservers : public RunObserver {
 public:
  void add(RunObserver* o);
  void remove(RunObserver* o);
  bool empty() const { return list_.empty(); }
  // At most one; null: the events go to the observers as they come.
  void interpret_with(RunInterpreter* interpreter) { interpreter_ = interpreter; }

  // The hooks called on every request and routine call cost a test and no call while nobody
  // watches (the interpreter holds nothing then: it only sees accesses while someone watches).
  void access(const Access& a) override;
  void interrupt_line(Nanos t, bool level) override {
    if (!list_.empty()) tell_interrupt_line(t, level);
  }
  void host_call(const HostCall& c) override;
  void driver_call(Nanos t, std::string_view routine, bool entered) override {
    if (!list_.empty()) tell_driver_call(t, routine, entered);
  }
  void request_started(Nanos t, const SCSI_REQUEST_BLOCK& srb) override {
    if (!list_.empty()) tell_request_started(t, srb);
  }
  void request_ended(Nanos t, const SCSI_REQUEST_BLOCK& srb, std::uint8_t status) override {
    if (!list_.empty()) tell_request_ended(t, srb, status);
  }
  void trial_started(Nanos t, const TrialInfo& trial) override;
  void trial_ended(Nanos t, const TrialInfo& trial, bool completed) override;

 private:
  // Tells every observer in the list.
  struct Everyone : RunObserver {
    explicit Everyone(const std::vector<RunObserver*>& l) : list(l) {}
    const std::vector<RunObserver*>& list;
    void access(const Access& a) override;
    void trial_started(Nanos t, const TrialInfo& trial) override;
    void trial_ended(Nanos t, const TrialInfo& trial, bool completed) override;
  };
  void release_held();
  void tell_interrupt_line(Nanos t, bool level);
  void tell_driver_call(Nanos t, std::string_view routine, bool entered);
  void tell_request_started(Nanos t, const SCSI_REQUEST_BLOCK& srb);
  void tell_request_ended(Nanos t, const SCSI_REQUEST_BLOCK& srb, std::uint8_t status);

  std::vector<RunObserver*> list_;
  Everyone everyone_{list_};
  RunInterpreter* interpreter_ = nullptr;
};

}  // namespace sim
