#include "support/clean_run.h"

#include <gtest/gtest.h>

namespace test {

std::string Listed(const std::vector<std::string>& faults, const std::string& prefix) {
  std::string out;
  for (const std::string& f : faults) out += prefix + f + "\n";
  return out;
}

std::string MachineFaults(const sim::Machine& machine) {
  std::string out = Listed(machine.port_driver.faults, "port: ") + Listed(machine.card.violations(), "card: ");
  if (machine.card_window) out += Listed(machine.card_window->violations(), "window: ");
  return out;
}

void ExpectCleanRun(const sim::Machine& machine) { EXPECT_EQ(MachineFaults(machine), ""); }

}  // namespace test
