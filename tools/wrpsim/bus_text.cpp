/*
 * Turns raw port bytes, processor registers, request blocks and recorded host calls into short
 * readable text. Fixed tables and switches supply the words, and a value they do not know is
 * usually shown as a number instead of being dropped. The functions depend on their arguments
 * alone, except CardControlDecoder, whose answer for a byte depends on the bytes before it.
 * HostCallText picks a format by service name and hands registry values to ValueText and Socket
 * Services registers to SocketServicesText, while RequestText builds on CommandName and HexBytes.
 */
#include "bus_text.h"

#include <fmt/format.h>

#include <utility>

#include "driver/host/pccard_services.h"
#include "driver/host/port_driver.h"

namespace wrpsim {

namespace {

// The names run from bit 7 down to bit 0, so bit b is named by entry 7 - b; an empty name hides
// its bit. With StatusText's names, 0x50 has bits 6 and 4 set and gives "DRDY DSC".
std::string Bits(std::uint8_t value, const char* const (&names)[8]) {
  std::string out;
  for (int bit = 7; bit >= 0; --bit) {
    if (!(value & (1u << bit)) || !names[7 - bit][0]) continue;
    if (!out.empty()) out += ' ';
    out += names[7 - bit];
  }
  return out;
}

// Scans linearly, so the tables need no order. A missing key gives an empty view, which
// CommandName tests for; a found name is a string literal and stays valid after the call.
template <std::size_t N>
std::string_view Lookup(const std::pair<std::uint8_t, const char*> (&table)[N], std::uint8_t key) {
  for (const auto& [k, name] : table)
    if (k == key) return name;
  return {};
}

constexpr std::pair<std::uint8_t, const char*> kAtaCommands[] = {
    {0x08, "DEVICE RESET"},        {0x10, "RECALIBRATE"},          {0x20, "READ SECTORS"},
    {0x30, "WRITE SECTORS"},       {0x40, "READ VERIFY SECTORS"},  {0x70, "SEEK"},
    {0x90, "EXECUTE DEVICE DIAGNOSTIC"}, {0x91, "INITIALIZE DEVICE PARAMETERS"},
    {0xA0, "PACKET"},              {0xA1, "IDENTIFY PACKET DEVICE"}, {0xC4, "READ MULTIPLE"},
    {0xC5, "WRITE MULTIPLE"},      {0xC6, "SET MULTIPLE MODE"},    {0xDA, "GET MEDIA STATUS"},
    {0xDE, "MEDIA LOCK"},          {0xDF, "MEDIA UNLOCK"},         {0xE0, "STANDBY IMMEDIATE"},
    {0xE1, "IDLE IMMEDIATE"},      {0xE7, "FLUSH CACHE"},          {0xEC, "IDENTIFY DEVICE"},
    {0xED, "MEDIA EJECT"},         {0xEF, "SET FEATURES"},
};

constexpr std::pair<std::uint8_t, const char*> kScsiCommands[] = {
    {0x00, "TEST UNIT READY"}, {0x01, "REZERO UNIT"},      {0x03, "REQUEST SENSE"},   {0x04, "FORMAT UNIT"},
    {0x08, "READ(6)"},         {0x0A, "WRITE(6)"},         {0x0B, "SEEK(6)"},         {0x10, "WRITE FILEMARKS"},
    {0x11, "SPACE"},           {0x12, "INQUIRY"},          {0x15, "MODE SELECT(6)"},  {0x16, "RESERVE"},
    {0x17, "RELEASE"},         {0x19, "ERASE"},            {0x1A, "MODE SENSE(6)"},   {0x1B, "START STOP UNIT"},
    {0x1E, "PREVENT ALLOW MEDIUM REMOVAL"}, {0x25, "READ CAPACITY"}, {0x28, "READ(10)"}, {0x2A, "WRITE(10)"},
    {0x2B, "SEEK(10)"},        {0x2F, "VERIFY(10)"},       {0x34, "READ POSITION"},   {0x35, "SYNCHRONIZE CACHE"},
    {0x42, "READ SUB-CHANNEL"}, {0x43, "READ TOC"},        {0x45, "PLAY AUDIO(10)"},  {0x46, "GET CONFIGURATION"},
    {0x4A, "GET EVENT STATUS NOTIFICATION"}, {0x4B, "PAUSE/RESUME"}, {0x51, "READ DISC INFORMATION"},
    {0x55, "MODE SELECT(10)"}, {0x5A, "MODE SENSE(10)"},   {0xA5, "PLAY AUDIO(12)"},  {0xA8, "READ(12)"},
    {0xBB, "SET CD SPEED"},    {0xBD, "MECHANISM STATUS"}, {0xBE, "READ CD"},
};

std::uint8_t Byte0(std::uint32_t r) { return static_cast<std::uint8_t>(r); }
// The cast drops everything above the second byte: 0x00018403 gives 0x84, the AH part of EAX.
std::uint8_t Byte1(std::uint32_t r) { return static_cast<std::uint8_t>(r >> 8); }

// The two predefined roots get their names; another key is a handle from an earlier open or create
// and appears in brackets, as in "[0x1000]", so that it can be matched with the call that returned
// it.
std::string RootName(std::uint32_t key) {
  if (key == 0x80000002) return "HKLM";
  if (key == 0x80000006) return "HKEY_DYN_DATA";
  return fmt::format("[{:#x}]", key);
}

std::string RegistryError(std::uint32_t code) {
  switch (code) {
    case 2: return "not found (2)";
    case 6: return "bad handle (6)";
    case 87: return "bad parameter (87)";
    case 234: return "more data (234)";
    case 259: return "no more items (259)";
    default: return fmt::format("error {}", code);
  }
}

// Types 4 and 1 are the registry's REG_DWORD and REG_SZ. A DWORD whose data is not exactly four
// bytes falls through to the hex form, so the indexing below stays within the data.
std::string ValueText(std::uint32_t type, std::span<const std::uint8_t> data) {
  if (type == 4 && data.size() == 4) {
    // The bytes are little-endian: 7D 00 00 00 gives 125. The top byte is widened to unsigned
    // before the shift, because shifting a promoted int by 24 could reach the sign bit.
    const std::uint32_t v = data[0] | data[1] << 8 | data[2] << 16 | std::uint32_t(data[3]) << 24;
    return v == 0xFFFFFFFF ? "DWORD 0xFFFFFFFF (not measured)" : fmt::format("DWORD {} ({:#x})", v, v);
  }
  if (type == 1) {
    std::string text;
    for (std::uint8_t b : data) {
      // Stops at the first NUL, so a stored terminator is not printed; data without one is used to
      // its end.
      if (b == 0) break;
      text += static_cast<char>(b);
    }
    return fmt::format("string \"{}\"", text);
  }
  // The count is the full size even though the dump is cut after 16 bytes.
  return fmt::format("{} bytes {}", data.size(), HexBytes(data, 16));
}

// Reads the function from AH and the adapter from AL on entry, and the status from AH on return.
// Both register pointers are dereferenced at once, so the caller must have checked them, as
// HostCallText does.
std::string SocketServicesText(const sim::HostCall& c) {
  const ServiceRegisters& in = *c.in;
  const ServiceRegisters& out = *c.out;
  const std::uint8_t function = Byte1(in.Eax), adapter = Byte0(in.Eax), status = Byte1(out.Eax);
  const std::string answer = out.Carry ? fmt::format("-> status {:#04x}", status) : "-> ok";
  switch (function) {
    case kSocketGetSSInfo: return fmt::format("GetSSInfo adapter {} {}", adapter, answer);
    case kSocketInquireAdapter:
      // Details from the output registers are added only when carry is clear; with carry set the
      // answer consists of the status alone.
      return fmt::format("InquireAdapter adapter {} {}{}", adapter, answer,
                         out.Carry ? "" : fmt::format(", {} windows", Byte1(out.Ebx)));
    case kSocketGetWindow:
      return fmt::format("GetWindow adapter {} window {} {}{}", adapter, Byte1(in.Ebx), answer,
                         out.Carry ? "" : fmt::format(", speed {:#04x}, state {:#04x}", Byte0(out.Edx), Byte1(out.Edx)));
    case kSocketSetWindow:
      return fmt::format("SetWindow adapter {} window {} speed {:#04x} {}", adapter, Byte1(in.Ebx), Byte0(in.Edx),
                         answer);
    default: return fmt::format("function {:#04x} adapter {} {}", function, adapter, answer);
  }
}

}  // namespace

std::string SrbStatusName(std::uint8_t status) {
  // Has to come before the masking: 0xFF would otherwise be reduced to code 0x3F and be shown with
  // the autosense flag.
  if (status == 0xFF) return "no completion";
  const char* name = "unknown";
  // The low six bits hold the status code and the upper two are flags. 0x84 masks to 0x04, ERROR,
  // and its top bit adds "+AUTOSENSE"; the full byte is printed as well, so the flag without a
  // name here can still be seen.
  switch (status & 0x3F) {
    case SRB_STATUS_PENDING: name = "PENDING"; break;
    case SRB_STATUS_SUCCESS: name = "SUCCESS"; break;
    case SRB_STATUS_ABORTED: name = "ABORTED"; break;
    case SRB_STATUS_ABORT_FAILED: name = "ABORT_FAILED"; break;
    case SRB_STATUS_ERROR: name = "ERROR"; break;
    case SRB_STATUS_BUSY: name = "BUSY"; break;
    case SRB_STATUS_INVALID_REQUEST: name = "INVALID_REQUEST"; break;
    case SRB_STATUS_NO_DEVICE: name = "NO_DEVICE"; break;
    case SRB_STATUS_TIMEOUT: name = "TIMEOUT"; break;
    case SRB_STATUS_SELECTION_TIMEOUT: name = "SELECTION_TIMEOUT"; break;
    case SRB_STATUS_BUS_RESET: name = "BUS_RESET"; break;
    case SRB_STATUS_BAD_FUNCTION: name = "BAD_FUNCTION"; break;
  }
  return fmt::format("{}{} (0x{:02X})", name, (status & SRB_STATUS_AUTOSENSE_VALID) ? "+AUTOSENSE" : "", status);
}

std::string StatusText(std::uint8_t s) {
  static const char* const kNames[8] = {"BSY", "DRDY", "DF", "DSC", "DRQ", "CORR", "IDX", "ERR"};
  // Tested before the bits are decoded, since 0xFF would otherwise read as all eight status bits
  // set.
  if (s == 0xFF) return "floating";
  if (s == 0) return "-";
  return Bits(s, kNames);
}

std::string ErrorText(std::uint8_t e) {
  // The upper four names are empty so that Bits skips the sense key, which is printed as a number
  // instead: 0x64 gives "sense key 6 ABRT", and 0x04 gives just "ABRT".
  static const char* const kNames[8] = {"", "", "", "", "MCR", "ABRT", "EOM", "ILI"};
  std::string bits = Bits(e, kNames);
  if (e >> 4) bits = fmt::format("sense key {:X}{}{}", e >> 4, bits.empty() ? "" : " ", bits);
  return bits.empty() ? "-" : bits;
}

std::string_view AtaCommandName(std::uint8_t command) { return Lookup(kAtaCommands, command); }
std::string_view ScsiCommandName(std::uint8_t opcode) { return Lookup(kScsiCommands, opcode); }

std::string InterruptReasonText(std::uint8_t reason) {
  static const char* const kPhases[4] = {"data to the device", "the packet wanted", "data to the host",
                                         "status"};
  // Bit 0 is CoD and bit 1 is IO, and together they index the phase table: reason 1 is the packet
  // wanted, 2 is data to the host, 3 is status. Higher bits are ignored.
  return fmt::format("CoD={} IO={}: {}", reason & 1, (reason >> 1) & 1, kPhases[reason & 3]);
}

std::string DeviceControlText(std::uint8_t v) {
  std::string out;
  if (v & 0x04) out += "SRST ";
  // The bit is a disable bit: set, it masks the interrupt; clear, it lets the interrupt through.
  out += (v & 0x02) ? "nIEN (interrupt masked)" : "interrupt enabled";
  return out;
}

// Works in two stages: the first switch tries the byte as the continuation of the sequence in
// progress, and a byte that does not fit breaks out to the second switch, which tries it as the
// start of a new one. The bytes 10 50 40 51 give "BeginBurst", "BeginBurst: 16-bit port",
// "EndBurst", "EndBurst". Skipping or reordering a byte changes the names of those after it.
std::string CardControlDecoder::written(std::uint8_t v) {
  auto kind = [](std::uint8_t k) -> const char* {
    return k == 0x50 ? "16-bit port" : k == 0x52 ? "32-bit port" : k == 0x51 ? "memory window" : nullptr;
  };
  const Step was = step_;
  // Cleared before the byte is judged, so a branch that expects more bytes must set the step
  // again, and one that ends a sequence simply returns.
  step_ = Step::None;
  switch (was) {
    case Step::After80:
      // The opening 0x80 is shared by two sequences, and this second byte tells them apart: 0x00
      // completes the release, 0x51 goes on with power-up.
      if (v == 0x00) return "ReleaseCard";
      // The comma operator stores the next step first and then yields the text to return; the same
      // form is used throughout the function.
      if (v == 0x51) return step_ = Step::PowerUp, "PowerUpCard";
      break;
    case Step::PowerUp:
      if (v == 0x40) return step_ = Step::PowerUp, "PowerUpCard";
      // Here 0x10 belongs to power-up and may repeat. Were it not caught in this step, the second
      // switch would name it the start of a burst.
      if (v == 0x10) return step_ = Step::PowerUp, "PowerUpCard: waits for bit 1";
      if (v == 0x81) return "PowerUpCard: card powered";
      break;
    case Step::Begin:
      // Stays in the same step, because the transfer-kind byte is still to come after the burst
      // assist.
      if (v == 0x41) return step_ = Step::Begin, "BeginBurst: burst assist";
      // A 16-bit burst needs its own step because its two closing bytes come in the opposite
      // order: 0x40 then 0x51, where the other kinds close with 0x51 then 0x40.
      if (const char* k = kind(v)) return step_ = v == 0x50 ? Step::Burst16 : Step::BurstOther, fmt::format("BeginBurst: {}", k);
      break;
    case Step::Burst16:
      if (v == 0x40) return step_ = Step::End16, "EndBurst";
      break;
    case Step::End16:
      if (v == 0x51) return "EndBurst";
      break;
    case Step::BurstOther:
      if (v == 0x51) return step_ = Step::EndOther, "EndBurst";
      break;
    case Step::EndOther:
      if (v == 0x40) return "EndBurst";
      break;
    case Step::Trial:
      if (const char* k = kind(v)) return step_ = Step::InTrial, fmt::format("BeginTrial: {}", k);
      break;
    case Step::InTrial:
      if (v == 0x90) return step_ = Step::End90, "EndTrial (test pattern off)";
      break;
    case Step::End90:
      if (v == 0x51) return "EndTrial";
      break;
    case Step::Revive:
      if (v == 0x81) return step_ = Step::Revive, "ReviveCard";
      if (v == 0x90) return "ReviveCard";
      break;
    case Step::None:
      break;
  }
  // Reached with the step already None. A stray byte during a burst is therefore named here, and
  // burst_open() is false from then on.
  switch (v) {
    case 0x00: return "CardIdle";
    case 0x10: return step_ = Step::Begin, "BeginBurst";
    case 0x30: return step_ = Step::Revive, "ReviveCard";
    case 0x80: return step_ = Step::After80, "ReleaseCard / PowerUpCard";
    case 0x91: return step_ = Step::Trial, "BeginTrial (test pattern on)";
    default: return "out of sequence";
  }
}

std::string HexBytes(std::span<const std::uint8_t> bytes, std::size_t at_most) {
  std::string out;
  for (std::size_t i = 0; i < bytes.size() && i < at_most; ++i) out += fmt::format("{}{:02x}", i ? " " : "", bytes[i]);
  if (bytes.size() > at_most) out += " ...";
  return out;
}

std::string CommandName(std::span<const std::uint8_t> cdb) {
  if (cdb.empty()) return "no CDB";
  const std::string_view name = ScsiCommandName(cdb[0]);
  return name.empty() ? fmt::format("SCSI {:#04x}", cdb[0]) : std::string(name);
}

// Describes the CDB only for function 0, the one that executes a SCSI command; other functions are
// shown by number.
std::string RequestText(const SCSI_REQUEST_BLOCK& srb) {
  if (srb.Function != 0) return fmt::format("port request, function {:#04x}", srb.Function);
  // The length is capped at the size of the CDB array, so a larger CdbLength cannot make the span
  // run past it.
  const std::span<const std::uint8_t> cdb(srb.Cdb, std::min<std::size_t>(srb.CdbLength, sizeof srb.Cdb));
  std::string text = CommandName(cdb);
  // READ(10) and WRITE(10) share a layout: address in bytes 2 to 5, count in bytes 7 and 8, both
  // big-endian. 28 00 00 00 01 00 00 00 20 00 gives "LBA 256 x 32". The size test keeps a
  // truncated CDB from being indexed.
  if (cdb.size() >= 10 && (cdb[0] == 0x28 || cdb[0] == 0x2A)) {
    const std::uint32_t lba = std::uint32_t(cdb[2]) << 24 | cdb[3] << 16 | cdb[4] << 8 | cdb[5];
    text += fmt::format(" LBA {} x {}", lba, cdb[7] << 8 | cdb[8]);
  }
  const char* dir = (srb.SrbFlags & SRB_FLAGS_DATA_IN) ? " in" : (srb.SrbFlags & SRB_FLAGS_DATA_OUT) ? " out" : "";
  return fmt::format("{}, CDB {}, {} bytes{}", text, HexBytes(cdb), srb.DataTransferLength, dir);
}

// Matches the service by its exact name. For the registry calls a result of zero means success,
// and any other result is put into words by RegistryError.
std::string HostCallText(const sim::HostCall& c) {
  const std::string_view s = c.service;
  if (s == "_RegOpenKey" || s == "_RegCreateKey") {
    // Dropping four characters removes "_Reg", so "_RegOpenKey" is shown as "OpenKey".
    return fmt::format("registry  {} {}\\{} -> {}", s.substr(4), RootName(c.key), c.name,
                       c.result ? RegistryError(c.result) : fmt::format("handle {:#x}", c.handle));
  }
  if (s == "_RegCloseKey") return fmt::format("registry  CloseKey [{:#x}]{}", c.key, c.result ? " -> " + RegistryError(c.result) : "");
  if (s == "_RegEnumKey") {
    return fmt::format("registry  EnumKey {} #{} -> {}", RootName(c.key), c.argument,
                       c.result ? RegistryError(c.result) : fmt::format("\"{}\"", c.name));
  }
  if (s == "_RegQueryValueEx") {
    return fmt::format("registry  QueryValue {} \"{}\" -> {}", RootName(c.key), c.name,
                       c.result ? RegistryError(c.result) : ValueText(c.type, c.data));
  }
  if (s == "_RegSetValueEx") {
    return fmt::format("registry  SetValue {} \"{}\" = {}{}", RootName(c.key), c.name, ValueText(c.type, c.data),
                       c.result ? " -> " + RegistryError(c.result) : "");
  }
  if (s == "_MapPhysToLinear") {
    // The linear address itself is left out: where the simulator reserves its linear space
    // changes from run to run, and the trace names window accesses by their physical place.
    return fmt::format("host      _MapPhysToLinear {:#x}, {} bytes -> {}", c.argument, c.size,
                       c.result == 0xFFFFFFFF ? "refused" : "mapped");
  }
  if (s == "CM_Get_Alloc_Log_Conf") return fmt::format("host      CM_Get_Alloc_Log_Conf devnode {:#x} -> {}", c.argument, c.result);
  // Without both register sets there is nothing to decode, and the call falls through to the plain
  // line at the end, which gives only its name.
  if (s == "CardServices" && c.in && c.out) {
    const std::uint8_t function = Byte0(c.in->Eax);
    if (c.out->Carry) return fmt::format("Card Services function {:#04x} -> status {:#x}", function, c.out->Eax & 0xFFFF);
    return fmt::format("Card Services {} -> entry {:#x}",
                       function == kCardServicesReturnSSEntry ? "ReturnSSEntry" : fmt::format("{:#04x}", function),
                       c.out->Esi);
  }
  if (s == "SocketServices" && c.in && c.out) return "Socket Services " + SocketServicesText(c);
  return fmt::format("host      {}", s);
}

}  // namespace wrpsim
