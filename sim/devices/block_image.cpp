// Block media: an image file or a stamped image.
#include "sim/devices/block_image.h"

#include <fmt/format.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace sim {

FileImage::FileImage(const std::string& path, std::uint32_t block_size, bool writable,
                     std::optional<std::uint64_t> create_blocks)
    : path_(path), block_size_(block_size), writable_(writable || create_blocks.has_value()) {
  auto refuse = [&](const std::string& why) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    throw std::runtime_error("image " + path + ": " + why);
  };
  if (block_size_ == 0) refuse("block size 0");
  int flags = writable_ ? O_RDWR : O_RDONLY;
  if (create_blocks) flags |= O_CREAT;
  // O_NONBLOCK: a FIFO must not hold the open until someone writes to it; it is refused below.
  fd_ = ::open(path.c_str(), flags | O_CLOEXEC | O_NONBLOCK, 0644);
  if (fd_ < 0 && errno == EISDIR) refuse("a folder, not an image file");
  if (fd_ < 0) refuse(std::strerror(errno));
  struct stat st {};
  if (::fstat(fd_, &st) != 0) refuse(std::strerror(errno));
  if (S_ISDIR(st.st_mode)) refuse("a folder, not an image file");
  if (!S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode)) refuse("not a regular file or a block device");
  ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) & ~O_NONBLOCK);
  std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
  if (S_ISBLK(st.st_mode)) {  // a block device's size is where its end is
    const off_t end = ::lseek(fd_, 0, SEEK_END);
    if (end < 0) refuse(std::strerror(errno));
    size = static_cast<std::uint64_t>(end);
  }
  if (create_blocks && size < *create_blocks * block_size_) {
    if (S_ISBLK(st.st_mode)) refuse("a block device cannot be extended");
    size = *create_blocks * block_size_;
    if (::ftruncate(fd_, static_cast<off_t>(size)) != 0) refuse(std::strerror(errno));  // sparse
  }
  blocks_ = size / block_size_;  // a partial last block is not part of the image
  if (blocks_ == 0) {
    refuse(fmt::format("{} bytes, less than one {}-byte block: {}", size, block_size_,
                       size == 0 ? "the image is empty" : "not an image of whole blocks"));
  }
  tail_bytes_ = static_cast<std::uint32_t>(size % block_size_);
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

namespace {
// A stamped block is "bbbbggST" groups: the block's low 32 bits, the group number's low 16 bits
// and "ST", little-endian; two groups make one 16-byte store. The group numbers wrap every 65536
// groups, where the vector starts again (a carry would run into the "S").
constexpr std::uint32_t kGroupPeriod = 65536;
using Lanes = std::uint32_t __attribute__((vector_size(16)));

std::uint32_t group_word(std::uint32_t group) { return (group & 0xFFFF) | std::uint32_t{'S'} << 16 | std::uint32_t{'T'} << 24; }

__attribute__((target("sse2"))) void stamp_pairs(std::uint32_t number, std::uint32_t pairs, std::uint8_t* out) {
  const Lanes step = {0, 2, 0, 2};
  for (std::uint32_t first = 0; first < pairs; first += kGroupPeriod / 2) {
    Lanes v = {number, group_word(0), number, group_word(1)};
    const std::uint32_t n = std::min(pairs - first, kGroupPeriod / 2);
    for (std::uint32_t i = 0; i < n; ++i, v += step) std::memcpy(out + 16 * (first + i), &v, 16);
  }
}
}  // namespace

void stamp_block(std::uint64_t block, std::uint32_t size, std::uint8_t* out) {
  const auto number = static_cast<std::uint32_t>(block);
  const std::uint32_t pairs = size / 16;
  stamp_pairs(number, pairs, out);
  for (std::uint32_t at = 16 * pairs; at < size; at += 8) {  // the last group or two, perhaps cut short
    const std::uint32_t group[2] = {number, group_word(at / 8)};
    std::memcpy(out + at, group, std::min<std::uint32_t>(8, size - at));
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
