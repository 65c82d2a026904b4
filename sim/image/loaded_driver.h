// The shipped driver image as the port-driver model's driver code: the PE file laid out by
// PeImage, run by GuestCpu. Its SCSIPORT.SYS imports are bound to traps that call the port-driver
// model's services with the arguments read from the guest stack (port_traps.cpp), its int 20h
// service calls go to the host services (host_traps.cpp), and the registered routines run from
// their addresses with the arguments pushed and a return to the port layer.
//
// Memory the port layer hands the driver is shared with the emulated processor for as long as the
// driver may use it: the adapter's extension with the port layer's record before it from
// discovery on, the configuration record and option string for the discovery call, a request's
// block, host record, fragment list, data, sense and extension from HwStartIo until the routine
// call in which it was completed ends.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "sim/port/driver_code.h"
#include "sim/image/guest_cpu.h"
#include "sim/image/pe_image.h"

namespace sim {

class LoadedDriver final : public DriverCode {
 public:
  // patch_service_calls: the first execution of each int 20h service call rewrites it into a call
  // or jump through the host's service table, as Windows' VMM does; false: every call traps.
  LoadedDriver(const std::string& file, Platform& platform, bool patch_service_calls = true);

  u32 driver_entry(void* driver_object, void* registry_path) override;
  u32 find_adapter(PHW_FIND_ADAPTER routine, void* extension, void* context, void* bus_information, char* argument,
                   PORT_CONFIGURATION_INFORMATION* config, BOOLEAN* again) override;
  BOOLEAN initialize(PHW_INITIALIZE routine, void* extension) override;
  BOOLEAN start_io(PHW_STARTIO routine, void* extension, SCSI_REQUEST_BLOCK* srb) override;
  BOOLEAN interrupt(PHW_INTERRUPT routine, void* extension) override;
  BOOLEAN reset_bus(PHW_RESET_BUS routine, void* extension, u32 path) override;
  BOOLEAN adapter_state(PHW_ADAPTER_STATE routine, void* extension, void* context, BOOLEAN save_state) override;
  void timer(PHW_TIMER routine, void* extension) override;
  std::string name() const override { return file_; }
  std::map<std::string, unsigned> stack_use() const override { return cpu_.stack_use(); }

  GuestCpu& cpu() { return cpu_; }
  const PeImage& image() const { return image_; }

  // For the traps: the registration DriverEntry passed, requests the driver returned.
  void registered(const HW_INITIALIZATION_DATA& hw) { registration_ = hw; }
  void request_returned(u32 srb) { returned_.insert(srb); }
  void all_requests_returned() { all_returned_ = true; }
  // Checks a pointer argument of a service; false (and the run ends) when the driver may not use it.
  bool usable(const char* service, const char* argument, u32 address, u32 length);
  // A NUL-terminated string argument (null allowed when nullable).
  bool usable_string(const char* service, const char* argument, u32 address, bool nullable);

 private:
  using Range = std::pair<u32, u32>;
  u32 run(const std::string& routine, const void* address, std::initializer_list<u32> args);
  void share(std::vector<Range>& into, const void* p, u32 size);
  void unshare(std::vector<Range>& ranges);
  void release_returned();
  std::string describe(u32 address) const;

  std::string file_;
  PeImage image_;
  GuestCpu cpu_;
  std::optional<HW_INITIALIZATION_DATA> registration_;
  std::set<void*> adapters_;                      // extensions shared from discovery on
  std::map<u32, std::vector<Range>> requests_;    // by request block address
  std::set<u32> returned_;
  bool all_returned_ = false;
};

// Binds every import of the image to its trap; throws ImageError for one the port layer lacks.
void bind_port_services(LoadedDriver& driver, PeImage& image);
// Connects the int 20h service-call trap to the host services; patch_calls: as Windows' VMM,
// patch each call site on its first execution.
void connect_host_services(LoadedDriver& driver, bool patch_calls);

}  // namespace sim
