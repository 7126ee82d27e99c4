#pragma once

// Bits of a received header read most significant first, with the variable-length codes of the
// AV1 and H.264 headers. Reading past the end gives zeros and marks the reader as failed.

#include <cstdint>
#include <span>

namespace orvel::rtc::bridge {

class BitReader {
 public:
  explicit BitReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  bool ok() const { return ok_; }

  std::uint64_t bits(int n) {
    std::uint64_t v = 0;
    for (int i = 0; i < n; ++i) {
      if (pos_ >= bytes_.size() * 8) {
        ok_ = false;
        return 0;
      }
      v = (v << 1) | ((bytes_[pos_ / 8] >> (7 - pos_ % 8)) & 1);
      ++pos_;
    }
    return v;
  }
  bool flag() { return bits(1) != 0; }

  // Unsigned exp-Golomb (AV1's uvlc, H.264's ue); longer than 32 bits fails.
  std::uint32_t ue() {
    int zeros = 0;
    while (ok_ && !flag()) {
      if (++zeros >= 32) {
        ok_ = false;
        return 0;
      }
    }
    if (!ok_) return 0;
    return static_cast<std::uint32_t>((std::uint64_t{1} << zeros) - 1 + bits(zeros));
  }
  // H.264's signed exp-Golomb.
  std::int32_t se() {
    const std::uint32_t v = ue();
    return (v & 1u) ? static_cast<std::int32_t>((v + 1) / 2) : -static_cast<std::int32_t>(v / 2);
  }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
  bool ok_ = true;
};

}  // namespace orvel::rtc::bridge
