// Locator: groups the measurements of each tag into rounds, turns them into
// metres and sines, solves each round and, when asked, filters the fixes.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

#include "track.hpp"
#include "ulmara/locate.hpp"

namespace Ulmara {

namespace {

// One entry for each pair of format and anchor. A repeat overwrites its own entry, so a round
// cannot outgrow the array.
constexpr int kMaxRound = 3 * Fix::kMaxAnchors;
constexpr uint64_t kArrivalMask = (1ull << 40) - 1;  // the arrival counter has 40 bits

// One accepted record, already converted as far as it can be alone. Ranges and sines are final in
// `value`, but an arrival stays a raw counter because its reference is known only when the round
// closes.
struct Received {
  uint8_t format;
  uint16_t anchor;
  uint64_t arrival;  // format 1: the raw counter
  double value;      // format 0: metres; format 2: sine
  double sigma;
};

// Leaves `out` untouched when it returns false. TagFor ignores the result because Feed has already
// checked the length.
bool CopyAddress(const std::vector<uint8_t>& bytes, tMAC64& out) {
  if (bytes.size() != 8) return false;
  std::copy(bytes.begin(), bytes.end(), out.rgubMAC64().begin());
  return true;
}

// Addresses as one number each, for quick lookups.
uint64_t Key(const uint8_t* bytes) {
  uint64_t k = 0;
  // The number depends on the machine's byte order, so it serves for equality only, not for
  // printing or storing. Callers must supply at least 8 bytes.
  std::memcpy(&k, bytes, 8);
  return k;
}

}  // namespace

struct Locator::Impl {
  struct TagState {
    uint64_t key = 0;
    tMAC64 tag;
    bool open = false;
    uint32_t rangingId = 0;
    uint32_t deviceTime = 0;
    double t0 = 0;
    int count = 0;
    int perFormat[3] = {};
    int syncAnchor = -1;
    int8_t slot[3][Fix::kMaxAnchors];  // where each anchor's measurement of each format lies, or -1
    Received meas[kMaxRound];
    locate::Track track;
  };

  Site site;
  LocatorOptions options;
  FixHandler handler;
  std::vector<TagState> tags;
  std::vector<uint64_t> anchorKeys;
  int anchorsPerFormat[3] = {};
  double wavelength = kSpeedOfLight / kChannel5Hz;

  // Finds the tag's state or adds it with all slots empty. The reference points into `tags`, so
  // adding another tag may invalidate it.
  TagState& TagFor(const std::vector<uint8_t>& id) {
    const uint64_t key = Key(id.data());
    for (TagState& s : tags)
      if (s.key == key) return s;
    tags.emplace_back();
    tags.back().key = key;
    CopyAddress(id, tags.back().tag);
    std::memset(tags.back().slot, -1, sizeof tags.back().slot);
    return tags.back();
  }
  int AnchorFor(const uint8_t* id) const {
    const uint64_t key = Key(id);
    for (size_t i = 0; i < anchorKeys.size(); ++i)
      if (anchorKeys[i] == key) return static_cast<int>(i);
    return -1;
  }

  // Ends the round: converts what was gathered, resets the state for the next round, then solves
  // and reports. The track is not reset, since it carries over from round to round.
  void Close(TagState& s) {
    if (!s.open) return;
    s.open = false;
    Measurement m[kMaxRound];
    int n = 0;
    // Arrivals are measured from the synchronised anchor's when it was heard, else from the first.
    const Received* ref = nullptr;
    for (int i = 0; i < s.count; ++i) {
      const Received& r = s.meas[i];
      if (r.format != 1) continue;
      // The first arrival is taken, then gives way to the synchronised anchor's if that turns up.
      // With `syncAnchor` at -1 no anchor matches and the first one stays.
      if (ref == nullptr || (r.anchor == s.syncAnchor && ref->anchor != s.syncAnchor)) ref = &r;
    }
    for (int i = 0; i < s.count; ++i) {
      const Received& r = s.meas[i];
      Measurement& out = m[n++];
      out.anchor = r.anchor;
      out.sigma = r.sigma;
      if (r.format == 1) {
        // Differences on the wrapping counter, sign-extended from 40 bits.
        uint64_t d = (r.arrival - ref->arrival) & kArrivalMask;
        // Moving bit 39 up to the sign bit and back makes the upper half of the range negative.
        // With the reference at 5 and an arrival at 2^40 - 3, the masked difference is 2^40 - 8
        // and the result is -8, so a wrap between the two does no harm.
        const auto signedDiff = static_cast<int64_t>(d << 24) >> 24;
        out.kind = Measurement::Arrival;
        out.value = static_cast<double>(signedDiff) * kTimeUnit * kSpeedOfLight - site.anchors[r.anchor].rangeBias;
      } else {
        out.kind = r.format == 0 ? Measurement::Range : Measurement::Sine;
        out.value = r.value;
      }
    }
    Fix fix;
    fix.tag = s.tag;
    fix.rangingId = s.rangingId;
    fix.deviceTime = s.deviceTime;
    fix.t = s.t0;
    // Everything needed is in `m` and `fix` by now, so the round is emptied before the handler
    // runs.
    s.count = 0;
    s.perFormat[0] = s.perFormat[1] = s.perFormat[2] = 0;
    std::memset(s.slot, -1, sizeof s.slot);
    s.syncAnchor = -1;
    Solve(site, options, std::span<const Measurement>(m, static_cast<size_t>(n)), fix);
    // The filter and the handler get every closed round, also one that Solve marked as failed, so
    // both must look at the status.
    if (options.kalman) s.track.Step(options, fix);
    if (handler) handler(fix);
  }

  // Only formats already seen in the round count. With 4 anchors, a round of ranges is complete at
  // the fourth range, and it does not wait for arrivals or sines that may never come.
  bool Complete(const TagState& s) const {
    bool any = false;
    for (int f = 0; f < 3; ++f) {
      if (s.perFormat[f] == 0) continue;
      any = true;
      if (s.perFormat[f] < anchorsPerFormat[f]) return false;
    }
    return any;
  }
};

Locator::Locator(Site site, LocatorOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->site = std::move(site);
  impl_->options = options;
  impl_->tags.reserve(64);
  impl_->wavelength = kSpeedOfLight / impl_->site.carrierHz;
  const auto anchors = static_cast<int>(std::min<size_t>(impl_->site.anchors.size(), Fix::kMaxAnchors));
  impl_->anchorsPerFormat[0] = impl_->anchorsPerFormat[1] = anchors;
  // Only anchors with a bearing can deliver a sine, so only they are waited for in format 2.
  for (int i = 0; i < anchors; ++i) impl_->anchorsPerFormat[2] += impl_->site.anchors[i].bearing.has_value();
  // Keys keep the order of the site, so an index found here is also the index into `site.anchors`.
  // Anchors past kMaxAnchors are listed too, which lets Feed tell them from unknown ones.
  for (const auto& a : impl_->site.anchors) impl_->anchorKeys.push_back(Key(a.id.rgubMAC64().data()));
}

Locator::~Locator() = default;

void Locator::SetFixHandler(FixHandler handler) { impl_->handler = std::move(handler); }

const Site& Locator::GetSite() const { return impl_->site; }
const LocatorOptions& Locator::Options() const { return impl_->options; }

// All checks come before TagFor, so a refused record neither creates a tag nor opens or closes a
// round. A fix may be reported from inside this call.
Locator::FeedResult Locator::Feed(const tRangingData& record, double t) {
  Impl& d = *impl_;
  const uint32_t format = record.udwMessageFormat;
  if (format > 2) return UnknownFormat;
  if (record.rgubAnchorID.size() != 8 || record.rgubTagID.size() != 8) return Unusable;
  const int anchor = d.AnchorFor(record.rgubAnchorID.data());
  if (anchor < 0) return UnknownAnchor;
  if (anchor >= static_cast<int>(Fix::kMaxAnchors)) return Unusable;
  const SiteAnchor& a = d.site.anchors[static_cast<size_t>(anchor)];

  Received r{static_cast<uint8_t>(format), static_cast<uint16_t>(anchor), 0, 0, 0};
  if (format == 0) {
    r.value = record.udwTimeOfFlight * kTimeUnit * kSpeedOfLight - a.rangeBias;
    r.sigma = d.options.rangeSigma;
  } else if (format == 1) {
    r.arrival = record.ulwTimeOfArrival & kArrivalMask;
    r.sigma = d.options.arrivalSigma;
  } else {
    if (!a.bearing || record.uwDW1000ADW1000BDistance == 0) return Unusable;
    const double spacing = record.uwDW1000ADW1000BDistance / 1000.0;
    const double step = std::numbers::pi / 128;
    // A full turn has 256 steps, and the difference is wrapped to within half a turn: 200 steps
    // become -56.
    const double delta = std::remainder((record.sbDW1000ASHRPhase - record.sbDW1000BSHRPhase) * step, 2 * std::numbers::pi);
    // Turns phase into path difference over spacing, which is the sine. At a spacing of half a
    // wavelength the scale is 1/pi, so a quarter turn gives 0.5.
    const double scale = d.wavelength / (2 * std::numbers::pi * spacing);
    r.value = delta * scale;
    // The difference carries the noise of two phases, hence the root of 2.
    r.sigma = std::sqrt(2.0) * d.options.phaseSigma * scale;
  }

  Impl::TagState& s = d.TagFor(record.rgubTagID);
  // Any other ranging id ends the open round, complete or not. This must come before the new id
  // and times are stored, as Close reports the old ones.
  if (s.open && s.rangingId != record.udwRangingID) d.Close(s);
  if (!s.open) {
    s.open = true;
    s.rangingId = record.udwRangingID;
    s.deviceTime = record.udwDateTime;
    s.t0 = t;
  }
  if (format == 1 && record.rgubSynchronisedAnchorID.size() == 8)
    s.syncAnchor = d.AnchorFor(record.rgubSynchronisedAnchorID.data());
  // A second report of the same anchor and format in one round replaces the first.
  int8_t& slot = s.slot[format][anchor];
  // Replacing leaves both counts alone, so a repeat cannot make a round look complete.
  if (slot >= 0) {
    s.meas[slot] = r;
  } else if (s.count < kMaxRound) {
    slot = static_cast<int8_t>(s.count);
    s.meas[s.count++] = r;
    ++s.perFormat[format];
  }
  if (d.Complete(s)) d.Close(s);
  return Accepted;
}

// `now` must be on the same clock as the `t` given to Feed. The age counts from the round's first
// record, so later records do not extend it.
void Locator::Flush(double now) {
  for (auto& s : impl_->tags)
    if (s.open && now - s.t0 >= impl_->options.roundTimeout) impl_->Close(s);
}

void Locator::FlushAll() {
  for (auto& s : impl_->tags) impl_->Close(s);
}

}  // namespace Ulmara
