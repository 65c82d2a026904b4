// A hostile device in the card's slot: every register read comes from the input (see
// support/chaos_device.h), on a machine, with options and a transfer mode the input chooses,
// through DriverEntry, discovery and a sequence of requests. Beyond the sanitizers: every request
// completes exactly once within its bound, the protocol-fault lists stay empty, a read sends no
// write command and no data beyond its packets, and a read reported as a success holds exactly
// the words the device delivered for it.
#include <cstdint>
#include <memory>

#include "driver/miniport/adapter.h"
#include "fuzz/support/chaos_device.h"
#include "fuzz/support/chaos_run.h"
#include "fuzz/support/oracle.h"
#include "fuzz/support/setup.h"
#include "sim/machine/machine.h"

namespace {


bool IsWriteCommand(std::uint8_t c) { return (c & 0xF0) == 0x30 || c == 0xC5 || c == 0xCA || c == 0xCB; }
bool IsReadCommand(std::uint8_t c) { return c == 0x20 || c == 0x21 || c == 0xC4 || c == 0xC8 || c == 0xA0; }

void CheckRead(const fuzz::ChaosDevice& device, const sim::Request& r, bool packet) {
  for (std::uint8_t c : device.commands) fuzz::Require(!IsWriteCommand(c), "a read sent a write command");
  // A read marked as one (data in only) sends nothing but its packet.
  if ((r.srb()->SrbFlags & (SRB_FLAGS_DATA_IN | SRB_FLAGS_DATA_OUT)) == SRB_FLAGS_DATA_IN)
    fuzz::Require(device.words_out == 0, "a read wrote data to the device");
  if (fuzz::Status(r) != SRB_STATUS_SUCCESS || r.data_length() == 0) return;
  // The data of the last read command the driver issued.
  std::size_t from = device.words_in.size();
  for (std::size_t i = device.commands.size(); i-- > 0;) {
    if (IsReadCommand(device.commands[i])) {
      from = device.command_at[i];
      break;
    }
  }
  std::vector<std::uint8_t> sent;
  for (std::size_t i = from; i < device.words_in.size(); ++i) {
    sent.push_back(static_cast<std::uint8_t>(device.words_in[i]));
    sent.push_back(static_cast<std::uint8_t>(device.words_in[i] >> 8));
  }
  const std::size_t wanted = r.srb()->DataTransferLength;
  // A disk read is whole sectors the driver asked for: success means they all came. A packet
  // device may end early with good status; what it did send must be what the buffer holds.
  if (!packet) fuzz::Require(sent.size() >= wanted, "a disk read succeeded with fewer words than asked for");
  if (sent.size() > wanted) sent.resize(wanted);
  fuzz::RequireDataOnSuccess(r, sent);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  fuzz::ChaosDevice* device = nullptr;
  fuzz::ChaosHooks hooks;
  hooks.make_device = [&](sim::Clock& clock) {
    auto d = std::make_unique<fuzz::ChaosDevice>(clock, in);
    device = d.get();
    return d;
  };
  hooks.before_request = [&] { device->clear_record(); };
  hooks.after_request = [&](sim::Machine&, sim::Request& r, bool packet) {
    if (r.srb()->Function == SRB_FUNCTION_EXECUTE_SCSI && r.srb()->CdbLength > 0 && fuzz::ReadsMedium(r.srb()->Cdb[0]))
      CheckRead(*device, r, packet);
  };
  fuzz::RunChaos(in, hooks);
  return 0;
}
