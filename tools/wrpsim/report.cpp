#include "report.h"

#include <fmt/format.h>

namespace wrpsim {

namespace {

std::string Hex(const std::vector<std::uint8_t>& bytes) {
  std::string s;
  for (std::size_t i = 0; i < bytes.size(); ++i) s += fmt::format("{}{:02X}", i ? " " : "", bytes[i]);
  return s;
}

double Seconds(sim::Nanos ns) { return static_cast<double>(ns) / sim::kSecond; }

double MegabytesPerSecond(std::uint64_t bytes, double seconds) {
  return seconds > 0 ? static_cast<double>(bytes) / 1e6 / seconds : 0.0;
}

}  // namespace

void PrintReport(std::FILE* out, const std::string& machine_name, const JobResult& r) {
  const DiscoveryInfo& d = r.discovery;
  fmt::print(out, "Machine:        {}\n", machine_name);
  fmt::print(out, "Driver entry:   status 0x{:08X}, adapter {}\n", d.entry_status, d.adapter_found ? "found" : "not found");
  if (d.adapter_found) {
    fmt::print(out, "Device:         {} \"{}\"{}\n", d.packet_device ? "packet (ATAPI)" : "ATA disk", d.model,
               d.device_present ? "" : " (not present)");
    fmt::print(out, "Driven by:      {}, packet {}\n", d.no_interrupt ? "1 ms poll timer (noint)" : "interrupts",
               d.cdb_by_interrupt ? "sent when the device interrupts for it" : "sent at once");
    fmt::print(out, "Transfer mode:  {} (discovery chose {}){}\n", ModeName(d.transfer_mode_used), ModeName(d.transfer_mode),
               d.window_mapped_by_tool ? "; the card's memory window mapped by the tool" : "");
  }
  if (r.inquiry) {
    fmt::print(out, "INQUIRY:        type 0x{:02X}{}, \"{}\" \"{}\" \"{}\"\n", r.inquiry->device_type,
               r.inquiry->removable ? " removable" : "", r.inquiry->vendor, r.inquiry->product, r.inquiry->revision);
  }
  const MediumInfo& m = r.medium;
  if (m.block_length) {
    fmt::print(out, "READ CAPACITY:  {} blocks of {} bytes ({:.1f} MB){}\n", m.blocks, m.block_length,
               static_cast<double>(m.blocks) * m.block_length / 1e6,
               m.audio_blocks ? fmt::format("; {} blocks on audio tracks left out", m.audio_blocks) : "");
  }
  if (m.read_requests) {
    fmt::print(out, "READ(10):       {} requests, {} failed; {} bytes read, {} verified, {} blocks differ\n",
               m.read_requests, m.failed_requests, m.bytes_read, m.bytes_verified, m.mismatched_blocks);
    fmt::print(out, "SHA-256:        {}\n", m.sha256);
    fmt::print(out, "Throughput:     {:.2f} MB/s in virtual time ({:.3f} s), {:.2f} MB/s of real time ({:.3f} s)\n",
               MegabytesPerSecond(m.bytes_read, Seconds(m.virtual_ns)), Seconds(m.virtual_ns),
               MegabytesPerSecond(m.bytes_read, m.real_seconds), m.real_seconds);
  }
  for (const RequestRecord& q : r.requests) {
    if (q.ok()) continue;
    std::string sense;
    if (q.sense.size() >= 14) {
      sense = fmt::format(", sense key {:X} ASC {:02X} ASCQ {:02X}", q.sense[2] & 0x0F, q.sense[12], q.sense[13]);
    }
    fmt::print(out, "Not successful: {}: {}, SCSI status 0x{:02X}{}\n", q.name, SrbStatusName(q.srb_status),
               q.scsi_status, sense);
  }
  for (const std::string& f : r.faults) fmt::print(out, "Protocol fault: {}\n", f);
  fmt::print(out, "Outcome:        {}\n", r.passed() ? "PASS" : "FAIL: " + r.failure);
}

nlohmann::json ReportJson(const std::string& machine_name, const JobResult& r) {
  using nlohmann::json;
  const DiscoveryInfo& d = r.discovery;
  json out;
  out["machine"] = machine_name;
  out["outcome"] = r.passed() ? "pass" : "fail";
  if (!r.passed()) out["failure"] = r.failure;
  out["discovery"] = {{"entry_status", d.entry_status},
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
  if (r.inquiry) {
    out["inquiry"] = {{"device_type", r.inquiry->device_type},
                      {"removable", r.inquiry->removable},
                      {"vendor", r.inquiry->vendor},
                      {"product", r.inquiry->product},
                      {"revision", r.inquiry->revision}};
  }
  const MediumInfo& m = r.medium;
  out["medium"] = {{"blocks", m.blocks},
                   {"block_length", m.block_length},
                   {"audio_blocks", m.audio_blocks},
                   {"bytes_read", m.bytes_read},
                   {"bytes_verified", m.bytes_verified},
                   {"mismatched_blocks", m.mismatched_blocks},
                   {"sha256", m.sha256},
                   {"read_requests", m.read_requests},
                   {"failed_requests", m.failed_requests},
                   {"virtual_seconds", Seconds(m.virtual_ns)},
                   {"real_seconds", m.real_seconds},
                   {"virtual_mb_per_s", MegabytesPerSecond(m.bytes_read, Seconds(m.virtual_ns))}};
  if (m.first_mismatch) out["medium"]["first_mismatch_lba"] = *m.first_mismatch;
  json requests = json::array();
  for (const RequestRecord& q : r.requests) {
    requests.push_back({{"name", q.name},
                        {"cdb", Hex(q.cdb)},
                        {"data_length", q.data_length},
                        {"srb_status", q.srb_status},
                        {"srb_status_name", SrbStatusName(q.srb_status)},
                        {"scsi_status", q.scsi_status},
                        {"sense", Hex(q.sense)},
                        {"data_sha256", q.data_sha256},
                        {"virtual_us", q.virtual_ns / sim::kMicro}});
  }
  out["requests"] = std::move(requests);
  out["faults"] = r.faults;
  return out;
}

}  // namespace wrpsim
