// The tuned PC's configuration and its controller's configuration tree.
#include "sim/machine/tuned_pc.h"

#include <fmt/format.h>

namespace sim {

// Builds the configuration in one pass from the default adapter 0, whose port blocks and device
// node are reused below so that the host's records and the controller's windows describe the same
// card.
MachineConfig tuned_pc(const TunedPcOptions& o) {
  MachineConfig m;
  m.adapters[0].options = o.options;
  // With recording on, the bus would make every run as single accesses.
  m.record_accesses = false;
  // One base feeds both the device node and the Socket Services window, so the two agree.
  const std::uint32_t window = m.card_window.value_or(kDefaultCardWindowBase);
  const auto command = static_cast<std::uint16_t>(m.adapters[0].command_block.start);
  const auto control = static_cast<std::uint16_t>(m.adapters[0].control_block.start);

  m.host_services = true;
  DevNodeConfig node;
  node.devnode = m.adapters[0].device_node;
  node.memory.push_back({window, kCardWindowBytes});
  m.host.devnodes.push_back(node);
  SocketWindowConfig sw;
  sw.base = window;
  sw.speed = o.window_speed;
  m.host.socket_services.adapters.push_back(SocketAdapterConfig{{sw}, std::nullopt, false, false});

  PcicConfig pc;
  pc.cirrus = o.cirrus;
  ExcaSocketConfig& s = pc.socket[0];
  s.io[0] = ExcaIoWindow{true, command, static_cast<std::uint16_t>(command + 7), o.io_wait_states};
  s.io[1] = ExcaIoWindow{true, control, static_cast<std::uint16_t>(control + 1), o.io_wait_states};
  // The wait states go in bits 6 and 7: 3 gives 0xC0, while 4 would be masked to 0.
  s.memory0_end_high = static_cast<std::uint8_t>((o.memory_wait_states & 3) << 6);
  s.timing0 = o.timing0;
  m.controllers.push_back(pc);
  return m;
}

std::string controller_configuration_tree(std::uint16_t index_port) {
  // The port goes out low byte first, so 0x3E0 becomes e0,03.
  return fmt::format(R"([HKEY_LOCAL_MACHINE\Enum\PCMCIA\Pcic\0000]
"Class"="PCMCIA"

[HKEY_DYN_DATA\Config Manager\Enum\C29A1000]
"HardWareKey"="PCMCIA\\PCIC\\0000"
"Allocation"=hex:00,00,00,00,00,00,00,00,10,00,00,00,02,00,00,00,00,00,00,00,{:02x},{:02x},00,00
)",
                     index_port & 0xFF, index_port >> 8);
}

}  // namespace sim
