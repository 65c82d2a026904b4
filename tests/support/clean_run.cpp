#include "support/clean_run.h"

#include <gtest/gtest.h>

namespace test {

std::string MachineFaults(const sim::Machine& machine) {
  std::string out;
  for (const std::string& f : machine.port_driver.faults) out += "port: " + f + "\n";
  for (const std::string& v : machine.card.violations()) out += "card: " + v + "\n";
  if (machine.card_window) {
    for (const std::string& v : machine.card_window->violations()) out += "window: " + v + "\n";
  }
  return out;
}

void ExpectCleanRun(const sim::Machine& machine) { EXPECT_EQ(MachineFaults(machine), ""); }

}  // namespace test
