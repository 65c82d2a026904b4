// Small pieces the end-to-end tests and the fuzzers share: a CD-ROM drive with a stamped disc,
// and the transfer mode a test imposes over the one discovery chose. Header only, without the
// test framework, so that the fuzz targets use it too.
#pragma once

#include <memory>

#include "driver/miniport/adapter.h"
#include "sim/card_window.h"
#include "sim/devices/cd_image.h"
#include "sim/devices/cdrom.h"
#include "sim/machine.h"

namespace test {

// A drive holding a stamped disc of one data track, without the power-on unit attention.
inline std::unique_ptr<sim::CdromDrive> StampedDrive(sim::Clock& clock, u32 blocks, sim::CdromConfig config = {}) {
  config.power_on_unit_attention = false;
  return std::make_unique<sim::CdromDrive>(clock, config,
                                           sim::make_stamped_cd({sim::CdTrack{1, sim::CdTrackKind::Mode1, 0, blocks}}));
}

// The data path of the next requests. Memory-window mode gets the card's window mapped as
// discovery maps it when it found none.
inline void UseTransferMode(sim::Machine& m, u32 mode) {
  auto& ext = *m.adapter().extension_as<AdapterExtension>();
  if (mode == kModeMmio && !ext.MemoryWindowAvailable && m.card_window) {
    ext.WindowAddress = m.platform.linear.map(m.card_window->physical_base(), sim::kCardWindowBytes);
    ext.MemoryWindowAvailable = 1;
  }
  ext.TransferMode = mode;
}

}  // namespace test
