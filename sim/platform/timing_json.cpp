// Reading the bus timing figures of a JSON machine description.
#include "sim/platform/timing_json.h"

#include <stdexcept>
#include <string>

namespace sim {

namespace {

template <class F>
void each_field(TimingFigures& f, F&& visit) {
  visit("bus_clock", f.bus_clock);
  visit("io_cycle_clocks", f.io_cycle_clocks);
  visit("io_wait_clocks", f.io_wait_clocks);
  visit("io_split_clocks", f.io_split_clocks);
  visit("memory_setup_clocks", f.memory_setup_clocks);
  visit("memory_wait_clocks", f.memory_wait_clocks);
  visit("min_cycle_clocks", f.min_cycle_clocks);
  visit("cirrus_clock", f.cirrus_clock);
  visit("access_overhead", f.access_overhead);
  visit("service_call", f.service_call);
  visit("other_io_access", f.other_io_access);
  visit("other_memory_access", f.other_memory_access);
}

std::uint8_t speed_code(const std::string& text) {
  std::size_t used = 0;
  const unsigned long v = std::stoul(text, &used, 0);
  if (used != text.size() || v > 0xFF) throw std::invalid_argument("timing: bad speed code \"" + text + "\"");
  return static_cast<std::uint8_t>(v);
}

}  // namespace

void from_json(const nlohmann::json& j, TimingFigures& figures) {
  if (!j.is_object()) throw std::invalid_argument("timing: expected an object");
  for (auto it = j.begin(); it != j.end(); ++it) {
    bool known = it.key() == "speed_times";
    each_field(figures, [&](const char* name, auto& field) {
      if (it.key() != name) return;
      known = true;
      field = it.value().get<std::remove_reference_t<decltype(field)>>();
    });
    if (!known) throw std::invalid_argument("timing: unknown field \"" + it.key() + "\"");
  }
  if (auto st = j.find("speed_times"); st != j.end()) {
    figures.speed_times.clear();
    for (auto it = st->begin(); it != st->end(); ++it) figures.speed_times[speed_code(it.key())] = it.value().get<Nanos>();
  }
}

void to_json(nlohmann::json& j, const TimingFigures& figures) {
  j = nlohmann::json::object();
  TimingFigures copy = figures;
  each_field(copy, [&](const char* name, auto& field) { j[name] = field; });
  nlohmann::json st = nlohmann::json::object();
  for (const auto& [code, ns] : figures.speed_times) st[std::to_string(code)] = ns;
  j["speed_times"] = st;
}

}  // namespace sim
