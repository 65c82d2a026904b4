// Writes a run as a Value Change Dump (IEEE 1364 VCD) on the virtual clock, 1 ns per tick, for
// waveform viewers (GTKWave, PulseView): the task-file registers as last read or written, the
// status byte and its BSY DRDY DRQ ERR bits, the command written, the data port's width and count
// per burst, window reads per run, the 12-byte packet with its operation code, INTRQ, the driver's
// interrupt routine, the CardControl byte and its burst bracket, the chunk count of the request,
// the window speed Socket Services set, and the adapter's phase: discovery, each trial by name,
// each request by its operation code. Every signal is a one-bit wire (a register's bits are
// name[7] ... name[0], which GTKWave joins back into a bus), since the VCD reader of Debian's
// sigrok and PulseView takes only one-bit values.
// Written as the run goes: only the changes of the current instant and an open burst are held.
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

class TimelineWriter : public sim::RunObserver {
 public:
  // The wires declared first: the lines (INTRQ, isr, BSY DRDY DRQ ERR, burst, packet, data_write),
  // the phase (discovery, trial, request, request_op[7:0]) and one wire per trial.
  static constexpr unsigned kLeadingWires = 31;

  // Opens path for writing and watches platform; throws std::runtime_error when it cannot.
  TimelineWriter(const std::string& path, sim::Platform& platform);
  // Into an open file (the tool's output, completed once flush() has succeeded).
  TimelineWriter(int fd, sim::Platform& platform);
  ~TimelineWriter() override;
  TimelineWriter(const TimelineWriter&) = delete;
  TimelineWriter& operator=(const TimelineWriter&) = delete;

  // A GTKWave save file for the timeline at vcd_path: the registers joined back into buses in hex,
  // the lines, the phase with the request's command by name (through the translate file at
  // names_path, CommandNames()), the data counts in decimal.
  static std::string GtkwaveLayout(const std::string& vcd_path, const std::string& names_path);
  // GTKWave's translate file: "28 READ(10)", one SCSI operation code a line.
  static std::string CommandNames();

  // Ends the open burst and hands everything written so far to the file; throws
  // std::runtime_error (the reason) when anything could not be written.
  void flush();
  std::uint64_t changes() const { return changes_; }

  void access(const sim::Access& a) override;
  void interrupt_line(sim::Nanos t, bool level) override;
  void host_call(const sim::HostCall& c) override;
  void driver_call(sim::Nanos t, std::string_view routine, bool entered) override;
  void request_started(sim::Nanos t, const SCSI_REQUEST_BLOCK& srb) override;
  void request_ended(sim::Nanos t, const SCSI_REQUEST_BLOCK& srb, std::uint8_t status) override;
  void trial_started(sim::Nanos t, const sim::TrialInfo& trial) override;
  void trial_ended(sim::Nanos t, const sim::TrialInfo& trial, bool completed) override;

 private:
  void start();  // the declarations, then watching the platform
  struct Signal {
    std::string scope, name;
    unsigned width;
    std::vector<std::string> ids;  // one wire per bit, the highest first
    std::string bits;              // as last written, '?' before the first
  };
  enum Id : unsigned;
  struct Burst {
    bool open = false;
    sim::Nanos start = 0;
    bool window = false, write = false, packet = false;
    unsigned width = 0;
    std::uint32_t address = 0;
    std::uint64_t count = 0;
    std::uint8_t opcode = 0;
  };

  void add(std::string scope, std::string name, unsigned width);
  void set(sim::Nanos t, unsigned signal, std::uint64_t value);
  void at(sim::Nanos t);
  void write_instant();
  void close_burst(sim::Nanos end);
  unsigned trial_wire(std::string_view name) const;
  std::string_view register_of(const sim::Access& a);

  StreamFile file_;
  sim::Platform& platform_;
  std::vector<Signal> signals_;
  unsigned next_id_ = 0;
  std::map<unsigned, std::uint64_t> instant_;  // values set at now_, by signal
  sim::Nanos now_ = 0;
  bool started_ = false;
  std::uint64_t changes_ = 0;
  std::map<std::uint64_t, std::string> names_;  // (address, write) -> register name

  Burst burst_;
  CardControlDecoder card_control_;
  bool packet_expected_ = false;
  unsigned chunk_ = 0;
  bool in_request_ = false;
};

}  // namespace wrpsim
