// The job's outcome for people (text) and for programs (JSON, described in docs/outcome.md).
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "job.h"
#include "machine_setup.h"

namespace wrpsim {

constexpr int kOutcomeSchemaVersion = 1;

struct ReportContext {
  std::string job;  // "read", "write", "cdb", "inquiry", ...
  const Setup* setup = nullptr;
};

void PrintReport(std::FILE* out, const ReportContext& context, const JobResult& result);
// The answers of a cdb job or a single question, as sg3_utils prints them.
void PrintCommandResults(std::FILE* out, const ReportContext& context, const JobResult& result, bool hex_dump);
nlohmann::json ReportJson(const ReportContext& context, const JobResult& result);

std::string HexDump(const std::vector<std::uint8_t>& bytes);
std::string Hex(const std::vector<std::uint8_t>& bytes);
// "650 MB (620 MiB)" style sizes: decimal and binary units, both labelled.
std::string Size(std::uint64_t bytes);

}  // namespace wrpsim
