// The fuzzer's input as a stream of choices. Every read past the end answers 0, so a short input
// is still a complete, deterministic run: whatever it leaves unsaid takes the first choice.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace fuzz {

class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  bool empty() const { return at_ >= size_; }
  std::size_t left() const { return empty() ? 0 : size_ - at_; }

  std::uint8_t byte() {
    const std::uint8_t b = empty() ? 0 : data_[at_++];
    if (record) record->push_back(b);
    return b;
  }
  // When set, every byte handed out is appended here (the seed maker records whole runs).
  std::vector<std::uint8_t>* record = nullptr;
  std::uint16_t word() { return static_cast<std::uint16_t>(byte() | byte() << 8); }
  std::uint32_t dword() { return word() | static_cast<std::uint32_t>(word()) << 16; }
  bool flag() { return (byte() & 1) != 0; }
  // A number in [0, n) (n > 0), from as few bytes as n needs.
  std::uint32_t below(std::uint32_t n) {
    if (n <= 0x100) return byte() % n;
    if (n <= 0x10000) return word() % n;
    return dword() % n;
  }
  template <class T, std::size_t N>
  const T& pick(const T (&table)[N]) {
    return table[below(static_cast<std::uint32_t>(N))];
  }
  std::vector<std::uint8_t> bytes(std::size_t n) {
    std::vector<std::uint8_t> out;
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) out.push_back(byte());
    return out;
  }
  // Up to max_length bytes as text, ended by a zero byte or by the input.
  std::string text(std::size_t max_length) {
    std::string out;
    while (out.size() < max_length && !empty()) {
      const char c = static_cast<char>(byte());
      if (c == 0) break;
      out.push_back(c);
    }
    return out;
  }
  // Everything left.
  std::string rest() {
    std::string out(reinterpret_cast<const char*>(data_ + at_), left());
    if (record) record->insert(record->end(), data_ + at_, data_ + size_);
    at_ = size_;
    return out;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

}  // namespace fuzz
