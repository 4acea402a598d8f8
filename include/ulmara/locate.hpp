// The location engine: turns the ranging data devices push into tag
// positions, each with its covariance, the anchors used, the geometric
// dilution of precision, the residual and the measurements rejected as
// outliers.
//
//   Ulmara::Site site;
//   std::string error;
//   if (!Ulmara::Site::Parse(text_of_site_json, site, &error)) ...   // error names the field
//   Ulmara::Locator locator(site);
//   locator.SetFixHandler([](const Ulmara::Fix& fix) { ... });
//   node.SetEventHandlerRangingData([&](Ulmara::Ulmarion*, const Ulmara::tRangingData& r) {
//     locator.Feed(r, seconds_now);
//   });
//
// Measurements and their units:
// - format 0, two-way ranging: udwTimeOfFlight in DW1000 time units of
//   1 / (128 * 499.2 MHz) (about 15.65 ps), times kSpeedOfLight gives metres;
//   the anchor's rangeBias is subtracted.
// - format 1, time difference of arrival: ulwTimeOfArrival in the same unit on
//   a 40-bit counter that wraps, all anchors of one blink (same udwRangingID)
//   on one synchronised clock; the unknown emission time is solved with the
//   position, which is the same as differencing against the synchronised anchor.
// - format 2, angle of arrival: the SHR phases of radios A and B in units of
//   pi/128 rad (-128 .. 127 is -pi .. pi), phase growing with the path;
//   uwDW1000ADW1000BDistance is the spacing of the two radios in millimetres.
//   With the carrier's wavelength L, sin(angle) = (phase A - phase B) * L /
//   (2 pi spacing), the angle measured from the anchor's facing direction
//   towards radio B, which sits to the right of radio A seen from the anchor.
//   A spacing above L / 2 makes the angle ambiguous.
//
// Pure computation: no threads, no clocks, no files; the caller passes times.
// Deterministic: the same measurements in the same order give the same fixes.
// No allocation per fix: a Locator allocates when it meets a tag for the
// first time, never while grouping, solving or filtering.
//
// Threads: a Locator is not locked; use each one from one thread at a time
// (Feed and Flush of one Locator must not run concurrently). The fix handler
// runs on the thread that called Feed or Flush and must not call Feed or
// Flush of the same Locator. Distinct Locators share nothing. Solve is a pure
// function and may run on any thread.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ulmara/records.hpp"
#include "ulmara/types.hpp"

namespace Ulmara {

/// DW1000 time unit, seconds.
inline constexpr double kTimeUnit = 1.0 / (128.0 * 499.2e6);
/// Speed of radio waves in air, m/s.
inline constexpr double kSpeedOfLight = 299702547.0;
/// Carrier of UWB channel 5, Hz (the default of a site).
inline constexpr double kChannel5Hz = 6.4896e9;

struct SiteAnchor {
  tMAC64 id;
  double x = 0, y = 0, z = 0;  // metres; for angle of arrival the midpoint of the two radios
  /// Metres subtracted from every range and arrival distance of this anchor
  /// (its antenna delay as a distance).
  double rangeBias = 0;
  /// Direction the anchor faces, degrees counter-clockwise from the x axis,
  /// its two radios level; absent: the anchor measures no angle.
  std::optional<double> bearing;
};

/// Where the anchors are. Loaded from the text of a site.json:
///   {"anchors":[{"id":"1000A0004D4C5502","x":0,"y":0,"z":2.5,"rangeBias":0.05,"bearing":45}, ...],
///    "tagHeight":1.0, "carrierHz":6.4896e9}
/// id in tMAC64::ToString spelling (16 hex digits, byte 0 first); x, y, z
/// required; the rest optional. tagHeight present: tags are solved in 2-D at
/// that height; absent: in 3-D.
struct Site {
  std::vector<SiteAnchor> anchors;
  std::optional<double> tagHeight;
  double carrierHz = kChannel5Hz;

  /// Parses site.json text into `site`. On failure returns false, leaves
  /// `site` unchanged and sets `error` to a message naming the field
  /// ("anchors[2].x: expected a number").
  static bool Parse(std::string_view json, Site& site, std::string* error);
  /// The anchor's index, or -1.
  int Find(const tMAC64& id) const;
};

enum class Method : uint8_t {
  None,
  TWR,       // ranges only
  TDOA,      // arrival times only
  AOA,       // angles only
  AOARange,  // angles and ranges
  Fused,     // arrival times with ranges or angles
};
enum class Robust : uint8_t {
  None,   // plain least squares
  Huber,  // down-weights large residuals, rejects none
  Tukey,  // Huber first, then Tukey's biweight, which rejects what lies beyond 4.685 sigma
};
enum class FixStatus : uint8_t {
  Ok,
  TooFewMeasurements,  // fewer measurements (or anchors) than the position needs
  DegenerateGeometry,  // the anchors cannot tell the position apart (collinear, coplanar in 3-D, ...)
  NoConvergence,       // the solution diverged or left the site
};
/// "none", "twr", "tdoa", "aoa", "aoa+twr", "fused".
const char* ToString(Method method);
/// "ok", "too few measurements", "degenerate geometry", "no convergence".
const char* ToString(FixStatus status);

struct LocatorOptions {
  double rangeSigma = 0.10;    // m, two-way ranges
  double arrivalSigma = 0.10;  // m, each arrival time as a distance
  double phaseSigma = 0.05;    // rad, each radio's SHR phase
  Robust robust = Robust::Tukey;
  /// A constant-velocity Kalman filter per tag smooths the fixes.
  bool kalman = false;
  double accelNoise = 0.5;  // (m/s^2)^2 per Hz: white acceleration of the filter
  /// A fix whose innovation exceeds this chi-square value is gated out (the
  /// prediction is reported); three in a row, or a gap, restart the track.
  double gate = 16.0;
  double maxGap = 2.0;  // s
  /// A round closes when every anchor reported each of its formats, when the
  /// tag starts another round, or at Flush this long after its first measurement.
  double roundTimeout = 0.05;  // s
  /// Time of a round when the times given do not advance between rounds, s.
  double roundPeriod = 0.1;
};

struct Fix {
  static constexpr unsigned kMaxAnchors = 32;
  struct Rejected {
    uint16_t anchor;  // site index
    uint8_t format;   // 0, 1, 2
    float residual;   // in units of its sigma (arrival: after the emission time is solved)
  };

  tMAC64 tag;
  uint32_t rangingId = 0;
  uint32_t deviceTime = 0;  // udwDateTime of the round as the device reports it
  double t = 0;             // the time given with the round's first measurement, s
  FixStatus status = FixStatus::TooFewMeasurements;
  Method method = Method::None;
  bool filtered = false;  // position and covariance come from the Kalman filter
  bool gated = false;     // the filter refused this round's fix and reports its prediction
  uint8_t dimensions = 0;                 // 2 (z is the site's tag height) or 3
  std::array<double, 3> position{};       // m; zero unless status is Ok
  std::array<double, 3> velocity{};       // m/s, filtered fixes only
  std::array<double, 9> covariance{};     // m^2, row-major
  std::array<double, 3> sigma{};          // m, the square roots of the diagonal
  double gdop = 0;         // sqrt(trace of the position covariance) / the method's sigma (m; per unit of sine for aoa)
  double residualRms = 0;  // root mean square of the kept residuals, in units of their sigma
  double residualM = 0;    // the same in metres (an angle's residual times the tag's distance from its anchor)
  uint8_t anchorCount = 0;
  std::array<uint16_t, kMaxAnchors> anchors{};  // site indices of the anchors used
  uint8_t rejectedCount = 0;
  std::array<Rejected, kMaxAnchors> rejected{};
};

/// One measurement, already in metres or sine: what Solve takes.
struct Measurement {
  enum Kind : uint8_t { Range, Arrival, Sine };
  Kind kind = Range;
  uint16_t anchor = 0;  // site index
  double value = 0;     // Range: m; Arrival: c * time relative to any common origin, m; Sine: sin(angle)
  double sigma = 0.1;   // same unit as value
};

/// Solves one round: a pure function of the site, the options and the
/// measurements (at most 3 * Fix::kMaxAnchors). Fills position, covariance,
/// sigma, gdop, residualRms, method, dimensions, status, anchors and
/// rejected of `fix`; leaves tag, times and rangingId.
void Solve(const Site& site, const LocatorOptions& options, std::span<const Measurement> measurements, Fix& fix);

class Locator {
 public:
  using FixHandler = std::function<void(const Fix&)>;
  enum FeedResult : uint8_t { Accepted, UnknownAnchor, UnknownFormat, Unusable };

  explicit Locator(Site site, LocatorOptions options = {});
  ~Locator();
  Locator(const Locator&) = delete;
  Locator& operator=(const Locator&) = delete;

  /// Called with every fix, failed ones included (status says why).
  void SetFixHandler(FixHandler handler);
  /// One ranging measurement received at time `t` (seconds, any steady time
  /// base). May close rounds and call the handler before returning.
  FeedResult Feed(const tRangingData& record, double t);
  /// Closes the rounds older than roundTimeout at time `now`.
  void Flush(double now);
  /// Closes every open round.
  void FlushAll();

  const Site& GetSite() const;
  const LocatorOptions& Options() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace Ulmara
