// The 32-bit simulator (wrpserve) as a child process of the plugin: started with its command
// line, spoken to over two pipes in the frames of serve_protocol.h, one exchange at a time.
// Every wait has a real-time limit; a child that exits, is killed or stops answering is
// stopped for good and every later exchange fails at once with the reason.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "serve_protocol.h"

namespace wrpnbd {

struct Reply {
  wrpserve::ReplyFrame frame{};
  std::vector<std::uint8_t> data;  // InfoPayload and name, or a text (a read's data go to the caller)
  wrpserve::Outcome outcome() const { return static_cast<wrpserve::Outcome>(frame.outcome); }
  std::string text() const { return std::string(data.begin(), data.end()); }
};

class SimulatorProcess {
 public:
  SimulatorProcess() = default;
  ~SimulatorProcess();
  SimulatorProcess(const SimulatorProcess&) = delete;
  SimulatorProcess& operator=(const SimulatorProcess&) = delete;

  // Starts argv[0] with argv; false (and gone() with the reason) when it cannot be started.
  bool start(const std::vector<std::string>& argv);

  // Sends one request (with request.length bytes of data for a write) and waits for its reply, at
  // most `limit`. A read's data (exactly read_length bytes when it succeeds, a part when it fails)
  // go straight to read_into, piece by piece as the child sends them; any other reply's bytes to
  // reply.data. false when the child is gone or goes now, or sent a
  // reply that does not fit the request; reason() says why.
  bool exchange(const wrpserve::RequestFrame& request, const void* data, Reply& reply,
                std::chrono::milliseconds limit, void* read_into = nullptr, std::size_t read_length = 0);

  // Closes the child's input, so that it exits, and waits for it (then kills it); why becomes
  // the reason later exchanges fail with.
  void stop(std::chrono::milliseconds grace, const std::string& why = "the simulator was stopped");

  bool gone() const { return gone_; }
  // Looks whether the child has ended without being asked to (killed, crashed); false, and
  // gone() with the reason, when it has.
  bool check_alive();
  const std::string& reason() const { return reason_; }
  pid_t pid() const { return pid_; }

 private:
  bool fail(std::string why);
  std::string exit_description();
  static std::string describe_end(pid_t pid, int status);
  void kill_child();

  pid_t pid_ = -1;
  int to_child_ = -1, from_child_ = -1;
  bool gone_ = false;
  std::string reason_;
};

}  // namespace wrpnbd
