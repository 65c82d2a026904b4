// Writes the simulated PC's port and memory accesses as a readable trace: one line per access,
// register names decoded, runs of data-port transfers and window copies folded into one line.
#pragma once

#include <cstdint>
#include <cstdio>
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
    std::uint64_t count = 0;
    std::uint32_t next_address = 0;
  };
  bool extends(const sim::Access& a) const;
  void write_run();

  std::FILE* file_;
  sim::Platform& platform_;
  Run run_;
  std::uint64_t lines_ = 0;
};

}  // namespace wrpsim
