// Card Services and Socket Services of the PC Card virtual device: adapters with their windows,
// each with state, base (reported in 4 KB pages, or as a full address when the window says so),
// size and speed code. Register calls: function in AH, adapter in AL, status in AH, carry set on
// failure. Fault switches are named on the adapters and windows.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "driver/host/pccard_services.h"

namespace sim {

// Socket Services status codes the model answers.
constexpr std::uint8_t kSsSuccess = 0x00;
constexpr std::uint8_t kSsBadAdapter = 0x01;
constexpr std::uint8_t kSsBadSize = 0x0A;
constexpr std::uint8_t kSsBadWindow = 0x11;
constexpr std::uint8_t kSsBadFunction = 0x15;
constexpr std::uint8_t kSsBadSpeed = 0x17;
// Card Services status codes.
constexpr std::uint16_t kCsUnsupportedFunction = 0x15;
constexpr std::uint16_t kCsBadArgLength = 0x1B;
constexpr std::uint16_t kCsBadArgs = 0x1C;
constexpr std::uint16_t kCsBadHandle = 0x21;
constexpr std::uint16_t kCsNoSocketServices = 0x1F;

struct SocketWindowConfig {
  std::uint8_t socket = 0;
  std::uint8_t state = 0x01;       // DH: bit 0 or bit 1 set = the window is in use
  bool base_as_address = false;    // BL bit 4: EDI holds the full base; clear: DI holds 4 KB pages
  std::uint32_t base = 0;          // physical address
  std::uint32_t size = 0x1000;
  std::uint8_t speed = 0x01;       // DL: speed code, passed through as given
  std::vector<std::uint8_t> accepted_speeds;  // empty: every code; otherwise others get status 0x17
  // Fault switches.
  std::optional<std::uint8_t> get_window_fails;  // GetWindow answers this status with carry set
  std::optional<std::uint8_t> set_window_fails;  // SetWindow answers this status, window unchanged
};

struct SocketAdapterConfig {
  std::vector<SocketWindowConfig> windows;
  std::optional<std::uint8_t> reported_windows;  // BH of InquireAdapter; default: windows.size()
  bool ss_info_fails = false;
  bool inquire_fails = false;
};

struct SocketServicesConfig {
  bool present = true;                     // Card Services hands out a Socket Services entry
  std::uint32_t entry_point = 0xC1D0'0040;  // the address ReturnSSEntry gives; 0 is given as is
  std::vector<SocketAdapterConfig> adapters;
};

class SocketServices {
 public:
  explicit SocketServices(SocketServicesConfig c = {}) : config(std::move(c)) {}

  // Live state: SetWindow changes the windows here.
  SocketServicesConfig config;

  struct Call {
    std::uint8_t function = 0;  // AH as called (0x23 for Card Services ReturnSSEntry)
    ServiceRegisters in{};      // registers as the caller passed them
  };
  std::vector<Call> calls;

  // Told after SetWindow changed a window (the card's memory timing follows its speed).
  std::function<void(std::uint8_t adapter, std::uint8_t window)> window_changed;

  SocketWindowConfig* window(std::size_t adapter, std::size_t index);
  // The speed code of the in-use window that covers a physical address, if any.
  std::optional<std::uint8_t> speed_at(std::uint32_t physical) const;

  void card_services(ServiceRegisters& r);
  void socket_services(std::uint32_t entry, ServiceRegisters& r);

 private:
  void get_window(ServiceRegisters& r);
  void set_window(ServiceRegisters& r);
};

}  // namespace sim
