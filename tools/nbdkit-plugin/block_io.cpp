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
  const std::uint64_t bl = d.block_length, end = offset + count;
  const std::uint64_t head_block = offset / bl, tail_block = (end - 1) / bl;
  const bool head_cut = offset % bl != 0 || (head_block == tail_block && end % bl != 0);
  const bool tail_cut = tail_block != head_block && end % bl != 0;
  // Both edge blocks are read before anything is written: a write that needs an edge block it
  // cannot read writes nothing. The new bytes go into the copies, which are written in place.
  std::vector<std::uint8_t> head(head_cut ? bl : 0), tail(tail_cut ? bl : 0);
  if (head_cut && (!d.wanted() || !d.read(head_block, 1, head.data()))) return false;
  if (tail_cut && (!d.wanted() || !d.read(tail_block, 1, tail.data()))) return false;

  std::uint64_t pos = offset, left = count;
  if (head_cut) {
    const std::uint64_t at = offset % bl, n = std::min(bl - at, left);
    std::memcpy(head.data() + at, in, n);
    if (!d.wanted() || !d.write(head_block, 1, head.data())) return false;
    pos += n, in += n, left -= n;
  }
  while (left >= bl) {
    const auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(d.max_blocks, left / bl));
    if (!d.wanted() || !d.write(pos / bl, n, in)) return false;
    pos += n * bl, in += n * bl, left -= n * bl;
  }
  if (left == 0) return true;
  std::memcpy(tail.data(), in, left);
  return d.wanted() && d.write(tail_block, 1, tail.data());
}

}  // namespace wrpnbd
