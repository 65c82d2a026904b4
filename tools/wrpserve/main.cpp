// wrpserve: the simulated PC with the driver loaded, serving target 0 as a block device to the
// nbdkit plugin over its standard input and output (serve_protocol.h, docs/nbd.md). Started by
// the plugin, not by hand; messages go to standard error.
#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <sys/uio.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "block_target.h"
#include "machine_choice.h"
#include "serve_protocol.h"
#include "sim/machine/after_discovery.h"

namespace {

using wrpserve::Outcome;

// Exit statuses: 0 the plugin closed the pipe, 1 a broken frame stream, 2 a bad command line,
// 3 the simulated PC cannot go on.
constexpr int kExitFrames = 1, kExitUsage = 2, kExitBroken = 3;

bool ReadAll(int fd, void* buffer, std::size_t n, bool& eof_at_start) {
  auto* p = static_cast<std::uint8_t*>(buffer);
  std::size_t done = 0;
  eof_at_start = false;
  while (done < n) {
    const ssize_t got = ::read(fd, p + done, n - done);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      eof_at_start = got == 0 && done == 0;
      return false;
    }
    done += static_cast<std::size_t>(got);
  }
  return true;
}

// Writes the pieces in order, with as few calls as the pipe allows.
bool WriteAll(int fd, iovec* pieces, int count) {
  while (count > 0) {
    const ssize_t put = ::writev(fd, pieces, count);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    for (auto left = static_cast<std::size_t>(put); left > 0 && count > 0;) {
      const std::size_t n = std::min(left, pieces->iov_len);
      pieces->iov_base = static_cast<std::uint8_t*>(pieces->iov_base) + n;
      pieces->iov_len -= n;
      left -= n;
      if (pieces->iov_len == 0) ++pieces, --count;
    }
  }
  return true;
}

// Hands the pages of [data, data + n) to the pipe instead of copying them into it: the reader
// copies them out once. The bytes must stay as they are until the reader has taken them, which
// the frames ensure (each piece of a read is its own part of the reply buffer, and the plugin
// reads a whole reply before it sends the next request, the only one that changes the buffer
// again). Anything but a pipe gets a plain write.
bool LendAll(int fd, const std::uint8_t* data, std::size_t n) {
  iovec piece{const_cast<std::uint8_t*>(data), n};
  while (piece.iov_len > 0) {
    const ssize_t put = ::vmsplice(fd, &piece, 1, 0);
    if (put < 0 && errno == EINTR) continue;
    if (put < 0 && (errno == EINVAL || errno == EBADF || errno == ENOSYS)) return WriteAll(fd, &piece, 1);
    if (put <= 0) return false;
    piece.iov_base = static_cast<std::uint8_t*>(piece.iov_base) + put;
    piece.iov_len -= static_cast<std::size_t>(put);
  }
  return true;
}

// A buffer that grows to the largest frame seen and is never cleared: every byte of it that is
// sent was first read from the pipe or the driver.
class FrameBuffer {
 public:
  std::uint8_t* get(std::size_t n) {
    if (n > size_) {
      bytes_ = std::make_unique_for_overwrite<std::uint8_t[]>(n);
      size_ = n;
    }
    return bytes_.get();
  }

 private:
  std::unique_ptr<std::uint8_t[]> bytes_;
  std::size_t size_ = 0;
};

// The frame stream, and the buffers of one request's data and one reply's data. They live as
// long as the process: the driver's requests point into them (a request that never came back
// keeps pointing there).
class FrameChannel {
 public:
  FrameChannel(int in, int out) : in_(in), out_(out) {}

  // false at the end of the stream (or a broken one: broken() says which). data: the frame's
  // data (frame.length bytes), valid until the next call.
  bool next(wrpserve::RequestFrame& frame, std::uint8_t*& data) {
    bool eof = false;
    if (!ReadAll(in_, &frame, sizeof frame, eof)) {
      broken_ = !eof;
      return false;
    }
    if (frame.magic != wrpserve::kRequestMagic || frame.length > wrpserve::kMaxData) {
      broken_ = true;
      return false;
    }
    data = request_data_.get(frame.length);
    if (frame.length != 0 && !ReadAll(in_, data, frame.length, eof)) {
      broken_ = true;
      return false;
    }
    return true;
  }

  // A buffer for the data of the next read; piece() lends its pages to the pipe.
  std::uint8_t* reply_data(std::size_t n) { return reply_data_.get(n); }

  // The next piece of a read's data, in a Data frame: sent as soon as the driver's request that
  // read it has ended, so the plugin copies it out while the next one runs.
  bool piece(const wrpserve::RequestFrame& request, const std::uint8_t* data, std::size_t length) {
    wrpserve::ReplyFrame frame = Header(request, Outcome::Data);
    frame.length = static_cast<std::uint32_t>(length);
    iovec head{&frame, sizeof frame};
    return WriteAll(out_, &head, 1) && LendAll(out_, data, length);
  }

  bool reply(const wrpserve::RequestFrame& request, const wrpserve::Result& result, const void* data = nullptr,
             std::size_t length = 0) {
    wrpserve::ReplyFrame frame = Header(request, result.outcome);
    frame.srb_status = result.srb_status;
    frame.scsi_status = result.scsi_status;
    frame.virtual_ns = result.virtual_ns;
    frame.real_ns = result.real_ns;
    frame.sense_length = static_cast<std::uint8_t>(std::min(result.sense.size(), wrpserve::kSenseBytes));
    std::copy_n(result.sense.begin(), frame.sense_length, frame.sense);
    std::string text;
    if (data == nullptr && !result.text.empty()) {
      text = result.text.substr(0, wrpserve::kMaxText);
      data = text.data();
      length = text.size();
    }
    frame.length = static_cast<std::uint32_t>(length);
    iovec pieces[2] = {{&frame, sizeof frame}, {const_cast<void*>(data), length}};
    return WriteAll(out_, pieces, length == 0 ? 1 : 2);
  }

  bool broken() const { return broken_; }

 private:
  static wrpserve::ReplyFrame Header(const wrpserve::RequestFrame& request, Outcome outcome) {
    wrpserve::ReplyFrame frame{};
    frame.magic = wrpserve::kReplyMagic;
    frame.op = request.op;
    frame.outcome = static_cast<std::uint8_t>(outcome);
    frame.sequence = request.sequence;
    return frame;
  }

  int in_, out_;
  bool broken_ = false;
  FrameBuffer request_data_, reply_data_;
};

wrpserve::Result Refused(std::string text) {
  wrpserve::Result r;
  r.outcome = Outcome::Refused;
  r.text = std::move(text);
  return r;
}

void CopyPadded(char* to, std::size_t n, const std::string& from) {
  std::memset(to, ' ', n);
  std::memcpy(to, from.data(), std::min(n, from.size()));
}

bool ServeInfo(FrameChannel& channel, const wrpserve::RequestFrame& frame, const wrpserve::BlockTarget& target,
               const std::string& full_name) {
  const std::string name = full_name.substr(0, wrpserve::kMaxText);  // a text, as long as any other
  const wrpserve::TargetInfo& i = target.info();
  std::vector<std::uint8_t> payload(sizeof(wrpserve::InfoPayload) + name.size());
  wrpserve::InfoPayload info{};
  info.blocks = i.blocks;
  info.block_length = i.block_length;
  info.max_transfer = i.max_transfer;
  info.device_type = i.device_type;
  info.writable = i.writable;
  info.removable = i.removable;
  CopyPadded(info.vendor, sizeof info.vendor, i.vendor);
  CopyPadded(info.product, sizeof info.product, i.product);
  CopyPadded(info.revision, sizeof info.revision, i.revision);
  std::memcpy(payload.data(), &info, sizeof info);
  std::memcpy(payload.data() + sizeof info, name.data(), name.size());
  return channel.reply(frame, {}, payload.data(), payload.size());
}

// Checks a read or write against the target; the plugin checks the same, so a refusal here
// means the two disagree.
std::optional<std::string> Misfit(const wrpserve::RequestFrame& f, const wrpserve::TargetInfo& i) {
  const bool write = f.op == static_cast<std::uint16_t>(wrpserve::Op::Write);
  if (f.count == 0) return "a request of no blocks";
  if (std::uint64_t{f.block} + f.count > i.blocks) {
    return fmt::format("blocks {} to {} lie past the end ({} blocks)", f.block, f.block + std::uint64_t{f.count} - 1,
                       i.blocks);
  }
  if (std::uint64_t{f.count} * i.block_length > wrpserve::kMaxData) {
    return fmt::format("{} blocks exceed the largest exchange ({} bytes)", f.count, wrpserve::kMaxData);
  }
  if (write && !i.writable) return "the medium cannot be written";
  if (f.length != (write ? f.count * i.block_length : 0)) return "the frame's data length does not fit the request";
  return std::nullopt;
}

int Serve(FrameChannel& channel, wrpserve::BlockTarget* booted_target, const wrpserve::Result& booted,
          const std::string& name) {
  wrpserve::RequestFrame frame{};
  std::uint8_t* data = nullptr;
  while (channel.next(frame, data)) {
    const auto op = static_cast<wrpserve::Op>(frame.op);
    if (booted.outcome != Outcome::Ok) {
      channel.reply(frame, booted);
      return kExitBroken;
    }
    wrpserve::BlockTarget& target = *booted_target;
    bool sent = false;
    if (op == wrpserve::Op::Info) {
      sent = ServeInfo(channel, frame, target, name);
    } else if (op == wrpserve::Op::Flush) {
      sent = channel.reply(frame, target.flush());
    } else if (op != wrpserve::Op::Read && op != wrpserve::Op::Write) {
      sent = channel.reply(frame, Refused(fmt::format("unknown request {}", frame.op)));
    } else if (auto misfit = Misfit(frame, target.info())) {
      sent = channel.reply(frame, Refused(*misfit));
    } else if (op == wrpserve::Op::Read) {
      const std::size_t length = std::size_t{frame.count} * target.info().block_length;
      std::uint8_t* read = channel.reply_data(length);
      bool passed = true;
      const auto piece = [&](const std::uint8_t* p, std::size_t n) { return channel.piece(frame, p, n); };
      const wrpserve::Result r = target.read(frame.block, frame.count, read, piece, &passed);
      sent = passed && channel.reply(frame, r);
    } else {
      sent = channel.reply(frame, target.write(frame.block, frame.count, data));
    }
    if (!sent) return kExitFrames;
    if (target.broken()) return kExitBroken;
  }
  if (channel.broken()) fmt::print(stderr, "wrpserve: the request stream broke off or held a malformed frame\n");
  return channel.broken() ? kExitFrames : 0;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Serve target 0 of the simulated PC as a block device to the nbdkit plugin (standard input/output)"};
  wrpserve::MachineChoice choice;
  std::string mode;
  std::uint32_t request_kb = 64;
  app.add_option("--machine", choice.machine_file, "the machine description (JSON)")->check(CLI::ExistingFile);
  app.add_option("--image", choice.iso, "the CD-ROM drive's disc: an ISO image")->check(CLI::ExistingFile);
  app.add_option("--disk", choice.disk, "the ATA disk's medium: a raw image file")->check(CLI::ExistingFile);
  app.add_flag("--read-only", choice.read_only, "do not write the disk image");
  app.add_option("--mode", mode, "transfer mode after discovery: pio16, pio32 or mmio")
      ->check(CLI::IsMember({"pio16", "pio32", "mmio"}));
  app.add_flag("--noint", choice.noint, "give the driver the option \"noint\"");
  app.add_option("--options", choice.options, "the driver's option string (replaces the machine's)");
  app.add_option("--adapter", choice.adapter, "the adapter served, on a machine with a card in each socket (default 0)")
      ->check(CLI::Range(0u, 7u));
  app.add_option("--request-kb", request_kb, "largest request to the driver in KB")->check(CLI::Range(2u, 64u));
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e) == 0 ? 0 : kExitUsage;
  }

  // The frames own standard output: anything else printed goes to standard error.
  const int frames_out = ::dup(STDOUT_FILENO);
  if (frames_out < 0 || ::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
    fmt::print(stderr, "wrpserve: cannot set up the frame stream: {}\n", std::strerror(errno));
    return kExitFrames;
  }
  FrameChannel channel(STDIN_FILENO, frames_out);

  const std::optional<std::uint32_t> transfer_mode = sim::transfer_mode_code(mode);
  std::unique_ptr<wrpserve::BlockTarget> target;
  std::string name;
  wrpserve::Result booted;
  try {
    std::string warning;
    sim::MachineDescription d = wrpserve::DescribeMachine(choice, &warning);
    if (!warning.empty()) fmt::print(stderr, "wrpserve: warning: {}\n", warning);
    name = d.name.empty() ? choice.machine_file : d.name;
    target = std::make_unique<wrpserve::BlockTarget>(sim::build_machine(d), transfer_mode, request_kb * 1024,
                                                      choice.adapter);
    booted = target->boot();
    for (const std::string& note : target->notes()) fmt::print(stderr, "wrpserve: {}\n", note);
  } catch (const std::exception& e) {
    booted.outcome = Outcome::Broken;
    booted.text = e.what();
  }
  const int status = Serve(channel, target.get(), booted, name);
  std::fflush(stdout);
  // A request the port driver never gave back cannot be taken from it: leave without unwinding.
  if (target && target->broken()) ::_exit(status);
  return status;
}
