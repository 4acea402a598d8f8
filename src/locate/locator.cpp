// Locator: groups the measurements of each tag into rounds, turns them into
// metres and sines, solves each round and, when asked, filters the fixes.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>

#include "raw_track.hpp"
#include "solver.hpp"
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

constexpr double kPriorNoise = 2.0;    // (m/s^2)^2 per Hz: the prior's white acceleration, loose for turns
constexpr double kClamp = 9.0;         // a squared residual counts at most this much (in sigmas) in the noise estimate
constexpr double kClampMean = 0.9707;  // the mean of min(z^2, 9) for Gaussian z: the clamp's bias undone
constexpr double kStartWeight = 4;     // the configured sigma counts as this many rounds of residuals
constexpr double kLeastVariance = 1.0 / 400, kMostVariance = 400;  // of the configured sigma's square
constexpr double kLateMemory = 0.1;    // weight of each round in a link's lateness

// Addresses as one number each, for quick lookups.
uint64_t Key(const uint8_t* bytes) {
  uint64_t k = 0;
  // The number depends on the machine's byte order, so it serves for equality only, not for
  // printing or storing. Callers must supply at least 8 bytes.
  std::memcpy(&k, bytes, 8);
  return k;
}

}  // namespace

namespace {

// Where a tag is heading, from its own fixes: a constant-velocity filter per
// coordinate, cheap enough for every tag, that gives the solver a prior.
struct Heading {
  int count = 0;  // fixes taken since the start
  int refused = 0;
  double t = 0;
  uint32_t rangingId = 0;
  double x[3] = {}, v[3] = {};
  double pxx[3] = {}, pxv[3] = {}, pvv[3] = {};

  double Dt(const LocatorOptions& o, double now, uint32_t id) const {
    const double dt = now - t;
    if (dt > 0) return dt;
    const uint32_t rounds = id - rangingId;
    return o.roundPeriod * (rounds == 0 || rounds > 1000 ? 1 : rounds);
  }
  void Predict(int k, double dt, double& x1, double& v1, double& p11, double& p12, double& p22) const {
    const double q = kPriorNoise;
    x1 = x[k] + dt * v[k];
    v1 = v[k];
    p11 = pxx[k] + 2 * dt * pxv[k] + dt * dt * pvv[k] + q * dt * dt * dt / 3;
    p12 = pxv[k] + dt * pvv[k] + q * dt * dt / 2;
    p22 = pvv[k] + q * dt;
  }
  bool Prior(const LocatorOptions& o, double now, uint32_t id, int dims, locate::Prior& out) const {
    out.valid = false;
    if (count < 3) return false;
    const double dt = Dt(o, now, id);
    if (dt > o.maxGap) return false;
    for (int k = 0; k < dims; ++k) {
      double v1, p12, p22;
      Predict(k, dt, out.position[k], v1, out.variance[k], p12, p22);
      out.weight[k] = 1 / out.variance[k];  // above 0: the prediction adds process noise
    }
    out.valid = true;
    return true;
  }
  void Take(const LocatorOptions& o, const Fix& f) {
    const int dims = f.dimensions;
    const double dt = Dt(o, f.t, f.rangingId);
    if (count > 0 && dt <= o.maxGap) {
      double x1[3], v1[3], p11[3], p12[3], p22[3], inv[3], d2 = 0;
      for (int k = 0; k < dims; ++k) {
        Predict(k, dt, x1[k], v1[k], p11[k], p12[k], p22[k]);
        const double e = f.position[k] - x1[k];
        inv[k] = 1 / (p11[k] + f.covariance[4 * k]);
        d2 += e * e * inv[k];
      }
      // Three fixes in a row away from the heading: the tag turned or the track was wrong.
      if (d2 > 25 && ++refused < 3) return;
      if (d2 <= 25) {
        refused = 0;
        t = f.t;
        rangingId = f.rangingId;
        for (int k = 0; k < dims; ++k) {
          const double e = f.position[k] - x1[k];
          const double g1 = p11[k] * inv[k], g2 = p12[k] * inv[k];
          x[k] = x1[k] + g1 * e;
          v[k] = v1[k] + g2 * e;
          pxx[k] = (1 - g1) * p11[k];
          pxv[k] = (1 - g1) * p12[k];
          pvv[k] = p22[k] - g2 * p12[k];
        }
        ++count;
        return;
      }
    }
    count = 1;
    refused = 0;
    t = f.t;
    rangingId = f.rangingId;
    for (int k = 0; k < 3; ++k) {
      x[k] = f.position[k];
      v[k] = 0;
      pxx[k] = f.covariance[4 * k];
      pxv[k] = 0;
      pvv[k] = 4;
    }
  }
};

}  // namespace

LocatorOptions& LocatorOptions::UseSite(const Site& site) {
  if (site.rangeSigma) rangeSigma = *site.rangeSigma;
  if (site.tdoaSigma) arrivalSigma = *site.tdoaSigma;
  if (site.phaseSigma) phaseSigma = *site.phaseSigma;
  return *this;
}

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
    locate::RawTrack raw;
    Heading heading;
    // Per anchor: how late this tag's measurements at it came lately, in sigmas.
    float late[Fix::kMaxAnchors] = {};
    uint8_t turn = 0;  // counts rounds, for learning from every fourth
  };
  // Per format and anchor: the noise variance as a multiple of the configured
  // one, and how many rounds it rests on.
  double noise[3][Fix::kMaxAnchors];
  double noiseRounds[3][Fix::kMaxAnchors] = {};
  double scale[3][Fix::kMaxAnchors];  // the square roots of noise
  double invMemory = 1.0 / 200;
  // A round's measurements and what became of them: room kept here, as
  // their initialisation on the stack would cost every fix.
  Measurement scratch[kMaxRound];
  locate::RowResult results[kMaxRound];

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

  void Close(TagState& s) {
    if (!s.open) return;
    s.open = false;
    Measurement* m = scratch;
    int n = 0;
    // Arrivals are measured from the synchronised anchor's when it was heard, else from the first.
    const Received* ref = nullptr;
    for (int i = 0; i < s.count; ++i) {
      const Received& r = s.meas[i];
      if (r.format != 1) continue;
      if (ref == nullptr || (r.anchor == s.syncAnchor && ref->anchor != s.syncAnchor)) ref = &r;
    }
    for (int i = 0; i < s.count; ++i) {
      const Received& r = s.meas[i];
      Measurement& out = m[n++];
      out.anchor = r.anchor;
      out.sigma = r.sigma;
      if (options.adaptNoise) out.sigma *= scale[r.format][r.anchor];
      if (options.history && r.format != 2 && s.late[r.anchor] > 1) out.sigma *= s.late[r.anchor];
      if (r.format == 1) {
        // Differences on the wrapping counter, sign-extended from 40 bits.
        uint64_t d = (r.arrival - ref->arrival) & kArrivalMask;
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
    s.count = 0;
    s.perFormat[0] = s.perFormat[1] = s.perFormat[2] = 0;
    std::memset(s.slot, -1, sizeof s.slot);
    s.syncAnchor = -1;
    locate::Prior prior;
    if (options.history) s.heading.Prior(options, fix.t, fix.rangingId, site.tagHeight ? 2 : 3, prior);
    locate::RowResult* rows = results;
    // The noise and the links' lateness change slowly: once an anchor's noise
    // rests on a memory's worth of rounds, every fourth round of a tag tells
    // them enough, at a quarter of the work per fix.
    bool learn = (options.adaptNoise || options.history) && (s.turn++ & 3) == 0;
    for (int i = 0; i < n && !learn; ++i)
      learn = options.adaptNoise && noiseRounds[m[i].kind == Measurement::Range ? 0 : m[i].kind == Measurement::Arrival ? 1 : 2]
                                               [m[i].anchor] < options.noiseMemory;
    bool joined = false;
    locate::SolveWith(site, options, std::span<const Measurement>(m, static_cast<size_t>(n)), fix, &prior,
                      learn ? rows : nullptr, &joined);
    // A fix that leaned on the heading would only confirm it; nor do its residuals measure the noise alone.
    if (fix.status == FixStatus::Ok && options.history && !joined) s.heading.Take(options, fix);
    if (fix.status == FixStatus::Ok && learn && !joined) Learn(s, m, rows, n);
    if (options.kalman && options.filter == LocatorOptions::Filter::Measurements) {
      s.raw.Step(site, options, std::span<const Measurement>(m, static_cast<size_t>(n)), fix);
      if (options.smoothRounds > 0) {
        s.raw.Hold(options, fix, handler);  // the handler gets it, or an older one, smoothed
        return;
      }
    } else if (options.kalman)
      s.track.Step(options, fix);
    if (handler) handler(fix);
  }

  // The variance a measurement of this anchor was given, as a multiple of the configured one.
  double Used(const TagState& s, int format, int anchor) const {
    double used = noise[format][anchor];
    if (format != 2 && options.history && s.late[anchor] > 1) used *= double(s.late[anchor]) * s.late[anchor];
    return used;
  }

  // What a fix's residuals say of each anchor's noise and of each link's lateness.
  void Learn(TagState& s, const Measurement* m, const locate::RowResult* rows, int n) {
    // A round's residuals span only kept - unknowns dimensions: with four
    // ranges in a plane, opposite anchors' noises add in one residual
    // direction and cannot be told apart. A row's own residual tells its
    // anchor's noise by that share only; the rest comes from the round's
    // pooled scale over the mean noise of the format's kept anchors. Taken
    // wholly from its own residual, an anchor given too much noise follows
    // the fit less, shows larger residuals and learns more noise still: the
    // anchors' estimates drift apart and weigh the fix wrongly.
    int kept = 0;
    double squares = 0, freedom = 0, usedSum[3] = {};
    int usedCount[3] = {};
    for (int i = 0; i < n; ++i) {
      const locate::RowResult& r = rows[i];
      if (!r.kept) continue;
      ++kept;
      const double z = r.residual * r.invSigma;
      squares += z * z;
      freedom += 1 - r.leverage;
      const int format = m[i].kind == Measurement::Range ? 0 : m[i].kind == Measurement::Arrival ? 1 : 2;
      usedSum[format] += Used(s, format, m[i].anchor);
      ++usedCount[format];
    }
    const double own = kept > 0 ? freedom / kept : 1;
    const double pooledQ = freedom > 1e-9 ? squares / freedom : 0;
    const double pooled = pooledQ < kClamp ? pooledQ : kClamp;
    for (int i = 0; i < n; ++i) {
      const Measurement& x = m[i];
      const locate::RowResult& r = rows[i];
      const int format = x.kind == Measurement::Range ? 0 : x.kind == Measurement::Arrival ? 1 : 2;
      if (options.history && format != 2) {
        const double z = r.residual * r.invSigma;
        const double late = r.kept ? std::clamp(z, -3.0, 3.0) : (z > 0 ? 3.0 : 0.0);
        s.late[x.anchor] += static_cast<float>(kLateMemory * (late - s.late[x.anchor]));
      }
      // A residual the fit explains almost alone says nothing of the noise; nor does one left out.
      if (!options.adaptNoise || !r.kept || r.leverage > 0.95 || kept <= 1) continue;
      // (residual / sigma)^2 / (1 - leverage) estimates (true / used sigma)^2; times
      // (used / configured sigma)^2, the variance as a multiple of the configured one.
      double& variance = noise[format][x.anchor];
      const double used = Used(s, format, x.anchor);
      const double z = r.residual * r.invSigma;
      const double q = z * z / (1 - r.leverage);
      const double sample =
          (own * (q < kClamp ? q : kClamp) * used + (1 - own) * pooled * usedSum[format] / usedCount[format]) * (1 / kClampMean);
      double& rounds = noiseRounds[format][x.anchor];
      const double weight = rounds + kStartWeight + 1 < options.noiseMemory ? 1 / (rounds + kStartWeight + 1) : invMemory;
      // Kept within a factor of 20 of the configured sigma either way: exact
      // records would otherwise drive it towards nothing.
      variance = std::clamp(variance + weight * (sample - variance), kLeastVariance, kMostVariance);
      // The sigma itself follows every round at first, then every eighth: it changes slowly by then.
      if (rounds < 64 || (static_cast<unsigned>(rounds) & 7) == 0) scale[format][x.anchor] = std::sqrt(variance);
      rounds += 1;
    }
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
  for (int f = 0; f < 3; ++f)
    for (unsigned a = 0; a < Fix::kMaxAnchors; ++a) impl_->noise[f][a] = impl_->scale[f][a] = 1;
  impl_->invMemory = 1 / std::fmax(options.noiseMemory, 1.0);
  const auto anchors = static_cast<int>(std::min<size_t>(impl_->site.anchors.size(), Fix::kMaxAnchors));
  impl_->anchorsPerFormat[0] = impl_->anchorsPerFormat[1] = anchors;
  for (int i = 0; i < anchors; ++i) impl_->anchorsPerFormat[2] += impl_->site.anchors[i].bearing.has_value();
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

void Locator::Flush(double now) {
  for (auto& s : impl_->tags) {
    if (s.open && now - s.t0 >= impl_->options.roundTimeout) impl_->Close(s);
    s.raw.Release(impl_->options, now, impl_->handler);
  }
}

void Locator::FlushAll() {
  for (auto& s : impl_->tags) {
    impl_->Close(s);
    s.raw.Release(impl_->options, std::numeric_limits<double>::infinity(), impl_->handler);
  }
}

}  // namespace Ulmara
