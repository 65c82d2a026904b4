// What tests (and the fuzzers) write into the driver's adapter record by hand: a record pointed at
// the card without discovery, the device discovery would have found, a request as if started,
// and a transfer mode imposed over the one the tuning chose. Each field's meaning is spelled
// here once. Header only, without the test framework.
#pragma once

#include <memory>
#include <utility>
#include <vector>

#include "driver/miniport/adapter.h"
#include "sim/card/card.h"
#include "sim/card/card_window.h"
#include "sim/machine/machine.h"
#include "sim/port/port_driver.h"

namespace test {

// The record of the machine's first adapter.
inline AdapterExtension& RecordOf(sim::Machine& m) { return *m.adapter().extension_as<AdapterExtension>(); }

// The card's two port blocks, as discovery takes them from the port driver's ranges.
inline void PointAtCard(AdapterExtension& ext, const sim::Card& card) {
  ext.CommandBlock = card.command_block();
  ext.ControlBlock = card.control_block();
}

// Target 0 as detection leaves it: there or not, a packet device or an ATA disk.
inline void SetDevice(AdapterExtension& ext, bool present, bool packet) {
  ext.DevicePresent[0] = present ? 1 : 0;
  ext.PacketDevice[0] = packet ? 1 : 0;
}

// A request as if CardStartIo had started it: in progress, its interrupt awaited, all of its data
// still to move.
inline void StartedRequest(AdapterExtension& ext, SCSI_REQUEST_BLOCK* srb) {
  ext.CurrentRequest = srb;
  ext.InterruptExpected = 1;
  ext.DataPointer = static_cast<u8*>(srb->DataBuffer);
  ext.WordsLeft = srb->DataTransferLength / 2;
}

// A request as the port driver hands it to the driver: its per-request extension attached, a sense
// buffer of the class driver's usual size unless the test says otherwise.
constexpr u32 kSenseBytes = 18;
inline std::unique_ptr<sim::Request> DriverRequest(std::vector<u8> cdb, sim::DataDirection direction, u32 length,
                                                   u32 sense_length = kSenseBytes, u8 lun = 0) {
  sim::RequestShape shape;
  shape.cdb = std::move(cdb);
  shape.direction = direction;
  shape.data_length = length;
  shape.sense_length = sense_length;
  shape.lun = lun;
  auto r = std::make_unique<sim::Request>(shape);
  r->attach_extension(sizeof(TransferList));
  return r;
}

// Maps the memory window of the machine's card number `card` into the record as discovery's
// tuning does when it finds one. False, and nothing changed, when the record has a window already
// or that card has none.
inline bool MapCardWindow(sim::Machine& m, AdapterExtension& ext, std::size_t card = 0) {
  const sim::CardWindow* window = m.window_at(card);
  if (ext.MemoryWindowAvailable || !window) return false;
  ext.WindowAddress = m.platform.linear.map(window->physical_base(), sim::kCardWindowBytes);
  ext.MemoryWindowAvailable = 1;
  return true;
}

// The data path of the next requests. Memory-window mode gets the card's window mapped when
// discovery found none.
inline void UseTransferMode(sim::Machine& m, u32 mode) {
  AdapterExtension& ext = RecordOf(m);
  if (mode == kModeMmio) MapCardWindow(m, ext);
  ext.TransferMode = mode;
}

}  // namespace test
