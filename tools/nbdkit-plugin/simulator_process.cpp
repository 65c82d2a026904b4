#include "simulator_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

extern char** environ;

namespace wrpnbd {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kPipeBytes = static_cast<int>(wrpserve::kMaxData);
// A reply's bytes that are not a read's data: Info's record and the machine's name, or a text.
constexpr std::size_t kMaxReplyText = sizeof(wrpserve::InfoPayload) + wrpserve::kMaxText;

// Waits until fd is ready for `events` or the deadline passes; false on time-out.
bool WaitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, static_cast<int>(left));
    if (n > 0) return true;  // ready, or an error or hang-up the next read or write reports
    if (n < 0 && errno != EINTR) return true;
  }
}

enum class Io { Done, Closed, TimedOut };

// The pieces in order. The pipe is written before it is polled: it is nearly always ready.
Io WriteAll(int fd, iovec* pieces, int count, Clock::time_point deadline) {
  while (count > 0) {
    const ssize_t put = ::writev(fd, pieces, count);
    if (put < 0 && errno == EINTR) continue;
    if (put < 0 && errno == EAGAIN) {
      if (!WaitFor(fd, POLLOUT, deadline)) return Io::TimedOut;
      continue;
    }
    if (put <= 0) return Io::Closed;
    for (auto left = static_cast<std::size_t>(put); left > 0 && count > 0;) {
      const std::size_t n = std::min(left, pieces->iov_len);
      pieces->iov_base = static_cast<std::uint8_t*>(pieces->iov_base) + n;
      pieces->iov_len -= n;
      left -= n;
      if (pieces->iov_len == 0) ++pieces, --count;
    }
  }
  return Io::Done;
}

// Hands the pages of the data to the pipe instead of copying them into it (the child copies
// them out once). Safe because the caller's buffer stays as it is until the reply has come,
// and the child reads all of a request's data before it replies.
Io LendAll(int fd, const void* data, std::size_t n, Clock::time_point deadline) {
  iovec piece{const_cast<void*>(data), n};
  while (piece.iov_len > 0) {
    const ssize_t put = ::vmsplice(fd, &piece, 1, SPLICE_F_NONBLOCK);
    if (put < 0 && errno == EINTR) continue;
    if (put < 0 && errno == EAGAIN) {
      if (!WaitFor(fd, POLLOUT, deadline)) return Io::TimedOut;
      continue;
    }
    if (put < 0 && (errno == EINVAL || errno == ENOSYS)) return WriteAll(fd, &piece, 1, deadline);
    if (put <= 0) return Io::Closed;
    piece.iov_base = static_cast<std::uint8_t*>(piece.iov_base) + put;
    piece.iov_len -= static_cast<std::size_t>(put);
  }
  return Io::Done;
}

// The reply is polled for first: the child is still working on it.
Io ReadAll(int fd, void* buffer, std::size_t n, Clock::time_point deadline) {
  auto* p = static_cast<std::uint8_t*>(buffer);
  while (n > 0) {
    if (!WaitFor(fd, POLLIN, deadline)) return Io::TimedOut;
    const ssize_t got = ::read(fd, p, n);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got <= 0) return Io::Closed;
    p += got;
    n -= static_cast<std::size_t>(got);
  }
  return Io::Done;
}

// Writes to a pipe whose reader has gone raise SIGPIPE: keep it pending for this thread only,
// then take it back, so that the write fails with EPIPE instead of ending the server.
class SigpipeBlocked {
 public:
  SigpipeBlocked() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  ~SigpipeBlocked() {
    if (!was_pending_) {
      const timespec zero{0, 0};
      while (sigtimedwait(&pipe_, nullptr, &zero) == SIGPIPE) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeBlocked(const SigpipeBlocked&) = delete;
  SigpipeBlocked& operator=(const SigpipeBlocked&) = delete;

 private:
  sigset_t pipe_, old_;
  bool was_pending_ = false;
};

}  // namespace

SimulatorProcess::~SimulatorProcess() { stop(std::chrono::milliseconds(2000)); }

bool SimulatorProcess::start(const std::vector<std::string>& argv) {
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return fail(std::string("pipe: ") + std::strerror(errno));
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return fail(std::string("pipe: ") + std::strerror(errno));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  // A process group of its own: Ctrl-C at the terminal stops nbdkit, which then stops the
  // child by closing its input, instead of killing the child in the middle of a request.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes, 0);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const int status = ::posix_spawn(&pid_, args[0], &actions, &attributes, args.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  // Pipes large enough for a whole exchange's data: the child writes its reply in one go and
  // the plugin reads it in few calls. The default size (or a smaller limit) works too.
  ::fcntl(in[1], F_SETPIPE_SZ, kPipeBytes);
  ::fcntl(out[0], F_SETPIPE_SZ, kPipeBytes);
  // The plugin's end of the request pipe never blocks, so that a child that stops reading
  // cannot hold a write past its time limit.
  ::fcntl(in[1], F_SETFL, ::fcntl(in[1], F_GETFL) | O_NONBLOCK);
  to_child_ = in[1];
  from_child_ = out[0];
  if (status != 0) {
    pid_ = -1;
    return fail(argv[0] + ": " + std::strerror(status));
  }
  return true;
}

bool SimulatorProcess::exchange(const wrpserve::RequestFrame& request, const void* data, Reply& reply,
                                std::chrono::milliseconds limit, void* read_into, std::size_t read_length) {
  if (gone_) return false;
  const auto deadline = Clock::now() + limit;
  Io io;
  {
    SigpipeBlocked guard;
    iovec frame{const_cast<wrpserve::RequestFrame*>(&request), sizeof request};
    io = WriteAll(to_child_, &frame, 1, deadline);
    if (io == Io::Done && request.length != 0) io = LendAll(to_child_, data, request.length, deadline);
  }
  // A read's data come in Data frames, piece by piece as the simulator reads them, each copied
  // straight to read_into while the simulator goes on; the last frame is the reply.
  std::size_t received = 0;
  bool malformed = false;
  while (io == Io::Done) {
    io = ReadAll(from_child_, &reply.frame, sizeof reply.frame, deadline);
    if (io != Io::Done) break;
    const wrpserve::ReplyFrame& f = reply.frame;
    const bool piece = reply.outcome() == wrpserve::Outcome::Data;
    const bool read_done = reply.outcome() == wrpserve::Outcome::Ok && read_into;
    malformed = f.magic != wrpserve::kReplyMagic || f.sequence != request.sequence || f.op != request.op ||
                (piece       ? !read_into || f.length == 0 || f.length > read_length - received
                 : read_done ? f.length != 0 || received != read_length
                             : f.length > kMaxReplyText);
    if (malformed) break;
    if (piece) {
      io = ReadAll(from_child_, static_cast<std::uint8_t*>(read_into) + received, f.length, deadline);
      received += f.length;
      continue;
    }
    reply.data.clear();
    if (f.length != 0) {
      reply.data.resize(f.length);
      io = ReadAll(from_child_, reply.data.data(), f.length, deadline);
    }
    break;
  }
  if (malformed) {
    kill_child();
    return fail("the simulator sent a malformed reply; it was stopped");
  }
  if (io == Io::TimedOut) {
    kill_child();
    return fail("the simulator did not answer within " + std::to_string(limit.count() / 1000) +
                " s; it was stopped");
  }
  if (io == Io::Closed) return fail("the simulator went away: " + exit_description());
  return true;
}

void SimulatorProcess::stop(std::chrono::milliseconds grace, const std::string& why) {
  if (to_child_ >= 0) ::close(to_child_);
  to_child_ = -1;
  if (pid_ > 0) {
    const auto deadline = Clock::now() + grace;
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (Clock::now() >= deadline) {
        kill_child();
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pid_ = -1;
  }
  if (from_child_ >= 0) ::close(from_child_);
  from_child_ = -1;
  fail(why);
}

bool SimulatorProcess::fail(std::string why) {
  if (!gone_) {
    gone_ = true;
    reason_ = std::move(why);
  }
  return false;
}

void SimulatorProcess::kill_child() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }
}

// How the child ended. It has closed its end of the pipe, so it is exiting: wait a moment.
std::string SimulatorProcess::exit_description() {
  if (pid_ <= 0) return "it is no longer running";
  int status = 0;
  pid_t got = 0;
  for (int i = 0; i < 200 && (got = ::waitpid(pid_, &status, WNOHANG)) == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (got != pid_) {
    kill_child();
    return "it closed the pipe and was stopped";
  }
  const pid_t pid = pid_;
  pid_ = -1;
  return describe_end(pid, status);
}

bool SimulatorProcess::check_alive() {
  if (gone_) return false;
  if (pid_ <= 0) return true;
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) != pid_) return true;
  const pid_t pid = pid_;
  pid_ = -1;
  return fail("the simulator went away: " + describe_end(pid, status));
}

std::string SimulatorProcess::describe_end(pid_t pid, int status) {
  if (WIFEXITED(status)) {
    return "process " + std::to_string(pid) + " exited with status " + std::to_string(WEXITSTATUS(status));
  }
  if (WIFSIGNALED(status)) {
    return "process " + std::to_string(pid) + " was killed by signal " + std::to_string(WTERMSIG(status)) + " (" +
           strsignal(WTERMSIG(status)) + ")";
  }
  return "process " + std::to_string(pid) + " ended";
}

}  // namespace wrpnbd
