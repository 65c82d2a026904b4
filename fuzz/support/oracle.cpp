#include "fuzz/support/oracle.h"

#include <cstdio>
#include <cstdlib>

namespace fuzz {

namespace {

// The longest single call of a driver routine (a device busy at its interrupt: 10010 polls 5 ms
// apart), and the longest bus reset (a channel reset, then the disk's geometry set again).
constexpr sim::Nanos kLongestCall = 60 * sim::kSecond;
constexpr sim::Nanos kLongestReset = 15 * sim::kSecond;
// How often a request may come back BUSY before the class driver gives up on it.
constexpr unsigned kBusyRetries = 20;
}  // namespace

void Fail(const std::string& rule) {
  std::fprintf(stderr, "oracle: %s\n", rule.c_str());
  std::fflush(stderr);
  std::abort();
}

sim::Nanos RequestBound(const sim::Request& r) {
  const sim::Nanos timeout = sim::Nanos(r.srb()->TimeOutValue) * sim::kSecond;
  if (timeout == 0) return 3 * kLongestCall;
  return timeout + kLongestCall + kLongestReset;
}

void RequireNoFaults(sim::Machine& m) {
  std::string all;
  for (const std::string& f : m.port_driver.faults) all += "port: " + f + "; ";
  for (const std::string& v : m.card.violations()) all += "card: " + v + "; ";
  if (m.card_window)
    for (const std::string& v : m.card_window->violations()) all += "window: " + v + "; ";
  if (!all.empty()) Fail("protocol faults: " + all);
}

// WRP_FUZZ_TRACE=1 prints each request and its end, for looking into a saved input.
void Trace(const sim::Request& r, sim::Nanos took) {
  static const bool on = std::getenv("WRP_FUZZ_TRACE") != nullptr;
  if (!on) return;
  const SCSI_REQUEST_BLOCK& s = *r.srb();
  std::fprintf(stderr, "request: function %#x cdb", s.Function);
  for (unsigned i = 0; i < s.CdbLength && i < 16; ++i) std::fprintf(stderr, " %02x", s.Cdb[i]);
  std::fprintf(stderr, " (%u) flags %#x length %u (buffer %u) sense %u target %u lun %u: status %#x scsi %#x in %.6f s\n",
               s.CdbLength, s.SrbFlags, s.DataTransferLength, r.data_length(), s.SenseInfoBufferLength, s.TargetId,
               s.Lun, s.SrbStatus, s.ScsiStatus, static_cast<double>(took) / sim::kSecond);
}

void RunRequest(sim::Machine& m, sim::Request& r) {
  const sim::Nanos start = m.platform.clock.now();
  const sim::Nanos bound = RequestBound(r);
  m.adapter().submit(r);
  // One second beyond the bound, so that a request just over it is seen as late, not as lost.
  const bool done = m.port_driver.run_until_complete(r, bound + sim::kSecond);
  Trace(r, r.completed ? r.completed_at - start : m.platform.clock.now() - start);
  Require(done, "a request never completed");
  Require(r.completed_at - start <= bound, "a request took longer than its bound");
  Require(r.busy_retries <= kBusyRetries, "a request answered BUSY without end");
  // Anything the driver still does for it shows up as a fault (a second completion).
  m.port_driver.run_pending();
  RequireNoFaults(m);
}

void RequireDataOnSuccess(const sim::Request& r, const std::vector<std::uint8_t>& expected) {
  if (Status(r) != SRB_STATUS_SUCCESS) return;
  Require(expected.size() <= r.data_length(), "success though the buffer cannot hold the data");
  const std::vector<std::uint8_t> got = r.data_bytes();
  for (std::size_t i = 0; i < expected.size(); ++i)
    if (got[i] != expected[i]) Fail("success with data that differ from what the device sent");
}

}  // namespace fuzz
