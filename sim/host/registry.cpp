// The host's registry: keys, values and their enumeration.
#include "sim/host/registry.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace sim {

namespace {
bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}
}  // namespace

RegistryValue RegistryValue::string(std::string_view text) {
  RegistryValue v{kRegString, std::vector<std::uint8_t>(text.begin(), text.end())};
  v.data.push_back(0);
  return v;
}
RegistryValue RegistryValue::number(std::uint32_t n) {
  return {kRegNumber, {std::uint8_t(n), std::uint8_t(n >> 8), std::uint8_t(n >> 16), std::uint8_t(n >> 24)}};
}
RegistryValue RegistryValue::binary(std::vector<std::uint8_t> bytes) { return {kRegBinary, std::move(bytes)}; }

RegistryKey* RegistryKey::child(std::string_view n) const {
  for (const auto& c : children)
    if (same_name(c->name, n)) return c.get();
  return nullptr;
}

const RegistryValue* RegistryKey::value(std::string_view n) const {
  for (const auto& [name, v] : values)
    if (same_name(name, n)) return &v;
  return nullptr;
}

void RegistryKey::set_value(std::string_view n, RegistryValue v) {
  for (auto& [name, old] : values)
    if (same_name(name, n)) {
      old = std::move(v);
      return;
    }
  values.emplace_back(std::string(n), std::move(v));
}

Registry::Registry() {
  local_machine_.name = "HKEY_LOCAL_MACHINE";
  dyn_data_.name = "HKEY_DYN_DATA";
}

RegistryKey* Registry::root(std::uint32_t handle) const {
  if (handle == kRegLocalMachine) return const_cast<RegistryKey*>(&local_machine_);
  if (handle == kRegDynData) return const_cast<RegistryKey*>(&dyn_data_);
  return nullptr;
}

const char* Registry::root_name(std::uint32_t handle) {
  return handle == kRegLocalMachine ? "HKEY_LOCAL_MACHINE" : handle == kRegDynData ? "HKEY_DYN_DATA" : nullptr;
}

RegistryKey* Registry::resolve(std::uint32_t handle) const {
  if (RegistryKey* r = root(handle)) return r;
  auto it = handles_.find(handle);
  return it == handles_.end() ? nullptr : it->second;
}

// Follows path from a key; each component must be 1 to 255 characters.
RegistryKey* Registry::walk(RegistryKey* from, std::string_view path, bool create, std::uint32_t* error) {
  RegistryKey* key = from;
  while (!path.empty()) {
    const std::size_t cut = path.find('\\');
    const std::string_view part = path.substr(0, cut);
    path = cut == std::string_view::npos ? std::string_view{} : path.substr(cut + 1);
    if (part.empty() || part.size() > kRegMaxKeyName) {
      *error = kRegBadKey;
      return nullptr;
    }
    RegistryKey* next = key->child(part);
    if (!next) {
      if (!create) {
        *error = kRegNotFound;
        return nullptr;
      }
      key->children.push_back(std::make_unique<RegistryKey>());
      next = key->children.back().get();
      next->name = std::string(part);
    }
    key = next;
  }
  return key;
}

RegistryKey* Registry::find(std::uint32_t r, std::string_view path) const {
  RegistryKey* from = root(r);
  std::uint32_t error = 0;
  return from ? const_cast<Registry*>(this)->walk(from, path, false, &error) : nullptr;
}

RegistryKey& Registry::create(std::uint32_t r, std::string_view path) {
  RegistryKey* from = root(r);
  std::uint32_t error = 0;
  RegistryKey* key = from ? walk(from, path, true, &error) : nullptr;
  if (!key) throw std::runtime_error("registry: cannot create key '" + std::string(path) + "'");
  return *key;
}

std::optional<RegistryValue> Registry::get(std::uint32_t r, std::string_view path, std::string_view name) const {
  const RegistryKey* key = find(r, path);
  const RegistryValue* v = key ? key->value(name) : nullptr;
  return v ? std::optional<RegistryValue>(*v) : std::nullopt;
}

std::uint32_t Registry::open_key(std::uint32_t key, const char* sub_key, std::uint32_t* result, bool create) {
  RegistryKey* from = resolve(key);
  if (!from) return kRegBadHandle;
  if (!result) return kRegBadParameter;
  std::uint32_t error = kRegOk;
  RegistryKey* target = walk(from, sub_key ? std::string_view(sub_key) : std::string_view{}, create, &error);
  if (!target) return error;
  const std::uint32_t handle = next_handle_;
  next_handle_ += 4;
  handles_[handle] = target;
  *result = handle;
  return kRegOk;
}

std::uint32_t Registry::close_key(std::uint32_t key) {
  if (root(key)) return kRegOk;
  return handles_.erase(key) ? kRegOk : kRegBadHandle;
}

std::uint32_t Registry::enum_key(std::uint32_t key, std::uint32_t index, char* name, std::uint32_t size) {
  RegistryKey* k = resolve(key);
  if (!k) return kRegBadHandle;
  if (index >= k->children.size()) return kRegNoMoreItems;
  const std::string& n = k->children[index]->name;
  if (!name || n.size() + 1 > size) return kRegMoreData;
  std::memcpy(name, n.c_str(), n.size() + 1);
  return kRegOk;
}

std::uint32_t Registry::query_value(std::uint32_t key, const char* name, std::uint32_t* type, std::uint8_t* data,
                                    std::uint32_t* size) {
  RegistryKey* k = resolve(key);
  if (!k) return kRegBadHandle;
  const RegistryValue* v = k->value(name ? name : "");
  if (!v) return kRegNotFound;
  if (data && !size) return kRegBadParameter;
  const auto needed = static_cast<std::uint32_t>(v->data.size());
  if (type) *type = v->type;
  if (!data) {
    if (size) *size = needed;
    return kRegOk;
  }
  // Too small a buffer: nothing is copied; the size says what would have been needed.
  if (*size < needed) {
    *size = needed;
    return kRegMoreData;
  }
  std::copy(v->data.begin(), v->data.end(), data);
  *size = needed;
  return kRegOk;
}

std::uint32_t Registry::set_value(std::uint32_t key, const char* name, std::uint32_t type, const std::uint8_t* data,
                                  std::uint32_t size) {
  RegistryKey* k = resolve(key);
  if (!k) return kRegBadHandle;
  if (type != kRegString && type != kRegBinary && type != kRegNumber) return kRegBadParameter;
  if ((type == kRegNumber && size != 4) || (size && !data)) return kRegBadParameter;
  k->set_value(name ? name : "", RegistryValue{type, std::vector<std::uint8_t>(data, data + size)});
  return kRegOk;
}

}  // namespace sim
