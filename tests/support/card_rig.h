// A simulated PC with a scripted device in the card's slot and an adapter record that points at
// the card's ports, for tests that drive the task-file layer without running discovery.
#pragma once

#include <chrono>
#include <memory>
#include <vector>

#include "driver/miniport/adapter.h"
#include "sim/machine/machine.h"
#include "support/scripted_device.h"
#include "support/adapter_record.h"

namespace test {

struct CardRig {
  explicit CardRig(sim::CardConfig card = {}, bool with_device = true) : machine(config_with(card)) {
    if (with_device) device = machine.insert(std::make_unique<sim::ScriptedDevice>(&machine.platform.clock));
    test::PointAtCard(*ext, machine.card);
  }

  sim::Machine machine;
  std::unique_ptr<sim::Machine::Guard> guard = machine.install();
  sim::ScriptedDevice* device = nullptr;
  std::unique_ptr<AdapterExtension> ext = std::make_unique<AdapterExtension>();

  sim::Nanos now() const { return machine.platform.clock.now(); }
  std::vector<u8> card_control() const { return machine.card.card_control_bytes(); }
  const std::vector<sim::Access>& accesses() const { return machine.platform.recorder.accesses(); }
  // Reads of one port recorded so far.
  unsigned reads_of(std::uint32_t port) const {
    unsigned n = 0;
    for (const sim::Access& a : accesses())
      if (!a.write && a.space == sim::Space::Io && a.address == port) ++n;
    return n;
  }
  // Values written to one port, in order.
  std::vector<u8> writes_to(std::uint32_t port) const {
    std::vector<u8> out;
    for (const sim::Access& a : accesses())
      if (a.write && a.space == sim::Space::Io && a.address == port) out.push_back(static_cast<u8>(a.value));
    return out;
  }
  std::uint32_t task(u32 reg) const { return ext->CommandBlock + reg; }
  std::uint32_t alt_status() const { return ext->ControlBlock; }
  std::uint32_t card_control_port() const { return ext->ControlBlock + 1; }

 private:
  static sim::MachineConfig config_with(sim::CardConfig card) {
    sim::MachineConfig c;
    c.card = card;
    c.bus_timing = false;  // port accesses take no time: the waits' stalls are the whole clock
    return c;
  }
};

// Real time taken by fn, in seconds.
template <class Fn>
double real_seconds(Fn fn) {
  const auto start = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace test
