#include "rate_limit.hpp"

#include <algorithm>
#include <iterator>

namespace Ulmara::sim {

uint64_t TokenBucket::Level(uint64_t nowMs) const {
  // Before its first request a bucket is full; a clock that went back refills nothing.
  if (!started_) return uint64_t{burst_} * 1000;
  const uint64_t elapsed = nowMs > atMs_ ? nowMs - atMs_ : 0;
  return std::min<uint64_t>(uint64_t{burst_} * 1000, milliTokens_ + elapsed * perSecond_);
}

bool TokenBucket::Allow(uint64_t nowMs) {
  milliTokens_ = Level(nowMs);
  atMs_ = started_ ? std::max(atMs_, nowMs) : nowMs;
  started_ = true;
  if (milliTokens_ < 1000) return false;
  milliTokens_ -= 1000;
  return true;
}

bool TokenBucket::Full(uint64_t nowMs) const { return Level(nowMs) >= uint64_t{burst_} * 1000; }

bool SourceRateLimit::Allow(uint32_t source, uint64_t nowMs) {
  auto it = buckets_.find(source);
  if (it == buckets_.end()) {
    if (buckets_.size() >= maxSources_) {
      // A full bucket says no more than a new one would: forget those.
      std::erase_if(buckets_, [nowMs](auto& entry) { return entry.second.Full(nowMs); });
      if (buckets_.size() >= maxSources_) return false;
    }
    it = buckets_.emplace(source, TokenBucket(burst_, perSecond_)).first;
  }
  return it->second.Allow(nowMs);
}

}  // namespace Ulmara::sim
