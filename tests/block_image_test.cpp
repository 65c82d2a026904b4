// Image files as the block media: sizes past 2 and 4 GiB (sparse, so they cost no disk), the
// lock that keeps two writers off one image, and the reason a write to the file failed.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "sim/devices/block_image.h"
#include "sim/devices/cd_image.h"
#include "support/file_size_limit.h"

namespace {

namespace fs = std::filesystem;
using sim::FileImage;
using sim::ImageLock;

constexpr std::uint64_t kGiB = 1ull << 30;

class ImageFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("block_image_test_" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A file of `blocks` stamped 512-byte blocks.
  fs::path stamped_file(const char* name, std::uint64_t blocks) {
    const fs::path p = dir_ / name;
    std::ofstream out(p, std::ios::binary);
    std::vector<std::uint8_t> block(512);
    for (std::uint64_t b = 0; b < blocks; ++b) {
      sim::stamp_block(b, 512, block.data());
      out.write(reinterpret_cast<const char*>(block.data()), 512);
    }
    return p;
  }

  // The bytes at a byte offset of the file, read past the image's own code.
  static std::vector<std::uint8_t> bytes_at(const fs::path& p, std::uint64_t offset, std::size_t n) {
    std::vector<std::uint8_t> out(n);
    const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::pread(fd, out.data(), n, static_cast<off_t>(offset)), static_cast<ssize_t>(n));
    ::close(fd);
    return out;
  }

  fs::path dir_;
};

// Growing an image of 8 blocks to sizes at and past the 32-bit limits: it grows sparse, keeps
// its blocks, and a block written near each limit lands at its own byte offset (a 32-bit
// offset would wrap it onto the start of the file).
TEST_F(ImageFile, GrowsPastTwoAndFourGibibytesKeepingItsDataAndWritesAtTheTrueOffset) {
  struct Case {
    std::uint64_t blocks;
    std::vector<std::uint64_t> marks;  // blocks written and read back
  };
  const Case cases[] = {
      {1ull << 22, {8, (1ull << 22) - 1}},                                        // exactly 2 GiB
      {1ull << 23, {(1ull << 22), (1ull << 23) - 1}},                              // exactly 4 GiB
      {20 * kGiB / 512, {(2 * kGiB) / 512 + 1, (4 * kGiB) / 512 + 3, 20 * kGiB / 512 - 1}},  // a 20 GiB disk
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.blocks);
    const fs::path p = stamped_file("grown.img", 8);
    {
      FileImage image(p.string(), 512, true, c.blocks);
      EXPECT_EQ(image.block_count(), c.blocks);
      std::vector<std::uint8_t> block(512), back(512);
      for (std::uint64_t mark : c.marks) {
        sim::stamp_block(mark, 512, block.data());
        ASSERT_TRUE(image.write(mark, block.data())) << image.failure();
        ASSERT_TRUE(image.read(mark, back.data()));
        EXPECT_EQ(sim::stamped_address(back.data(), 512), mark);
      }
      for (std::uint64_t b = 0; b < 8; ++b) {
        ASSERT_TRUE(image.read(b, back.data()));
        EXPECT_EQ(sim::stamped_address(back.data(), 512), b) << "block " << b << " changed";
      }
    }
    EXPECT_EQ(fs::file_size(p), c.blocks * 512);
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_LT(static_cast<std::uint64_t>(st.st_blocks) * 512, 1u << 20) << "the image is not sparse";
    for (std::uint64_t mark : c.marks) {
      EXPECT_EQ(sim::stamped_address(bytes_at(p, mark * 512, 512).data(), 512), mark);
    }
    fs::remove(p);
  }
}

TEST_F(ImageFile, ASizeNoFileCanTakeIsRefusedAndTheImageKeepsItsSize) {
  const fs::path p = stamped_file("small.img", 8);
  for (std::uint64_t blocks : {~0ull / 512, 1ull << 45}) {  // past a 64-bit offset; past ext4's and tmpfs's files
    SCOPED_TRACE(blocks);
    try {
      FileImage image(p.string(), 512, true, blocks);
      if (image.block_count() == blocks) GTEST_SKIP() << "this file system takes files of 16 PiB";
      ADD_FAILURE() << "opened with " << image.block_count() << " blocks";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(p.string()), std::string::npos) << e.what();
    }
    EXPECT_EQ(fs::file_size(p), 8u * 512);
  }
}

// A DVD-sized ISO: READ CAPACITY's count and a sector past 4 GiB.
TEST_F(ImageFile, ADiscImageOfMoreThanFourGibibytesIsReadAtItsLastSector) {
  const fs::path p = dir_ / "dvd.iso";
  const std::uint64_t sectors = 4'700'000'000ull / 2048;
  { std::ofstream(p, std::ios::binary).put('\0'); }
  fs::resize_file(p, sectors * 2048);
  {
    FileImage raw(p.string(), 2048, true, std::nullopt);
    std::vector<std::uint8_t> mark(2048);
    sim::stamp_block(sectors - 1, 2048, mark.data());
    ASSERT_TRUE(raw.write(sectors - 1, mark.data()));
  }
  auto disc = sim::open_iso_image(p.string());
  EXPECT_EQ(disc->sector_count(), sectors);
  std::vector<std::uint8_t> user(2048);
  ASSERT_TRUE(disc->read_user(static_cast<std::uint32_t>(sectors - 1), user.data()));
  EXPECT_EQ(sim::stamped_address(user.data(), 2048), sectors - 1);
}

// One writer at a time, or readers only; who holds the image is named. The lock belongs to
// the open file, so two opens in one process meet it just as two programs do.
TEST_F(ImageFile, AWriterHoldsTheImageAloneAndReadersShareIt) {
  const fs::path p = stamped_file("shared.img", 16);
  struct Case {
    bool first_writes, second_writes, shared;
  };
  for (const Case c : {Case{true, true, false}, Case{true, false, false}, Case{false, true, false},
                       Case{false, false, true}}) {
    SCOPED_TRACE(::testing::Message() << c.first_writes << " then " << c.second_writes);
    FileImage first(p.string(), 512, c.first_writes);
    if (c.shared) {
      EXPECT_NO_THROW(FileImage(p.string(), 512, c.second_writes));
      continue;
    }
    try {
      FileImage second(p.string(), 512, c.second_writes);
      ADD_FAILURE() << "a second user was let in";
    } catch (const std::runtime_error& e) {
      const std::string why = e.what();
      EXPECT_NE(why.find(p.string()), std::string::npos) << why;
      EXPECT_NE(why.find("process " + std::to_string(::getpid()) + " ("), std::string::npos) << why;
      EXPECT_NE(why.find(c.first_writes ? "for writing" : "for reading"), std::string::npos) << why;
    }
  }
  // A view without a lock, beside the writer that holds it; the lock ends with its holder.
  auto writer = std::make_unique<FileImage>(p.string(), 512, true);
  EXPECT_NO_THROW(FileImage(p.string(), 512, false, std::nullopt, ImageLock::None));
  writer.reset();
  EXPECT_NO_THROW(FileImage(p.string(), 512, true));
}

// A write the file cannot take (here past the process's file size limit) fails, and the image
// says why in words that name it; the next access that works clears the reason.
TEST_F(ImageFile, AFailedWriteSaysWhyNamingTheImage) {
  const fs::path p = dir_ / "limited.img";
  FileImage image(p.string(), 512, true, 64);  // sparse: nothing past block 0 written yet
  std::vector<std::uint8_t> block(512, 0x5A);
  {
    test::FileSizeLimit limit(8 * 512);
    EXPECT_FALSE(image.write(40, block.data()));
  }
  const std::string why = image.failure();
  EXPECT_EQ(image.failure_errno(), EFBIG);
  EXPECT_NE(why.find(p.string() + " cannot grow so large"), std::string::npos) << why;
  ASSERT_TRUE(image.write(40, block.data()));
  EXPECT_EQ(image.failure(), "");
}

// The in-place check of a stamped block agrees with stamp_block at every size (a cut last group,
// the group numbers' wrap after 65536 groups) and catches one byte changed anywhere.
TEST(StampedBlock, IsCheckedInPlaceAndOneChangedByteAnywhereFailsIt) {
  for (std::uint32_t size : {8u, 24u, 40u, 512u, 2048u, 2340u, 65536u * 8, 65536u * 8 + 72}) {
    SCOPED_TRACE(size);
    for (std::uint64_t block : {0ull, 77ull, 0x1'0000'0005ull}) {
      std::vector<std::uint8_t> data(size);
      sim::stamp_block(block, size, data.data());
      EXPECT_TRUE(sim::is_stamped(block, size, data.data()));
      EXPECT_FALSE(sim::is_stamped(block + 1, size, data.data()));
      for (std::size_t at : {std::size_t{0}, std::size_t{size / 2 + 3}, std::size_t{size - 1}}) {
        data[at] ^= 0x10;
        EXPECT_FALSE(sim::is_stamped(block, size, data.data())) << "byte " << at;
        data[at] ^= 0x10;
      }
    }
  }
}

}  // namespace
