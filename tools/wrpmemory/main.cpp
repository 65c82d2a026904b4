// wrpmemory: the peak memory of wrpsim reading generated discs of growing size, plain and with
// --trace and --timeline, each run in a child process whose peak resident size the kernel reports.
// The trace and the timeline are written as the run goes, so a traced run must not need more
// memory for a longer disc than a plain one does. A benchmark: it prints figures, asserts nothing.
#include <fmt/format.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

struct Run {
  long peak_kb = -1;
  double trace_mb = 0, timeline_mb = 0;
};

double MegabytesOf(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? static_cast<double>(st.st_size) / 1e6 : 0;
}

Run RunTool(const std::string& tool, unsigned blocks, bool traced, const std::string& dir) {
  const std::string trace = dir + "/trace.txt", timeline = dir + "/run.vcd";
  std::vector<std::string> args = {tool, "-q", "--force", "--blocks", std::to_string(blocks)};  // its own folder
  if (traced) args.insert(args.end(), {"--trace", trace, "--timeline", timeline});
  std::fflush(stdout);  // the child must not write this process's pending output again
  const pid_t child = fork();
  if (child == 0) {
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (!freopen("/dev/null", "w", stdout)) _exit(127);
    execv(tool.c_str(), argv.data());
    _exit(127);
  }
  Run r;
  int status = 0;
  struct rusage usage {};
  if (child > 0 && wait4(child, &status, 0, &usage) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    r.peak_kb = usage.ru_maxrss;
    if (traced) {
      r.trace_mb = MegabytesOf(trace);
      r.timeline_mb = MegabytesOf(timeline);
    }
  }
  return r;
}

}  // namespace

int main(int, char** argv) {
  const std::filesystem::path self = std::filesystem::canonical("/proc/self/exe");
  const std::string tool = (self.parent_path().parent_path() / "wrpsim" / "wrpsim").string();
  char pattern[] = "/tmp/wrpmemory.XXXXXX";
  const char* dir = mkdtemp(pattern);
  if (!dir) {
    fmt::print(stderr, "{}: no temporary folder\n", argv[0]);
    return 2;
  }
  fmt::print("Peak resident memory of {} reading a generated disc (MB = 10^6 bytes)\n\n", tool);
  fmt::print("{:>8} {:>10} {:>11} {:>10} {:>12}\n", "disc MB", "plain MB", "traced MB", "trace MB", "timeline MB");
  int status = 0;
  for (unsigned mb : {4u, 16u, 64u, 256u}) {
    const unsigned blocks = mb * 1024 * 1024 / 2048;
    const Run plain = RunTool(tool, blocks, false, dir);
    const Run traced = RunTool(tool, blocks, true, dir);
    if (plain.peak_kb < 0 || traced.peak_kb < 0) {
      fmt::print(stderr, "wrpmemory: wrpsim failed on a {} MB disc\n", mb);
      status = 1;
      continue;
    }
    fmt::print("{:>8} {:>10.1f} {:>11.1f} {:>10.2f} {:>12.2f}\n", mb, plain.peak_kb / 1024.0 * 1.048576,
               traced.peak_kb / 1024.0 * 1.048576, traced.trace_mb, traced.timeline_mb);
  }
  std::filesystem::remove_all(dir);
  fmt::print("\nplain / traced: peak resident size of the whole run without and with --trace and --timeline.\n"
             "Both grow a little with the disc: the outcome lists every request (docs/outcome.md), about 2 MB\n"
             "of JSON for 256 MB read in 64 KB requests; the difference between the two columns is what writing\n"
             "the trace and the timeline costs.\n");
  return status;
}
