#include "output_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <utility>


namespace wrptools {

namespace {

// Named temporaries (where the folder's file system has no nameless files), for the signal
// handler: fixed slots of strdup'd names, so that the handler only reads pointers.
constexpr int kTemporarySlots = 32;
std::atomic<char*> temporaries[kTemporarySlots];

void Register(const std::string& name) {
  char* copy = ::strdup(name.c_str());
  for (auto& slot : temporaries) {
    char* expected = nullptr;
    if (slot.compare_exchange_strong(expected, copy)) return;
  }
  std::free(copy);  // more outputs than slots: that one is only removed on the ordinary paths
}

void Unregister(const std::string& name) {
  for (auto& slot : temporaries) {
    char* held = slot.load();
    if (held && name == held && slot.compare_exchange_strong(held, nullptr)) {
      std::free(held);
      return;
    }
  }
}

mode_t Umask() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

std::string RandomSuffix() {
  static std::mt19937_64 random{std::random_device{}()};
  return fmt::format("{:012x}", random() & 0xFFFFFFFFFFFF);
}

}  // namespace

void RemoveTemporariesOnSignal() {
  for (auto& slot : temporaries) {
    if (char* name = slot.load()) ::unlink(name);
  }
}

void InputFiles::add(const std::string& option, const std::string& path) {
  struct stat st {};
  if (path.empty() || path == "-" || ::stat(path.c_str(), &st) != 0) return;
  inputs_.push_back(Input{option + " " + path, st.st_dev, st.st_ino});
}

std::string InputFiles::which(const std::string& path) const {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return "";
  for (const Input& i : inputs_) {
    if (i.device == st.st_dev && i.inode == st.st_ino) return i.what;
  }
  return "";
}

OutputFile::OutputFile(const std::string& option, const std::string& path, bool force, const InputFiles& inputs)
    : option_(option), path_(path), force_(force) {
  auto refuse = [&](const std::string& why) { throw OutputRefused(fmt::format("{} {}: {}", option, path, why)); };
  if (path.empty()) refuse("no file named");
  if (path == "-") {
    fd_ = STDOUT_FILENO;
    direct_ = true;
    return;
  }
  const std::string input = inputs.which(path);
  if (!input.empty()) refuse(fmt::format("is the same file as {}, an input of the job", input));
  mode_t mode = 0666 & ~Umask();
  struct stat link {}, st {};
  if (::lstat(path.c_str(), &link) == 0) {
    const bool resolves = ::stat(path.c_str(), &st) == 0;
    if (resolves && S_ISDIR(st.st_mode)) refuse("is a folder");
    if (resolves && (S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode) || (S_ISBLK(st.st_mode) && force))) {
      // A stream or (with --force) a device: written as it is.
      fd_ = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NONBLOCK);
      if (fd_ < 0) refuse(std::strerror(errno));
      ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) & ~O_NONBLOCK);
      direct_ = true;
      return;
    }
    if (resolves && S_ISBLK(st.st_mode)) refuse("is a block device (give --force to write it)");
    if (!force) refuse("already exists (give --force to replace it)");
    if (S_ISREG(link.st_mode)) mode = link.st_mode & 07777;  // a symlink is replaced, not followed
  }
  const std::filesystem::path target(path);
  const std::filesystem::path folder = target.has_parent_path() ? target.parent_path() : ".";
  std::error_code ec;
  if (!std::filesystem::is_directory(folder, ec)) refuse(fmt::format("the folder {} does not exist", folder.string()));
  if (::access(folder.c_str(), W_OK) != 0) refuse(fmt::format("cannot write in {}: {}", folder.string(), std::strerror(errno)));
  // A nameless file when the file system has them (and /proc lets it be linked): nothing to
  // clean up whichever way the process ends.
  fd_ = ::access("/proc/self/fd", X_OK) == 0 ? ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, mode) : -1;
  if (fd_ >= 0) {
    nameless_ = true;
    if (mode != (0666 & ~Umask())) ::fchmod(fd_, mode);
    return;
  }
  std::string name = (folder / ("." + target.filename().string() + ".wrpsim-XXXXXX")).string();
  fd_ = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd_ < 0) refuse(fmt::format("cannot create a file in {}: {}", folder.string(), std::strerror(errno)));
  ::fchmod(fd_, mode);
  temporary_ = name;
  Register(temporary_);
}

OutputFile::~OutputFile() { discard(); }

OutputFile::OutputFile(OutputFile&& other) noexcept { *this = std::move(other); }

OutputFile& OutputFile::operator=(OutputFile&& other) noexcept {
  if (this != &other) {
    discard();
    option_ = std::move(other.option_);
    path_ = std::move(other.path_);
    temporary_ = std::exchange(other.temporary_, std::string());
    error_ = std::move(other.error_);
    fd_ = std::exchange(other.fd_, -1);
    direct_ = other.direct_;
    nameless_ = other.nameless_;
    force_ = other.force_;
  }
  return *this;
}

bool OutputFile::write(const void* data, std::size_t size) {
  if (fd_ < 0 || !error_.empty()) return false;
  const auto* p = static_cast<const char*>(data);
  while (size) {
    const ssize_t n = ::write(fd_, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error_ = n < 0 ? std::strerror(errno) : "nothing written";
      return false;
    }
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Gives the finished file the name target: without --force only where no file is (link fails
// on an existing name, whatever it is, and never follows a symlink there); with --force over
// whatever is there (rename replaces the name itself, not what a symlink points to).
bool OutputFile::link_into_place(const std::string& target) {
  auto failed = [&](const char* what) {
    error_ = errno == EEXIST ? fmt::format("{} appeared while the job ran; not replaced without --force", target)
                             : fmt::format("{}: {}", what, std::strerror(errno));
    return false;
  };
  std::string source = temporary_;
  if (nameless_) {
    const std::string self = fmt::format("/proc/self/fd/{}", fd_);
    const std::filesystem::path folder = std::filesystem::path(target).has_parent_path()
                                             ? std::filesystem::path(target).parent_path()
                                             : std::filesystem::path(".");
    if (!force_) {
      if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, target.c_str(), AT_SYMLINK_FOLLOW) != 0) return failed("link");
      return true;
    }
    for (int tries = 0;; ++tries) {  // a name of its own for the moment before the rename
      source = (folder / ("." + std::filesystem::path(target).filename().string() + ".wrpsim-" + RandomSuffix())).string();
      if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, source.c_str(), AT_SYMLINK_FOLLOW) == 0) break;
      if (errno != EEXIST || tries > 8) return failed("link");
    }
  }
  if (force_) {
    if (std::rename(source.c_str(), target.c_str()) != 0) {
      const int saved = errno;
      ::unlink(source.c_str());
      errno = saved;
      return failed("rename");
    }
    return true;
  }
  if (::link(source.c_str(), target.c_str()) != 0) return failed("link");
  ::unlink(source.c_str());
  return true;
}

bool OutputFile::commit() {
  if (fd_ < 0) return error_.empty();
  if (!error_.empty()) {
    discard();
    return false;
  }
  if (direct_) {
    if (fd_ != STDOUT_FILENO && ::close(fd_) != 0) error_ = std::strerror(errno);
    fd_ = -1;
    return error_.empty();
  }
  // A full disk can show at the flush first.
  if (::fdatasync(fd_) != 0 && errno != EINVAL) error_ = std::strerror(errno);
  const bool placed = error_.empty() && link_into_place(path_);
  discard();
  return placed;
}

std::string OutputFile::keep_partial() {
  if (fd_ < 0 || direct_) return "";
  const std::string partial = path_ + ".partial";
  const bool kept = link_into_place(partial);
  discard();
  return kept ? partial : "";
}

void OutputFile::discard() {
  if (fd_ >= 0 && fd_ != STDOUT_FILENO) ::close(fd_);
  fd_ = -1;
  if (!temporary_.empty()) {
    ::unlink(temporary_.c_str());
    Unregister(temporary_);
  }
  temporary_.clear();
}

std::string OutputFile::error() const {
  return fmt::format("writing {} ({}): {}", path_, option_, error_.empty() ? "not completed" : error_);
}

}  // namespace wrptools
