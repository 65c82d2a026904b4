// A complete PC for the driver's tuning: besides the card, its memory window and the bus timing,
// the host knows the card's memory window (the configuration manager's allocation for the
// adapter's device node and a Socket Services window that maps it), and an 82365-compatible
// controller at the conventional index port 0x3E0 maps the card's ports through socket 0. With the
// default figures the memory window with its wait states cleared is the fastest path.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "sim/machine/machine.h"

namespace sim {

struct TunedPcOptions {
  std::optional<std::string> options;  // the driver's option string
  bool cirrus = false;                 // the controller has Cirrus Logic timing sets
  std::uint32_t timing0 = 0x000601;    // timing set 0 as the firmware left it (Cirrus)
  std::uint8_t window_speed = 0x04;    // the window's speed code as Socket Services reports it
  bool io_wait_states = true;          // the card's I/O window has its wait-state bit set
  std::uint8_t memory_wait_states = 3; // wait states of the card's memory window (0 to 3)
};

MachineConfig tuned_pc(const TunedPcOptions& o = {});

// The host's configuration tree for one PC Card controller at index_port, as REGEDIT4 keys (no
// header): Enum\PCMCIA\Pcic\0000 of class "PCMCIA", and the dynamic key naming it with its
// allocation (the index port).
std::string controller_configuration_tree(std::uint16_t index_port);

}  // namespace sim
