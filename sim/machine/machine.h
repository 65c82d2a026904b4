// The simulated PC a test or a tool builds: the platform (clock, buses, linear space), the port
// driver with its adapter configurations, the PC Card adapter with the device in its slot, and the
// machine's firmware (16 bytes at physical 0xFFFF0).
//
//   sim::Machine m;                                  // one adapter at 0x320 / 0x32E, IRQ 11
//   m.insert_device(std::make_unique<sim::ScriptedDevice>(&m.platform.clock));
//   auto guard = m.install();                        // the driver's platform calls now reach m
//   m.load_driver();                                 // DriverEntry: registration and discovery
//   m.adapter(0).extension_as<AdapterExtension>()
//
// More parts (host services, controllers, a machine loaded from a description) are added as
// further members and config fields, so code written against this stays valid.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/platform/bus.h"
#include "sim/card/card.h"
#include "sim/card/card_window.h"
#include "sim/controllers/exca.h"
#include "sim/host/host.h"
#include "sim/machine/trial_namer.h"
#include "sim/platform/platform.h"
#include "sim/port/port_driver.h"
#include "sim/card/task_file_device.h"
#include "sim/platform/timing.h"

namespace sim {

constexpr std::uint32_t kFirmwareAddress = 0xFFFF0;

// A far jump to F000:E05B, a BIOS date and the model byte: an ordinary AT-class machine.
constexpr std::array<std::uint8_t, 16> kDefaultFirmware = {0xEA, 0x5B, 0xE0, 0x00, 0xF0, '0', '1', '/',
                                                           '0', '1', '/', '9', '7', 0x00, 0xFC, 0x00};

// The driver file a new MachineConfig names (empty at start: the native build). A test program
// that runs its suites on the shipped image sets it once, before any machine is built.
const std::string& default_driver_file();
void set_default_driver_file(std::string file);
// Whether a new MachineConfig's image patches its host service calls (default true).
bool default_patch_service_calls();
void set_default_patch_service_calls(bool patch);

struct MachineConfig {
  // The adapters the port layer offers; the card sits at adapters[0]'s ranges.
  std::vector<AdapterConfig> adapters{AdapterConfig{}};
  CardConfig card;
  std::array<std::uint8_t, 16> firmware = kDefaultFirmware;
  bool firmware_present = true;  // false: nothing answers at 0xFFFF0 (reads 0xFF)
  bool record_accesses = true;  // every bus access in platform.recorder (with keep_logs)
  // The records kept per access or per request (the bus recorder, the CardControl log, the port
  // driver's notification list), for tests that look at them. A job that reports none of them
  // (a tool, a server, a fuzzer) clears this one setting: its memory then stays flat however
  // long it runs.
  bool keep_logs = true;
  // String port I/O and window copies moved in bulk where nothing needs each access (sim/platform/bus.h);
  // false: every access made singly. The modelled outcome is the same either way.
  bool bulk_transfers = true;
  // The card's 4 KB memory window at this physical address; nullopt: the card has none.
  std::optional<std::uint32_t> card_window = kDefaultCardWindowBase;
  // What each bus access costs in virtual time (docs/timing.md); bus_timing false: accesses are free.
  TimingFigures timing;
  bool bus_timing = true;
  // The host's virtual-device services: registry (REGEDIT4 text), configuration manager, mapping
  // refusals, Card and Socket Services (docs/host-services.md). Installed with the machine only
  // when host_services is set; otherwise every registry, configuration and Card Services call fails.
  bool host_services = false;
  HostConfig host;
  // PC Card controllers: port-mapped 82365s on the I/O bus, memory-mapped register blocks.
  std::vector<PcicConfig> controllers;
  std::vector<MappedControllerConfig> mapped_controllers;
  // The driver that runs: empty, the driver's sources built into this program; otherwise the file
  // of a driver image (WRP2718.MPD), loaded and run on the emulated processor.
  std::string driver_file = default_driver_file();
  // A driver image's int 20h host service calls become calls or jumps through the host's service
  // table on their first execution, as Windows' VMM patches them; false: every call traps.
  bool patch_service_calls = default_patch_service_calls();
};

class Machine {
 public:
  explicit Machine(MachineConfig config = {});
  ~Machine();
  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;

  MachineConfig config;
  // Names the throughput trials for whoever watches the run (before the platform: it outlives it).
  TrialNamer trial_namer;
  Platform platform;
  PortDriver port_driver{platform};
  Card card;
  std::unique_ptr<CardWindow> card_window;  // null when the card has no memory window
  // The bus timing model; its probe reads the card path's settings (wait states, timing, speed).
  BusTiming timing{platform, config.timing};
  Host host{config.host};
  std::vector<std::unique_ptr<Pcic82365>> controllers;
  std::vector<std::unique_ptr<MappedController>> mapped_controllers;

  // The device in the card's slot (replaces any device there).
  TaskFileDevice* insert_device(std::unique_ptr<TaskFileDevice> device);
  template <class T>
  T* insert(std::unique_ptr<T> device) {
    T* raw = device.get();
    insert_device(std::move(device));
    return raw;
  }
  TaskFileDevice* device() { return card.device(); }

  // The 16 firmware bytes (changes take effect at once).
  std::array<std::uint8_t, 16>& firmware() { return config.firmware; }

  // Makes this machine the one the driver's platform calls reach, until the guard goes.
  class Guard {
   public:
    explicit Guard(Machine& m)
        : platform_(m.platform), port_(m.port_driver), host_(m.config.host_services ? &m.host : Host::installed()) {}

   private:
    PlatformGuard platform_;
    PortDriverGuard port_;
    HostGuard host_;
  };
  [[nodiscard]] std::unique_ptr<Guard> install() { return std::make_unique<Guard>(*this); }

  // Runs the driver's DriverEntry (registration, then discovery of every configured adapter)
  // with this machine installed; returns DriverEntry's status.
  u32 load_driver();
  std::optional<u32> entry_status;

  Adapter& adapter(std::size_t i = 0) { return port_driver.adapter(i); }

  // The driver's code that runs (native build or loaded image).
  DriverCode& driver_code() { return port_driver.code(); }

  // The driver object and second argument handed to DriverEntry.
  void* driver_object() { return &driver_object_; }
  void* registry_path() { return &registry_path_; }

 private:
  class Firmware;
  std::unique_ptr<Firmware> firmware_target_;
  std::unique_ptr<DriverCode> image_;
  std::uint32_t driver_object_ = 0x4F425244;  // stands in for the host's driver object
  std::uint32_t registry_path_ = 0x48544150;
};

}  // namespace sim
