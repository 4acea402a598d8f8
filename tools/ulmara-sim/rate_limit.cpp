#include "rate_limit.hpp"

#include <algorithm>
#include <iterator>

namespace Ulmara::sim {

void SourceRateLimit::Refill(Bucket& b, uint64_t nowMs) const {
  // A clock that went back refills nothing.
  const uint64_t elapsed = nowMs > b.atMs ? nowMs - b.atMs : 0;
  b.milliTokens = std::min<uint64_t>(uint64_t{burst_} * 1000, b.milliTokens + elapsed * perSecond_);
  b.atMs = nowMs;
}

bool SourceRateLimit::Allow(uint32_t source, uint64_t nowMs) {
  auto it = buckets_.find(source);
  if (it == buckets_.end()) {
    if (buckets_.size() >= maxSources_) {
      // A full bucket says no more than a new one would: forget those.
      for (auto b = buckets_.begin(); b != buckets_.end();) {
        Refill(b->second, nowMs);
        b = b->second.milliTokens >= uint64_t{burst_} * 1000 ? buckets_.erase(b) : std::next(b);
      }
      if (buckets_.size() >= maxSources_) return false;
    }
    it = buckets_.emplace(source, Bucket{uint64_t{burst_} * 1000, nowMs}).first;
  }
  Bucket& b = it->second;
  Refill(b, nowMs);
  if (b.milliTokens < 1000) return false;
  b.milliTokens -= 1000;
  return true;
}

}  // namespace Ulmara::sim
