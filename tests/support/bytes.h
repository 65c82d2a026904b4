// Byte buffers compared as the bus sees them. On a difference the message gives the offset of
// the first one, how many bytes differ, and both buffers in hex around it, where the framework
// would print bytes as characters (and a long buffer cut short before the difference).
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace test {

// `count` bytes from `at`, as hex pairs ("..." where the buffer goes on).
std::string HexBytes(const std::vector<std::uint8_t>& bytes, std::size_t at = 0, std::size_t count = 32);

::testing::AssertionResult SameBytes(const std::vector<std::uint8_t>& actual, const std::vector<std::uint8_t>& expected);

}  // namespace test
