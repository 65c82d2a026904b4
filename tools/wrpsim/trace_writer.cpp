#include "trace_writer.h"

#include <fmt/format.h>

#include <stdexcept>

namespace wrpsim {

TraceWriter::TraceWriter(const std::string& path, sim::Platform& platform)
    : file_(std::fopen(path.c_str(), "w")), platform_(platform) {
  if (!file_) throw std::runtime_error(fmt::format("cannot write the trace file {}", path));
  fmt::print(file_, "# virtual time (ns)  space  dir  register  value  [x count]\n");
  platform_.recorder.enabled = true;
  platform_.recorder.clear();
}

TraceWriter::~TraceWriter() {
  flush();
  std::fclose(file_);
}

void TraceWriter::note(const std::string& text) {
  flush();
  fmt::print(file_, "# {}\n", text);
}

// A run goes on while the same kind of access repeats on one port (a data transfer) or walks
// through consecutive memory (a window copy).
bool TraceWriter::extends(const sim::Access& a) const {
  if (run_.count == 0) return false;
  const sim::Access& f = run_.first;
  if (a.space != f.space || a.write != f.write || a.width != f.width) return false;
  if (a.space == sim::Space::Memory) return a.address == run_.next_address;
  return a.address == f.address && a.width >= 2;  // byte registers are shown one by one
}

void TraceWriter::write_run() {
  if (run_.count == 0) return;
  const sim::Access& a = run_.first;
  const std::string& name = run_.name;
  const char* space = a.space == sim::Space::Io ? "io " : "mem";
  const char* dir = a.write ? "W" : "R";
  if (run_.count == 1) {
    fmt::print(file_, "{:>14}  {}  {}  {:<24} {:#0{}x}\n", a.time, space, dir, name, a.value, 2 + 2 * a.width);
  } else {
    fmt::print(file_, "{:>14}  {}  {}  {:<24} {:#0{}x}  x {} ({}-bit)\n", a.time, space, dir, name, a.value,
               2 + 2 * a.width, run_.count, 8 * a.width);
  }
  ++lines_;
  run_.count = 0;
}

bool TraceWriter::is_index_port(std::uint32_t address) {
  auto [it, fresh] = index_port_.try_emplace(address, false);
  if (fresh) it->second = platform_.io.describe(address, true) == "pcic.index";
  return it->second;
}

std::string TraceWriter::name_of(const sim::Access& a) {
  if (a.space == sim::Space::Memory) return platform_.memory.describe(a.address, a.write);
  if (a.address > 0 && is_index_port(a.address - 1)) {
    auto it = index_written_.find(a.address - 1);
    if (it != index_written_.end()) return fmt::format("pcic.data[{:#04x}]", it->second);
  }
  return platform_.io.describe(a.address, a.write);
}

void TraceWriter::flush() {
  for (const sim::Access& a : platform_.recorder.accesses()) {
    // A 16-bit write to the index port also writes the data port; the low byte is the index.
    if (a.space == sim::Space::Io && a.write && is_index_port(a.address))
      index_written_[a.address] = static_cast<std::uint8_t>(a.value);
    if (extends(a)) {
      ++run_.count;
      run_.next_address = a.address + a.width;
      continue;
    }
    write_run();
    run_.first = a;
    run_.name = name_of(a);
    run_.count = 1;
    run_.next_address = a.address + a.width;
  }
  write_run();
  platform_.recorder.clear();
  std::fflush(file_);
}

}  // namespace wrpsim
