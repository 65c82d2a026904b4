/*
 * Builds a simulated machine from one configuration, prepares the driver's adapter record to
 * match, runs the transfer-mode selection on it and reads back the traces it left. The constructor
 * does all the preparation, so a test only calls select() and then the readers. select() clears
 * the card-control log and the Socket Services call log first, so set_window_speeds() and
 * trial_kinds() tell of the latest run, while registry values are not cleared between runs.
 */
#include "support/tuning_rig.h"

#include "driver/tuning/tuning.h"
#include "support/adapter_record.h"

namespace wrp_test {

namespace {

constexpr std::uint32_t kWindowBase = sim::kDefaultCardWindowBase;

sim::ExcaSocketConfig socket_config(const TuningRigConfig& c, std::uint16_t card_port) {
  sim::ExcaSocketConfig s;
  // The window runs from the command block's first port to seven above it, so a start of 0x170
  // gives 0x170 to 0x177.
  s.io[0] = sim::ExcaIoWindow{true, card_port, static_cast<std::uint16_t>(card_port + 7), c.io_wait_states};
  s.memory0_end_high = c.memory0_end_high;
  s.timing0 = c.timing0;
  return s;
}

sim::MachineConfig machine_config(const TuningRigConfig& c) {
  sim::MachineConfig m;
  m.timing = c.timing;
  m.card = c.card;
  m.record_accesses = c.record_accesses;
  m.host_services = c.host;

  sim::SocketWindowConfig window;
  window.base = kWindowBase;
  window.speed = c.window_speed;
  window.accepted_speeds = c.accepted_speeds;
  window.set_window_fails = c.set_window_fails;
  m.host.socket_services.adapters.push_back(sim::SocketAdapterConfig{{window}, std::nullopt, false, false});

  const auto card_port = static_cast<std::uint16_t>(m.adapters.front().command_block.start);
  if (c.controller == ControllerKind::Pcic || c.controller == ControllerKind::Cirrus) {
    sim::PcicConfig pc;
    pc.cirrus = c.controller == ControllerKind::Cirrus;
    pc.socket[0] = socket_config(c, card_port);
    m.controllers.push_back(pc);
  } else if (c.controller == ControllerKind::Mapped) {
    sim::MappedControllerConfig mc;
    mc.socket = socket_config(c, card_port);
    m.mapped_controllers.push_back(mc);
  }
  return m;
}

}  // namespace

// The initialisers follow the order of the members in the class: config takes the argument,
// machine is built from config and not from the moved-from c, and host points into machine.
TuningRig::TuningRig(TuningRigConfig c) : config(std::move(c)), machine(machine_config(config)), host(&machine.host) {
  machine.card_window->trial_reads_broken = config.window_trials_broken;
  if (config.flags) host->registry.set(sim::kRegLocalMachine, kTuningKeyPath, "Flags", sim::RegistryValue::number(*config.flags));
  if (config.cmdt) host->registry.set(sim::kRegLocalMachine, kTuningKeyPath, "CmdT", sim::RegistryValue::number(*config.cmdt));

  ext = std::make_unique<AdapterExtension>();
  test::PointAtCard(*ext, machine.card);
  if (!machine.controllers.empty()) {
    pcic = machine.controllers.front().get();
    // The pointer is set even when the table stays empty, so controller_socket() can still inspect
    // a controller the driver was not told of.
    if (config.controller_in_table) {
      ext->ControllerTable.Count = 1;
      ext->ControllerTable.Slot[0] = {pcic->config().index_port, 0, kControllerPortMapped};
    }
  }
  if (!machine.mapped_controllers.empty()) {
    mapped = machine.mapped_controllers.front().get();
    if (config.controller_in_table) {
      const u32 block = mapped->config().physical;
      ext->ControllerTable.Count = 1;
      ext->ControllerTable.Slot[0] = {block, machine.platform.linear.map(block, 0x1000), kControllerMemoryMapped};
    }
  }

  // The guard is the last member, so it is destroyed first, while the machine and the adapter
  // record still exist.
  machine_guard_ = machine.install();

  // What discovery's tuning tail leaves before the selection.
  if (config.window_mapped) test::MapCardWindow(machine, *ext);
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
  // Bytes are little-endian: 01 02 00 00 gives 0x201. The last byte is widened to u32 first, since
  // as an int a value of 0x80 or more shifted by 24 would reach the sign bit.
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
  // Testing i + 1 keeps the read of the following byte in range: a 0x91 at the very end adds
  // nothing, and an empty log does not enter the loop.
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
