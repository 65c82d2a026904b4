// The option string the port layer of Windows 95/98 hands HwFindAdapter, read from the registry
// the way that port layer reads it: the value AdapterSettings of the adapter's software key (the
// driver key below ...\Services\Class, which the INF's HKR lines write) and, only when that key
// has no such value, of the adapter's hardware key below HKEY_LOCAL_MACHINE\Enum, where Device
// Manager's "Adapter settings" field stores what the user types. The software key is the one the
// hardware key's Driver value names.
//
// The first value found decides: a string gives its text (up to its first zero byte, or all of it
// when it has none); a value of any other type gives no option string at all (a null pointer), as
// does a value found nowhere.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "sim/host/registry.h"

namespace sim {

std::optional<std::string> adapter_settings(const Registry& registry, std::string_view hardware_key);

}  // namespace sim
