// Small pieces the end-to-end tests and the fuzzers share: a CD-ROM drive with a stamped disc,
// and (support/adapter_record.h) the transfer mode a test imposes over the one discovery chose.
// Header only, without the test framework, so that the fuzz targets use it too.
#pragma once

#include <memory>

#include "tests/support/adapter_record.h"
#include "sim/devices/cd_image.h"
#include "sim/devices/cdrom.h"
#include "sim/machine/machine.h"

namespace test {

// A drive holding a stamped disc of one data track, without the power-on unit attention.
inline std::unique_ptr<sim::CdromDrive> StampedDrive(sim::Clock& clock, u32 blocks, sim::CdromConfig config = {}) {
  config.power_on_unit_attention = false;
  return std::make_unique<sim::CdromDrive>(clock, config,
                                           sim::make_stamped_cd({sim::CdTrack{1, sim::CdTrackKind::Mode1, 0, blocks}}));
}

}  // namespace test
