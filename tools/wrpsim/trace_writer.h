// Writes the simulated PC's port and memory accesses as a readable trace: one line per access,
// register names decoded, runs of data-port transfers and window copies folded into one line.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>

#include "sim/platform.h"

namespace wrpsim {

class TraceWriter {
 public:
  // Opens path for writing; throws std::runtime_error when it cannot.
  TraceWriter(const std::string& path, sim::Platform& platform);
  ~TraceWriter();
  TraceWriter(const TraceWriter&) = delete;
  TraceWriter& operator=(const TraceWriter&) = delete;

  // A heading line, e.g. the request about to run.
  void note(const std::string& text);
  // Writes every access recorded since the last flush and empties the recorder.
  void flush();
  std::uint64_t lines() const { return lines_; }

 private:
  struct Run {
    sim::Access first;
    std::string name;  // the register as it was when the run began
    std::uint64_t count = 0;
    std::uint32_t next_address = 0;
  };
  bool extends(const sim::Access& a) const;
  void write_run();
  // The register an access reached. A controller's data port names the register its index port
  // selected at that moment, not the one it selects when the trace is written.
  std::string name_of(const sim::Access& a);
  bool is_index_port(std::uint32_t address);

  std::map<std::uint32_t, bool> index_port_;           // I/O address -> is a controller's index port
  std::map<std::uint32_t, std::uint8_t> index_written_;  // index port -> last index written

  std::FILE* file_;
  sim::Platform& platform_;
  Run run_;
  std::uint64_t lines_ = 0;
};

}  // namespace wrpsim
