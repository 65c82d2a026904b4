// The job's outcome for people (text) and for programs (JSON).
#pragma once

#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

#include "job.h"

namespace wrpsim {

void PrintReport(std::FILE* out, const std::string& machine_name, const JobResult& result);
nlohmann::json ReportJson(const std::string& machine_name, const JobResult& result);

}  // namespace wrpsim
