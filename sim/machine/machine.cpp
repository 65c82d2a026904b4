// The simulated PC: the platform, port driver, card and firmware put together.
#include "sim/machine/machine.h"

#include "sim/machine/card_path.h"

namespace sim {

// The 16 bytes of system firmware at the processor's reset entry.
class Machine::Firmware : public BusTarget {
 public:
  explicit Firmware(Machine& m) : machine(m) {}
  std::uint32_t bus_read(std::uint32_t offset, unsigned width) override {
    std::uint32_t v = 0;
    for (unsigned i = 0; i < width; ++i) {
      const std::uint32_t at = offset + i;
      // Bytes past the end read as 0xFF, and the lowest address goes in the lowest byte. A 4-byte
      // read at offset 14 of the default firmware gives 0xFFFF00FC.
      const std::uint8_t byte = at < machine.config.firmware.size() ? machine.config.firmware[at] : 0xFF;
      v |= std::uint32_t(byte) << (8 * i);
    }
    return v;
  }
  void bus_write(std::uint32_t, unsigned, std::uint32_t) override {}  // read-only memory
  Machine& machine;
};

namespace {
std::string& driver_file_default() {
  // A local static is made on first use, so a MachineConfig built during static initialisation
  // elsewhere still finds a constructed string.
  static std::string file;
  return file;
}
bool& patch_default() {
  static bool patch = true;
  return patch;
}
}  // namespace

const std::string& default_driver_file() { return driver_file_default(); }
void set_default_driver_file(std::string file) { driver_file_default() = std::move(file); }
bool default_patch_service_calls() { return patch_default(); }
void set_default_patch_service_calls(bool patch) { patch_default() = patch; }

namespace {
const AdapterConfig& card_slot(const MachineConfig& c) {
  // Static because a reference to it is returned; it serves a configuration with no adapters.
  static const AdapterConfig defaults{};
  return c.adapters.empty() ? defaults : c.adapters.front();
}
}  // namespace

Machine::Machine(MachineConfig cfg)
    : config(std::move(cfg)),
      card(platform, card_slot(config).command_block.start, card_slot(config).control_block.start, config.card) {
  platform.recorder.enabled = config.record_accesses && config.keep_logs;
  platform.set_bulk_transfers(config.bulk_transfers);
  card.keep_log = config.keep_logs;
  port_driver.keep_notifications = config.keep_logs;
  port_driver.registry = &host.registry;
  port_driver.configs = config.adapters;
  card.interrupt_sink = [this](bool level) {
    // Observers see the change of the line before the port driver acts on it.
    platform.observers.interrupt_line(platform.clock.now(), level);
    port_driver.interrupt_line(0, level);
  };
  trial_namer.set_card_control_port(card.control_block() + 1);
  platform.observers.interpret_with(&trial_namer);
  if (config.firmware_present) {
    firmware_target_ = std::make_unique<Firmware>(*this);
    platform.memory.map(kFirmwareAddress, 16, firmware_target_.get(), "firmware");
  }
  timing.set_card_ports(card.command_block(), card.control_block());
  if (config.card_window) {
    card_window = std::make_unique<CardWindow>(platform, card, *config.card_window);
    timing.set_window(*config.card_window);
  }
  if (config.bus_timing) timing.install();
  for (const PcicConfig& c : config.controllers) {
    controllers.push_back(std::make_unique<Pcic82365>(c));
    controllers.back()->attach(platform.io);
  }
  for (const MappedControllerConfig& c : config.mapped_controllers) {
    mapped_controllers.push_back(std::make_unique<MappedController>(c));
    mapped_controllers.back()->attach(platform.memory);
  }
  connect_card_path(*this);
  if (!config.driver_file.empty()) {
    // The machine owns the image through image_, and the port driver is handed a reference to it.
    image_ = load_driver_image(config.driver_file, platform, config.patch_service_calls);
    port_driver.use_code(*image_);
  }
}

Machine::~Machine() {
  // The sink captures this, so it goes first: nothing the card does during teardown can then reach
  // the observers or the port driver through it.
  card.interrupt_sink = nullptr;
  // The targets are members declared after the platform and are destroyed before it. Unmapping
  // them here leaves the buses no pointers to dead objects.
  if (firmware_target_) platform.memory.unmap(firmware_target_.get());
  for (auto& c : controllers) platform.io.unmap(c.get());
  for (auto& c : mapped_controllers) platform.memory.unmap(c.get());
}

TaskFileDevice* Machine::insert_device(std::unique_ptr<TaskFileDevice> device) {
  card.insert(std::move(device));
  return card.device();
}

u32 Machine::load_driver() {
  // The guard lasts for the whole call, so DriverEntry reaches this machine even when the caller
  // has not used install().
  Guard guard(*this);
  // Copied again because config is public and its adapters may have changed since construction.
  port_driver.configs = config.adapters;
  entry_status = port_driver.code().driver_entry(driver_object(), registry_path());
  return *entry_status;
}

}  // namespace sim
