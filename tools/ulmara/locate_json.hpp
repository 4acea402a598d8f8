// The JSON forms of location: the site file, a fix as `ulmara locate --json`
// prints it, and a ranging record read back from `ulmara listen --json`.
#pragma once

#include <optional>
#include <string>

#include "text/fields.hpp"
#include "ulmara/locate.hpp"

namespace ulmara_cli {

// LoadSite (run.hpp) is defined with these.
/// {"anchors":[{"id","x","y","z"}…], "tagHeight", "zones"}: what the live view draws.
Json SiteJson(const Ulmara::Site& site);
/// Sets j["zones"]: [{"name", "polygon":[[x, y]…], "z":[zmin, zmax]}…] ("z" only where given).
void AddZonesJson(const Ulmara::Site& site, Json& j);
/// `t` is the Unix time of the round's first measurement; "ts" spells it in RFC 3339, as device topics do.
Json FixJson(const Ulmara::Site& site, const Ulmara::Fix& fix, double t);
/// {"event":"zone","tag","zone","action":"enter"|"leave","t","ts"}; `t` in Unix seconds.
Json ZoneEventJson(const Ulmara::Site& site, const Ulmara::ZoneEvent& event, double t);
/// {"zones":[names of the zones the tag is in],"t","ts"}: a tag's zone topic.
Json TagZonesJson(const Ulmara::ZoneTracker& zones, const Ulmara::tMAC64& tag, double t);
/// Seconds of std::chrono::steady_clock, the time base of rounds, ages and rates.
double SteadyNow();
/// The Unix time of a steady time: the wall clock now less how long ago it was.
double UnixOfSteady(double steady);
/// Fixes (or rounds) per second over the recent ones, from the times of
/// their rounds: a mean of 1 / interval would count bursts of publication
/// as a higher rate.
class RoundRate {
 public:
  void Add(double t);
  /// 0 until two rounds.
  double Hz() const;

 private:
  static constexpr unsigned kKept = 32;  // about 3 s at 10 Hz
  double times_[kKept] = {};
  unsigned count_ = 0;  // rounds added, saturating at kKept ...
  unsigned next_ = 0;   // ... and where the next goes
};
/// "2026-12-24T13:45:01.123456Z", as listen stamps its lines, in Unix seconds.
std::optional<double> Rfc3339Seconds(const std::string& text);
/// A RangingData event of `listen --json` back into the record; false when a field is malformed.
bool RecordFromJson(const Json& j, Ulmara::tRangingData& r);

}  // namespace ulmara_cli
