// The shipped driver image as driver code: loading it and calling its routines.
#include "sim/image/loaded_driver.h"

#include <fmt/format.h>

#include <cstring>

#include "sim/platform/platform.h"
#include "sim/port/port_driver.h"

namespace sim {

namespace {
// Runs a PE driver's routines on an emulated processor and opens host memory to it piece by piece.
// Host addresses double as the driver's addresses, cut to 32 bits, so whatever is handed over must
// lie below 4 GiB. start_io files a request's shared ranges under its block address; the service
// traps mark addresses as returned while a routine runs, and the marks are acted on once the
// routine is back. The registration supplies the extension sizes, so driver_entry has to come
// before find_adapter and start_io.
u32 addr(const void* p) { return static_cast<u32>(reinterpret_cast<std::uintptr_t>(p)); }

std::string base_name(const std::string& path) {
  const auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}
}  // namespace

std::unique_ptr<DriverCode> load_driver_image(const std::string& file, Platform& platform, bool patch_service_calls) {
  return std::make_unique<LoadedDriver>(file, platform, patch_service_calls);
}

LoadedDriver::LoadedDriver(const std::string& file, Platform& platform, bool patch_service_calls)
    : file_(base_name(file)), image_(PeImage::read_file(file), base_name(file)), cpu_(platform) {
  cpu_.map_host(image_.base(), image_.size());
  for (const ImageSection& s : image_.sections())
    if (s.executable) {
      cpu_.watch_string_moves(s.start, s.size);
      cpu_.bound_code(s.start, s.size);
    }
  // Both callbacks capture this, so the object must stay where it was built; cpu_ is a member and
  // does not outlive it.
  cpu_.name_address = [this](u32 a) { return describe(a); };
  cpu_.on_fault = [this](const std::string& message) {
    if (PortDriver* port = PortDriver::installed()) port->fault(fmt::format("driver image {}: {}", file_, message));
  };
  bind_port_services(*this, image_);
  connect_host_services(*this, patch_service_calls);
}

// Code addresses as the image's own listing shows them (its preferred base), so that a fault can
// be looked up in objdump's disassembly of the file.
std::string LoadedDriver::describe(u32 address) const {
  if (!image_.contains(address)) return {};
  // For an image preferring 0x10000 but loaded at 0x500000, address 0x501234 is shown as 0x11234.
  const u32 at = address - image_.base() + image_.preferred_base();
  for (const ImageSection& s : image_.sections())
    if (address >= s.start && address - s.start < s.size) return fmt::format("({} {:#x} in {})", file_, at, s.name);
  return fmt::format("({} {:#x})", file_, at);
}

bool LoadedDriver::usable(const char* service, const char* argument, u32 address, u32 length) {
  // An empty buffer passes with any address, null included, since no byte of it will be touched.
  if (length == 0 || cpu_.reachable(address, length)) return true;
  cpu_.fault(fmt::format("{}: argument {} = {:#x} ({} bytes) is not memory the driver may use", service, argument,
                         address, length));
  return false;
}

bool LoadedDriver::usable_string(const char* service, const char* argument, u32 address, bool nullable) {
  if (address == 0 && nullable) return true;
  // Reachability is tested anew for each byte before it is read, so the search for the NUL cannot
  // run out of shared memory on the host side.
  for (u32 a = address; cpu_.reachable(a, 1); ++a)
    if (*reinterpret_cast<const char*>(static_cast<std::uintptr_t>(a)) == '\0') return true;
  cpu_.fault(fmt::format("{}: argument {} = {:#x} is no string in memory the driver may use", service, argument, address));
  return false;
}

void LoadedDriver::share(std::vector<Range>& into, const void* p, u32 size) {
  // Absent pieces are neither shared nor recorded, which lets callers pass optional pointers and
  // zero lengths unchecked.
  if (!p || !size) return;
  cpu_.share(addr(p), size);
  into.emplace_back(addr(p), size);
}

void LoadedDriver::unshare(std::vector<Range>& ranges) {
  for (const auto& [start, size] : ranges) cpu_.unshare(start, size);
  ranges.clear();
}

// Runs after the routine has returned, not when the request is reported complete: the driver may
// still touch the block between the two.
void LoadedDriver::release_returned() {
  for (auto it = requests_.begin(); it != requests_.end();) {
    if (all_returned_ || returned_.count(it->first)) {
      unshare(it->second);
      it = requests_.erase(it);
    } else {
      ++it;
    }
  }
  returned_.clear();
  all_returned_ = false;
}

u32 LoadedDriver::run(const std::string& routine, const void* address, std::initializer_list<u32> args) {
  const u32 result = cpu_.call(routine, addr(address), args);
  release_returned();
  return result;
}

u32 LoadedDriver::driver_entry(void* driver_object, void* registry_path) {
  // The entry point is already an address in the image, so this bypasses run() and repeats its
  // release step.
  const u32 result = cpu_.call("DriverEntry", image_.entry(), {addr(driver_object), addr(registry_path)});
  release_returned();
  return result;
}

u32 LoadedDriver::find_adapter(PHW_FIND_ADAPTER routine, void* extension, void* context, void* bus_information,
                               char* argument, PORT_CONFIGURATION_INFORMATION* config, BOOLEAN* again) {
  // The extension (with the port layer's record before it) stays the driver's for good.
  if (adapters_.insert(extension).second) {
    // insert() succeeds once per extension, so a repeated discovery call does not share it again.
    // Without a registration just the port record is shared.
    const u32 size = registration_ ? registration_->DeviceExtensionSize : 0;
    cpu_.share(addr(extension) - kPortRecordBytes, kPortRecordBytes + size);
  }
  std::vector<Range> call;
  share(call, config, sizeof(PORT_CONFIGURATION_INFORMATION));
  if (config && config->AccessRanges) share(call, config->AccessRanges, config->NumberOfAccessRanges * sizeof(ACCESS_RANGE));
  if (argument) share(call, argument, static_cast<u32>(std::strlen(argument)) + 1);
  share(call, again, sizeof(BOOLEAN));
  // The destructor withdraws the call's ranges after run() has produced the result, and also if
  // run() throws. It is declared after call, so the vector still exists then.
  struct Unshare {
    LoadedDriver& d;
    std::vector<Range>& r;
    ~Unshare() { d.unshare(r); }
  } unshare_after{*this, call};
  return run("HwFindAdapter", reinterpret_cast<const void*>(routine),
             {addr(extension), addr(context), addr(bus_information), addr(argument), addr(config), addr(again)});
}

BOOLEAN LoadedDriver::initialize(PHW_INITIALIZE routine, void* extension) {
  return static_cast<BOOLEAN>(run("HwInitialize", reinterpret_cast<const void*>(routine), {addr(extension)}));
}

BOOLEAN LoadedDriver::start_io(PHW_STARTIO routine, void* extension, SCSI_REQUEST_BLOCK* srb) {
  // The key is the same block address that request_returned() receives, which is how
  // release_returned() finds the entry.
  auto& ranges = requests_[addr(srb)];
  unshare(ranges);  // offered again (after BUSY): shared afresh
  share(ranges, srb, sizeof(SCSI_REQUEST_BLOCK) + sizeof(u32));
  if (HostRequest* host = HostRequestOf(srb)) {
    share(ranges, host, sizeof(HostRequest));
    share(ranges, host->Device, sizeof(HostDeviceRecord));
    if (host->FragmentList) {
      // A zero Count ends the list, and that entry is shared too: three fragments make four
      // entries. The search gives up at 4096.
      u32 count = 0;
      while (count < 4096 && host->FragmentList[count].Count) ++count;
      share(ranges, host->FragmentList, (count + 1) * sizeof(HostFragment));
    }
  }
  share(ranges, srb->DataBuffer, srb->DataTransferLength);
  share(ranges, srb->SenseInfoBuffer, srb->SenseInfoBufferLength);
  share(ranges, srb->SrbExtension, registration_ ? registration_->SrbExtensionSize : 0);
  // If the request completes inside this call, run() erases its entry, so ranges must not be used
  // afterwards.
  return static_cast<BOOLEAN>(run("HwStartIo", reinterpret_cast<const void*>(routine), {addr(extension), addr(srb)}));
}

BOOLEAN LoadedDriver::interrupt(PHW_INTERRUPT routine, void* extension) {
  return static_cast<BOOLEAN>(run("HwInterrupt", reinterpret_cast<const void*>(routine), {addr(extension)}));
}

BOOLEAN LoadedDriver::reset_bus(PHW_RESET_BUS routine, void* extension, u32 path) {
  return static_cast<BOOLEAN>(run("HwResetBus", reinterpret_cast<const void*>(routine), {addr(extension), path}));
}

BOOLEAN LoadedDriver::adapter_state(PHW_ADAPTER_STATE routine, void* extension, void* context, BOOLEAN save_state) {
  return static_cast<BOOLEAN>(run("HwAdapterState", reinterpret_cast<const void*>(routine),
                                  {addr(extension), addr(context), save_state}));
}

void LoadedDriver::timer(PHW_TIMER routine, void* extension) {
  // The routine yields no result to pass on, but run() still releases the requests it completed.
  run("timer routine", reinterpret_cast<const void*>(routine), {addr(extension)});
}

}  // namespace sim
