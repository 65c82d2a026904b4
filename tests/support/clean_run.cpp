#include "support/clean_run.h"

#include <gtest/gtest.h>

namespace test {

std::string Listed(const std::vector<std::string>& faults, const std::string& prefix) {
  std::string out;
  for (const std::string& f : faults) out += prefix + f + "\n";
  return out;
}

std::string MachineFaults(const sim::Machine& machine) {
  std::string out = Listed(machine.port_driver.faults, "port: ");
  for (std::size_t i = 0; i < machine.card_count(); ++i) {
    // The first card's lines read as they always have; a further card's name its number.
    const std::string card = i ? "card " + std::to_string(i) : "card";
    out += Listed(machine.card_at(i).violations(), card + ": ");
    if (const sim::CardWindow* w = machine.window_at(i)) out += Listed(w->violations(), (i ? card + " " : "") + "window: ");
  }
  return out;
}

void ExpectCleanRun(const sim::Machine& machine) { EXPECT_EQ(MachineFaults(machine), ""); }

}  // namespace test
