// The port-driver model: registration, discovery and the request loop.
#include "sim/port/port_driver.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "sim/port/adapter_settings.h"

namespace sim {

namespace {
constexpr u32 kUninitialized = 0xFFFFFFFF;

bool matches(u8 want, u8 have) { return want == 0xFF || want == have; }  // 0xFF: every path/target/lun

// The ArgumentString of an adapter: from its registry keys when it has them, else as configured.
std::optional<std::string> option_string(const AdapterConfig& config, const Registry* registry) {
  if (!config.hardware_key) return config.options;
  return registry ? adapter_settings(*registry, *config.hardware_key) : std::nullopt;
}
}  // namespace

// ---- Adapter ---------------------------------------------------------------------------------

// Marks a routine of the adapter as running; a second routine entered meanwhile is a fault.
struct Adapter::CallScope {
  Adapter& a;
  const char* routine;
  explicit CallScope(Adapter& adapter, const char* name) : a(adapter), routine(name) {
    if (a.in_call_) a.port_.fault(fmt::format("adapter {}: {} called while another routine runs", a.index_, routine));
    a.in_call_ = true;
    ++a.port_.routines_running_;
    Platform& p = a.port_.platform();
    p.observers.driver_call(p.clock.now(), routine, true);
  }
  ~CallScope() {
    a.in_call_ = false;
    --a.port_.routines_running_;
    Platform& p = a.port_.platform();
    p.observers.driver_call(p.clock.now(), routine, false);
  }
};

Adapter::Adapter(PortDriver& port, std::size_t index, const AdapterConfig& config, const HW_INITIALIZATION_DATA& hw)
    : port_(port), index_(index), config_(config), hw_(hw) {
  memory_.reset(new u8[kPortRecordBytes + hw.DeviceExtensionSize]());
  extension_ = memory_.get() + kPortRecordBytes;
  u8* ext = static_cast<u8*>(extension_);
  if (config.port_record_signature) {
    ext[-static_cast<int>(kPortSignatureOffset)] = static_cast<u8>(kPortSignature);
    ext[-static_cast<int>(kPortSignatureOffset) + 1] = static_cast<u8>(kPortSignature >> 8);
  }
  for (int i = 0; i < 4; ++i)
    ext[-static_cast<int>(kPortDeviceNodeOffset) + i] = static_cast<u8>(config.device_node >> (8 * i));

  range_count_ = hw.NumberOfAccessRanges;
  if (range_count_) ranges_.reset(new ACCESS_RANGE[range_count_]());
  const IoRange io[2] = {config.command_block, config.control_block};
  for (u32 i = 0; i < 2 && i < range_count_; ++i) {
    ranges_[i].RangeStart = SCSI_PHYSICAL_ADDRESS{io[i].start, 0};
    ranges_[i].RangeLength = io[i].length;
    ranges_[i].RangeInMemory = kFalse;
  }

  PORT_CONFIGURATION_INFORMATION& c = port_config_;
  c.Length = sizeof(PORT_CONFIGURATION_INFORMATION);
  c.SystemIoBusNumber = 0;
  c.AdapterInterfaceType = hw.AdapterInterfaceType;
  c.BusInterruptLevel = config.interrupt_level;
  c.BusInterruptVector = config.interrupt_level;
  c.InterruptMode = kLevelSensitive;
  c.MaximumTransferLength = kUninitialized;
  c.NumberOfPhysicalBreaks = kUninitialized;
  c.DmaChannel = kUninitialized;
  c.DmaPort = kUninitialized;
  c.NumberOfAccessRanges = range_count_;
  c.AccessRanges = reinterpret_cast<ACCESS_RANGE(*)[]>(ranges_.get());
  c.NumberOfBuses = 1;
  std::fill(std::begin(c.InitiatorBusId), std::end(c.InitiatorBusId), u8{0xFF});
  c.MapBuffers = hw.MapBuffers;
  c.NeedPhysicalAddresses = hw.NeedPhysicalAddresses;
  c.TaggedQueuing = hw.TaggedQueuing;
  c.AutoRequestSense = hw.AutoRequestSense;
  c.MultipleRequestPerLu = hw.MultipleRequestPerLu;
  c.ReceiveEvent = hw.ReceiveEvent;
  c.MaximumNumberOfTargets = 8;
  c.DeviceExtensionSize = hw.DeviceExtensionSize;
  c.SpecificLuExtensionSize = hw.SpecificLuExtensionSize;
  c.SrbExtensionSize = hw.SrbExtensionSize;
}

ACCESS_RANGE& Adapter::access_range(u32 i) {
  if (i >= range_count_) throw std::out_of_range("access range index");
  return ranges_[i];
}

bool Adapter::interrupt_connected() const {
  return found() && initialized && hw_.HwInterrupt && port_config_.BusInterruptLevel != 0;
}

u32 Adapter::call_find_adapter() {
  char* argument = nullptr;
  std::size_t length = 0;
  const std::optional<std::string> options = option_string(config_, port_.registry);
  if (options) {
    length = options->size();
    options_buffer_.reset(new char[length + 1]);
    std::memcpy(options_buffer_.get(), options->data(), length);
    options_buffer_[length] = '\0';
    argument = options_buffer_.get();
  }
  {
    CallScope scope(*this, "HwFindAdapter");
    find_result = port_.code().find_adapter(hw_.HwFindAdapter, extension_, port_.hw_context, nullptr, argument,
                                             &port_config_, &again);
  }
  if (argument) options_after_ = std::string(argument, strnlen(argument, length + 1));
  return find_result;
}

BOOLEAN Adapter::call_initialize() {
  CallScope scope(*this, "HwInitialize");
  initialize_result = hw_.HwInitialize ? port_.code().initialize(hw_.HwInitialize, extension_) : kFalse;
  initialized = initialize_result != kFalse;
  return initialize_result;
}

BOOLEAN Adapter::call_start_io(Request& r) {
  r.attach_extension(hw_.SrbExtensionSize);
  port_.known_[r.srb()] = &r;
  r.completed = false;
  r.completed_by_port = false;
  r.started_at = port_.platform().clock.now();
  if (std::find(outstanding_.begin(), outstanding_.end(), &r) == outstanding_.end()) outstanding_.push_back(&r);
  // A busy retry keeps the time-out of the first hand-over.
  const bool retry = std::any_of(deadlines_.begin(), deadlines_.end(), [&](const auto& d) { return d.first == &r; });
  if (!retry && r.srb()->TimeOutValue) deadlines_.emplace_back(&r, r.started_at + r.srb()->TimeOutValue * kSecond);
  ready_ = false;
  port_.platform().observers.request_started(r.started_at, *r.srb());
  CallScope scope(*this, "HwStartIo");
  return port_.code().start_io(hw_.HwStartIo, extension_, r.srb());
}

BOOLEAN Adapter::call_interrupt() {
  CallScope scope(*this, "HwInterrupt");
  ++interrupts_delivered;
  const BOOLEAN claimed = hw_.HwInterrupt ? port_.code().interrupt(hw_.HwInterrupt, extension_) : kFalse;
  if (claimed) ++interrupts_claimed;
  return claimed;
}

BOOLEAN Adapter::call_reset_bus(u32 path) {
  CallScope scope(*this, "HwResetBus");
  return hw_.HwResetBus ? port_.code().reset_bus(hw_.HwResetBus, extension_, path) : kFalse;
}

BOOLEAN Adapter::call_adapter_state(BOOLEAN save_state) {
  CallScope scope(*this, "HwAdapterState");
  return hw_.HwAdapterState ? port_.code().adapter_state(hw_.HwAdapterState, extension_, nullptr, save_state) : kTrue;
}

void Adapter::call_timer() {
  PHW_TIMER routine = timer_;
  timer_due_.reset();
  if (!routine) return;
  CallScope scope(*this, "timer routine");
  port_.code().timer(routine, extension_);
}

void Adapter::submit(Request& request) {
  port_.known_[request.srb()] = &request;
  request.completed = false;
  request.busy_retries = 0;
  queue_.push_back(&request);
}

void Adapter::interrupt_line(bool level) {
  if (level && !line_ && interrupt_connected()) latched_ = true;
  line_ = level;
}

Request* Adapter::find_outstanding(SCSI_REQUEST_BLOCK* srb) {
  for (Request* r : outstanding_)
    if (r->srb() == srb) return r;
  return nullptr;
}

void Adapter::finish(Request& r, bool by_port) {
  std::erase(outstanding_, &r);
  std::erase_if(deadlines_, [&](const auto& d) { return d.first == &r; });
  r.completed = true;
  r.completed_by_port = by_port;
  r.completed_at = port_.platform().clock.now();
  port_.platform().observers.request_ended(r.completed_at, *r.srb(), r.srb()->SrbStatus);
}

void Adapter::note_request_complete(SCSI_REQUEST_BLOCK* srb) {
  Request* r = find_outstanding(srb);
  if (!r) {
    auto known = port_.known_.find(srb);
    if (known != port_.known_.end() && known->second->completed) {
      ++known->second->completions;
      port_.fault(fmt::format("adapter {}: request {} completed twice", index_, static_cast<void*>(srb)));
    } else {
      port_.fault(fmt::format("adapter {}: RequestComplete for {}, which the driver does not hold", index_,
                              static_cast<void*>(srb)));
    }
    return;
  }
  ++r->completions;
  if ((srb->SrbStatus & 0x3F) == SRB_STATUS_BUSY && r->busy_retries < kBusyRetries) {
    std::erase(outstanding_, r);
    ++r->busy_retries;
    port_.platform().observers.request_ended(port_.platform().clock.now(), *srb, srb->SrbStatus);
    retries_.emplace_back(port_.platform().clock.now() + kBusyRetryDelay, r);
    return;
  }
  finish(*r, false);
}

void Adapter::note_next_request() { ready_ = true; }

void Adapter::note_timer(PHW_TIMER routine, u32 micros) {
  if (micros == 0) {  // a zero interval cancels the pending call
    timer_ = nullptr;
    timer_due_.reset();
    return;
  }
  timer_ = routine;
  timer_due_ = port_.platform().clock.now() + Nanos(micros) * kMicro;
}

// The SCSI commands outstanding at the address; an abort or reset request being served is the
// miniport's to complete, as in the real port layer.
unsigned Adapter::complete_matching(u8 path, u8 target, u8 lun, u8 status) {
  std::vector<Request*> hit;
  for (Request* r : outstanding_) {
    const SCSI_REQUEST_BLOCK* s = r->srb();
    if (s->Function != SRB_FUNCTION_EXECUTE_SCSI) continue;
    if (matches(path, s->PathId) && matches(target, s->TargetId) && matches(lun, s->Lun)) hit.push_back(r);
  }
  for (Request* r : hit) {
    r->srb()->SrbStatus = status;
    ++r->completions;
    finish(*r, false);
  }
  return static_cast<unsigned>(hit.size());
}

bool Adapter::pump() {
  if (in_call_ || !found() || !initialized) return false;
  const Nanos now = port_.platform().clock.now();

  if (latched_) {
    latched_ = false;
    if (interrupt_connected()) {
      call_interrupt();
      return true;
    }
  }
  if (timer_due_ && *timer_due_ <= now) {
    call_timer();
    return true;
  }
  for (const auto& [r, deadline] : deadlines_) {
    if (deadline > now) continue;
    Request* late = r;
    std::erase_if(deadlines_, [&](const auto& d) { return d.first == late; });
    if (std::find(outstanding_.begin(), outstanding_.end(), late) == outstanding_.end()) {
      // Timed out while waiting to be offered again after BUSY: the miniport does not hold it.
      std::erase_if(retries_, [&](const auto& x) { return x.second == late; });
      std::erase(queue_, late);
      late->srb()->SrbStatus = SRB_STATUS_TIMEOUT;
      finish(*late, true);
      return true;
    }
    ++resets_for_timeout;
    call_reset_bus(late->srb()->PathId);
    // Whatever the driver still holds after the reset is given up by the port layer.
    std::vector<Request*> left(outstanding_.begin(), outstanding_.end());
    for (Request* x : left) {
      x->srb()->SrbStatus = SRB_STATUS_TIMEOUT;
      finish(*x, true);
    }
    ready_ = true;
    return true;
  }
  for (auto it = retries_.begin(); it != retries_.end(); ++it) {
    if (it->first > now) continue;
    queue_.push_front(it->second);
    retries_.erase(it);
    return true;
  }
  if (ready_ && !queue_.empty()) {
    Request* r = queue_.front();
    queue_.pop_front();
    call_start_io(*r);
    return true;
  }
  return false;
}

std::optional<Nanos> Adapter::next_deadline() const {
  if (!found() || !initialized) return std::nullopt;
  std::optional<Nanos> next = timer_due_;
  auto take = [&](Nanos t) {
    if (!next || t < *next) next = t;
  };
  for (const auto& d : deadlines_) take(d.second);
  for (const auto& r : retries_) take(r.first);
  return next;
}

// ---- PortDriver ------------------------------------------------------------------------------

PortDriver::PortDriver(Platform& platform) : platform_(platform) {}
PortDriver::~PortDriver() = default;

u32 PortDriver::initialize(void* argument1, void* argument2, HW_INITIALIZATION_DATA* hw, void* context) {
  ++initialize_calls;
  entry_argument1 = argument1;
  entry_argument2 = argument2;
  hw_context = context;
  if (!hw) return initialize_status = kStatusInvalidParameter;
  if (hw->HwInitializationDataSize < sizeof(HW_INITIALIZATION_DATA)) return initialize_status = kStatusRevisionMismatch;
  registration_ = *hw;
  if (!hw->HwFindAdapter || !hw->HwInitialize || !hw->HwStartIo || !hw->HwResetBus)
    return initialize_status = kStatusInvalidParameter;

  // Every call offers each configured adapter to HwFindAdapter once.
  u32 status = kStatusNoSuchDevice;
  for (const AdapterConfig& config : configs) {
    const std::size_t index = adapters_.size();
    adapters_.push_back(std::make_unique<Adapter>(*this, index, config, *registration_));
    Adapter& a = *adapters_.back();
    const u32 found = a.call_find_adapter();
    if (discovered) discovered(a);
    if (found != SP_RETURN_FOUND) continue;
    a.call_initialize();
    if (index < pending_lines_.size()) a.line_ = pending_lines_[index] != 0;
    status = kStatusSuccess;
  }
  return initialize_status = status;
}

Adapter& PortDriver::adapter(std::size_t i) {
  if (i >= adapters_.size()) throw std::out_of_range(fmt::format("no adapter {} (the port driver holds {})", i, adapters_.size()));
  return *adapters_[i];
}

Adapter* PortDriver::adapter_of(void* extension) {
  for (auto& a : adapters_)
    if (a->extension() == extension) return a.get();
  return nullptr;
}

void PortDriver::interrupt_line(std::size_t adapter, bool level) {
  if (adapter >= pending_lines_.size()) pending_lines_.resize(adapter + 1, false);
  pending_lines_[adapter] = level;
  if (adapter < adapters_.size()) adapters_[adapter]->interrupt_line(level);
}

// Some adapter holds a latched interrupt it could take now.
bool PortDriver::interrupt_waiting() const {
  for (const auto& a : adapters_)
    if (a->interrupt_waiting()) return true;
  return false;
}

// One pass: an interrupt latched again meanwhile is taken at the running routine's next service.
void PortDriver::take_preemptions() {
  for (auto& a : adapters_) {
    if (!a->interrupt_waiting()) continue;
    a->latched_ = false;
    ++preemptions;
    a->call_interrupt();
  }
}

bool PortDriver::pump_all() {
  bool any = false;
  for (auto& a : adapters_) any = a->pump() || any;
  return any;
}

std::optional<Nanos> PortDriver::next_deadline() const {
  std::optional<Nanos> next;
  for (const auto& a : adapters_) {
    auto t = a->next_deadline();
    if (t && (!next || *t < *next)) next = t;
  }
  return next;
}

void PortDriver::run_pending() {
  while (pump_all()) {
  }
}

template <class Done>
static bool run_loop(PortDriver& port, Clock& clock, Nanos timeout, Done done,
                     const std::function<bool()>& pump, const std::function<std::optional<Nanos>()>& deadline) {
  const Nanos end = clock.now() + timeout;
  for (;;) {
    // A driver that keeps itself busy without time passing (an interrupt routine that re-raises
    // the line, say) would spin here for ever: after this many calls time is moved on anyway.
    constexpr unsigned kCallsWithoutTime = 1000000;
    unsigned calls = 0;
    while (pump()) {
      if (done()) return true;
      if (++calls == kCallsWithoutTime) {
        port.fault("a million routine calls without virtual time passing");
        clock.advance(kMicro);
        calls = 0;
        if (clock.now() >= end) return false;
      }
    }
    if (done()) return true;
    const Nanos now = clock.now();
    if (now >= end) return false;
    if (clock.has_events() && clock.next_event_time() <= now) {
      clock.advance(0);
      continue;
    }
    Nanos next = end;
    if (clock.has_events()) next = std::min(next, clock.next_event_time());
    if (auto d = deadline()) next = std::min(next, std::max(*d, now + 1));
    clock.advance(next - now);
  }
}

void PortDriver::run_for(Nanos nanos) {
  run_loop(*this, platform_.clock, nanos, [] { return false; }, [this] { return pump_all(); },
           [this] { return next_deadline(); });
}

bool PortDriver::run_until_complete(Request& request, Nanos timeout) {
  return run_loop(*this, platform_.clock, timeout, [&] { return request.completed; }, [this] { return pump_all(); },
                  [this] { return next_deadline(); });
}

bool PortDriver::run_until(const std::function<bool()>& done, Nanos timeout) {
  return run_loop(*this, platform_.clock, timeout, done, [this] { return pump_all(); }, [this] { return next_deadline(); });
}

std::vector<NotificationCall> PortDriver::notifications_of(SCSI_NOTIFICATION_TYPE type) const {
  std::vector<NotificationCall> out;
  for (const auto& n : notifications)
    if (n.type == type) out.push_back(n);
  return out;
}

void PortDriver::fault(std::string what) { faults.push_back(std::move(what)); }

void* PortDriver::get_device_base(void* extension, u32 bus_type, u32 bus_number, SCSI_PHYSICAL_ADDRESS address,
                                  u32 length, BOOLEAN in_io_space) {
  Adapter* a = adapter_of(extension);
  DeviceBaseCall call{platform_.clock.now(), a ? a->index() : kNoAdapter, bus_type, bus_number, address, length,
                      in_io_space != 0, nullptr};
  if (!a) fault("ScsiPortGetDeviceBase with an extension the port driver does not know");
  if (in_io_space) {
    // Port numbers are handed back as they are; the port services take them as addresses.
    call.result = reinterpret_cast<void*>(static_cast<std::uintptr_t>(address.LowPart));
  } else if (address.HighPart == 0 && length != 0 && !failing_mappings.count(address.LowPart)) {
    const u32 linear = platform_.linear.map(address.LowPart, length);
    call.result = reinterpret_cast<void*>(static_cast<std::uintptr_t>(linear));
  }
  device_base_calls.push_back(call);
  return call.result;
}

void PortDriver::free_device_base(void* extension, void* base) {
  Adapter* a = adapter_of(extension);
  free_device_base_calls.push_back(FreeDeviceBaseCall{platform_.clock.now(), a ? a->index() : kNoAdapter, base});
  const bool mapped = std::any_of(device_base_calls.begin(), device_base_calls.end(),
                                  [&](const DeviceBaseCall& c) { return c.result == base && base; });
  if (!mapped) fault("ScsiPortFreeDeviceBase of a base the port driver did not hand out");
}

void PortDriver::notification(SCSI_NOTIFICATION_TYPE type, void* extension, SCSI_REQUEST_BLOCK* srb, PHW_TIMER timer,
                              u32 micros) {
  Adapter* a = adapter_of(extension);
  NotificationCall call{platform_.clock.now(), type, a ? a->index() : kNoAdapter, srb,
                        static_cast<u8>(srb ? srb->SrbStatus : 0), timer, micros};
  if (keep_notifications) notifications.push_back(call);
  if (!a) {
    fault(fmt::format("notification {} with an unknown extension", static_cast<u32>(type)));
    return;
  }
  switch (type) {
    case RequestComplete:
      a->note_request_complete(srb);
      break;
    case NextRequest:
      a->note_next_request();
      break;
    case RequestTimerCall:
      a->note_timer(timer, micros);
      break;
    default:
      break;
  }
}

void PortDriver::complete_request(void* extension, u8 path, u8 target, u8 lun, u8 status) {
  Adapter* a = adapter_of(extension);
  CompleteRequestCall call{platform_.clock.now(), a ? a->index() : kNoAdapter, path, target, lun, status, 0};
  if (a)
    call.requests_completed = a->complete_matching(path, target, lun, status);
  else
    fault("ScsiPortCompleteRequest with an unknown extension");
  complete_request_calls.push_back(call);
}

void PortDriver::log_error(void* extension, SCSI_REQUEST_BLOCK* srb, u8 path, u8 target, u8 lun, u32 error_code,
                           u32 unique_id) {
  Adapter* a = adapter_of(extension);
  log_error_calls.push_back(
      LogErrorCall{platform_.clock.now(), a ? a->index() : kNoAdapter, srb, path, target, lun, error_code, unique_id});
}

}  // namespace sim
