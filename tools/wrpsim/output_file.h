// An output the user named, checked before the job starts and written so that a failure never
// leaves a partial file: a regular file is written beside its place under a temporary name and
// renamed over it once complete; "-" is standard output; a device or FIFO is written directly.
#pragma once

#include <cstdint>
#include <string>

namespace wrpsim {

class OutputFile {
 public:
  OutputFile() = default;
  // Throws UsageError naming the option and the path when it cannot be written (a missing
  // folder, a folder, no permission) or, with refuse_existing and without force, when a file is
  // already there.
  OutputFile(const std::string& option, const std::string& path, bool refuse_existing = false, bool force = false);
  ~OutputFile();
  OutputFile(OutputFile&& other) noexcept;
  OutputFile& operator=(OutputFile&& other) noexcept;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  bool is_open() const { return fd_ >= 0; }
  const std::string& path() const { return path_; }
  bool to_stdout() const { return path_ == "-"; }
  // false on the first failure; error() says why.
  bool write(const void* data, std::size_t size);
  bool write(const std::string& text) { return write(text.data(), text.size()); }
  // Completes the file (renames it into place); false on failure, and the file is not left behind.
  bool commit();
  // Drops what was written (a regular file's temporary goes away).
  void discard();
  // "wrpsim: writing PATH (--option): reason".
  std::string error() const;

 private:
  std::string option_, path_, temporary_, error_;
  int fd_ = -1;
  bool direct_ = false;  // written in place: standard output, a device, a FIFO
};

}  // namespace wrpsim
