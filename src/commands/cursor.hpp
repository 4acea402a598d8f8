// Little-endian reading and writing of device bytes.
// Cursor is a sticky-error reader: once a read would pass the end of the
// data, it and every later read yield zero and ok() turns false, so a decoder
// is straight-line code with one check at the end and cannot read past what
// arrived.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

namespace Ulmara::wire {

inline uint16_t LoadU16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t LoadU32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}
inline uint64_t LoadU64(const uint8_t* p) {
  return static_cast<uint64_t>(LoadU32(p)) | (static_cast<uint64_t>(LoadU32(p + 4)) << 32);
}
inline uint8_t* StoreU16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  return p + 2;
}
inline uint8_t* StoreU32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
  return p + 4;
}

class Cursor {
 public:
  Cursor(const uint8_t* data, size_t length) : data_(data), length_(length) {}

  bool ok() const { return ok_; }
  size_t position() const { return pos_; }
  size_t remaining() const { return ok_ ? length_ - pos_ : 0; }
  const uint8_t* here() const { return data_ + pos_; }

  /// Returns a pointer to the next n bytes and consumes them, or null (and
  /// the cursor fails) when fewer than n remain.
  const uint8_t* Take(size_t n) {
    if (!ok_ || n > length_ - pos_) {
      ok_ = false;
      return nullptr;
    }
    const uint8_t* p = data_ + pos_;
    pos_ += n;
    return p;
  }
  uint8_t U8() {
    const uint8_t* p = Take(1);
    return p ? p[0] : 0;
  }
  uint16_t U16() {
    const uint8_t* p = Take(2);
    return p ? LoadU16(p) : 0;
  }
  uint32_t U32() {
    const uint8_t* p = Take(4);
    return p ? LoadU32(p) : 0;
  }
  uint64_t U64() {
    const uint8_t* p = Take(8);
    return p ? LoadU64(p) : 0;
  }
  void CopyTo(uint8_t* out, size_t n) {
    const uint8_t* p = Take(n);
    if (p) std::memcpy(out, p, n);
  }
  /// The zero-terminated text that starts here, consumed with its zero; null
  /// (and the cursor fails) when no zero byte ends it inside the data.
  const char* Text() {
    const void* zero = ok_ ? std::memchr(data_ + pos_, 0, length_ - pos_) : nullptr;
    if (zero == nullptr) {
      ok_ = false;
      return nullptr;
    }
    const char* text = reinterpret_cast<const char*>(data_ + pos_);
    pos_ = static_cast<size_t>(static_cast<const uint8_t*>(zero) - data_) + 1;
    return text;
  }
  /// Everything not read yet (possibly nothing), consumed.
  std::span<const uint8_t> Rest() {
    const size_t n = ok_ ? length_ - pos_ : 0;
    const uint8_t* p = data_ + pos_;
    pos_ += n;
    return {p, n};
  }

 private:
  const uint8_t* data_;
  size_t length_;
  size_t pos_ = 0;
  bool ok_ = true;
};

}  // namespace Ulmara::wire
