// An output the user named, checked before the job starts and written so that it never harms a
// file of the user's:
//  - it never names an input of the job (compared by device and inode, so a link or another
//    spelling of the name is caught), and an existing file or a block device is replaced or
//    written only with --force;
//  - a regular file is written as a nameless file in the target's folder and linked into place
//    once complete, without replacing whatever appeared there meanwhile (unless --force, which
//    renames over it); a symlink planted at the path is never followed. A job that dies leaves
//    nothing behind; one that fails can keep what it wrote under FILE.partial;
//  - it gets the mode the umask gives (a file replaced keeps its mode);
//  - "-" is standard output; a character device or a FIFO (/dev/null, a pipe) is written as it is.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace wrptools {

// An output that cannot be written as named: a bad argument (exit 2).
struct OutputRefused : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The job's input files, by identity.
class InputFiles {
 public:
  // Remembers path (given with option) when it names an existing file; anything else is for
  // the input's own checks to refuse.
  void add(const std::string& option, const std::string& path);
  // "--image disc.iso" when the file at path is one of the inputs, or empty.
  std::string which(const std::string& path) const;

 private:
  struct Input {
    std::string what;
    dev_t device;
    ino_t inode;
  };
  std::vector<Input> inputs_;
};

class OutputFile {
 public:
  OutputFile() = default;
  // Throws OutputRefused naming the option and the path when it cannot be written (a missing
  // folder, a folder, no permission, one of the inputs) or, without force, when a file or a
  // block device is already there.
  OutputFile(const std::string& option, const std::string& path, bool force, const InputFiles& inputs = {});
  ~OutputFile();
  OutputFile(OutputFile&& other) noexcept;
  OutputFile& operator=(OutputFile&& other) noexcept;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  bool is_open() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  bool to_stdout() const { return path_ == "-"; }
  // Written in place (standard output, a device, a FIFO): there is nothing to keep or drop.
  bool direct() const { return direct_; }
  // false on the first failure; error() says why.
  bool write(const void* data, std::size_t size);
  bool write(const std::string& text) { return write(text.data(), text.size()); }
  // Completes the file (links it into place); false on failure, and the file is not left behind.
  bool commit();
  // Completes the file under PATH.partial instead (a failed job's trace, kept for study); the
  // name it went to, or empty when it could not be kept.
  std::string keep_partial();
  // Drops what was written.
  void discard();
  // "writing PATH (--option): reason".
  std::string error() const;

 private:
  bool link_into_place(const std::string& target);

  std::string option_, path_, temporary_, error_;
  int fd_ = -1;
  bool direct_ = false;    // written in place: standard output, a device, a FIFO
  bool nameless_ = false;  // an O_TMPFILE file: it has no name until linked
  bool force_ = false;
};

// Removes the named temporaries of every output not yet completed: called from a signal handler
// (it only unlinks), for a job that ends without returning. Nameless outputs need nothing.
void RemoveTemporariesOnSignal();

}  // namespace wrptools
