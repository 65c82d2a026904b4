// Reading the card path's settings from the controller and Socket Services for the timing.
#include "sim/machine/card_path.h"

#include "sim/machine/machine.h"

namespace sim {

// Collects what the bus timing needs to know about a card's accesses. connect_card_path gives the
// timing a probe for each card; when run, the probe finds the socket whose I/O window maps the
// card's command block and read_card_path turns that into a CardPathState. Settings without a
// source keep their defaults. The probes hold a reference to the machine, so it must outlive their
// use.
CardPathState read_card_path(const CardPathSources& src) {
  CardPathState s;
  if (src.socket) {
    if (auto w = src.socket->io_window_for(src.card_port)) s.io_wait_state = src.socket->io_window(*w).wait_states;
    if (src.cirrus) s.cirrus_timing = src.socket->timing(0);
    s.memory_wait_states = src.socket->memory0_wait_states();
  }
  if (src.socket_services) s.window_speed = src.socket_services->speed_at(src.window_base).value_or(0);
  return s;
}

void connect_card_path(Machine& m) {
  for (std::size_t i = 0; i < m.card_count(); ++i) connect_card_path(m, i);
  m.host.socket_services.window_changed = [&m](std::uint8_t, std::uint8_t) { m.timing.invalidate(); };
}

void connect_card_path(Machine& m, std::size_t card) {
  // The probe keeps the card's index, not its addresses, so every run sees the ports, window and
  // controllers as they are then.
  m.timing.set_probe([&m, card] {
    CardPathSources src;
    src.card_port = static_cast<std::uint16_t>(m.card_at(card).command_block());
    src.socket_services = &m.host.socket_services;
    const CardWindow* window = m.window_at(card);
    src.window_base = window ? window->physical_base() : 0;
    for (const auto& c : m.controllers) {
      for (unsigned s = 0; s < 2 && !src.socket; ++s) {
        if (c->socket(s).io_window_for(src.card_port)) {
          src.socket = &c->socket(s);
          src.cirrus = c->config().cirrus;
        }
      }
    }
    for (const auto& c : m.mapped_controllers) {
      if (!src.socket && c->socket().io_window_for(src.card_port)) {
        src.socket = &c->socket();
        src.cirrus = true;  // the block form carries the Cirrus timing registers
      }
    }
    return read_card_path(src);
  }, card);
}

}  // namespace sim
