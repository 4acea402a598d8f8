// Token buckets for the discovery responder: a datagram's sender address can
// be forged, so what one address can make the simulator send is bounded, and
// so is the table of addresses; and what all senders together can make each
// device send is bounded too, however many addresses they use.
//
// Threads: one owner (the responder's thread).
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>

namespace Ulmara::sim {

/// `burst` at once, then `perSecond`; on a monotonic millisecond count.
class TokenBucket {
 public:
  TokenBucket(unsigned burst, unsigned perSecond)
      : burst_(burst), perSecond_(perSecond), milliTokens_(uint64_t{burst} * 1000) {}

  /// True (and one token taken) when a request at `nowMs` may be answered.
  bool Allow(uint64_t nowMs);
  /// True when the bucket at `nowMs` holds its whole burst again.
  bool Full(uint64_t nowMs) const;

 private:
  /// The tokens (times 1000) the bucket holds at `nowMs`.
  uint64_t Level(uint64_t nowMs) const;

  unsigned burst_, perSecond_;
  uint64_t milliTokens_;  // tokens times 1000, so that refill needs no fractions
  uint64_t atMs_ = 0;
  bool started_ = false;  // the first request starts its clock
};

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
  const unsigned burst_, perSecond_;
  const size_t maxSources_;
  std::unordered_map<uint32_t, TokenBucket> buckets_;
};

}  // namespace Ulmara::sim
