// The one check every end-to-end test ends with: the port-driver model, the card and the card's
// memory window recorded no protocol fault. The rigs run it when they go out of scope; a test
// that builds its machine by hand calls it itself.
#pragma once

#include <string>
#include <vector>

#include "sim/machine/machine.h"

namespace test {

// A list of recorded faults, one a line (empty: none), so that a failing expectation shows all.
std::string Listed(const std::vector<std::string>& faults, const std::string& prefix = "");

// Every fault recorded so far, one line each, with where it was seen (empty: none).
std::string MachineFaults(const sim::Machine& machine);

// Expects MachineFaults to be empty.
void ExpectCleanRun(const sim::Machine& machine);

}  // namespace test
