// The chaos-device target's run, shared with the seed maker: options, machine, the device in the
// slot, discovery, a transfer mode, then requests, all as the input chooses. The seed maker puts
// a recording model in the slot, so that the input it records drives the chaos device the same
// way; the target puts the chaos device there and checks each request.
#pragma once

#include <functional>
#include <memory>

#include "fuzz/support/fuzz_input.h"
#include "sim/machine/machine.h"

namespace fuzz {

struct ChaosHooks {
  std::function<std::unique_ptr<sim::TaskFileDevice>(sim::Clock&)> make_device;
  std::function<void()> before_request;                                        // may be empty
  std::function<void(sim::Machine&, sim::Request&, bool packet)> after_request;  // may be empty
};

void RunChaos(Input& in, const ChaosHooks& hooks);

}  // namespace fuzz
