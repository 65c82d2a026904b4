// Block media: an image file or a stamped image.
#include "sim/devices/block_image.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>
#include <stdexcept>

namespace sim {

// Every offset below is a 64-bit byte count: images of 2 GiB and more are ordinary.
static_assert(sizeof(off_t) == 8, "image files need 64-bit file offsets (_FILE_OFFSET_BITS=64)");

namespace {

// Who holds a lock on the file with this device and inode, from the kernel's list of locks
// (/proc/locks: "1: FLOCK  ADVISORY  WRITE 4711 fd:01:123456 0 EOF"): "process 4711 (wrpserve)
// holds it for writing", or a plainer text when the list does not say.
std::string lock_holder(const struct stat& st) {
  std::ifstream locks("/proc/locks");
  const std::string device = fmt::format("{:02x}:{:02x}:{}", major(st.st_dev), minor(st.st_dev), st.st_ino);
  std::string line;
  while (std::getline(locks, line)) {
    std::istringstream fields(line);
    std::string id, kind, advisory, access, pid, where;
    if (!(fields >> id >> kind >> advisory >> access >> pid >> where) || kind == "->" || where != device) continue;
    const char* use = access == "WRITE" ? "writing" : "reading";
    std::string name;
    std::ifstream comm("/proc/" + pid + "/comm");
    if (pid != "-1" && pid != "0" && std::getline(comm, name)) {
      return fmt::format("process {} ({}) holds it for {}", pid, name, use);
    }
    return fmt::format("another program holds it for {}", use);
  }
  return "another program holds it";
}

}  // namespace

FileImage::FileImage(const std::string& path, std::uint32_t block_size, bool writable,
                     std::optional<std::uint64_t> create_blocks, ImageLock lock)
    : path_(path), block_size_(block_size), writable_(writable || create_blocks.has_value()) {
  auto refuse = [&](const std::string& why) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    throw std::runtime_error("image " + path + ": " + why);
  };
  if (block_size_ == 0) refuse("block size 0");
  constexpr std::uint64_t kLargestFile = std::numeric_limits<off_t>::max();
  if (create_blocks && *create_blocks > kLargestFile / block_size_) {
    refuse(fmt::format("{} blocks of {} bytes are more than a file can hold", *create_blocks, block_size_));
  }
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
  // Locked before anything is looked at or changed: a second writer would work from stale
  // blocks (a read-modify-write of an edge block undoes the other's write).
  if (lock == ImageLock::Take && ::flock(fd_, (writable_ ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0) {
    // A file system without locks (some network ones) cannot say: the image is used unlocked.
    if (errno == EWOULDBLOCK) {
      refuse(fmt::format("in use: {}; an image has one writer at a time, or readers only", lock_holder(st)));
    }
    if (errno != ENOLCK && errno != EOPNOTSUPP && errno != ENOSYS) refuse(std::strerror(errno));
  }
  std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
  if (S_ISBLK(st.st_mode)) {  // a block device's size is where its end is
    const off_t end = ::lseek(fd_, 0, SEEK_END);
    if (end < 0) refuse(std::strerror(errno));
    size = static_cast<std::uint64_t>(end);
  }
  if (create_blocks && size < *create_blocks * block_size_) {
    if (S_ISBLK(st.st_mode)) refuse("a block device cannot be extended");
    const std::uint64_t grown = *create_blocks * block_size_;
    if (::ftruncate(fd_, static_cast<off_t>(grown)) != 0) {  // sparse: the new blocks take no space
      refuse(fmt::format("cannot grow to {} bytes: {}", grown, std::strerror(errno)));
    }
    size = grown;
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

bool BlockImage::read_blocks(std::uint64_t first, std::uint32_t count, std::uint8_t* out) {
  for (std::uint32_t i = 0; i < count; ++i)
    if (!read(first + i, out + std::size_t{i} * block_size())) return false;
  return true;
}

bool BlockImage::write_blocks(std::uint64_t first, std::uint32_t count, const std::uint8_t* in) {
  for (std::uint32_t i = 0; i < count; ++i)
    if (!write(first + i, in + std::size_t{i} * block_size())) return false;
  return true;
}

bool FileImage::transfer(std::uint64_t block, std::uint32_t count, std::uint8_t* data, bool write) {
  clear_failure();
  if (block >= blocks_ || count > blocks_ - block || (write && !writable_)) return false;  // nothing the file could say
  const off_t at = static_cast<off_t>(block * block_size_);
  const std::size_t size = std::size_t{count} * block_size_;
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = write ? ::pwrite(fd_, data + done, size - done, at + static_cast<off_t>(done))
                            : ::pread(fd_, data + done, size - done, at + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      errno_ = errno;
      return false;
    }
    if (n == 0) {  // a read: the file is shorter than when it was opened
      short_ = !write;
      short_at_ = block + done / block_size_;
      errno_ = write ? EIO : 0;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool FileImage::read(std::uint64_t block, std::uint8_t* out) { return transfer(block, 1, out, false); }

bool FileImage::read_blocks(std::uint64_t first, std::uint32_t count, std::uint8_t* out) {
  return transfer(first, count, out, false);
}

bool FileImage::write(std::uint64_t block, const std::uint8_t* in) {
  return transfer(block, 1, const_cast<std::uint8_t*>(in), true);
}

bool FileImage::write_blocks(std::uint64_t first, std::uint32_t count, const std::uint8_t* in) {
  return transfer(first, count, const_cast<std::uint8_t*>(in), true);
}

bool FileImage::flush() {
  clear_failure();
  if (!writable_ || ::fdatasync(fd_) == 0) return true;
  errno_ = errno;
  return false;
}

std::string FileImage::failure() const {
  if (short_) return fmt::format("{} ends before block {}: it was cut short while in use", path_, short_at_);
  switch (errno_) {
    case 0:
      return {};
    case ENOSPC:
      return "no space left on the device holding " + path_;
    case EDQUOT:
      return "the disk quota on the device holding " + path_ + " is used up";
    case EFBIG:
      return path_ + " cannot grow so large (the file system's or the process's limit on file sizes)";
    case EIO:
      return "input/output error on the device holding " + path_;
    default:
      return fmt::format("{}: {}", path_, std::strerror(errno_));
  }
}

namespace {
// A stamped block is "bbbbggST" groups: the block's low 32 bits, the group number's low 16 bits
// and "ST", little-endian; two groups make one 16-byte store. The group numbers wrap every 65536
// groups, where the vector starts again (a carry would run into the "S").
constexpr std::uint32_t kGroupPeriod = 65536;
using Lanes = std::uint32_t __attribute__((vector_size(16)));

std::uint32_t group_word(std::uint32_t group) { return (group & 0xFFFF) | std::uint32_t{'S'} << 16 | std::uint32_t{'T'} << 24; }

// Four stores of 16 bytes a round: a block is stamped for every read (and again by whoever checks it).
__attribute__((target("sse2"))) void stamp_pairs(std::uint32_t number, std::uint32_t pairs, std::uint8_t* out) {
  const Lanes step = {0, 2, 0, 2}, step4 = {0, 8, 0, 8};
  for (std::uint32_t first = 0; first < pairs; first += kGroupPeriod / 2) {
    Lanes v0 = {number, group_word(0), number, group_word(1)};
    Lanes v1 = v0 + step, v2 = v1 + step, v3 = v2 + step;
    const std::uint32_t n = std::min(pairs - first, kGroupPeriod / 2);
    std::uint8_t* at = out + 16 * first;
    std::uint8_t* const rounds_end = at + 64 * (n / 4);
    std::uint8_t* const end = at + 16 * n;
    for (; at != rounds_end; at += 64, v0 += step4, v1 += step4, v2 += step4, v3 += step4) {
      std::memcpy(at, &v0, 16);
      std::memcpy(at + 16, &v1, 16);
      std::memcpy(at + 32, &v2, 16);
      std::memcpy(at + 48, &v3, 16);
    }
    for (; at != end; at += 16, v0 += step) std::memcpy(at, &v0, 16);
  }
}
// Whether `pairs` 16-byte pairs are those stamp_pairs writes: four pairs a round, each taken back
// to the first pair's values (less its offset in the round) and compared with them; one verdict.
__attribute__((target("sse2"))) bool pairs_match(std::uint32_t number, std::uint32_t pairs, const std::uint8_t* data) {
  const Lanes step = {0, 2, 0, 2}, step4 = {0, 8, 0, 8};
  const Lanes off1 = step, off2 = step + step, off3 = off2 + step;
  Lanes differ = {0, 0, 0, 0};
  for (std::uint32_t first = 0; first < pairs; first += kGroupPeriod / 2) {
    Lanes v = {number, group_word(0), number, group_word(1)};
    const std::uint32_t n = std::min(pairs - first, kGroupPeriod / 2);
    const std::uint8_t* at = data + 16 * first;
    const std::uint8_t* const rounds_end = at + 64 * (n / 4);
    const std::uint8_t* const end = at + 16 * n;
    Lanes a, b, c, d;
    for (; at != rounds_end; at += 64, v += step4) {
      std::memcpy(&a, at, 16);
      std::memcpy(&b, at + 16, 16);
      std::memcpy(&c, at + 32, 16);
      std::memcpy(&d, at + 48, 16);
      differ |= (a ^ v) | ((b - off1) ^ v) | ((c - off2) ^ v) | ((d - off3) ^ v);
    }
    for (; at != end; at += 16, v += step) {
      std::memcpy(&a, at, 16);
      differ |= a ^ v;
    }
  }
  return (differ[0] | differ[1] | differ[2] | differ[3]) == 0;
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

bool is_stamped(std::uint64_t block, std::uint32_t size, const std::uint8_t* data) {
  const auto number = static_cast<std::uint32_t>(block);
  const std::uint32_t pairs = size / 16;
  if (!pairs_match(number, pairs, data)) return false;
  for (std::uint32_t at = 16 * pairs; at < size; at += 8) {
    const std::uint32_t group[2] = {number, group_word(at / 8)};
    if (std::memcmp(data + at, group, std::min<std::uint32_t>(8, size - at)) != 0) return false;
  }
  return true;
}

std::optional<std::uint64_t> stamped_address(const std::uint8_t* data, std::uint32_t size) {
  if (size < 8) return std::nullopt;
  std::uint64_t block = static_cast<std::uint64_t>(data[0]) | static_cast<std::uint64_t>(data[1]) << 8 |
                        static_cast<std::uint64_t>(data[2]) << 16 | static_cast<std::uint64_t>(data[3]) << 24;
  if (!is_stamped(block, size, data)) return std::nullopt;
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

bool StampedImage::read_blocks(std::uint64_t first, std::uint32_t count, std::uint8_t* out) {
  if (!written_.empty()) return BlockImage::read_blocks(first, count, out);
  if (first >= blocks_ || count > blocks_ - first) return false;
  for (std::uint32_t i = 0; i < count; ++i) stamp_block(first + i, block_size_, out + std::size_t{i} * block_size_);
  return true;
}

bool StampedImage::holds(std::uint64_t block, const std::uint8_t* data) const {
  if (block >= blocks_) return false;
  auto it = written_.find(block);
  if (it != written_.end()) return std::memcmp(it->second.data(), data, block_size_) == 0;
  return is_stamped(block, block_size_, data);
}

bool StampedImage::write(std::uint64_t block, const std::uint8_t* in) {
  if (!writable_ || block >= blocks_) return false;
  written_[block].assign(in, in + block_size_);
  return true;
}

}  // namespace sim
