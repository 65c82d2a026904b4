// The option string from the adapter's registry keys (adapter_settings.h).
#include "sim/port/adapter_settings.h"

#include <algorithm>

#include "sim/host/inf_file.h"

namespace sim {

namespace {
constexpr const char* kValue = "AdapterSettings";

const RegistryValue* software_value(const Registry& registry, const RegistryKey& hardware) {
  const RegistryValue* driver = hardware.value("Driver");
  if (!driver || driver->type != kRegString) return nullptr;
  const std::string name(driver->data.begin(), std::find(driver->data.begin(), driver->data.end(), 0));
  if (name.empty()) return nullptr;
  const RegistryKey* software = registry.find(kRegLocalMachine, std::string(kClassBranch) + "\\" + name);
  return software ? software->value(kValue) : nullptr;
}
}  // namespace

std::optional<std::string> adapter_settings(const Registry& registry, std::string_view hardware_key) {
  const RegistryKey* hardware = registry.find(kRegLocalMachine, hardware_key);
  if (!hardware) return std::nullopt;
  const RegistryValue* v = software_value(registry, *hardware);
  if (!v) v = hardware->value(kValue);
  if (!v || v->type != kRegString) return std::nullopt;
  return std::string(v->data.begin(), std::find(v->data.begin(), v->data.end(), 0));
}

}  // namespace sim
