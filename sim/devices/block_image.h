// The media behind the device models: a fixed-size array of blocks, read and written one block
// at a time. An image file is reached with pread/pwrite and never loaded whole (a sparse file is
// fine); a stamped image is generated: every block carries its own address, so a block read
// from the wrong place, or words read out of order, are caught.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace sim {

class BlockImage {
 public:
  virtual ~BlockImage() = default;
  virtual std::uint32_t block_size() const = 0;
  virtual std::uint64_t block_count() const = 0;
  // false: the block cannot be read or written (outside the image, an I/O error).
  virtual bool read(std::uint64_t block, std::uint8_t* out) = 0;
  virtual bool write(std::uint64_t block, const std::uint8_t* in) = 0;
  // Blocks [first, first + count) one after another; false: one of them cannot be read (read()
  // says which, block by block). An image file reads them with one call.
  virtual bool read_blocks(std::uint64_t first, std::uint32_t count, std::uint8_t* out);
  // The same for writes: false when one of them could not be written (write() says which).
  virtual bool write_blocks(std::uint64_t first, std::uint32_t count, const std::uint8_t* in);
  virtual bool writable() const = 0;
  // Makes every write so far durable (an image file's data reaches the disk); false on failure.
  virtual bool flush() { return true; }
  // Why the last read, write or flush failed, in words that name the image ("no space left on
  // the device holding disk.img"); empty after one that succeeded, or when there is no more to
  // say than that it failed.
  virtual std::string failure() const { return {}; }
  // Forgets it: a caller about to send a request that may not reach the image at all.
  virtual void clear_failure() {}
};

// How an image file is shared with other programs (and other opens in this one): a writer
// holds it alone, readers only beside readers, as qemu does with its images. The lock is an
// flock() on the open file, so it goes with the process however that ends.
enum class ImageLock : std::uint8_t {
  Take,  // shared for reading, exclusive for writing; refused when another user conflicts
  None,  // no lock: a second view of an image this program already holds
};

class FileImage : public BlockImage {
 public:
  // Opens path (a regular file or a block device); with create_blocks, creates (or extends) it
  // as a sparse file of that many blocks, keeping what it holds. Throws std::runtime_error,
  // naming the file and why, when it cannot be opened, holds less than one block (folders and
  // FIFOs are refused), cannot be made that large, or is in use by a conflicting user (who
  // holds it is named).
  FileImage(const std::string& path, std::uint32_t block_size, bool writable,
            std::optional<std::uint64_t> create_blocks = std::nullopt, ImageLock lock = ImageLock::Take);
  ~FileImage() override;
  FileImage(const FileImage&) = delete;
  FileImage& operator=(const FileImage&) = delete;

  std::uint32_t block_size() const override { return block_size_; }
  std::uint64_t block_count() const override { return blocks_; }
  bool read(std::uint64_t block, std::uint8_t* out) override;
  bool write(std::uint64_t block, const std::uint8_t* in) override;
  bool read_blocks(std::uint64_t first, std::uint32_t count, std::uint8_t* out) override;
  bool write_blocks(std::uint64_t first, std::uint32_t count, const std::uint8_t* in) override;
  bool writable() const override { return writable_; }
  bool flush() override;
  std::string failure() const override;
  void clear_failure() override { errno_ = 0, short_ = false; }
  int failure_errno() const { return errno_; }  // 0: the last access succeeded
  const std::string& path() const { return path_; }
  // Bytes after the last whole block: not part of the image.
  std::uint32_t tail_bytes() const { return tail_bytes_; }

 private:
  std::string path_;
  int fd_ = -1;
  std::uint32_t block_size_;
  std::uint64_t blocks_ = 0;
  std::uint32_t tail_bytes_ = 0;
  bool writable_;
  int errno_ = 0;                // why the last access failed
  bool short_ = false;           // or: the file ended early, at short_at_
  std::uint64_t short_at_ = 0;

  bool transfer(std::uint64_t block, std::uint32_t count, std::uint8_t* data, bool write);
};

// Each 8-byte group of a stamped block: the block address (u32, little-endian), the group's
// index in the block (u16) and the letters "ST".
void stamp_block(std::uint64_t block, std::uint32_t size, std::uint8_t* out);
// The address stamped in a block, when every group agrees with it; nullopt otherwise.
std::optional<std::uint64_t> stamped_address(const std::uint8_t* data, std::uint32_t size);
// Whether data is block `block` stamped (what stamp_block writes), checked in place.
bool is_stamped(std::uint64_t block, std::uint32_t size, const std::uint8_t* data);

class StampedImage : public BlockImage {
 public:
  StampedImage(std::uint64_t blocks, std::uint32_t block_size, bool writable = true)
      : blocks_(blocks), block_size_(block_size), writable_(writable) {}

  std::uint32_t block_size() const override { return block_size_; }
  std::uint64_t block_count() const override { return blocks_; }
  bool read(std::uint64_t block, std::uint8_t* out) override;
  bool write(std::uint64_t block, const std::uint8_t* in) override;
  bool read_blocks(std::uint64_t first, std::uint32_t count, std::uint8_t* out) override;
  bool writable() const override { return writable_; }
  std::size_t blocks_written() const { return written_.size(); }
  // Whether the block reads back as data, checked without reading it out.
  bool holds(std::uint64_t block, const std::uint8_t* data) const;

 private:
  std::uint64_t blocks_;
  std::uint32_t block_size_;
  bool writable_;
  std::map<std::uint64_t, std::vector<std::uint8_t>> written_;  // blocks written since creation
};

}  // namespace sim
