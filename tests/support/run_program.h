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

// program is looked up on PATH when it has no slash. With send_signal, that signal is sent once
// signal_after_ms have passed (a user's Ctrl-C).
ProgramResult RunProgram(const std::string& program, const std::vector<std::string>& args, int limit_seconds = 120,
                         const std::string& folder = "", int send_signal = 0, int signal_after_ms = 0);

}  // namespace test
