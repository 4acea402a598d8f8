// Ranging records as devices might send them, right or wrong, through the
// location engine with each filter and smoothing: no crash, no undefined
// behaviour, and every fix reported Ok carries finite numbers (a round that
// cannot be solved says why instead, never NaN). Most records are near what
// a tag in the hall would give, so that the solver and the filters run their
// real paths; the input's bytes move the tag, disturb the values, make some
// wholly arbitrary, choose the anchor (one of them unknown to the site), the
// tag, the format, the ranging id and the time, which may stand still or run
// back.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "ulmara/locate.hpp"

namespace {

using namespace Ulmara;

void Check(bool condition) {
  if (!condition) std::abort();
}

constexpr int kAnchors = 4;
constexpr double kPlaces[kAnchors][3] = {{0, 0, 2.5}, {20, 0, 0.5}, {20, 20, 2.5}, {0, 20, 0.5}};

std::vector<uint8_t> Id(uint8_t kind, uint8_t n) { return {0x10, 0x00, kind, 0x00, 0x4D, 0x4C, 0x55, n}; }

Site MakeSite(bool planar) {
  Site s;
  for (int k = 0; k < kAnchors; ++k) {
    SiteAnchor a;
    const std::vector<uint8_t> id = Id(0xA0, static_cast<uint8_t>(k));
    std::copy(id.begin(), id.end(), a.id.rgubMAC64().begin());
    a.x = kPlaces[k][0], a.y = kPlaces[k][1], a.z = kPlaces[k][2];
    a.bearing = 45.0 + 90 * k;
    s.anchors.push_back(a);
  }
  if (planar) s.tagHeight = 1.0;
  return s;
}

void CheckFix(const Fix& f) {
  if (f.status != FixStatus::Ok) return;
  for (double v : f.position) Check(std::isfinite(v));
  for (double v : f.velocity) Check(std::isfinite(v));
  for (double v : f.sigma) Check(std::isfinite(v) && v >= 0);
  for (double v : f.covariance) Check(std::isfinite(v));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t config = data[0];
  LocatorOptions options;
  options.kalman = (config & 1) != 0;
  options.filter = (config & 2) ? LocatorOptions::Filter::Measurements : LocatorOptions::Filter::Fixes;
  options.smoothRounds = options.filter == LocatorOptions::Filter::Measurements ? (config >> 2) & 3 : 0;
  options.adaptNoise = (config & 16) == 0;
  const Site site = MakeSite((config & 32) != 0);
  Locator locator(site, options);
  locator.SetFixHandler(CheckFix);

  constexpr size_t kRecord = 12;
  double t = 0, x = 10, y = 10, z = 1;
  uint32_t rangingId = 0;
  for (size_t at = 1; at + kRecord <= size; at += kRecord) {
    const uint8_t* r = data + at;
    // The tag moves by up to about a metre a record.
    x += static_cast<int8_t>(r[0]) / 128.0, y += static_cast<int8_t>(r[1]) / 128.0;
    z = 1 + static_cast<int8_t>(r[2]) / 64.0;
    const uint8_t anchor = r[3] % (kAnchors + 1);  // kAnchors: an anchor the site does not know
    tRangingData rec;
    rec.udwMessageFormat = r[4] % 3;
    rec.rgubAnchorID = Id(0xA0, anchor);
    rec.rgubTagID = Id(0x7A, r[5] % 3);
    rec.rgubSynchronisedAnchorID = Id(0xA0, r[6] % (kAnchors + 1));
    rangingId += r[7] % 3;  // the same round, the next, or one skipped
    rec.udwRangingID = rangingId;
    const double* p = kPlaces[anchor % kAnchors];
    const double d = std::hypot(x - p[0], y - p[1], z - p[2]) + static_cast<int8_t>(r[8]) * 0.01;
    uint32_t raw;
    std::memcpy(&raw, r + 8, 4);
    const bool arbitrary = (r[11] & 0xE0) == 0xE0;
    const double ticks = std::fmax(d, 0.0) / kSpeedOfLight / kTimeUnit;
    rec.udwTimeOfFlight = arbitrary ? raw : static_cast<uint32_t>(std::fmin(ticks, 4e9));
    const double emit = rangingId * 0.1 / kTimeUnit;
    rec.ulwTimeOfArrival =
        (arbitrary ? (static_cast<uint64_t>(raw) << 8 | r[11]) : static_cast<uint64_t>(emit + ticks)) & ((1ull << 40) - 1);
    rec.sbDW1000ASHRPhase = static_cast<int8_t>(r[9]);
    rec.sbDW1000BSHRPhase = static_cast<int8_t>(r[10]);
    rec.uwDW1000ADW1000BDistance = arbitrary ? static_cast<uint16_t>(raw) : 23;
    rec.swDW1000ADirectPathQIRatio = static_cast<int16_t>(r[9] * 37);
    rec.swDW1000BDirectPathQIRatio = static_cast<int16_t>(r[10] * 37);
    // Time mostly runs on; it may stand still or go back.
    switch (r[11] & 3) {
      case 0: t += 0.1; break;
      case 1: t += 0.01; break;
      case 2: break;
      default: t -= 0.05; break;
    }
    locator.Feed(rec, t);
    if (r[11] & 4) locator.Flush(t + ((r[11] & 8) ? 3.0 : 0.06));
  }
  locator.FlushAll();
  return 0;
}
