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
//   Ulmara::ZoneTracker zones(site.zones);   // in the fix handler:
//   for (const Ulmara::ZoneEvent& e : zones.Update(fix)) ...  // enter / leave, after the dwell
//
// A fix's covariance follows the noise the measurements show: each anchor's
// noise is estimated from the residuals (LocatorOptions::adaptNoise), starting
// from the configured sigmas (site.json's rangeSigma, tdoaSigma, phaseSigma
// through LocatorOptions::UseSite).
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

/// One anchor of a site.
struct SiteAnchor {
  tMAC64 id;    ///< the anchor's address, as its ranging data names it
  double x = 0; ///< position east, m (for angle of arrival the midpoint of its two radios)
  double y = 0; ///< position north, m
  double z = 0; ///< height, m
  /// Metres subtracted from every range and arrival distance of this anchor
  /// (its antenna delay as a distance).
  double rangeBias = 0;
  /// Direction the anchor faces, degrees counter-clockwise from the x axis,
  /// its two radios level; absent: the anchor measures no angle.
  std::optional<double> bearing;
};

/// An area of a site whose entering and leaving are reported.
struct SiteZone {
  std::string name;                          ///< unique within the site
  std::vector<std::array<double, 2>> polygon;  ///< corners (x, y), m, at least 3, in either order of turning
  /// Heights (zmin, zmax), m, the zone covers; absent: every height.
  std::optional<std::array<double, 2>> z;
  /**
   * @param p a position, m
   * @return whether p lies inside the polygon (even-odd rule) and the height range
   */
  bool Contains(const std::array<double, 3>& p) const;
};

/// A drawing of the site to show under its map.
struct SiteFloorplan {
  /// The image file (PNG, JPEG or SVG), as site.json gives it: a path
  /// relative to the site file's directory.
  std::string image;
  /// Site coordinates (x, y), m, of the image's lower-left corner.
  std::array<double, 2> origin{};
  double metresPerPixel = 0;  ///< the image's scale, m per pixel, the same on both axes (above 0)
};

/**
 * Where the anchors are. Loaded from the text of a site.json:
 *
 *     {"anchors":[{"id":"1000A0004D4C5502","x":0,"y":0,"z":2.5,"rangeBias":0.05,"bearing":45}, ...],
 *      "tagHeight":1.0, "carrierHz":6.4896e9, "rangeSigma":0.1, "tdoaSigma":0.1, "phaseSigma":0.05,
 *      "zones":[{"name":"dock","polygon":[[0,0],[4,0],[4,3],[0,3]],"z":[0,2.5]}, ...],
 *      "floorplan":{"image":"plan.png","origin":[-1,-1],"metresPerPixel":0.02}}
 *
 * id in tMAC64::ToString spelling (16 hex digits, byte 0 first); x, y, z
 * required; the rest optional.
 */
struct Site {
  std::vector<SiteAnchor> anchors;  ///< the anchors, in the file's order (their index is the site index)
  /// Present: tags are solved in 2-D at this height (m); absent: in 3-D.
  std::optional<double> tagHeight;
  double carrierHz = kChannel5Hz;  ///< the carrier, Hz, for the wavelength of angle of arrival
  /// The starting noise of ranges (m), of arrival times as distances (m) and
  /// of each radio's phase (rad); absent: the Locator's options decide
  /// (LocatorOptions::UseSite copies those present).
  std::optional<double> rangeSigma;
  std::optional<double> tdoaSigma;   ///< see rangeSigma
  std::optional<double> phaseSigma;  ///< see rangeSigma
  std::vector<SiteZone> zones;  ///< the zones, in the file's order (their index is the zone index)
  std::optional<SiteFloorplan> floorplan;  ///< a drawing under the map; absent: none

  /**
   * Parses site.json text.
   * @param json the whole text of the file
   * @param site filled on success, unchanged on failure
   * @param error on failure a message naming the field ("anchors[2].x: expected a number"); may be null
   * @return true when the text is a valid site
   */
  static bool Parse(std::string_view json, Site& site, std::string* error);
  /**
   * @param id an anchor's address
   * @return its site index, or -1
   */
  int Find(const tMAC64& id) const;
};

/// How a fix was found: which kinds of measurement it rests on.
enum class Method : uint8_t {
  None,      ///< no measurement was used
  TWR,       ///< ranges only
  TDOA,      ///< arrival times only
  AOA,       ///< angles only
  AOARange,  ///< angles and ranges
  Fused,     ///< arrival times with ranges or angles
};
/// The weights of the solver against outliers.
enum class Robust : uint8_t {
  None,   ///< plain least squares
  Huber,  ///< down-weights large residuals, rejects none
  Tukey,  ///< Huber first, then Tukey's biweight; late measurements beyond 4.685 sigma are left out
};
/// Whether a round gave a position, and why not.
enum class FixStatus : uint8_t {
  Ok,                  ///< position and covariance are valid
  TooFewMeasurements,  ///< fewer measurements (or anchors) than the position needs
  DegenerateGeometry,  ///< the anchors cannot tell positions apart (collinear; coplanar in 3-D; ...)
  NoConvergence,       ///< the solution diverged or left the site
};
/**
 * @param method a method
 * @return "none", "twr", "tdoa", "aoa", "aoa+twr" or "fused"
 */
const char* ToString(Method method);
/**
 * @param status a status
 * @return "ok", "too few measurements", "degenerate geometry" or "no convergence"
 */
const char* ToString(FixStatus status);

/// Noise, robustness, tracking and round settings of a Locator.
struct LocatorOptions {
  double rangeSigma = 0.10;    ///< m, noise of two-way ranges
  double arrivalSigma = 0.10;  ///< m, noise of each arrival time as a distance
  double phaseSigma = 0.05;    ///< rad, noise of each radio's SHR phase
  Robust robust = Robust::Tukey;  ///< weights against outliers
  /// A Kalman filter per tag smooths the fixes, with three motion modes weighed
  /// each round by how well they predicted it: steady, turning (a coordinated
  /// turn, its rate estimated) and manoeuvring.
  bool kalman = false;
  /// (m/s^2)^2 per Hz: white acceleration of the filter's manoeuvring mode;
  /// its steady and turning modes take a tenth of it.
  double accelNoise = 0.5;
  /// A fix whose innovation exceeds this chi-square value is gated out (the
  /// prediction is reported); three in a row, or a gap, restart the track.
  double gate = 16.0;
  double maxGap = 2.0;  ///< s: a longer gap between fixes restarts the track
  /// s: a round closes when every anchor reported each of its formats, when
  /// the tag starts another round, or at Flush this long after its first measurement.
  double roundTimeout = 0.05;
  /// s: the time between rounds when the times given do not advance.
  double roundPeriod = 0.1;
  /// What the Kalman filter takes when kalman is set.
  enum class Filter : uint8_t {
    Fixes,         ///< each round's fix with its covariance; rounds without a fix do not update it
    /// each range, arrival and angle by itself, gated one by one: one or two
    /// anchors still update it
    Measurements,
  };
  Filter filter = Filter::Fixes;  ///< see Filter
  /// The most rounds smoothRounds takes; more count as this many.
  static constexpr unsigned kMaxSmoothRounds = 8;
  /// With filter Measurements, rounds each fix waits for: 0 reports each fix
  /// as its round closes; N reports it once the next N rounds of its tag have
  /// updated the track, its position, velocity and covariance smoothed over
  /// them (fixed-lag Rauch-Tung-Striebel), everything else (t, rangingId,
  /// deviceTime, anchors, ...) its own round's. A restart of the track emits
  /// the held fixes first, Flush those of a tag whose newest round is maxGap
  /// old, FlushAll every one.
  unsigned smoothRounds = 0;
  /// The noise of each anchor's ranges, arrivals and angles is estimated from
  /// the residuals of its fixes, starting from the sigmas above, and used in
  /// place of them: the covariance of a fix follows what the measurements
  /// show. False: the sigmas above are used as they are.
  bool adaptNoise = true;
  /// Rounds over which the noise estimate averages (older ones fade).
  double noiseMemory = 200;
  /// Each tag's own recent positions help to tell which measurement of a
  /// round came late (a reflected path), and a link whose measurements keep
  /// coming late is given less weight for the rounds after.
  bool history = true;

  /**
   * Takes rangeSigma, tdoaSigma and phaseSigma from the site where it gives them.
   * @param site a site
   * @return this
   */
  LocatorOptions& UseSite(const Site& site);
};

/// The position of one tag for one round, or why there is none.
struct Fix {
  static constexpr unsigned kMaxAnchors = 32;  ///< anchors of one round at the most
  /// A measurement left out as an outlier.
  struct Rejected {
    uint16_t anchor;  ///< site index
    uint8_t format;   ///< 0, 1 or 2
    float residual;   ///< in units of its sigma (arrivals: after the emission time is solved)
  };

  tMAC64 tag;               ///< the tag
  uint32_t rangingId = 0;   ///< the ranging id of the round
  uint32_t deviceTime = 0;  ///< udwDateTime of the round as the device reports it
  double t = 0;             ///< the time given with the round's first measurement, s
  FixStatus status = FixStatus::TooFewMeasurements;  ///< Ok, or why there is no position
  Method method = Method::None;  ///< the kinds of measurement used
  bool filtered = false;  ///< position and covariance come from the Kalman filter
  bool gated = false;     ///< the filter refused this round's fix and reports its prediction
  uint8_t dimensions = 0;              ///< 2 (z is the site's tag height) or 3
  std::array<double, 3> position{};    ///< m; zero unless status is Ok
  std::array<double, 3> velocity{};    ///< m/s, filtered fixes only
  std::array<double, 9> covariance{};  ///< of the position, m^2, row-major
  std::array<double, 3> sigma{};       ///< m, the square roots of the covariance's diagonal
  /// sqrt(trace of the position covariance) / the method's sigma (per unit of sine for aoa).
  double gdop = 0;
  double residualRms = 0;  ///< root mean square of the kept residuals, in units of their sigma
  double residualM = 0;    ///< the same in metres (an angle's residual times the tag's distance)
  uint8_t anchorCount = 0;                      ///< entries of anchors
  std::array<uint16_t, kMaxAnchors> anchors{};  ///< site indices of the anchors used
  uint8_t rejectedCount = 0;                    ///< entries of rejected
  std::array<Rejected, kMaxAnchors> rejected{}; ///< the measurements left out
};

/// A tag entering or leaving a zone.
struct ZoneEvent {
  tMAC64 tag;         ///< the tag
  uint16_t zone = 0;  ///< site zone index
  bool enter = false; ///< true: entered; false: left
  double t = 0;       ///< the time of the first fix on the new side of the border (Fix::t), s
};

/**
 * Follows which zones each tag is in, from its fixes. A tag enters (leaves)
 * a zone once its fixes have stayed inside (outside) for the dwell time; a
 * fix that only flickers across a border gives no event. Failed fixes change
 * nothing. Throws nothing; allocates only when it meets a tag for the first
 * time.
 *
 * Threads: not locked; use each one from one thread at a time.
 */
class ZoneTracker {
 public:
  /**
   * @param zones the zones (a site's)
   * @param dwell s a side of a border must hold before it counts
   */
  explicit ZoneTracker(std::vector<SiteZone> zones, double dwell = 0.5);
  ~ZoneTracker();                                      ///< Frees the tags' states.
  ZoneTracker(const ZoneTracker&) = delete;            ///< Not copyable.
  ZoneTracker& operator=(const ZoneTracker&) = delete; ///< Not copyable.

  /**
   * One fix of a tag.
   * @param fix the fix (its position, tag and t are used)
   * @return the events it completes, valid until the next call; empty mostly
   */
  std::span<const ZoneEvent> Update(const Fix& fix);
  /**
   * @param tag a tag
   * @param zone a zone index
   * @return whether the tag is in the zone (as its last event said)
   */
  bool Inside(const tMAC64& tag, uint16_t zone) const;
  /// @return the zones
  const std::vector<SiteZone>& Zones() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

/// One measurement, already in metres or sine: what Solve takes.
struct Measurement {
  /// What the value measures.
  enum Kind : uint8_t {
    Range,    ///< distance to the anchor, m
    Arrival,  ///< c times the arrival time, relative to any origin common to the round, m
    Sine,     ///< sine of the angle of arrival
  };
  Kind kind = Range;    ///< what value measures
  uint16_t anchor = 0;  ///< site index
  double value = 0;     ///< the measurement, in the unit of its kind
  double sigma = 0.1;   ///< its noise, same unit
};

/**
 * Solves one round: a pure function of the site, the options and the
 * measurements (at most 3 * Fix::kMaxAnchors are used).
 * @param site the anchors
 * @param options the noise and robustness settings (sigmas are those of the measurements)
 * @param measurements the round
 * @param fix receives position, covariance, sigma, gdop, residuals, method,
 *            dimensions, status, anchors and rejected; tag, times and rangingId are left
 */
void Solve(const Site& site, const LocatorOptions& options, std::span<const Measurement> measurements, Fix& fix);

/// Groups ranging data into rounds per tag and calls back with a Fix for each.
class Locator {
 public:
  /// Receives every fix, failed ones included (status says why).
  using FixHandler = std::function<void(const Fix&)>;
  /// What Feed did with a record.
  enum FeedResult : uint8_t {
    Accepted,       ///< added to its tag's round
    UnknownAnchor,  ///< the anchor is not in the site
    UnknownFormat,  ///< the message format is not 0, 1 or 2
    Unusable,       ///< addresses not 8 bytes, an angle without bearing or radio spacing, too many anchors
  };

  /**
   * @param site the anchors
   * @param options the settings
   */
  explicit Locator(Site site, LocatorOptions options = {});
  ~Locator();                                ///< Drops the open rounds and held fixes without calling back.
  Locator(const Locator&) = delete;            ///< Not copyable.
  Locator& operator=(const Locator&) = delete; ///< Not copyable.

  /// @param handler called with every fix; an empty function drops them
  void SetFixHandler(FixHandler handler);
  /**
   * One ranging measurement; may close rounds and call the handler before returning.
   * @param record as the device sent it
   * @param t when it arrived, s, on any steady time base
   * @return what was done with it
   */
  FeedResult Feed(const tRangingData& record, double t);
  /// @param now the time, s: closes the rounds older than roundTimeout, and
  ///            emits the fixes smoothRounds holds of tags not heard for maxGap
  void Flush(double now);
  /// Closes every open round and emits every held fix.
  void FlushAll();

  /// @return the site
  const Site& GetSite() const;
  /// @return the settings
  const LocatorOptions& Options() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace Ulmara
