/*
 * Calls the driver's routines directly, as code built into the same program. DriverEntry is called
 * by name; the other routines come in as pointers on each call, so nothing has to be registered
 * here first. Arguments and results pass through unchanged, and no call leaves any state behind.
 */
#include "sim/driver_code.h"

#include "driver/host/driver_entry.h"

namespace sim {

namespace {
class NativeDriverCode final : public DriverCode {
 public:
  u32 driver_entry(void* driver_object, void* registry_path) override {
    return DriverEntry(driver_object, registry_path);
  }
  u32 find_adapter(PHW_FIND_ADAPTER routine, void* extension, void* context, void* bus_information, char* argument,
                   PORT_CONFIGURATION_INFORMATION* config, BOOLEAN* again) override {
    return routine(extension, context, bus_information, argument, config, again);
  }
  BOOLEAN initialize(PHW_INITIALIZE routine, void* extension) override { return routine(extension); }
  BOOLEAN start_io(PHW_STARTIO routine, void* extension, SCSI_REQUEST_BLOCK* srb) override {
    return routine(extension, srb);
  }
  BOOLEAN interrupt(PHW_INTERRUPT routine, void* extension) override { return routine(extension); }
  BOOLEAN reset_bus(PHW_RESET_BUS routine, void* extension, u32 path) override { return routine(extension, path); }
  BOOLEAN adapter_state(PHW_ADAPTER_STATE routine, void* extension, void* context, BOOLEAN save_state) override {
    return routine(extension, context, save_state);
  }
  void timer(PHW_TIMER routine, void* extension) override { routine(extension); }
  std::string name() const override { return "native build"; }
};
}  // namespace

// The object is made on the first call and lives until the program ends. Callers share this one
// instance and must not delete it.
DriverCode& native_driver_code() {
  static NativeDriverCode code;
  return code;
}

}  // namespace sim
