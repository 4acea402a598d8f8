// A token bucket per IPv4 source address, for the discovery responder: a
// datagram's sender address can be forged, so what one address can make the
// simulator send is bounded, and so is the table of addresses.
//
// Threads: one owner (the responder's thread).
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>

namespace Ulmara::sim {

class SourceRateLimit {
 public:
  /// Requests one source may have answered at once, and again per second after that.
  static constexpr unsigned kBurst = 8;
  static constexpr unsigned kPerSecond = 4;
  /// Sources remembered at most; beyond that, new sources wait until old ones have refilled.
  static constexpr size_t kMaxSources = 1024;

  explicit SourceRateLimit(unsigned burst = kBurst, unsigned perSecond = kPerSecond, size_t maxSources = kMaxSources)
      : burst_(burst), perSecond_(perSecond), maxSources_(maxSources) {}

  /// True when a request from `source` at `nowMs` (a monotonic millisecond count) may be answered.
  bool Allow(uint32_t source, uint64_t nowMs);

 private:
  struct Bucket {
    uint64_t milliTokens = 0;  // tokens times 1000, so that refill needs no fractions
    uint64_t atMs = 0;
  };
  void Refill(Bucket& b, uint64_t nowMs) const;

  const unsigned burst_, perSecond_;
  const size_t maxSources_;
  std::unordered_map<uint32_t, Bucket> buckets_;
};

}  // namespace Ulmara::sim
