// Reading host services and controllers from a JSON machine description.
#include "sim/host/host_json.h"

#include <limits>
#include <stdexcept>
#include <string>

namespace sim {

namespace {

using nlohmann::json;

// Reads an unsigned whole number that must fit T. Negative and fractional JSON numbers are not of
// the unsigned kind and end in the last branch's error. `what` names the field in each message.
template <class T>
T number(const json& v, const std::string& what) {
  std::uint64_t n = 0;
  if (v.is_number_unsigned()) {
    n = v.get<std::uint64_t>();
  } else if (v.is_string()) {
    const std::string text = v.get<std::string>();
    std::size_t used = 0;
    try {
      // Base 0 lets the prefix choose the base: "0x3E0" is 992, "992" is the same, and a leading 0
      // means octal, so "010" is 8.
      n = std::stoull(text, &used, 0);
    } catch (const std::exception&) {
      // Makes `used` differ from the length of a text that failed to parse, so the test below
      // refuses it, including one too large for 64 bits. An empty text has length 0 too and needs
      // its own test. Text with a tail, such as "12ab", fails because only 2 of 4 characters were
      // used.
      used = 0;
    }
    if (text.empty() || used != text.size()) throw std::invalid_argument(what + ": bad number \"" + text + "\"");
  } else {
    throw std::invalid_argument(what + ": expected a whole number from 0 to " +
                                std::to_string(std::uint64_t{std::numeric_limits<T>::max()}));
  }
  // Tested before the cast, which would otherwise cut the value silently: 300 for a byte field
  // would become 44.
  if (n > std::numeric_limits<T>::max()) {
    throw std::invalid_argument(what + ": " + std::to_string(n) + " is out of range: expected a number from 0 to " +
                                std::to_string(std::uint64_t{std::numeric_limits<T>::max()}));
  }
  return static_cast<T>(n);
}

// Takes JSON booleans only; 0, 1 and "true" as text are refused.
bool flag(const json& v, const std::string& what) {
  if (!v.is_boolean()) throw std::invalid_argument(what + ": expected true or false");
  return v.get<bool>();
}

// For lists of structs or text. Each item is converted by the from_json overload for its type, so
// a bad field inside an item stops the whole list. An item of the wrong basic type raises the JSON
// library's own exception, not std::invalid_argument.
template <class T>
std::vector<T> list(const json& v, const std::string& what) {
  if (!v.is_array()) throw std::invalid_argument(what + ": expected a list");
  std::vector<T> out;
  for (const json& item : v) out.push_back(item.get<T>());
  return out;
}

// Unlike list, passes each item through number, so items may be text such as "0xD9000" and are
// range-checked. An error names the list, not the item's place in it.
template <class T>
std::vector<T> numbers(const json& v, const std::string& what) {
  if (!v.is_array()) throw std::invalid_argument(what + ": expected a list");
  std::vector<T> out;
  for (const json& item : v) out.push_back(number<T>(item, what));
  return out;
}

// Calls field(key, value) for each key; refuses keys it does not know.
template <class F>
void fields(const json& j, const char* what, std::initializer_list<const char*> known, F&& field) {
  if (!j.is_object()) throw std::invalid_argument(std::string(what) + ": expected an object");
  // Visits keys in the JSON object's sorted order, not as written in the file, so handlers must
  // not rely on one field coming before another. Each key is checked just before its handler runs;
  // when one is refused, earlier fields may already be set.
  for (auto it = j.begin(); it != j.end(); ++it) {
    bool ok = false;
    // A new field needs both an entry in `known` and a branch in the handler. With the entry
    // alone, most handlers here would accept the key and do nothing with it.
    for (const char* k : known) ok = ok || it.key() == k;
    if (!ok) throw std::invalid_argument(std::string(what) + ": unknown field \"" + it.key() + "\"");
    field(it.key(), it.value());
  }
}

}  // namespace

// Fields absent from the JSON keep the value already in `c`, which is how the declared defaults
// survive. The same holds for the overloads below.
void from_json(const json& j, HostConfig& c) {
  fields(j, "host", {"registry", "devnodes", "refuse_mapping", "socket_services"}, [&](const std::string& k, const json& v) {
    if (k == "registry") {
      if (v.is_string()) {
        c.registry = v.get<std::string>();
      } else {
        // The loop appends, so text already in the field has to go first. Each list item gets its
        // own line end.
        c.registry.clear();
        for (const std::string& line : list<std::string>(v, "host.registry")) c.registry += line + "\n";
      }
    } else if (k == "devnodes") {
      c.devnodes = list<DevNodeConfig>(v, "host.devnodes");
    } else if (k == "refuse_mapping") {
      c.refuse_mapping = numbers<std::uint32_t>(v, "host.refuse_mapping");
    } else {
      // Only socket_services can get here, as fields has refused unknown keys. A key added to the
      // list above needs its branch before this one.
      c.socket_services = v.get<SocketServicesConfig>();
    }
  });
}

void from_json(const json& j, DevNodeConfig& c) {
  fields(j, "devnode", {"devnode", "result", "memory"}, [&](const std::string& k, const json& v) {
    if (k == "devnode") c.devnode = number<std::uint32_t>(v, "devnode");
    if (k == "result") c.result = number<std::uint32_t>(v, "devnode.result");
    if (k == "memory") {
      if (!v.is_array()) throw std::invalid_argument("devnode.memory: expected a list");
      // A given list replaces the windows rather than adding to them.
      c.memory.clear();
      for (const json& m : v) {
        // Made anew for each item, so a window without "size" gets the declared 0x1000 and nothing
        // carries over from the window before.
        DevNodeConfig::MemoryWindow w;
        fields(m, "devnode.memory", {"base", "size"}, [&](const std::string& mk, const json& mv) {
          (mk == "base" ? w.base : w.size) = number<std::uint32_t>(mv, "devnode.memory." + mk);
        });
        c.memory.push_back(w);
      }
    }
  });
}

// "adapters" replaces the whole list, and each adapter starts from its own defaults.
void from_json(const json& j, SocketServicesConfig& c) {
  fields(j, "socket_services", {"present", "entry_point", "adapters"}, [&](const std::string& k, const json& v) {
    if (k == "present") c.present = flag(v, "socket_services.present");
    if (k == "entry_point") c.entry_point = number<std::uint32_t>(v, "socket_services.entry_point");
    if (k == "adapters") c.adapters = list<SocketAdapterConfig>(v, "socket_services.adapters");
  });
}

void from_json(const json& j, SocketAdapterConfig& c) {
  fields(j, "adapter", {"windows", "reported_windows", "ss_info_fails", "inquire_fails"},
         [&](const std::string& k, const json& v) {
           if (k == "windows") c.windows = list<SocketWindowConfig>(v, "adapter.windows");
           // Not compared with the length of "windows": an adapter can report a different number
           // of windows than it has.
           if (k == "reported_windows") c.reported_windows = number<std::uint8_t>(v, "adapter.reported_windows");
           if (k == "ss_info_fails") c.ss_info_fails = flag(v, "adapter.ss_info_fails");
           if (k == "inquire_fails") c.inquire_fails = flag(v, "adapter.inquire_fails");
         });
}

void from_json(const json& j, SocketWindowConfig& c) {
  fields(j, "window",
         {"socket", "state", "base_as_address", "base", "size", "speed", "accepted_speeds", "get_window_fails",
          "set_window_fails"},
         [&](const std::string& k, const json& v) {
           // Built once per key, so errors name the exact field, such as "window.speed".
           const std::string what = "window." + k;
           if (k == "socket") c.socket = number<std::uint8_t>(v, what);
           if (k == "state") c.state = number<std::uint8_t>(v, what);
           if (k == "base_as_address") c.base_as_address = flag(v, what);
           if (k == "base") c.base = number<std::uint32_t>(v, what);
           if (k == "size") c.size = number<std::uint32_t>(v, what);
           if (k == "speed") c.speed = number<std::uint8_t>(v, what);
           if (k == "accepted_speeds") c.accepted_speeds = numbers<std::uint8_t>(v, what);
           // This and set_window_fails are byte values, not true or false like the adapter's two
           // failure switches.
           if (k == "get_window_fails") c.get_window_fails = number<std::uint8_t>(v, what);
           if (k == "set_window_fails") c.set_window_fails = number<std::uint8_t>(v, what);
         });
}

// The ends are range-checked as 16-bit values only; nothing here requires start to be at or below
// end.
void from_json(const json& j, ExcaIoWindow& c) {
  fields(j, "io window", {"enabled", "start", "end", "wait_states"}, [&](const std::string& k, const json& v) {
    if (k == "enabled") c.enabled = flag(v, "io.enabled");
    if (k == "start") c.start = number<std::uint16_t>(v, "io.start");
    if (k == "end") c.end = number<std::uint16_t>(v, "io.end");
    if (k == "wait_states") c.wait_states = flag(v, "io.wait_states");
  });
}

void from_json(const json& j, ExcaSocketConfig& c) {
  fields(j, "socket", {"io", "memory0_end_high", "timing0", "timing1", "registers"}, [&](const std::string& k, const json& v) {
    if (k == "io") {
      // The size test guards the indexing below, as a socket has two I/O windows. A shorter list
      // leaves the remaining window as it was.
      if (!v.is_array() || v.size() > 2) throw std::invalid_argument("socket.io: expected a list of up to two windows");
      for (std::size_t i = 0; i < v.size(); ++i) c.io[i] = v[i].get<ExcaIoWindow>();
    }
    if (k == "memory0_end_high") c.memory0_end_high = number<std::uint8_t>(v, "socket.memory0_end_high");
    // Only 24 bits are kept, and higher ones are dropped without an error: 0x12345678 becomes
    // 0x345678. timing1 is treated alike.
    if (k == "timing0") c.timing0 = number<std::uint32_t>(v, "socket.timing0") & 0xFFFFFF;
    if (k == "timing1") c.timing1 = number<std::uint32_t>(v, "socket.timing1") & 0xFFFFFF;
    if (k == "registers") {
      if (!v.is_object()) throw std::invalid_argument("socket.registers: expected an object of index to value");
      for (auto it = v.begin(); it != v.end(); ++it) {
        // JSON keys are text, so the key is wrapped as a JSON value for number to parse: "0x3A"
        // and "58" both give index 58. Two spellings of one index are separate keys, and the one
        // later in sorted order wins.
        const auto index = number<std::uint8_t>(json(it.key()), "socket.registers index");
        // A byte can go up to 255, so the index needs this further bound before it is used.
        if (index >= exca::kRegisters) throw std::invalid_argument("socket.registers: index above 0x3F");
        c.registers[index] = number<std::uint8_t>(it.value(), "socket.registers value");
      }
    }
  });
}

void from_json(const json& j, PcicConfig& c) {
  fields(j, "controller", {"index_port", "identification", "cirrus", "cirrus_revision", "socket"},
         [&](const std::string& k, const json& v) {
           if (k == "index_port") c.index_port = number<std::uint16_t>(v, "controller.index_port");
           if (k == "identification") c.identification = number<std::uint8_t>(v, "controller.identification");
           if (k == "cirrus") c.cirrus = flag(v, "controller.cirrus");
           // Taken whether or not "cirrus" is true; the two fields are not checked against each
           // other.
           if (k == "cirrus_revision") c.cirrus_revision = number<std::uint8_t>(v, "controller.cirrus_revision");
           if (k == "socket") {
             // Same rule as for the I/O windows: at most two, and a missing second socket keeps
             // its settings.
             if (!v.is_array() || v.size() > 2) throw std::invalid_argument("controller.socket: expected up to two sockets");
             for (std::size_t i = 0; i < v.size(); ++i) c.socket[i] = v[i].get<ExcaSocketConfig>();
           }
         });
}

void from_json(const json& j, MappedControllerConfig& c) {
  fields(j, "mapped controller", {"physical", "identification_byte", "identification", "socket"},
         [&](const std::string& k, const json& v) {
           if (k == "physical") c.physical = number<std::uint32_t>(v, "mapped.physical");
           if (k == "identification_byte") c.identification_byte = number<std::uint8_t>(v, "mapped.identification_byte");
           if (k == "identification") c.identification = number<std::uint8_t>(v, "mapped.identification");
           // A single object here, not a list as in the controller above.
           if (k == "socket") c.socket = v.get<ExcaSocketConfig>();
         });
}

}  // namespace sim
