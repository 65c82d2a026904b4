// The bus timing figures in a JSON machine description: an object whose keys are the field names
// of TimingFigures (all optional, defaults as in sim/platform/timing.h), "speed_times" an object of
// speed code (decimal or "0x.." text) to nanoseconds. Unknown keys are refused.
#pragma once

#include <nlohmann/json.hpp>

#include "sim/platform/timing.h"

namespace sim {

void from_json(const nlohmann::json& j, TimingFigures& figures);
void to_json(nlohmann::json& j, const TimingFigures& figures);

}  // namespace sim
