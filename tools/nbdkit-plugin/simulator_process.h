// The 32-bit simulator (wrpserve) as a child process of the plugin: started with its command
// line, spoken to over two pipes in the frames of serve_protocol.h. Exchanges may be asked for
// from several threads: up to kMaxInFlight are outstanding at once, their requests written in
// the order they were taken and their replies read in that order, so that the child finds the
// next request waiting when it has replied. Every wait for a reply has a real-time limit; a
// child that exits, is killed or stops answering is stopped for good and every later exchange
// fails at once with the reason.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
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

  // Sends one request (with request.length bytes of data for a write) and waits for its reply,
  // at most `limit` from the moment the child has answered the exchanges before it. A successful
  // read's data (exactly read_length bytes) go straight to read_into; any other reply's bytes to
  // reply.data. data and read_into stay the caller's until this returns. false when the child
  // is gone or goes now, or sent a reply that does not fit the request; reason() says why.
  bool exchange(const wrpserve::RequestFrame& request, const void* data, Reply& reply,
                std::chrono::milliseconds limit, void* read_into = nullptr, std::size_t read_length = 0);

  // Closes the child's input, so that it exits, and waits for it (then kills it); why becomes
  // the reason later exchanges fail with. Only when no exchange is under way.
  void stop(std::chrono::milliseconds grace, const std::string& why = "the simulator was stopped");
  // The child said it cannot go on (and exits by itself): every later exchange fails with why.
  void retire(const std::string& why);

  bool gone() const;
  // Looks whether the child has ended without being asked to (killed, crashed); false, and
  // gone() with the reason, when it has.
  bool check_alive();
  std::string reason() const;
  pid_t pid() const;
  // Real time during which at least one exchange was outstanding, in ns.
  std::uint64_t busy_ns() const;

 private:
  // With state_ held.
  bool fail(std::string why);
  std::string exit_description();
  static std::string describe_end(pid_t pid, int status);
  void kill_child();
  void begin_exchange();
  void end_exchange(bool answered);
  void wake();

  // Exchanges wait for their turn in a room of their own (ticket modulo the rooms), so that an
  // exchange ending wakes the next ones only, not every thread nbdkit has waiting.
  static constexpr std::size_t kWaitRooms = 64;
  mutable std::mutex state_;  // everything below but the descriptors, which do not change
  std::condition_variable waiting_[kWaitRooms];
  pid_t pid_ = -1;
  int to_child_ = -1, from_child_ = -1;
  bool gone_ = false;
  std::string reason_;
  // Tickets in the order exchanges were asked for: taken; requests written; replies read.
  std::uint64_t queued_ = 0, sent_ = 0, answered_ = 0;
  std::uint32_t outstanding_ = 0;
  std::chrono::steady_clock::time_point busy_since_;
  std::uint64_t busy_ns_ = 0;
};

}  // namespace wrpnbd
