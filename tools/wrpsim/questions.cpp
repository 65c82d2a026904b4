/*
 * Turns one common question into a SCSI command and prints the reply as text. QuestionCommands()
 * builds the command; after the job, PrintAnswer() finds that request among the results by its
 * opcode and hands its data to the matching printer. A printer prints nothing when the reply is
 * shorter than the fixed part it needs, and those that walk a list stop at the smaller of the
 * bytes received and the length the reply states.
 */
#include "questions.h"

#include <fmt/format.h>

#include <algorithm>

#include "report.h"
#include "session.h"
#include "tools/common/scsi_names.h"

namespace wrpsim {

namespace {

// Unprintable bytes become spaces, and a field that runs past the end of the reply is cut short.
std::string Text(const std::vector<std::uint8_t>& d, std::size_t at, std::size_t n) {
  std::string s;
  for (std::size_t i = at; i < at + n && i < d.size(); ++i) s += d[i] >= 0x20 && d[i] < 0x7F ? static_cast<char>(d[i]) : ' ';
  return s;
}

const char* PageName(std::uint8_t page) {
  switch (page) {
    case 0x01: return "read-write error recovery";
    case 0x03: return "format device";
    case 0x04: return "rigid disk geometry";
    case 0x05: return "flexible disk";
    case 0x08: return "caching";
    case 0x0D: return "CD device parameters";
    case 0x0E: return "CD audio control";
    case 0x2A: return "CD capabilities and mechanical status";
    default: return "page";
  }
}

void PrintInquiry(std::FILE* out, const std::vector<std::uint8_t>& d) {
  if (d.size() < 8) return;
  fmt::print(out, "standard INQUIRY:\n");
  fmt::print(out, "  PQual={}  Device_type={} ({})  RMB={}  version=0x{:02x}\n", d[0] >> 5, d[0] & 0x1F,
             scsi::DeviceTypeName(d[0]), (d[1] >> 7) & 1, d[2]);
  fmt::print(out, "  Response_data_format={}  Additional_length={}\n", d[3] & 0x0F, d[4]);
  fmt::print(out, "  Vendor identification: {}\n", Text(d, 8, 8));
  fmt::print(out, "  Product identification: {}\n", Text(d, 16, 16));
  fmt::print(out, "  Product revision level: {}\n", Text(d, 32, 4));
}

void PrintCapacity(std::FILE* out, const std::vector<std::uint8_t>& d) {
  if (d.size() < 8) return;
  // Held in 64 bits so that neither the + 1 nor the product wraps. A last LBA of 999 with
  // 2048-byte blocks gives 1000 blocks and 2048000 bytes.
  const std::uint64_t last = BigEndian32(d.data()), length = BigEndian32(d.data() + 4);
  fmt::print(out, "Read Capacity results:\n");
  fmt::print(out, "   Last LBA={} (0x{:x}), Number of logical blocks={}\n", last, last, last + 1);
  fmt::print(out, "   Logical block length={} bytes\n", length);
  fmt::print(out, "Hence:\n   Device size: {} bytes, {}\n", (last + 1) * length, Size((last + 1) * length));
}

void PrintToc(std::FILE* out, const std::vector<std::uint8_t>& d) {
  if (d.size() < 4) return;
  // The length field does not count its own two bytes: a value of 18 means 20 bytes, a 4-byte
  // header and two 8-byte entries.
  const std::size_t length = std::min<std::size_t>(d.size(), (d[0] << 8 | d[1]) + 2u);
  fmt::print(out, "TOC: first track {}, last track {}\n", d[2], d[3]);
  for (std::size_t at = 4; at + 8 <= length; at += 8) {
    const std::uint32_t start = BigEndian32(d.data() + at + 4);
    const bool data = (d[at + 1] & 0x04) != 0;
    // A track's size is the next entry's start less its own, so it is left out for the last entry,
    // which has no successor to read.
    const std::string next = at + 16 <= length ? fmt::format(", {} blocks", BigEndian32(d.data() + at + 12) - start) : "";
    if (d[at + 2] == 0xAA) {
      fmt::print(out, "  lead-out  starts at LBA {} ({})\n", start, Size(std::uint64_t{start} * 2048));
    } else {
      fmt::print(out, "  track {:2}  {}  starts at LBA {}{}\n", d[at + 2], data ? "data " : "audio", start, next);
    }
  }
}

void PrintModeSense(std::FILE* out, const std::vector<std::uint8_t>& d) {
  if (d.size() < 4) return;
  // The first byte counts what follows it, hence the + 1: 27 stands for 28 bytes in all.
  const std::size_t length = std::min<std::size_t>(d.size(), d[0] + 1u);
  fmt::print(out, "Mode parameter header (6): mode data length={}, medium type=0x{:02x}, device-specific=0x{:02x}{}, "
                  "block descriptor length={}\n", d[0], d[1], d[2], (d[2] & 0x80) ? " (write protected)" : "", d[3]);
  std::size_t at = 4;
  if (d[3] >= 8 && d.size() >= 12) {
    // Both numbers are three bytes wide; the mask drops the unrelated byte that shares each 32-bit
    // word.
    fmt::print(out, "  Block descriptor: {} blocks of {} bytes\n", BigEndian32(d.data() + 4) & 0xFFFFFF,
               BigEndian32(d.data() + 8) & 0xFFFFFF);
  }
  // Pages start after the descriptors, whose stated length is skipped even when none was printed.
  at += d[3];
  while (at + 2 <= length) {
    const std::uint8_t page = d[at] & 0x3F, page_length = d[at + 1];
    // Without this stop, zero padding would be listed as a run of empty two-byte pages.
    if (d[at] == 0 && page_length == 0 && std::all_of(d.begin() + static_cast<std::ptrdiff_t>(at),
                                                      d.begin() + static_cast<std::ptrdiff_t>(length),
                                                      [](std::uint8_t b) { return b == 0; })) {
      fmt::print(out, "  ({} zero bytes to the end: the mode data length counts more than the pages hold)\n",
                 length - at);
      break;
    }
    fmt::print(out, "  Page 0x{:02x} ({}), {} bytes:\n", page, PageName(page), page_length);
    // A page's length leaves out its two-byte header: at offset 4 a length of 10 ends at 16. The
    // end is clipped to the reply but still moves at least two bytes on, so the loop finishes.
    const std::size_t end = std::min<std::size_t>(length, at + 2u + page_length);
    fmt::print(out, "{}", HexDump(std::vector<std::uint8_t>(d.begin() + static_cast<std::ptrdiff_t>(at),
                                                           d.begin() + static_cast<std::ptrdiff_t>(end))));
    at = end;
  }
}

CommandSpec In(std::string name, std::vector<std::uint8_t> cdb, std::uint32_t length) {
  CommandSpec c;
  c.name = std::move(name);
  c.cdb = std::move(cdb);
  c.direction = sim::DataDirection::In;
  c.data_in_length = length;
  return c;
}

}  // namespace

std::vector<CommandSpec> QuestionCommands(Question q, std::uint8_t page) {
  switch (q) {
    case Question::Inquiry: return {In("INQUIRY", {0x12, 0, 0, 0, 36, 0}, 36)};
    case Question::Capacity: return {In("READ CAPACITY", {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 8)};
    // Bytes 7 and 8 hold the allocation length, 0x0324 = 804, and must agree with the length
    // passed beside them. It has room for the 4-byte header and 100 entries: 99 tracks and the
    // lead-out.
    case Question::Toc: return {In("READ TOC", {0x43, 0, 0, 0, 0, 0, 0, 0x03, 0x24, 0}, 804)};
    case Question::ModeSense:
      return {In(fmt::format("MODE SENSE(6) page 0x{:02X}", page), {0x1A, 0, page, 0, 0xFF, 0}, 255)};
  }
  return {};
}

bool PrintAnswer(std::FILE* out, Question q, const JobResult& result) {
  // The question's own request: a REQUEST SENSE may follow a failed one, TEST UNIT READY precede it.
  const std::uint8_t opcode = QuestionCommands(q, 0).front().cdb[0];
  // Searched from the end, so that when the command was sent more than once the latest reply is
  // shown.
  const auto asked = std::find_if(result.requests.rbegin(), result.requests.rend(), [&](const RequestRecord& r) {
    return !r.cdb.empty() && r.cdb[0] == opcode;
  });
  // False tells the caller that nothing was printed, and it then prints the plain command results
  // instead.
  if (asked == result.requests.rend() || !asked->ok() || !result.passed()) return false;
  const std::vector<std::uint8_t>& d = asked->data;
  switch (q) {
    case Question::Inquiry: PrintInquiry(out, d); break;
    case Question::Capacity: PrintCapacity(out, d); break;
    case Question::Toc: PrintToc(out, d); break;
    case Question::ModeSense: PrintModeSense(out, d); break;
  }
  return true;
}

}  // namespace wrpsim
