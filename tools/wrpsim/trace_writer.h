// Writes a run as a trace a person can read, line by line while it happens: time in microseconds
// from power-on, each access with its register and what the value means (status bits, command
// names, CardControl steps), the 12-byte packet whole with its command, runs of data-port transfers,
// window reads and repeated status polls folded into one line, markers at discovery, at each
// throughput trial and at each request's start and end, the interrupt line, and the registry,
// Socket Services and other host calls where they happen. Nothing is kept beyond the line being
// folded, so the trace may be as long as the run.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "bus_text.h"
#include "stream_file.h"
#include "sim/platform/platform.h"

namespace wrpsim {

class TraceWriter : public sim::RunObserver {
 public:
  // Opens path for writing and watches platform; throws std::runtime_error when it cannot.
  TraceWriter(const std::string& path, sim::Platform& platform);
  // Into an open file (the tool's output, completed once flush() has succeeded).
  TraceWriter(int fd, sim::Platform& platform);
  ~TraceWriter() override;
  TraceWriter(const TraceWriter&) = delete;
  TraceWriter& operator=(const TraceWriter&) = delete;

  // Writes the line being folded and hands everything to the file; throws std::runtime_error
  // (the reason) when anything could not be written.
  void flush();
  std::uint64_t lines() const { return lines_; }

  void access(const sim::Access& a) override;
  void interrupt_line(sim::Nanos t, bool level) override;
  void host_call(const sim::HostCall& c) override;
  void driver_call(sim::Nanos t, std::string_view routine, bool entered) override;
  void request_started(sim::Nanos t, const SCSI_REQUEST_BLOCK& srb) override;
  void request_ended(sim::Nanos t, const SCSI_REQUEST_BLOCK& srb, std::uint8_t status) override;
  void trial_started(sim::Nanos t, const sim::TrialInfo& trial) override;
  void trial_ended(sim::Nanos t, const sim::TrialInfo& trial, bool completed) override;

 private:
  void start();  // the header, then watching the platform
  enum class Reg : std::uint8_t { Other, Data, Status, Error, Reason, Command, DeviceControl, CardControl, Window };
  struct Port {
    std::string name;
    Reg reg = Reg::Other;
  };
  struct Run {
    sim::Access first;
    Port port;
    std::uint64_t count = 0;
    std::uint32_t next_address = 0;
    std::uint32_t passes = 1;  // window reads: times the run began again at its first address
    std::uint32_t span = 0;    // window reads: bytes from the first address to the highest end
    std::vector<std::uint8_t> packet;  // the first 12 bytes written, when they may be a packet
  };
  const Port& port_of(const sim::Access& a);
  bool extends(const sim::Access& a) const;
  void write_run();
  std::string decoded(const Run& r);
  void line(sim::Nanos t, const std::string& text);
  void marker(sim::Nanos t, const std::string& text);
  bool is_index_port(std::uint32_t address);

  std::map<std::uint64_t, Port> ports_;                  // (space, address, write) -> name
  std::map<std::uint32_t, bool> index_port_;             // I/O address -> is a controller's index port
  std::map<std::uint32_t, std::uint8_t> index_written_;  // index port -> last index written
  std::map<const SCSI_REQUEST_BLOCK*, sim::Nanos> started_;
  sim::Nanos trial_start_ = 0;
  sim::Nanos discovery_start_ = 0;
  CardControlDecoder card_control_;
  bool packet_expected_ = false;   // PACKET written, its packet not yet sent

  StreamFile file_;
  sim::Platform& platform_;
  Run run_;
  std::uint64_t lines_ = 0;
};

}  // namespace wrpsim
