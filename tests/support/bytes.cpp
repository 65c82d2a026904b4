/*
 * Comparison first settles equality, then counts differences over the length both buffers share,
 * and prints the same window of each through HexBytes so that the two hex lines can be read
 * against each other.
 */
#include "support/bytes.h"

#include <fmt/format.h>

#include <algorithm>

namespace test {

namespace {
constexpr std::size_t kContext = 8;  // bytes shown before the first difference
}  // namespace

std::string HexBytes(const std::vector<std::uint8_t>& bytes, std::size_t at, std::size_t count) {
  std::string out = at > 0 ? "... " : "";
  const std::size_t end = std::min(bytes.size(), at + count);
  for (std::size_t i = at; i < end; ++i) out += fmt::format("{:02x}{}", bytes[i], i + 1 < end ? " " : "");
  if (end < bytes.size()) out += " ...";
  return out;
}

::testing::AssertionResult SameBytes(const std::vector<std::uint8_t>& actual, const std::vector<std::uint8_t>& expected) {
  if (actual == expected) return ::testing::AssertionSuccess();
  const std::size_t common = std::min(actual.size(), expected.size());
  // A value of common means no difference found yet. If it stays so, the lengths differ, and the
  // offset is where the longer buffer goes on alone.
  std::size_t first = common, differing = 0;
  for (std::size_t i = 0; i < common; ++i) {
    if (actual[i] == expected[i]) continue;
    if (first == common) first = i;
    ++differing;
  }
  auto result = ::testing::AssertionFailure();
  if (actual.size() != expected.size())
    result << fmt::format("{} bytes where {} were expected; ", actual.size(), expected.size());
  if (first < common) result << fmt::format("{} of the first {} bytes differ, the first at offset {:#x}", differing, common, first);
  else result << fmt::format("the first {} bytes agree", common);
  // A first difference at offset 20 starts the window at 12; one at offset 3 starts it at 0, as
  // the subtraction would wrap below zero.
  const std::size_t from = first > kContext ? first - kContext : 0;
  result << fmt::format("\n  from offset {:#x}:", from) << "\n  actual:   " << HexBytes(actual, from)
         << "\n  expected: " << HexBytes(expected, from);
  return result;
}

}  // namespace test
