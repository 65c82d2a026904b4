/*
 * Turns a finished job into output, either as text on a stream or as a JSON object, without
 * changing the result. PrintReport describes the machine, the medium and the transfers and then
 * lists just the requests that did not succeed; PrintCommandResults goes through the recorded
 * requests one by one; ReportJson carries the data for programs, with null where a value is
 * absent. They share helpers for sense text, hex and rates. PrintReport and ReportJson read the
 * setup through the context, whose pointer must be set before the call.
 */
#include "report.h"
#include "tools/common/scsi_names.h"

#include <fmt/format.h>


namespace wrpsim {

namespace {

double Seconds(sim::Nanos ns) { return static_cast<double>(ns) / sim::kSecond; }

// A run that took no measurable time gives a rate of 0 instead of a division by zero.
double MibPerSecond(std::uint64_t bytes, double seconds) {
  return seconds > 0 ? static_cast<double>(bytes) / 1048576.0 / seconds : 0.0;
}

// An empty optional becomes JSON null, so the key is present in the report either way.
template <class T>
nlohmann::json OrNull(const std::optional<T>& v) {
  return v ? nlohmann::json(*v) : nlohmann::json();
}

// Sense data that parses is put into words, an empty buffer is said to be empty, and bytes
// ParseSense does not take are shown raw, so that they are not lost.
std::string SenseLine(const RequestRecord& q) {
  const auto sense = scsi::ParseSense(q.sense);
  return sense ? scsi::DescribeSense(*sense) : q.sense.empty() ? "no sense data" : "sense " + Hex(q.sense);
}

}  // namespace

// Two upper-case digits a byte with single spaces between and none at the ends: 0x12, 0x00, 0x24
// gives "12 00 24". An empty vector gives an empty string.
std::string Hex(const std::vector<std::uint8_t>& bytes) {
  std::string s;
  for (std::size_t i = 0; i < bytes.size(); ++i) s += fmt::format("{}{:02X}", i ? " " : "", bytes[i]);
  return s;
}

std::string HexDump(const std::vector<std::uint8_t>& bytes) {
  std::string out;
  for (std::size_t at = 0; at < bytes.size(); at += 16) {
    std::string hex, text;
    // Runs over all 16 columns even on a short last row: the missing bytes become three spaces
    // each, which keeps the text column aligned. For 18 bytes the second row, at offset 0010, has
    // 2 bytes and 14 gaps.
    for (std::size_t i = at; i < at + 16; ++i) {
      if (i < bytes.size()) {
        hex += fmt::format("{:02x} ", bytes[i]);
        // Only printable ASCII, 0x20 to 0x7E, is shown as it is; control characters and higher
        // bytes would upset the terminal or the columns.
        text += bytes[i] >= 0x20 && bytes[i] < 0x7F ? static_cast<char>(bytes[i]) : '.';
      } else {
        hex += "   ";
      }
      if (i == at + 7) hex += ' ';
    }
    out += fmt::format(" {:04x}  {} {}\n", at, hex, text);
  }
  return out;
}

// 681574400 bytes print as "681.6 MB, 650.0 MiB".
std::string Size(std::uint64_t bytes) {
  return fmt::format("{:.1f} MB, {:.1f} MiB", static_cast<double>(bytes) / 1e6, static_cast<double>(bytes) / 1048576.0);
}

void PrintReport(std::FILE* out, const ReportContext& c, const JobResult& r) {
  const DiscoveryInfo& d = r.discovery;
  fmt::print(out, "Machine:        {}\n", c.setup->name);
  if (c.setup->image) {
    const ImageInfo& i = *c.setup->image;
    fmt::print(out, "Image:          {} ({} bytes, {} blocks of {}){}\n", i.path, i.bytes, i.blocks, i.block_length,
               i.iso9660 ? fmt::format(", ISO 9660 volume \"{}\"", i.volume_label) : "");
  }
  fmt::print(out, "Driver entry:   status 0x{:08X}, adapter {}\n", d.entry_status, d.adapter_found ? "found" : "not found");
  // With a single adapter the lines below say it all, so the list appears only from two on.
  // Adapters where nothing was found are listed too, which keeps the printed numbers equal to the
  // adapter indexes.
  if (d.adapters.size() > 1) {
    std::string found;
    for (std::size_t i = 0; i < d.adapters.size(); ++i) {
      const AdapterSummary& a = d.adapters[i];
      found += fmt::format("{}{} {}", i ? "; " : "", i,
                           a.found ? fmt::format("{} \"{}\" ({})", a.packet_device ? "packet (ATAPI)" : "ATA disk",
                                                 a.model, ModeName(a.transfer_mode))
                                   : "not found");
    }
    fmt::print(out, "Adapters:       {} offered: {}; the job runs on adapter {} (--adapter N)\n", d.adapters.size(), found,
               d.adapter);
  }
  // Without an adapter the model, interrupt and mode fields describe nothing, so these lines are
  // left out.
  if (d.adapter_found) {
    fmt::print(out, "Device:         {} \"{}\"{}\n", d.packet_device ? "packet (ATAPI)" : "ATA disk", d.model,
               d.device_present ? "" : " (not present)");
    fmt::print(out, "Driven by:      {}, packet {}\n", d.no_interrupt ? "1 ms poll timer (noint)" : "interrupts",
               d.cdb_by_interrupt ? "sent when the device interrupts for it" : "sent at once");
    // The first name is the mode in use when the job ended, the second the one discovery picked;
    // they can differ when the job asked for a mode.
    fmt::print(out, "Transfer mode:  {} (discovery chose {}){}\n", ModeName(d.transfer_mode_used), ModeName(d.transfer_mode),
               d.window_mapped_by_tool ? "; the card's memory window mapped by the tool" : "");
  }
  if (r.inquiry) {
    fmt::print(out, "INQUIRY:        {}{}, \"{}\" \"{}\" \"{}\"\n", scsi::DeviceTypeName(r.inquiry->device_type),
               r.inquiry->removable ? ", removable" : "", r.inquiry->vendor, r.inquiry->product, r.inquiry->revision);
  }
  const MediumInfo& m = r.medium;
  // A tape's length is learned by reading it, so it has no capacity to print here.
  if (m.block_length && c.setup->device != sim::DeviceKind::Tape) {
    fmt::print(out, "READ CAPACITY:  {} blocks of {} bytes ({}){}\n", m.blocks, m.block_length,
               Size(m.blocks * m.block_length),
               m.audio_blocks ? fmt::format("; {} blocks on audio tracks left out", m.audio_blocks) : "");
  }
  // Before the first block transfer there is no range, digest or rate to show, for instance when
  // the bring-up failed.
  if (m.transfer_requests) {
    // Once anything was written, the rate is that of the written bytes, even if bytes were read as
    // well.
    const std::uint64_t moved = m.bytes_written ? m.bytes_written : m.bytes_read;
    if (c.setup->device == sim::DeviceKind::Tape) {
      fmt::print(out, "Tape:           {} blocks of 512 bytes read, {} filemarks passed, end of data reached\n", m.blocks,
                 m.filemarks);
    } else {
      fmt::print(out, "Range:          {} from LBA {} ({})\n", Count(m.range_blocks, "block"), m.first_lba,
                 Size(m.range_blocks * m.block_length));
    }
    fmt::print(out, "Transfers:      {}, {} failed; {} bytes read, {} written, {} verified, {} differ\n",
               Count(m.transfer_requests, "request"), m.failed_requests, m.bytes_read, m.bytes_written,
               m.bytes_verified, Count(m.mismatched_blocks, "block"));
    fmt::print(out, "SHA-256:        {} (of the bytes {})\n", m.sha256, m.bytes_written ? "written" : "read");
    // Both units, as fio shows them: MB/s is wrpbench's (10^6 bytes), MiB/s 2^20 bytes.
    const double virtual_s = Seconds(m.virtual_ns);
    // MibPerSecond gives 2^20-byte units, and the factor 1.048576 turns them into 10^6-byte units:
    // 100 MiB/s is 104.86 MB/s.
    fmt::print(out, "Throughput:     {:.2f} MB/s ({:.2f} MiB/s) in virtual time ({:.3f} s), {:.2f} MB/s ({:.2f} MiB/s) "
                    "of real time ({:.3f} s)\n",
               MibPerSecond(moved, virtual_s) * 1.048576, MibPerSecond(moved, virtual_s), virtual_s,
               MibPerSecond(moved, m.real_seconds) * 1.048576, MibPerSecond(moved, m.real_seconds), m.real_seconds);
  }
  // Successful requests are passed over here. An expected condition, such as the unit attention
  // after power-on, gets a line of its own without the status codes, so it does not read as a
  // failure.
  for (const RequestRecord& q : r.requests) {
    if (q.ok()) continue;
    if (q.expected_condition) {
      fmt::print(out, "Expected:       {}: {}\n", q.name, SenseLine(q));
      continue;
    }
    fmt::print(out, "Not successful: {}: {}, SCSI status 0x{:02X}, {}\n", q.name, scsi::SrbStatusName(q.srb_status),
               q.scsi_status, SenseLine(q));
  }
  for (const std::string& n : r.notes) fmt::print(out, "Note:           {}\n", n);
  for (const std::string& f : r.faults) fmt::print(out, "Protocol fault: {}\n", f);
  // The verdict is the result's own: a read that failed once and then succeeded is listed above
  // and can still end in PASS.
  fmt::print(out, "Outcome:        {}\n", r.passed() ? "PASS" : "FAIL: " + r.failure);
}

void PrintCommandResults(std::FILE* out, const ReportContext& c, const JobResult& r, bool hex_dump) {
  (void)c;
  // Each recorded request is shown here, successful or not, as the answer itself is what was asked
  // for.
  for (const RequestRecord& q : r.requests) {
    fmt::print(out, "{}: CDB {}\n", q.name, Hex(q.cdb));
    // A SCSI status comes back only with a request that succeeded or failed at the device; one the
    // driver refused, or that timed out or was reset, carries none.
    const std::uint8_t srb = q.srb_status & 0x3F;
    // The mask took off the two flag bits, so an error with sense attached, 0x84, is seen as 0x04,
    // SRB_STATUS_ERROR. The 0xFF that Runner::send records for a request that did not complete
    // becomes 0x3F and falls into the other branch.
    if (srb == SRB_STATUS_SUCCESS || srb == SRB_STATUS_ERROR) {
      fmt::print(out, "  SRB status {}, SCSI status 0x{:02X}{}\n", scsi::SrbStatusName(q.srb_status), q.scsi_status,
                 q.scsi_status == 0x02 ? " (CHECK CONDITION)" : q.scsi_status == 0 ? " (GOOD)" : "");
    } else {
      fmt::print(out, "  SRB status {}, no SCSI status\n", scsi::SrbStatusName(q.srb_status));
    }
    if (!q.sense.empty()) {
      fmt::print(out, "  Sense: {}{}\n", SenseLine(q), q.expected_condition ? " (expected after power-on or a reset)" : "");
      fmt::print(out, "  Sense bytes: {}\n", Hex(q.sense));
    }
    // Counted at the device; a disk's INQUIRY and the like the driver answers itself, so nothing
    // crosses the bus for them and the buffer holds the driver's reply.
    const bool by_driver = q.direction == "in" && !r.discovery.packet_device && q.ok() && q.received == 0 &&
                           q.data_length > 0;
    if (by_driver)
      fmt::print(out, "  Data in: answered by the driver, none from the device ({} bytes)\n", q.data_length);
    else if (q.direction == "in") fmt::print(out, "  Data in: {} of {} bytes\n", q.received, q.data_length);
    if (q.direction == "out") fmt::print(out, "  Data out: {} bytes\n", q.data_length);
    if (hex_dump && !q.data.empty()) fmt::print(out, "{}", HexDump(q.data));
  }
  for (const std::string& f : r.faults) fmt::print(out, "Protocol fault: {}\n", f);
  // Printed on failure only: a passing run adds no verdict to the answers.
  if (!r.passed()) fmt::print(out, "Outcome: FAIL: {}\n", r.failure);
}

// Keys whose value is missing stay in the object as null, so a program can read them without
// testing for their presence first.
nlohmann::json ReportJson(const ReportContext& c, const JobResult& r) {
  using nlohmann::json;
  const Setup& s = *c.setup;
  const DiscoveryInfo& d = r.discovery;
  json out;
  out["schema_version"] = kOutcomeSchemaVersion;
  out["tool"] = "wrpsim";
  out["job"] = c.job;
  out["machine"] = {{"name", s.name}, {"path", s.machine_path.empty() ? json() : json(s.machine_path)}};
  out["image"] = nullptr;
  if (s.image) {
    out["image"] = {{"path", s.image->path},
                    {"bytes", s.image->bytes},
                    {"block_length", s.image->block_length},
                    {"blocks", s.image->blocks},
                    {"iso9660", s.image->iso9660},
                    {"volume_label", s.image->iso9660 ? json(s.image->volume_label) : json()}};
  }
  out["outcome"] = r.passed() ? "pass" : "fail";
  out["failure"] = r.passed() ? json() : json(r.failure);
  out["warnings"] = s.warnings;
  out["notes"] = r.notes;
  // An adapter where nothing was found stays in the array, so the array index is the adapter
  // number; its mode is null.
  json adapters = json::array();
  for (const AdapterSummary& a : d.adapters) {
    adapters.push_back({{"found", a.found},
                        {"packet_device", a.packet_device},
                        {"model", a.model},
                        {"transfer_mode_chosen", a.found ? json(ModeName(a.transfer_mode)) : json()}});
  }
  out["discovery"] = {{"entry_status", d.entry_status},
                      {"adapter", d.adapter},
                      {"adapters", adapters},
                      {"adapter_found", d.adapter_found},
                      {"device_present", d.device_present},
                      {"packet_device", d.packet_device},
                      {"cdb_by_interrupt", d.cdb_by_interrupt},
                      {"no_interrupt", d.no_interrupt},
                      {"model", d.model},
                      {"transfer_mode_chosen", ModeName(d.transfer_mode)},
                      {"transfer_mode_used", ModeName(d.transfer_mode_used)},
                      {"block_size", d.block_size},
                      {"multiple_block_sectors", d.multiple_block_sectors},
                      {"window_mapped_by_tool", d.window_mapped_by_tool}};
  out["inquiry"] = nullptr;
  if (r.inquiry) {
    out["inquiry"] = {{"device_type", r.inquiry->device_type},
                      {"device_type_name", scsi::DeviceTypeName(r.inquiry->device_type)},
                      {"removable", r.inquiry->removable},
                      {"vendor", r.inquiry->vendor},
                      {"product", r.inquiry->product},
                      {"revision", r.inquiry->revision}};
  }
  const MediumInfo& m = r.medium;
  // The same choice as in PrintReport, so both forms give the same rate.
  const std::uint64_t moved = m.bytes_written ? m.bytes_written : m.bytes_read;
  out["medium"] = {{"blocks", m.blocks},
                   {"block_length", m.block_length},
                   {"audio_blocks", m.audio_blocks},
                   {"filemarks", m.filemarks},
                   {"first_lba", m.first_lba},
                   {"range_blocks", m.range_blocks},
                   {"bytes_read", m.bytes_read},
                   {"bytes_written", m.bytes_written},
                   {"bytes_verified", m.bytes_verified},
                   {"mismatched_blocks", m.mismatched_blocks},
                   {"first_mismatch_lba", OrNull(m.first_mismatch)},
                   {"sha256", m.sha256.empty() ? json() : json(m.sha256)},
                   {"transfer_requests", m.transfer_requests},
                   {"failed_requests", m.failed_requests},
                   {"virtual_seconds", Seconds(m.virtual_ns)},
                   {"real_seconds", m.real_seconds},
                   {"virtual_mib_per_s", MibPerSecond(moved, Seconds(m.virtual_ns))}};
  // Every record still in the result goes in, successful ones too. Those that Runner::settle
  // removed are absent, so the array can be shorter than transfer_requests says.
  json requests = json::array();
  for (const RequestRecord& q : r.requests) {
    // Parsed once for the four fields below. When it does not parse they are null, while the raw
    // bytes remain under "sense".
    const auto sense = scsi::ParseSense(q.sense);
    requests.push_back({{"name", q.name},
                        {"cdb", Hex(q.cdb)},
                        {"direction", q.direction},
                        {"data_length", q.data_length},
                        {"transferred", q.transferred},
                        {"received", q.received},
                        {"lba", OrNull(q.lba)},
                        {"blocks", OrNull(q.blocks)},
                        {"srb_status", q.srb_status},
                        {"srb_status_name", scsi::SrbStatusName(q.srb_status)},
                        {"scsi_status", q.scsi_status},
                        {"sense", Hex(q.sense)},
                        {"sense_key", sense ? json(sense->key) : json()},
                        {"asc", sense ? json(sense->asc) : json()},
                        {"ascq", sense ? json(sense->ascq) : json()},
                        {"sense_text", sense ? json(scsi::DescribeSense(*sense)) : json()},
                        {"expected_condition", q.expected_condition},
                        {"data_sha256", OrNull(q.data_sha256)},
                        {"data", Hex(q.data)},
                        {"virtual_us", q.virtual_ns / sim::kMicro}});
  }
  out["requests"] = std::move(requests);
  out["faults"] = r.faults;
  return out;
}

}  // namespace wrpsim
