// The measurements a tag at a known place makes, written from the geometry
// alone, for the engine's tests: exact values for Solve, device records for
// the Locator.
#pragma once

#include <cmath>
#include <numbers>
#include <vector>

#include "ulmara/locate.hpp"

namespace locate_test {

using namespace Ulmara;

struct P {
  double x, y, z;
};

inline double Dist(const SiteAnchor& a, P p) { return std::hypot(p.x - a.x, p.y - a.y, p.z - a.z); }

inline tMAC64 Id(uint8_t n) {
  tMAC64 m;
  m.rgubMAC64() = {0x10, 0x00, 0xA0, 0x00, 0x4D, 0x4C, 0x55, n};
  return m;
}

/// Anchors at the given places, each facing the middle of the room (10, 10).
inline Site MakeSite(std::initializer_list<P> places, std::optional<double> tagHeight) {
  Site s;
  uint8_t n = 1;
  for (P p : places) {
    SiteAnchor a;
    a.id = Id(n++);
    a.x = p.x, a.y = p.y, a.z = p.z;
    a.bearing = std::atan2(10 - p.y, 10 - p.x) * 180 / std::numbers::pi;
    s.anchors.push_back(a);
  }
  s.tagHeight = tagHeight;
  return s;
}

inline Site Hall4() { return MakeSite({{0, 0, 2.5}, {20, 0, 2.5}, {20, 20, 2.5}, {0, 20, 2.5}}, 1.0); }
inline Site Hall8() {
  return MakeSite({{0, 0, 3}, {20, 0, 0.5}, {20, 20, 3}, {0, 20, 0.5}, {10, 0, 0.5}, {20, 10, 3}, {10, 20, 0.5}, {0, 10, 3}},
                  std::nullopt);
}

/// sin of the angle of arrival: the direction to the tag along the baseline from radio A to radio B.
inline double Sine(const SiteAnchor& a, P p) {
  const double b = *a.bearing * std::numbers::pi / 180;
  return ((p.x - a.x) * std::sin(b) - (p.y - a.y) * std::cos(b)) / Dist(a, p);
}

inline std::vector<Measurement> Exact(const Site& site, P p, bool ranges, bool arrivals, bool sines) {
  std::vector<Measurement> m;
  for (uint16_t i = 0; i < site.anchors.size(); ++i) {
    const double d = Dist(site.anchors[i], p);
    if (ranges) m.push_back({Measurement::Range, i, d, 0.1});
    if (arrivals) m.push_back({Measurement::Arrival, i, d + 1234.5, 0.1});  // any common emission time
    if (sines) m.push_back({Measurement::Sine, i, Sine(site.anchors[i], p), 0.01});
  }
  return m;
}

/// A device record of format 0, 1 or 2 for a tag at p, emitted at `emit` DW1000 units.
inline tRangingData Record(const Site& site, unsigned anchor, const tMAC64& tag, P p, uint32_t format, uint32_t rangingId,
                           uint64_t emit = 0, uint16_t spacingMm = 23) {
  const SiteAnchor& a = site.anchors[anchor];
  tRangingData r;
  r.udwMessageFormat = format;
  r.rgubAnchorID.assign(a.id.rgubMAC64().begin(), a.id.rgubMAC64().end());
  r.rgubTagID.assign(tag.rgubMAC64().begin(), tag.rgubMAC64().end());
  r.rgubSynchronisedAnchorID.assign(8, 0);
  r.udwRangingID = rangingId;
  const double d = Dist(a, p);
  const double units = d / kSpeedOfLight / kTimeUnit;
  if (format == 0) r.udwTimeOfFlight = static_cast<uint32_t>(std::lround(units));
  if (format == 1) {
    r.ulwTimeOfArrival = (emit + static_cast<uint64_t>(std::llround(units))) & ((1ull << 40) - 1);
    r.rgubSynchronisedAnchorID.assign(site.anchors[0].id.rgubMAC64().begin(), site.anchors[0].id.rgubMAC64().end());
  }
  if (format == 2) {
    // Each radio's phase grows with its own path; B lies to the right of A, seen from the anchor.
    const double b = *a.bearing * std::numbers::pi / 180, half = spacingMm / 2000.0;
    const P ra{a.x - half * std::sin(b), a.y + half * std::cos(b), a.z}, rb{a.x + half * std::sin(b), a.y - half * std::cos(b), a.z};
    const double k = 2 * std::numbers::pi * site.carrierHz / kSpeedOfLight;
    auto phase = [&](P r) {
      const double w = std::remainder(k * std::hypot(p.x - r.x, p.y - r.y, p.z - r.z), 2 * std::numbers::pi);
      return static_cast<int8_t>(std::clamp<long>(std::lround(w * 128 / std::numbers::pi), -128, 127));
    };
    r.sbDW1000ASHRPhase = phase(ra);
    r.sbDW1000BSHRPhase = phase(rb);
    r.uwDW1000ADW1000BDistance = spacingMm;
  }
  return r;
}

}  // namespace locate_test
