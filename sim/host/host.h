// The host's virtual-device services as the driver meets them: the VMM registry, the system time
// (the virtual clock), physical-to-linear mapping over the simulated memory bus, the configuration
// manager's allocated configuration of each device node, and Card Services / Socket Services.
// A test or machine makes a Host and installs it; the driver's calls (driver/host/host_services.h,
// driver/host/pccard_services.h) reach the installed one. With none installed every registry,
// configuration and Card Services call fails; time and mapping need only the Platform.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/host/registry.h"
#include "sim/platform/install_guard.h"
#include "sim/host/socket_services.h"

namespace sim {

// What the configuration manager allocated to one device node.
struct DevNodeConfig {
  std::uint32_t devnode = 0;
  std::uint32_t result = 0;  // non-zero: CM_Get_Alloc_Log_Conf fails with this code
  struct MemoryWindow {
    std::uint32_t base = 0;
    std::uint32_t size = 0x1000;
  };
  std::vector<MemoryWindow> memory;  // at most 9 enter the configuration record
};

struct HostConfig {
  std::string registry;  // REGEDIT4 text loaded at start (empty: an empty registry)
  std::vector<DevNodeConfig> devnodes;
  // Physical addresses whose mapping the host refuses: _MapPhysToLinear of a range that holds
  // one fails, as does a range where nothing at all answers on the memory bus.
  std::vector<std::uint32_t> refuse_mapping;
  SocketServicesConfig socket_services;
};

// The configuration record: u16 count of memory windows, then nine u32 bases, nine u32 lengths;
// the rest (I/O ports, interrupts, DMA channels) is left zero by this model.
constexpr std::uint32_t kConfigRecordBytes = 216;
constexpr std::uint32_t kConfigMemoryWindows = 9;
constexpr std::uint32_t kConfigMemoryBaseAt = 2;
constexpr std::uint32_t kConfigMemoryLengthAt = 2 + 4 * kConfigMemoryWindows;
constexpr std::uint32_t kConfigNoSuchDevNode = 0x05;  // the model's answer for an unknown node

// The host the VMM, configuration-manager and Card Services calls reach (Host::installed(); with
// none installed they answer as services that are not there: no key, no Socket Services).
class Host : public Current<Host> {
 public:
  static constexpr const char* kCurrentName = "host";

  explicit Host(HostConfig c = {});
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  Registry registry;
  SocketServices socket_services;
  std::vector<DevNodeConfig> devnodes;
  std::vector<std::uint32_t> refuse_mapping;

  // Each VMM, configuration-manager and Card Services call, by name, in order.
  std::vector<std::string> calls;
};

// Installs a host for the lifetime of the guard (null: none).
using HostGuard = InstallGuard<Host>;

}  // namespace sim
