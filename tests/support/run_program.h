// Runs a program with arguments, its standard output and error captured, and kills it when it
// runs past a time limit (a test of a tool must not hang on the tool).
#pragma once

#include <string>
#include <vector>

namespace test {

struct ProgramResult {
  int exit_code = -1;  // -1: killed by a signal or the time limit
  bool timed_out = false;
  std::string out, err;
};

ProgramResult RunProgram(const std::string& program, const std::vector<std::string>& args, int limit_seconds = 120,
                         const std::string& folder = "");

}  // namespace test
