#include "support/tuning_rig.h"

#include "driver/tuning/tuning.h"
#include "sim/card_path.h"

namespace wrp_test {

namespace {

constexpr std::uint32_t kWindowBase = sim::kDefaultCardWindowBase;

sim::MachineConfig machine_config(const TuningRigConfig& c) {
  sim::MachineConfig m;
  m.timing = c.timing;
  m.card = c.card;
  m.record_accesses = c.record_accesses;
  return m;
}

sim::ExcaSocketConfig socket_config(const TuningRigConfig& c, std::uint16_t card_port) {
  sim::ExcaSocketConfig s;
  s.io[0] = sim::ExcaIoWindow{true, card_port, static_cast<std::uint16_t>(card_port + 7), c.io_wait_states};
  s.memory0_end_high = c.memory0_end_high;
  s.timing0 = c.timing0;
  return s;
}

}  // namespace

TuningRig::TuningRig(TuningRigConfig c) : config(std::move(c)), machine(machine_config(config)) {
  machine.card_window->trial_reads_broken = config.window_trials_broken;
  const std::uint16_t card_port = static_cast<std::uint16_t>(machine.card.command_block());

  sim::HostConfig hc;
  sim::SocketWindowConfig window;
  window.base = kWindowBase;
  window.speed = config.window_speed;
  window.accepted_speeds = config.accepted_speeds;
  window.set_window_fails = config.set_window_fails;
  hc.socket_services.adapters.push_back(sim::SocketAdapterConfig{{window}, std::nullopt, false, false});
  host = std::make_unique<sim::Host>(std::move(hc));
  if (config.flags) host->registry.set(sim::kRegLocalMachine, kTuningKeyPath, "Flags", sim::RegistryValue::number(*config.flags));
  if (config.cmdt) host->registry.set(sim::kRegLocalMachine, kTuningKeyPath, "CmdT", sim::RegistryValue::number(*config.cmdt));

  ext = std::make_unique<AdapterExtension>();
  ext->CommandBlock = machine.card.command_block();
  ext->ControlBlock = machine.card.control_block();

  sim::CardPathSources sources;
  sources.card_port = card_port;
  sources.socket_services = &host->socket_services;
  sources.window_base = kWindowBase;
  switch (config.controller) {
    case ControllerKind::None: break;
    case ControllerKind::Pcic:
    case ControllerKind::Cirrus: {
      sim::PcicConfig pc;
      pc.cirrus = config.controller == ControllerKind::Cirrus;
      pc.socket[0] = socket_config(config, card_port);
      pcic = std::make_unique<sim::Pcic82365>(pc);
      pcic->attach(machine.platform.io);
      sources.socket = &pcic->socket(0);
      sources.cirrus = pc.cirrus;
      if (config.controller_in_table) {
        ext->ControllerTable.Count = 1;
        ext->ControllerTable.Slot[0] = {pc.index_port, 0, kControllerPortMapped};
      }
      break;
    }
    case ControllerKind::Mapped: {
      sim::MappedControllerConfig mc;
      mc.socket = socket_config(config, card_port);
      mapped = std::make_unique<sim::MappedController>(mc);
      mapped->attach(machine.platform.memory);
      sources.socket = &mapped->socket();
      sources.cirrus = true;
      if (config.controller_in_table) {
        ext->ControllerTable.Count = 1;
        ext->ControllerTable.Slot[0] = {mc.physical, machine.platform.linear.map(mc.physical, 0x1000),
                                        kControllerMemoryMapped};
      }
      break;
    }
  }
  machine.timing.set_probe([sources] { return sim::read_card_path(sources); });
  host->socket_services.window_changed = [this](std::uint8_t, std::uint8_t) { machine.timing.invalidate(); };

  machine_guard_ = machine.install();
  if (config.host) host_guard_ = std::make_unique<sim::HostGuard>(*host);

  // What discovery's tuning tail leaves before the selection.
  if (config.window_mapped) {
    ext->WindowAddress = machine.platform.linear.map(kWindowBase, sim::kCardWindowBytes);
    ext->MemoryWindowAvailable = 1;
  }
  if (config.socket_services) {
    ext->SocketServicesEntry = host->socket_services.config.entry_point;
    ext->AdapterNumber = 0;
    ext->WindowNumber = 0;
    ext->OriginalWindowSpeed = config.window_speed;
  }
}

TuningRig::~TuningRig() = default;

u8 TuningRig::select(u32 timing_allowed, u32 requested, u32 window_option) {
  machine.card.clear_card_control_log();
  host->socket_services.calls.clear();
  mode = SelectTransferMode(ext.get(), timing_allowed, requested, window_option);
  return *mode;
}

std::optional<sim::RegistryValue> TuningRig::value(const char* name) const {
  return host->registry.get(sim::kRegLocalMachine, kTuningKeyPath, name);
}

std::optional<u32> TuningRig::dword(const char* name) const {
  auto v = value(name);
  if (!v || v->type != sim::kRegNumber || v->data.size() != 4) return std::nullopt;
  return v->data[0] | v->data[1] << 8 | v->data[2] << 16 | u32(v->data[3]) << 24;
}

std::string TuningRig::mode_text() const {
  auto v = value("Mode");
  if (!v) return "<none>";
  std::string s;
  for (std::uint8_t b : v->data) {
    if (b == 0) break;
    s.push_back(static_cast<char>(b));
  }
  return s;
}

std::vector<std::string> TuningRig::value_names() const {
  std::vector<std::string> names;
  if (const sim::RegistryKey* key = host->registry.find(sim::kRegLocalMachine, kTuningKeyPath))
    for (const auto& [name, v] : key->values) names.push_back(name);
  return names;
}

std::vector<std::uint8_t> TuningRig::set_window_speeds() const {
  std::vector<std::uint8_t> speeds;
  for (const auto& call : host->socket_services.calls)
    if (call.function == 0x89) speeds.push_back(static_cast<std::uint8_t>(call.in.Edx));
  return speeds;
}

std::vector<std::uint8_t> TuningRig::trial_kinds() const {
  std::vector<std::uint8_t> kinds;
  const auto bytes = machine.card.card_control_bytes();
  for (std::size_t i = 0; i + 1 < bytes.size(); ++i)
    if (bytes[i] == 0x91) kinds.push_back(bytes[i + 1]);
  return kinds;
}

const sim::ExcaSocket* TuningRig::controller_socket() const {
  if (pcic) return &pcic->socket(0);
  if (mapped) return &mapped->socket();
  return nullptr;
}

}  // namespace wrp_test
