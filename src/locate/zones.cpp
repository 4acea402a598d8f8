// Zones: which zones each tag is in, with a dwell time against flicker.
#include <cstring>

#include "ulmara/locate.hpp"

namespace Ulmara {

bool SiteZone::Contains(const std::array<double, 3>& p) const {
  if (z && (p[2] < (*z)[0] || p[2] > (*z)[1])) return false;
  // Even-odd rule: count the edges a ray towards +x crosses.
  bool inside = false;
  const size_t n = polygon.size();
  for (size_t i = 0, j = n - 1; i < n; j = i++) {
    const auto& a = polygon[i];
    const auto& b = polygon[j];
    if ((a[1] > p[1]) != (b[1] > p[1]) && p[0] < (b[0] - a[0]) * (p[1] - a[1]) / (b[1] - a[1]) + a[0]) inside = !inside;
  }
  return inside;
}

struct ZoneTracker::Impl {
  // Per tag and zone: the side its events last said, and a side its fixes
  // have shown since `since` without yet holding for the dwell time.
  struct State {
    bool inside = false;
    bool pending = false;  // a change is being watched
    double since = 0;
  };
  struct Tag {
    tMAC64 id;
    std::vector<State> zones;
  };
  std::vector<SiteZone> zones;
  double dwell = 0.5;
  std::vector<Tag> tags;
  std::vector<ZoneEvent> events;  // room for one event per zone, reserved once

  Tag& TagFor(const tMAC64& id) {
    for (Tag& t : tags)
      if (t.id == id) return t;
    tags.push_back({id, std::vector<State>(zones.size())});
    return tags.back();
  }
  const Tag* Find(const tMAC64& id) const {
    for (const Tag& t : tags)
      if (t.id == id) return &t;
    return nullptr;
  }
};

ZoneTracker::ZoneTracker(std::vector<SiteZone> zones, double dwell) : impl_(std::make_unique<Impl>()) {
  impl_->zones = std::move(zones);
  impl_->dwell = dwell;
  impl_->events.reserve(impl_->zones.size());
  impl_->tags.reserve(64);
}

ZoneTracker::~ZoneTracker() = default;

std::span<const ZoneEvent> ZoneTracker::Update(const Fix& fix) {
  Impl& d = *impl_;
  d.events.clear();
  if (fix.status != FixStatus::Ok || d.zones.empty()) return {};
  Impl::Tag& tag = d.TagFor(fix.tag);
  for (size_t z = 0; z < d.zones.size(); ++z) {
    Impl::State& s = tag.zones[z];
    const bool now = d.zones[z].Contains(fix.position);
    if (now == s.inside) {
      s.pending = false;  // back on its side before the dwell ran out: flicker
      continue;
    }
    if (!s.pending) {
      s.pending = true;
      s.since = fix.t;
    }
    if (fix.t - s.since >= d.dwell) {
      s.inside = now;
      s.pending = false;
      d.events.push_back({fix.tag, static_cast<uint16_t>(z), now, s.since});
    }
  }
  return {d.events.data(), d.events.size()};
}

bool ZoneTracker::Inside(const tMAC64& tag, uint16_t zone) const {
  const Impl::Tag* t = impl_->Find(tag);
  return t != nullptr && zone < t->zones.size() && t->zones[zone].inside;
}

const std::vector<SiteZone>& ZoneTracker::Zones() const { return impl_->zones; }

}  // namespace Ulmara
