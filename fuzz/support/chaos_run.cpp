/*
 * Plays one input as a whole simulated session; the order in which the steps draw bytes is the
 * input's format, so reordering them changes what saved inputs mean.
 */
#include "fuzz/support/chaos_run.h"

#include "driver/miniport/adapter.h"
#include "fuzz/support/oracle.h"
#include "fuzz/support/setup.h"

namespace fuzz {

namespace {
constexpr unsigned kMostRequests = 8;
}

void RunChaos(Input& in, const ChaosHooks& hooks) {
  const std::string options = OptionsFrom(in);
  sim::Machine m(MachineFrom(in, options));
  m.insert_device(hooks.make_device(m.platform.clock));
  auto guard = m.install();
  m.load_driver();
  RequireNoFaults(m);
  if (m.port_driver.adapter_count() == 0 || !m.adapter().found() || !m.adapter().initialized) return;
  ForceModeFrom(in, m);
  const auto& ext = *m.adapter().extension_as<AdapterExtension>();
  // A spent input answers only zeros, so further requests would add no new choices.
  for (unsigned n = 0; n < kMostRequests && !in.empty(); ++n) {
    // Sets the data length: four blocks make 8192 bytes for a packet device, otherwise 2048.
    const bool packet = ext.PacketDevice[0] != 0;
    auto r = RequestFrom(in, packet ? 2048 : 512);
    if (hooks.before_request) hooks.before_request();
    RunRequest(m, *r);
    if (hooks.after_request) hooks.after_request(m, *r, packet);
  }
  // Handing the adapter back: the socket's own timing again, the card released.
  m.adapter().call_adapter_state(0);
  // Catches faults from the release itself, which comes after the last request's check.
  RequireNoFaults(m);
}

}  // namespace fuzz
