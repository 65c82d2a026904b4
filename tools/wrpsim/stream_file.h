// A file that an observer writes while the run goes on. A failing write (a full disk) does not
// stop the run, which may be deep in driver code: the first error is kept, nothing more is
// written, and flush() reports it once the job is over.
#pragma once

#include <cstdio>
#include <string>

namespace wrpsim {

class StreamFile {
 public:
  // Throws std::runtime_error "cannot write the WHAT file PATH" when the file cannot be opened.
  StreamFile(const std::string& path, const char* what);
  // Writes to a copy of fd (an output file the caller completes once flush() has succeeded).
  StreamFile(int fd, const char* what);
  ~StreamFile();
  StreamFile(const StreamFile&) = delete;
  StreamFile& operator=(const StreamFile&) = delete;

  void put(const std::string& text);
  // Hands everything written so far to the file; throws std::runtime_error (the reason) when
  // anything could not be written.
  void flush();

 private:
  std::FILE* file_;
  int error_ = 0;  // errno of the first write that failed
};

}  // namespace wrpsim
