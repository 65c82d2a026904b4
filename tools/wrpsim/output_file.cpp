/*
 * Writes a named output so that a regular file shows up under its own name only once it is
 * complete. The constructor checks the path and opens standard output, a device or FIFO in place,
 * or else a temporary beside the target. write() appends, commit() renames the temporary over the
 * target, and discard(), which the destructor also runs, removes it. The first write error sticks
 * and makes a later commit() fail.
 */
#include "output_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <utility>

#include "machine_setup.h"

namespace wrpsim {

OutputFile::OutputFile(const std::string& option, const std::string& path, bool refuse_existing, bool force)
    : option_(option), path_(path) {
  // Each refusal comes while no descriptor is held: a constructor that throws does not get its
  // destructor run, so nothing would close one.
  auto refuse = [&](const std::string& why) { throw UsageError(fmt::format("{} {}: {}", option, path, why)); };
  if (path.empty()) refuse("no file named");
  if (path == "-") {
    fd_ = STDOUT_FILENO;
    direct_ = true;
    return;
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) refuse("is a folder");
    if (!S_ISREG(st.st_mode)) {  // a device or a FIFO: written as it is
      // With O_NONBLOCK a FIFO without a reader fails at once instead of hanging here; the flag is
      // then cleared so that later writes wait as usual.
      fd_ = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NONBLOCK);
      if (fd_ < 0) refuse(std::strerror(errno));
      ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) & ~O_NONBLOCK);
      direct_ = true;
      return;
    }
    if (refuse_existing && !force) refuse("already exists (give --force to overwrite it)");
    // rename() needs write permission on the folder, not on the file, so without this check a
    // read-only target would be replaced.
    if (::access(path.c_str(), W_OK) != 0) refuse(std::strerror(errno));
  }
  const std::filesystem::path target(path);
  const std::filesystem::path folder = target.has_parent_path() ? target.parent_path() : ".";
  std::error_code ec;
  if (!std::filesystem::is_directory(folder, ec)) refuse(fmt::format("the folder {} does not exist", folder.string()));
  // The same folder keeps the temporary on the target's file system, which rename() requires.
  std::string name = (folder / ("." + target.filename().string() + ".wrpsim-XXXXXX")).string();
  fd_ = ::mkstemp(name.data());
  if (fd_ < 0) refuse(fmt::format("cannot create a file in {}: {}", folder.string(), std::strerror(errno)));
  ::fchmod(fd_, 0644);
  temporary_ = name;
}

OutputFile::~OutputFile() { discard(); }

OutputFile::OutputFile(OutputFile&& other) noexcept { *this = std::move(other); }

OutputFile& OutputFile::operator=(OutputFile&& other) noexcept {
  if (this != &other) {
    discard();
    option_ = std::move(other.option_);
    path_ = std::move(other.path_);
    temporary_ = std::move(other.temporary_);
    error_ = std::move(other.error_);
    fd_ = std::exchange(other.fd_, -1);
    direct_ = other.direct_;
    // A moved-from string may keep its text, and the source's destructor would then unlink the
    // file this object now owns.
    other.temporary_.clear();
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

bool OutputFile::commit() {
  if (fd_ < 0) return error_.empty();
  if (!error_.empty()) {
    discard();
    return false;
  }
  if (direct_) {
    if (fd_ != STDOUT_FILENO) ::close(fd_);
    fd_ = -1;
    return true;
  }
  const int closed = ::close(fd_);  // a full disk can show here first
  fd_ = -1;
  if (closed != 0) error_ = std::strerror(errno);
  if (error_.empty() && std::rename(temporary_.c_str(), path_.c_str()) != 0) error_ = std::strerror(errno);
  if (!error_.empty()) {
    ::unlink(temporary_.c_str());
    temporary_.clear();
    return false;
  }
  temporary_.clear();
  return true;
}

void OutputFile::discard() {
  if (fd_ >= 0 && fd_ != STDOUT_FILENO) ::close(fd_);
  fd_ = -1;
  if (!temporary_.empty()) ::unlink(temporary_.c_str());
  temporary_.clear();
}

std::string OutputFile::error() const {
  return fmt::format("writing {} ({}): {}", path_, option_, error_.empty() ? "not completed" : error_);
}

}  // namespace wrpsim
