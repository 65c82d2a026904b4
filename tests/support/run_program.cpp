/*
 * A child process runs with its output sent to two temporary files while the parent polls for its
 * exit, sends the optional signal and enforces the time limit. The files are read back once the
 * child has been reaped.
 */
#include "support/run_program.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

namespace test {

namespace {

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

ProgramResult RunProgram(const std::string& program, const std::vector<std::string>& args, int limit_seconds,
                         const std::string& folder, int send_signal, int signal_after_ms) {
  char out_name[] = "/tmp/run_program_out_XXXXXX", err_name[] = "/tmp/run_program_err_XXXXXX";
  // Files take output of any length, where a pipe nobody drains would fill up and block the child.
  const int out_fd = ::mkstemp(out_name), err_fd = ::mkstemp(err_name);
  ProgramResult result;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out_fd, STDOUT_FILENO);
    ::dup2(err_fd, STDERR_FILENO);
    const int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, STDIN_FILENO);
    // The folder changes before the exec, so a relative program path containing a slash is
    // resolved from there. Failure gives 127, the same code as a failed exec.
    if (!folder.empty() && ::chdir(folder.c_str()) != 0) ::_exit(127);
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execvp(program.c_str(), argv.data());
    ::_exit(127);
  }
  int status = 0;
  const auto started = std::chrono::steady_clock::now();
  const auto deadline = started + std::chrono::seconds(limit_seconds);
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (send_signal && std::chrono::steady_clock::now() > started + std::chrono::milliseconds(signal_after_ms)) {
      ::kill(pid, send_signal);
      // Cleared so that later rounds of the loop do not send the signal again.
      send_signal = 0;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      result.timed_out = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // A child ended by a signal has no exit code, so the result keeps its initial value, as it does
  // after a timeout.
  if (!result.timed_out && WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  ::close(out_fd);
  ::close(err_fd);
  result.out = Slurp(out_name);
  result.err = Slurp(err_name);
  ::unlink(out_name);
  ::unlink(err_name);
  return result;
}

}  // namespace test
