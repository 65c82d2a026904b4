// The host's registry: the roots HKEY_LOCAL_MACHINE and HKEY_DYN_DATA, keys whose sub-keys
// enumerate in the order they were created, and values of type 1 (string), 3 (binary) and
// 4 (32-bit number). Names compare without regard to letter case, as on the real host.
// The handle calls are what the VMM registry services do; the path calls seed and inspect it.
// Loads from and saves to REGEDIT4 text (registry_file.cpp).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

constexpr std::uint32_t kRegLocalMachine = 0x80000002;
constexpr std::uint32_t kRegDynData = 0x80000006;

constexpr std::uint32_t kRegString = 1;
constexpr std::uint32_t kRegBinary = 3;
constexpr std::uint32_t kRegNumber = 4;

// Error codes the registry services answer.
constexpr std::uint32_t kRegOk = 0;
constexpr std::uint32_t kRegNotFound = 2;
constexpr std::uint32_t kRegBadHandle = 6;
constexpr std::uint32_t kRegBadParameter = 87;
constexpr std::uint32_t kRegMoreData = 234;
constexpr std::uint32_t kRegNoMoreItems = 259;
constexpr std::uint32_t kRegBadKey = 1010;

constexpr std::size_t kRegMaxKeyName = 255;

struct RegistryValue {
  std::uint32_t type = kRegBinary;
  std::vector<std::uint8_t> data;

  static RegistryValue string(std::string_view text);  // stored with its terminating zero
  static RegistryValue number(std::uint32_t v);
  static RegistryValue binary(std::vector<std::uint8_t> bytes);
  bool operator==(const RegistryValue&) const = default;
};

struct RegistryKey {
  std::string name;
  std::vector<std::unique_ptr<RegistryKey>> children;           // in creation order
  std::vector<std::pair<std::string, RegistryValue>> values;    // in creation order

  RegistryKey* child(std::string_view n) const;
  const RegistryValue* value(std::string_view n) const;
  void set_value(std::string_view n, RegistryValue v);
};

class Registry {
 public:
  Registry();

  // ---- Paths: "SOFTWARE\\RVQ\\WRP2718" below a root ----
  RegistryKey* find(std::uint32_t root, std::string_view path) const;
  RegistryKey& create(std::uint32_t root, std::string_view path);  // throws on a bad name
  void set(std::uint32_t root, std::string_view path, std::string_view name, RegistryValue v) {
    create(root, path).set_value(name, std::move(v));
  }
  std::optional<RegistryValue> get(std::uint32_t root, std::string_view path, std::string_view name) const;
  RegistryKey* root(std::uint32_t handle) const;
  static const char* root_name(std::uint32_t handle);

  // ---- Handles: the VMM registry services ----
  std::uint32_t open_key(std::uint32_t key, const char* sub_key, std::uint32_t* result, bool create);
  std::uint32_t close_key(std::uint32_t key);
  std::uint32_t enum_key(std::uint32_t key, std::uint32_t index, char* name, std::uint32_t size);
  std::uint32_t query_value(std::uint32_t key, const char* name, std::uint32_t* type, std::uint8_t* data,
                            std::uint32_t* size);
  std::uint32_t set_value(std::uint32_t key, const char* name, std::uint32_t type, const std::uint8_t* data,
                          std::uint32_t size);
  // Handles opened and not yet closed (root keys never count).
  std::size_t open_handles() const { return handles_.size(); }

  // ---- REGEDIT4 text ----
  // Adds the keys and values of a .reg text; throws std::runtime_error naming the line at fault.
  void import_reg(std::string_view text);
  std::string export_reg() const;

 private:
  RegistryKey* resolve(std::uint32_t handle) const;
  RegistryKey* walk(RegistryKey* from, std::string_view path, bool create, std::uint32_t* error);

  RegistryKey local_machine_, dyn_data_;
  std::map<std::uint32_t, RegistryKey*> handles_;
  std::uint32_t next_handle_ = 0x1000;
};

}  // namespace sim
