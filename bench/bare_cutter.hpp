// The bare baseline's frame cutter: cuts arriving blocks into frames by their
// length field, carrying a frame split across two blocks, checks a CRC-32
// when the frame says so, and hands each body (from the command id on) to the
// consumer. No reassembler rules beyond that: what a minimal reader of the
// same stream must do at the least.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "port/crc32.hpp"

namespace ulmara_bench {

template <class Consumer>
class BareCutter {
 public:
  explicit BareCutter(Consumer consumer) : consumer_(consumer) { carry_.reserve(65536); }

  void Block(const uint8_t* p, size_t n) {
    while (!carry_.empty() && n > 0) {
      // Complete the carried frame first: its length field, then its bytes.
      const size_t need = carry_.size() < 3 ? 3 - carry_.size() : Length(carry_.data()) - carry_.size();
      const size_t take = need < n ? need : n;
      carry_.insert(carry_.end(), p, p + take);
      p += take;
      n -= take;
      if (carry_.size() >= 3 && carry_.size() >= Length(carry_.data())) {
        Frame(carry_.data(), carry_.size());
        carry_.clear();
      }
    }
    while (n >= 3 && Length(p) <= n) {
      const size_t length = Length(p);
      Frame(p, length);
      p += length;
      n -= length;
    }
    carry_.insert(carry_.end(), p, p + n);
  }

 private:
  static size_t Length(const uint8_t* f) { return f[1] | (static_cast<size_t>(f[2]) << 8); }
  void Frame(const uint8_t* f, size_t length) {
    if (length < 5) return;
    if ((f[0] & 3) == 3) {
      if (length < 8) return;
      const uint32_t stated = (static_cast<uint32_t>(f[length - 4]) << 24) |
                              (static_cast<uint32_t>(f[length - 3]) << 16) |
                              (static_cast<uint32_t>(f[length - 2]) << 8) | f[length - 1];
      if (Ulmara::Crc32Mpeg2(f, length - 4) != stated) return;
      length -= 4;
    }
    consumer_(f + 3, length - 3);
  }
  Consumer consumer_;
  std::vector<uint8_t> carry_;
};

}  // namespace ulmara_bench
