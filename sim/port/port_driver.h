// The SCSI port driver as the miniport meets it on the simulated PC. It implements every
// ScsiPort* service of driver/host/port_driver.h, runs the registration and discovery of the
// configured adapters, and drives requests through the miniport the way the real port layer does:
// the routines of one adapter are called one at a time; the card's interrupt is latched on its
// rising edge and delivered to HwInterrupt only between calls; RequestTimerCall fires in virtual
// time; a request answered SRB_STATUS_BUSY is offered again a few times; a request past its
// time-out gets HwResetBus; the next request is handed over only after NextRequest.
//
// ScsiPortCompleteRequest completes the SCSI commands outstanding at the address, never the
// abort or reset request being served.
//
// Every notification, ScsiPortCompleteRequest and ScsiPortLogError call is recorded with its
// arguments and the virtual time, and so is every misuse of the protocol (a request completed
// twice, a notification for a request the driver does not hold, ...), in `faults`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "driver/host/port_driver.h"
#include "sim/host/registry.h"
#include "sim/platform/clock.h"
#include "sim/platform/install_guard.h"
#include "sim/port/driver_code.h"
#include "sim/platform/platform.h"

namespace sim {

struct IoRange {
  std::uint32_t start = 0;
  std::uint32_t length = 0;
};

// NT-style statuses ScsiPortInitialize returns.
constexpr u32 kStatusSuccess = 0;
constexpr u32 kStatusInvalidParameter = 0xC000000D;
constexpr u32 kStatusRevisionMismatch = 0xC0000059;
constexpr u32 kStatusNoSuchDevice = 0xC000000E;

// A request answered SRB_STATUS_BUSY is offered again after kBusyRetryDelay, at most
// kBusyRetries times, as the port layer and the class driver above it retry a busy device; then it
// goes back to the class driver with SRB_STATUS_BUSY. Its time-out runs from the first hand-over
// and is not restarted by a retry.
constexpr Nanos kBusyRetryDelay = 500 * kMilli;
constexpr unsigned kBusyRetries = 10;

// The port layer's own adapter record lies before the miniport's extension: a 16-bit signature
// 122 bytes before it and the adapter's device node in the 32-bit word 116 bytes before it.
constexpr std::uint32_t kPortRecordBytes = 128;
constexpr std::uint32_t kPortSignatureOffset = 122;
constexpr std::uint32_t kPortDeviceNodeOffset = 116;
constexpr std::uint16_t kPortSignature = 0x4442;

// One PC Card adapter as the port layer knows it before the miniport is loaded.
struct AdapterConfig {
  IoRange command_block{0x320, 8};
  IoRange control_block{0x32E, 2};
  std::uint32_t interrupt_level = 11;
  std::optional<std::string> options;  // the ArgumentString; nullopt = a null pointer
  // The adapter's hardware key below HKEY_LOCAL_MACHINE (e.g. "Enum\\PCMCIA\\RVQ-WRP2718\\1"): when
  // set, the option string is read from the registry at discovery as Windows' port layer reads it
  // (sim/port/adapter_settings.h), and options above is not used.
  std::optional<std::string> hardware_key;
  std::uint32_t device_node = 0x00C0DE01;
  bool port_record_signature = true;  // false: the record before the extension lacks 0x4442
};

enum class DataDirection : std::uint8_t { None, In, Out };

// The shape of a request, for Request's constructor and builders.
struct RequestShape {
  u8 function = SRB_FUNCTION_EXECUTE_SCSI;
  std::vector<u8> cdb;  // up to 16 bytes; CdbLength is its size
  DataDirection direction = DataDirection::None;
  u32 data_length = 0;    // bytes of the data buffer (exactly this many are allocated)
  // Non-null: the data buffer is the caller's (data_length bytes, outliving the request), as a
  // class driver's buffer is: nothing is allocated, zeroed or copied for it. A program that moves
  // large amounts (wrpserve) reads into and writes from its own buffer this way; tests leave it
  // null so that AddressSanitizer guards the exact-size buffer.
  u8* caller_data = nullptr;
  u32 sense_length = 18;  // bytes of the sense buffer (0: no sense buffer)
  u8 path = 0, target = 0, lun = 0;
  u32 timeout_seconds = 10;  // TimeOutValue; 0 = the port layer never times it out
  bool host_request = true;  // false: the word after the request block is null
  u16 host_timeout1 = 10, host_timeout2 = 10;
  // With a host request: the data described by a fragment list of these piece sizes (bytes,
  // each a multiple of 1 << fragment_shift), laid end to end over the data buffer.
  std::vector<u32> fragments;
  u8 fragment_shift = 9;
  u32 host_transfer_length = 0;  // HostRequest TransferLength (offset 124)
};

// One SCSI request block with everything the port layer keeps beside it. The block is directly
// followed by the HostRequest word; data and sense buffers are allocated with exactly the
// requested size so that AddressSanitizer catches any write past them. Not copyable or movable:
// the driver holds pointers into it.
class Request {
 public:
  explicit Request(const RequestShape& shape);
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

  // Builders for the common shapes.
  static std::unique_ptr<Request> scsi(std::vector<u8> cdb, DataDirection direction = DataDirection::None,
                                       u32 data_length = 0);
  static std::unique_ptr<Request> function(u8 srb_function);

  SCSI_REQUEST_BLOCK* srb() { return &block_.srb; }
  const SCSI_REQUEST_BLOCK* srb() const { return &block_.srb; }
  HostRequest* host_request() { return has_host_ ? &host_ : nullptr; }
  HostDeviceRecord* host_device() { return has_host_ ? &host_device_ : nullptr; }
  const std::vector<HostFragment>& fragment_list() const { return fragments_; }

  u8* data() { return data_; }
  u32 data_length() const { return data_length_; }
  std::vector<u8> data_bytes() const;
  void fill_data(const std::vector<u8>& bytes);  // at most data_length() bytes are copied
  u8* sense() { return sense_.get(); }
  u32 sense_length() const { return sense_length_; }
  std::vector<u8> sense_bytes() const;
  u8* srb_extension() { return extension_.get(); }
  u32 srb_extension_size() const { return extension_size_; }

  // Gives the request an SrbExtension of size bytes (zeroed) and points SrbExtension at it.
  void attach_extension(u32 size);

  u8 status() const { return block_.srb.SrbStatus; }
  u8 scsi_status() const { return block_.srb.ScsiStatus; }

  // What the port layer saw of the request.
  bool completed = false;
  Nanos completed_at = 0;
  unsigned completions = 0;       // completions by the driver, BUSY answers included
  unsigned busy_retries = 0;      // times it came back SRB_STATUS_BUSY and was offered again (this submission)
  bool completed_by_port = false;  // the port layer gave up on it (time-out after HwResetBus)
  Nanos started_at = 0;            // last hand-over to HwStartIo

 private:
  struct Block {
    SCSI_REQUEST_BLOCK srb;
    HostRequest* host_request_word;
  };
  static_assert(offsetof(Block, host_request_word) == 64, "the HostRequest word follows the request block");

  // The records live in the request itself (one allocation for the request, not one each).
  Block block_{};
  HostRequest host_{};
  HostDeviceRecord host_device_{};
  bool has_host_ = false;
  std::vector<HostFragment> fragments_;
  std::unique_ptr<u8[]> own_data_, sense_, extension_;
  u8* data_ = nullptr;  // own_data_, or the caller's buffer
  u32 data_length_ = 0, sense_length_ = 0, extension_size_ = 0;
};

struct NotificationCall {
  Nanos time = 0;
  SCSI_NOTIFICATION_TYPE type = RequestComplete;
  std::size_t adapter = 0;
  SCSI_REQUEST_BLOCK* srb = nullptr;  // RequestComplete
  u8 srb_status = 0;                  // RequestComplete: SrbStatus at the time of the call
  PHW_TIMER timer = nullptr;          // RequestTimerCall
  u32 micros = 0;                     // RequestTimerCall
};

struct CompleteRequestCall {
  Nanos time = 0;
  std::size_t adapter = 0;
  u8 path = 0, target = 0, lun = 0, status = 0;
  unsigned requests_completed = 0;
};

struct LogErrorCall {
  Nanos time = 0;
  std::size_t adapter = 0;
  SCSI_REQUEST_BLOCK* srb = nullptr;
  u8 path = 0, target = 0, lun = 0;
  u32 error_code = 0, unique_id = 0;
};

struct DeviceBaseCall {
  Nanos time = 0;
  std::size_t adapter = 0;  // kNoAdapter when the extension is not one of ours
  u32 bus_type = 0, bus_number = 0;
  SCSI_PHYSICAL_ADDRESS address{};
  u32 length = 0;
  bool in_io_space = false;
  void* result = nullptr;
};

struct FreeDeviceBaseCall {
  Nanos time = 0;
  std::size_t adapter = 0;
  void* base = nullptr;
};

constexpr std::size_t kNoAdapter = static_cast<std::size_t>(-1);

class PortDriver;

// One adapter as the port layer holds it after discovery.
class Adapter {
 public:
  Adapter(PortDriver& port, std::size_t index, const AdapterConfig& config, const HW_INITIALIZATION_DATA& hw);
  Adapter(const Adapter&) = delete;
  Adapter& operator=(const Adapter&) = delete;

  std::size_t index() const { return index_; }
  const AdapterConfig& config() const { return config_; }
  // The miniport's extension (DeviceExtensionSize bytes, zeroed before discovery).
  void* extension() { return extension_; }
  template <class T>
  T* extension_as() {
    return static_cast<T*>(extension_);
  }
  // The port layer's own record before the extension (kPortRecordBytes).
  u8* port_record() { return memory_.get(); }

  // Discovery as the driver left it.
  PORT_CONFIGURATION_INFORMATION& port_config() { return port_config_; }
  ACCESS_RANGE& access_range(u32 i);  // i < NumberOfAccessRanges
  u32 access_range_count() const { return range_count_; }
  // The option string as the driver left it (it may rewrite it in place); nullopt = null pointer.
  const std::optional<std::string>& options_after() const { return options_after_; }
  u32 find_result = SP_RETURN_NOT_FOUND;
  BOOLEAN again = 0xCC;  // 0xCC until the driver writes it
  bool found() const { return find_result == SP_RETURN_FOUND; }
  bool initialized = false;
  BOOLEAN initialize_result = kFalse;
  // The interrupt is connected when the driver left a non-zero BusInterruptLevel.
  bool interrupt_connected() const;

  // Direct calls of the registered routines, serialised as the port layer would (a call made
  // while another routine of this adapter runs is recorded as a fault).
  u32 call_find_adapter();
  BOOLEAN call_initialize();
  BOOLEAN call_start_io(Request& request);  // attaches the SrbExtension first
  BOOLEAN call_interrupt();
  BOOLEAN call_reset_bus(u32 path = 0);
  BOOLEAN call_adapter_state(BOOLEAN save_state);
  void call_timer();  // the routine of the last RequestTimerCall

  // Requests: queued, handed to HwStartIo one at a time once the driver is ready. The port
  // driver keeps a pointer: a submitted request must live until it has completed.
  void submit(Request& request);
  bool ready_for_next() const { return ready_; }
  std::size_t queued() const { return queue_.size(); }
  const std::vector<Request*>& outstanding() const { return outstanding_; }
  bool in_call() const { return in_call_; }

  // The card's interrupt line (rising edge latches).
  void interrupt_line(bool level);
  bool interrupt_latched() const { return latched_; }
  unsigned interrupts_delivered = 0;
  unsigned interrupts_claimed = 0;  // HwInterrupt answered TRUE
  unsigned resets_for_timeout = 0;

  // Pending RequestTimerCall, if any.
  std::optional<Nanos> timer_due() const { return timer_due_; }

 private:
  friend class PortDriver;
  struct CallScope;

  // One step of the port layer's loop: delivers a latched interrupt, a due timer, a time-out
  // reset or the next request. False when there was nothing to do.
  bool pump();
  // A latched interrupt this adapter could take now: none of its routines runs.
  bool interrupt_waiting() const { return !in_call_ && latched_ && found() && initialized && interrupt_connected(); }
  void note_request_complete(SCSI_REQUEST_BLOCK* srb);
  void note_next_request();
  void note_timer(PHW_TIMER routine, u32 micros);
  unsigned complete_matching(u8 path, u8 target, u8 lun, u8 status);
  void finish(Request& r, bool by_port);
  Request* find_outstanding(SCSI_REQUEST_BLOCK* srb);
  std::optional<Nanos> next_deadline() const;

  PortDriver& port_;
  std::size_t index_;
  AdapterConfig config_;
  HW_INITIALIZATION_DATA hw_;
  std::unique_ptr<u8[]> memory_;
  void* extension_ = nullptr;
  PORT_CONFIGURATION_INFORMATION port_config_{};
  std::unique_ptr<ACCESS_RANGE[]> ranges_;
  u32 range_count_ = 0;
  std::optional<std::string> options_after_;
  std::unique_ptr<char[]> options_buffer_;

  bool in_call_ = false;
  bool latched_ = false;
  bool line_ = false;
  bool ready_ = true;
  std::deque<Request*> queue_;
  std::vector<std::pair<Nanos, Request*>> retries_;
  std::vector<Request*> outstanding_;  // in the order they were handed over; a few at most
  std::vector<std::pair<Request*, Nanos>> deadlines_;
  PHW_TIMER timer_ = nullptr;
  std::optional<Nanos> timer_due_;
  Clock::EventId timer_event_ = 0;
};

// The port driver the ScsiPort* services reach (PortDriver::current()).
class PortDriver : public Current<PortDriver> {
 public:
  static constexpr const char* kCurrentName = "port driver";

  explicit PortDriver(Platform& platform);
  ~PortDriver();
  PortDriver(const PortDriver&) = delete;
  PortDriver& operator=(const PortDriver&) = delete;

  Platform& platform() { return platform_; }

  // The driver's code the registered routines are called in (the native build by default).
  DriverCode& code() { return *code_; }
  void use_code(DriverCode& code) { code_ = &code; }

  // Adapters the port layer will offer to HwFindAdapter; configure before DriverEntry runs.
  std::vector<AdapterConfig> configs;
  // The registry the port layer reads an adapter's option string from (AdapterConfig::hardware_key).
  const Registry* registry = nullptr;

  // ScsiPortInitialize as the driver's DriverEntry calls it.
  u32 initialize(void* argument1, void* argument2, HW_INITIALIZATION_DATA* hw, void* context);
  bool registered() const { return registration_.has_value(); }
  const HW_INITIALIZATION_DATA& registration() const { return *registration_; }
  unsigned initialize_calls = 0;
  void* entry_argument1 = nullptr;
  void* entry_argument2 = nullptr;
  void* hw_context = nullptr;
  u32 initialize_status = kStatusNoSuchDevice;

  // Told after each HwFindAdapter returns, before the next adapter is offered (what a user would
  // see of each discovery one at a time: the registry, the controller).
  std::function<void(Adapter&)> discovered;

  std::size_t adapter_count() const { return adapters_.size(); }
  Adapter& adapter(std::size_t i);
  // The adapter whose extension this is; null for an unknown pointer.
  Adapter* adapter_of(void* extension);

  // The card's interrupt line of adapter i (its level is kept until the adapter exists).
  void interrupt_line(std::size_t adapter, bool level);

  // An interrupt of one adapter that arrives while a routine of another adapter runs: the port
  // layer serialises only the routines of one adapter, so the processor takes it at once and
  // HwInterrupt runs nested in the other adapter's routine. The model takes it at the running
  // routine's next port service call (between two of its bus accesses, or in a stall).
  // preemption_due() tells whether one is waiting; take_preemptions() delivers them.
  bool preemption_due() const { return routines_running_ != 0 && adapters_.size() > 1 && interrupt_waiting(); }
  void take_preemptions();
  unsigned preemptions = 0;  // interrupts taken inside another adapter's routine

  // ScsiPortStallExecution calls and the virtual time they stalled.
  std::uint64_t stall_calls = 0;
  Nanos stalled = 0;

  // Memory-space mappings of this physical address fail (ScsiPortGetDeviceBase returns null).
  std::set<u32> failing_mappings;

  // The port layer's loop. run_for runs every due routine and moves virtual time on to the next
  // event whenever nothing is left to do, for at most nanos. run_until_complete stops when the
  // request completes (true) or timeout of virtual time has passed (false).
  void run_for(Nanos nanos);
  bool run_until_complete(Request& request, Nanos timeout);
  // The same until done() holds (several adapters' requests in flight: the first to end, say).
  bool run_until(const std::function<bool()>& done, Nanos timeout);
  // Delivers everything that is due now, without moving time on.
  void run_pending();

  // Records.
  std::vector<NotificationCall> notifications;
  bool keep_notifications = true;  // false: not kept (a long run whose memory must stay flat)
  std::vector<CompleteRequestCall> complete_request_calls;
  std::vector<LogErrorCall> log_error_calls;
  std::vector<DeviceBaseCall> device_base_calls;
  std::vector<FreeDeviceBaseCall> free_device_base_calls;
  std::vector<std::string> faults;  // protocol misuse by the driver; tests expect it empty
  std::vector<NotificationCall> notifications_of(SCSI_NOTIFICATION_TYPE type) const;

  // The service bodies behind the C entry points.
  void* get_device_base(void* extension, u32 bus_type, u32 bus_number, SCSI_PHYSICAL_ADDRESS address, u32 length,
                        BOOLEAN in_io_space);
  void free_device_base(void* extension, void* base);
  void notification(SCSI_NOTIFICATION_TYPE type, void* extension, SCSI_REQUEST_BLOCK* srb, PHW_TIMER timer,
                    u32 micros);
  void complete_request(void* extension, u8 path, u8 target, u8 lun, u8 status);
  void log_error(void* extension, SCSI_REQUEST_BLOCK* srb, u8 path, u8 target, u8 lun, u32 error_code,
                 u32 unique_id);
  void fault(std::string what);

 private:
  bool interrupt_waiting() const;
  bool pump_all();
  std::optional<Nanos> next_deadline() const;

  Platform& platform_;
  DriverCode* code_ = &native_driver_code();
  std::optional<HW_INITIALIZATION_DATA> registration_;
  std::vector<std::unique_ptr<Adapter>> adapters_;
  std::vector<std::uint8_t> pending_lines_;  // each adapter's line level (bytes: set on every edge)
  unsigned routines_running_ = 0;  // adapters inside one of their routines
  std::map<const SCSI_REQUEST_BLOCK*, Request*> known_;  // every request seen, for fault reports
  friend class Adapter;
};

// Installs a port driver for the lifetime of the guard.
using PortDriverGuard = InstallGuard<PortDriver>;

}  // namespace sim
