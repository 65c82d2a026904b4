// The driver's code as the port-driver model reaches it: its entry point and the routines it
// registered. Two implementations: the driver's sources compiled into this program (direct calls)
// and the shipped binary loaded into the emulated processor (sim/image/). The model calls through
// this interface only, so everything else in sim/ runs the same whichever of the two it is.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "driver/host/port_driver.h"

namespace sim {

class DriverCode {
 public:
  virtual ~DriverCode() = default;

  virtual u32 driver_entry(void* driver_object, void* registry_path) = 0;
  virtual u32 find_adapter(PHW_FIND_ADAPTER routine, void* extension, void* context, void* bus_information,
                           char* argument, PORT_CONFIGURATION_INFORMATION* config, BOOLEAN* again) = 0;
  virtual BOOLEAN initialize(PHW_INITIALIZE routine, void* extension) = 0;
  virtual BOOLEAN start_io(PHW_STARTIO routine, void* extension, SCSI_REQUEST_BLOCK* srb) = 0;
  virtual BOOLEAN interrupt(PHW_INTERRUPT routine, void* extension) = 0;
  virtual BOOLEAN reset_bus(PHW_RESET_BUS routine, void* extension, u32 path) = 0;
  virtual BOOLEAN adapter_state(PHW_ADAPTER_STATE routine, void* extension, void* context, BOOLEAN save_state) = 0;
  virtual void timer(PHW_TIMER routine, void* extension) = 0;

  // What runs ("native build", or the image's file name), for reports.
  virtual std::string name() const = 0;
  // Deepest stack use in bytes per routine, where it is measured (the emulated processor).
  virtual std::map<std::string, unsigned> stack_use() const { return {}; }
};

// The driver's sources linked into this program: each routine is called directly.
DriverCode& native_driver_code();

// The driver image in file, loaded into an emulated processor (sim/image/loaded_driver.cpp), its
// host service calls patched on first execution as Windows' VMM does (or, with
// patch_service_calls false, trapping every time). Throws std::runtime_error with a clear message
// when the file cannot be loaded.
struct Platform;
std::unique_ptr<DriverCode> load_driver_image(const std::string& file, Platform& platform,
                                              bool patch_service_calls = true);

}  // namespace sim
