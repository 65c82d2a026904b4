/*
 * Collects the wait states, timing and window speed in force on the way to the card; a source that
 * is not present leaves its fields at their defaults.
 */
#include "sim/card_path.h"

namespace sim {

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

}  // namespace sim
