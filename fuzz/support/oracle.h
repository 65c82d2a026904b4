// What every fuzz target checks beyond the sanitizers. A broken rule prints one line naming it
// and aborts, so libFuzzer saves the input and the replay of a saved input fails the same way.
#pragma once

#include <string>

#include "sim/machine/machine.h"

namespace fuzz {

[[noreturn]] void Fail(const std::string& rule);
inline void Require(bool ok, const char* rule) {
  if (!ok) Fail(rule);
}

// The longest a request may take, from its hand-over to its completion: its own time-out, then
// the bus reset and the longest single routine call behind it (docs/waits.md). A request without
// a time-out gets the longest call only, three times over (start, interrupt, poll).
sim::Nanos RequestBound(const sim::Request& r);

// The protocol-fault lists of the port driver, the card and the card's window are empty.
void RequireNoFaults(sim::Machine& m);

// Runs the request through the port driver; it must complete, exactly once, within its bound,
// and no BUSY answer may be retried more than a few times.
void RunRequest(sim::Machine& m, sim::Request& r);

// A request that succeeded moved all the data its command asked for: success with a data-in
// buffer whose first `expected.size()` bytes differ from `expected` (stale, short or other data)
// breaks the rule. `expected` longer than the buffer breaks it too.
void RequireDataOnSuccess(const sim::Request& r, const std::vector<std::uint8_t>& expected);

// The SRB status without its flag bits.
inline std::uint8_t Status(const sim::Request& r) { return r.status() & 0x3F; }

}  // namespace fuzz
