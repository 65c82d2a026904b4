#include "block_io.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace wrpnbd {

bool ReadRange(const BlockDevice& d, std::uint8_t* out, std::uint32_t count, std::uint64_t offset) {
  if (count == 0) return true;
  const std::uint64_t bl = d.block_length, end = offset + count;
  std::vector<std::uint8_t> bounce;
  for (std::uint64_t block = offset / bl; block * bl < end;) {
    const auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(d.max_blocks, (end - block * bl + bl - 1) / bl));
    const std::uint64_t first = block * bl, last = first + n * bl;
    if (!d.wanted()) return false;
    if (first >= offset && last <= end) {
      if (!d.read(block, n, out + (first - offset))) return false;
    } else {  // an edge block: only part of it was asked for
      bounce.resize(n * bl);
      if (!d.read(block, n, bounce.data())) return false;
      const std::uint64_t from = std::max(first, offset), to = std::min(last, end);
      std::memcpy(out + (from - offset), bounce.data() + (from - first), to - from);
    }
    block += n;
  }
  return true;
}

bool WriteRange(const BlockDevice& d, const std::uint8_t* in, std::uint32_t count, std::uint64_t offset) {
  if (count == 0) return true;  // not even the edge block is rewritten
  const std::uint64_t bl = d.block_length;
  std::vector<std::uint8_t> edge(bl);
  // A part of one block: read the block, put the new bytes in, write it back.
  auto patch = [&](std::uint64_t block, std::uint64_t at, const std::uint8_t* bytes, std::uint64_t n) {
    if (!d.wanted() || !d.read(block, 1, edge.data())) return false;
    std::memcpy(edge.data() + at, bytes, n);
    return d.write(block, 1, edge.data());
  };

  std::uint64_t pos = offset, left = count;
  if (const std::uint64_t head = pos % bl; head != 0 || left < bl) {
    const std::uint64_t n = std::min(bl - head, left);
    if (!patch(pos / bl, head, in, n)) return false;
    pos += n, in += n, left -= n;
  }
  while (left >= bl) {
    const auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(d.max_blocks, left / bl));
    if (!d.wanted() || !d.write(pos / bl, n, in)) return false;
    pos += n * bl, in += n * bl, left -= n * bl;
  }
  return left == 0 || patch(pos / bl, 0, in, left);
}

}  // namespace wrpnbd
