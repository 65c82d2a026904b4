// The driver loaded into a simulated PC with an ATAPI CD-ROM drive behind the card, its medium a
// generated disc whose every sector is stamped with its own address. For tests of the request
// path: requests go through the port-driver model as the class driver would send them.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "device/device.h"
#include "sim/devices/cd_image.h"
#include "sim/devices/cdrom.h"
#include "sim/machine.h"
#include "sim/tuned_pc.h"

namespace test {

using Bytes = std::vector<u8>;

struct CdRigConfig {
  std::string options;       // the driver's option string
  bool packet_by_interrupt = false;  // the drive asks for the packet by interrupt (word 0 bit 5)
  u32 blocks = 64;           // sectors of the stamped disc
  bool unit_attention = false;  // POWER ON OCCURRED reported to the first command
  sim::CardConfig card;
  bool record_accesses = false;
  std::string model = "TERAVOLK CDR-24";
  std::string vendor = "TERAVOLK";
  u16 word0 = 0;  // 0: the drive's default with the DRQ type above
  // The tuned PC (host services, the card's window known, a controller) instead of the bare one.
  std::optional<sim::TunedPcOptions> tuned;
  // Runs after the machine is built and before the driver is loaded (observers, registry values).
  std::function<void(sim::Machine&)> before_load;
  bool read_ahead = true;  // the drive reads on between commands
};

class CdRig {
 public:
  explicit CdRig(CdRigConfig config = {});
  ~CdRig();  // ends with the clean-run check
  CdRig(const CdRig&) = delete;
  CdRig& operator=(const CdRig&) = delete;

  sim::Machine machine;
  sim::CdromDrive* drive = nullptr;
  std::unique_ptr<sim::Machine::Guard> guard;

  bool found() { return machine.port_driver.adapter_count() == 1 && machine.adapter().found(); }
  AdapterExtension& ext() { return *machine.adapter().extension_as<AdapterExtension>(); }
  sim::PortDriver& port() { return machine.port_driver; }

  // The data path of the next requests. Memory-window mode gets the card's window mapped as
  // discovery maps it when it finds one.
  void set_mode(u32 mode);

  // Hands the request to the port driver and runs the machine until it completes (or timeout).
  bool run(sim::Request& r, sim::Nanos timeout = 120 * sim::kSecond);
  std::unique_ptr<sim::Request> run(Bytes cdb, sim::DataDirection direction = sim::DataDirection::None,
                                    u32 length = 0);

  // The stamped user data of sectors [lba, lba + count).
  Bytes sectors(u32 lba, u32 count) const;

  // Protocol faults the port driver and the card recorded, one line each (empty: none).
  std::string faults() const;
};

Bytes Read10(u32 lba, u16 count);

}  // namespace test
