// The settings of the card's path that the bus timing model reads at each access: the I/O window
// wait-state bit and timing set 0 of the controller socket that serves the card, its memory window
// wait states, and the Socket Services speed code of the card's memory window.
#pragma once

#include <cstddef>
#include <cstdint>

#include "sim/controllers/exca.h"
#include "sim/host/socket_services.h"
#include "sim/platform/timing.h"

namespace sim {

struct CardPathSources {
  const ExcaSocket* socket = nullptr;  // the controller socket that maps the card; null: none
  bool cirrus = false;                 // that controller has Cirrus Logic timing sets
  std::uint16_t card_port = 0;         // the card's command block, as the socket's I/O window maps it
  const SocketServices* socket_services = nullptr;
  std::uint32_t window_base = 0;       // physical base of the card's memory window
};

CardPathState read_card_path(const CardPathSources& sources);

class Machine;
// Points the machine's bus timing at its own models, for each card: the first controller socket
// (port-mapped controllers first, sockets in order, then memory-mapped blocks) whose enabled I/O
// window maps that card's command block, and the machine's Socket Services, whose SetWindow
// invalidates the timing's settings.
void connect_card_path(Machine& machine);
void connect_card_path(Machine& machine, std::size_t card);

}  // namespace sim
