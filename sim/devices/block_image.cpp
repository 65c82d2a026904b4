#include "sim/devices/block_image.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace sim {

FileImage::FileImage(const std::string& path, std::uint32_t block_size, bool writable,
                     std::optional<std::uint64_t> create_blocks)
    : path_(path), block_size_(block_size), writable_(writable || create_blocks.has_value()) {
  if (block_size_ == 0) throw std::runtime_error("image " + path + ": block size 0");
  int flags = writable_ ? O_RDWR : O_RDONLY;
  if (create_blocks) flags |= O_CREAT;
  fd_ = ::open(path.c_str(), flags | O_CLOEXEC, 0644);
  if (fd_ < 0) throw std::runtime_error("image " + path + ": " + std::strerror(errno));
  struct stat st {};
  if (::fstat(fd_, &st) != 0) {
    ::close(fd_);
    throw std::runtime_error("image " + path + ": " + std::strerror(errno));
  }
  std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
  if (create_blocks && size < *create_blocks * block_size_) {
    size = *create_blocks * block_size_;
    if (::ftruncate(fd_, static_cast<off_t>(size)) != 0) {  // sparse: no data written
      ::close(fd_);
      throw std::runtime_error("image " + path + ": " + std::strerror(errno));
    }
  }
  blocks_ = size / block_size_;  // a partial last block is not part of the image
}

FileImage::~FileImage() {
  if (fd_ >= 0) ::close(fd_);
}

bool FileImage::read(std::uint64_t block, std::uint8_t* out) {
  if (block >= blocks_) return false;
  std::size_t done = 0;
  while (done < block_size_) {
    ssize_t n = ::pread(fd_, out + done, block_size_ - done, static_cast<off_t>(block * block_size_ + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool FileImage::write(std::uint64_t block, const std::uint8_t* in) {
  if (!writable_ || block >= blocks_) return false;
  std::size_t done = 0;
  while (done < block_size_) {
    ssize_t n = ::pwrite(fd_, in + done, block_size_ - done, static_cast<off_t>(block * block_size_ + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool FileImage::flush() { return !writable_ || ::fdatasync(fd_) == 0; }

void stamp_block(std::uint64_t block, std::uint32_t size, std::uint8_t* out) {
  for (std::uint32_t i = 0; i < size; ++i) {
    std::uint32_t group = i / 8;
    switch (i % 8) {
      case 0: case 1: case 2: case 3: out[i] = static_cast<std::uint8_t>(block >> (8 * (i % 8))); break;
      case 4: out[i] = static_cast<std::uint8_t>(group & 0xFF); break;
      case 5: out[i] = static_cast<std::uint8_t>(group >> 8); break;
      case 6: out[i] = 'S'; break;
      default: out[i] = 'T'; break;
    }
  }
}

std::optional<std::uint64_t> stamped_address(const std::uint8_t* data, std::uint32_t size) {
  if (size < 8) return std::nullopt;
  std::uint64_t block = static_cast<std::uint64_t>(data[0]) | static_cast<std::uint64_t>(data[1]) << 8 |
                        static_cast<std::uint64_t>(data[2]) << 16 | static_cast<std::uint64_t>(data[3]) << 24;
  std::vector<std::uint8_t> expect(size);
  stamp_block(block, size, expect.data());
  if (std::memcmp(expect.data(), data, size) != 0) return std::nullopt;
  return block;
}

bool StampedImage::read(std::uint64_t block, std::uint8_t* out) {
  if (block >= blocks_) return false;
  auto it = written_.find(block);
  if (it != written_.end()) {
    std::memcpy(out, it->second.data(), block_size_);
  } else {
    stamp_block(block, block_size_, out);
  }
  return true;
}

bool StampedImage::write(std::uint64_t block, const std::uint8_t* in) {
  if (!writable_ || block >= blocks_) return false;
  written_[block].assign(in, in + block_size_);
  return true;
}

}  // namespace sim
