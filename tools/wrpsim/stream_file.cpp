// A file written as a run goes on, its first write error kept for the end of the job.
#include "stream_file.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace wrpsim {

StreamFile::StreamFile(const std::string& path, const char* what) : file_(std::fopen(path.c_str(), "w")) {
  if (!file_) throw std::runtime_error(fmt::format("cannot write the {} file {}", what, path));
}

StreamFile::StreamFile(int fd, const char* what) {
  const int copy = ::dup(fd);
  file_ = copy >= 0 ? ::fdopen(copy, "w") : nullptr;
  if (!file_) {
    if (copy >= 0) ::close(copy);
    throw std::runtime_error(fmt::format("cannot write the {} file: {}", what, std::strerror(errno)));
  }
}

StreamFile::~StreamFile() { std::fclose(file_); }

void StreamFile::put(const std::string& text) {
  if (error_ != 0) return;
  errno = 0;
  if (std::fputs(text.c_str(), file_) == EOF) error_ = errno ? errno : EIO;
}

void StreamFile::flush() {
  errno = 0;
  if (error_ == 0 && std::fflush(file_) != 0) error_ = errno ? errno : EIO;
  if (error_ != 0) throw std::runtime_error(std::strerror(error_));
}

}  // namespace wrpsim
