// Byte ranges as an NBD client asks for them, carried out as whole-block requests the driver
// accepts: a range that starts or ends inside a block is widened to whole blocks (a write
// reads both edge blocks before it writes anything, then writes them back with the new bytes in
// them), and a long range is split into requests of at most the largest transfer. Reads, and
// then a write's blocks, go out in ascending order; the first request that fails ends the
// range, so nothing is written after a failure (and nothing at all when an edge block cannot
// be read), and so does a client that has gone away: nobody would learn what the rest of its
// write did.
#pragma once

#include <cstdint>
#include <functional>

namespace wrpnbd {

struct BlockDevice {
  std::uint64_t blocks = 0;
  std::uint32_t block_length = 0;
  std::uint32_t max_blocks = 0;  // per request, at least 1
  // count blocks from block on; false when the request failed (the caller has said why).
  std::function<bool(std::uint64_t block, std::uint32_t count, std::uint8_t* data)> read;
  std::function<bool(std::uint64_t block, std::uint32_t count, const std::uint8_t* data)> write;
  // Asked before each request: false when the client is gone (the caller has said so).
  std::function<bool()> wanted = [] { return true; };
};

// The range must lie within the device (the caller checks it). false: a request failed.
bool ReadRange(const BlockDevice& device, std::uint8_t* out, std::uint32_t count, std::uint64_t offset);
bool WriteRange(const BlockDevice& device, const std::uint8_t* in, std::uint32_t count, std::uint64_t offset);

}  // namespace wrpnbd
