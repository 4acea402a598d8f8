/*
 * Turns location data into JSON and reads site files and recorded ranging records back. The
 * builders for fixes and zone changes take a time in Unix seconds and write it twice, as the
 * number "t" and as the text "ts"; UnixOfSteady supplies such a time from a steady one. Zones,
 * anchors and rejected measurements are named through their index in the site, so the site passed
 * in must be the one the indexes came from. For input, RecordFromJson checks each field through
 * ReadInteger or ReadBytes, and Rfc3339Seconds parses the time text.
 */
#include "locate_json.hpp"

#include "input_file.hpp"
#include "output.hpp"
#include "run.hpp"

#include <cerrno>
#include <cmath>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>

namespace ulmara_cli {

using namespace Ulmara;

// A file that cannot be read throws InputError from InputFile, and one that does not parse throws
// UsageError; main ends both with kExitUsage.
Site LoadSite(const std::string& path) {
  const std::string text = InputFile(path, input_kinds::kSite).ReadAll();
  Site site;
  std::string error;
  if (!Site::Parse(text, site, &error)) throw UsageError(path + ": " + error);
  return site;
}

namespace {

std::string Rfc3339Of(double unix) {
  return Rfc3339(std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::duration<double>(unix))));
}

}  // namespace

double SteadyNow() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// With the wall clock at 1000 and the steady clock at 50, a steady time of 48 gives 998. The
// offset is taken anew on each call, so a wall clock that is set in between shifts later results.
double UnixOfSteady(double steady) {
  const double unix = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  return unix - (SteadyNow() - steady);
}

// A ring: once kKept times are stored, each new one overwrites the oldest.
void RoundRate::Add(double t) {
  times_[next_] = t;
  next_ = (next_ + 1) % kKept;
  if (count_ < kKept) ++count_;
}

double RoundRate::Hz() const {
  if (count_ < 2) return 0;
  // Adding kKept before taking 1 keeps the index from going below zero: with next_ at 0 the newest
  // is in slot 31.
  const double newest = times_[(next_ + kKept - 1) % kKept];
  // Until the ring is full the oldest time is in slot 0; after that it is in the slot to be
  // overwritten next.
  const double oldest = times_[count_ < kKept ? 0 : next_];
  // n times span n - 1 intervals: 0, 0.1 and 0.2 s give 2 / 0.2 = 10 Hz. Times that do not advance
  // give 0 instead of a division by zero.
  return newest > oldest ? (count_ - 1) / (newest - oldest) : 0;
}

Json ZoneEventJson(const Site& site, const ZoneEvent& event, double t) {
  return {{"event", "zone"},
          {"tag", event.tag.ToString()},
          {"zone", site.zones[event.zone].name},
          {"action", event.enter ? "enter" : "leave"},
          {"t", t},
          {"ts", Rfc3339Of(t)}};
}

// Asks the tracker about each zone by index, so overlapping zones all appear, in the tracker's
// order, and a tag outside them gets an empty array.
Json TagZonesJson(const ZoneTracker& zones, const tMAC64& tag, double t) {
  Json names = Json::array();
  for (size_t i = 0; i < zones.Zones().size(); ++i)
    if (zones.Inside(tag, static_cast<uint16_t>(i))) names.push_back(zones.Zones()[i].name);
  return {{"zones", std::move(names)}, {"t", t}, {"ts", Rfc3339Of(t)}};
}

void CheckFilterOptions(const FilterOptions& filter) {
  if (filter.smoothRounds != 0 && filter.filter != "measurements")
    throw UsageError("--smooth-rounds needs --filter measurements (it smooths the raw-measurement filter's track)");
}

LocatorOptions LocatorSettings(const Site& site, const SigmaOptions& sigmas, const FilterOptions& filter) {
  CheckFilterOptions(filter);
  LocatorOptions settings;
  // Any name but "none" turns the Kalman filter on, and any but "measurements" selects Fixes; the
  // names are not checked here.
  settings.kalman = filter.filter != "none";
  settings.filter = filter.filter == "measurements" ? LocatorOptions::Filter::Measurements : LocatorOptions::Filter::Fixes;
  settings.smoothRounds = filter.smoothRounds;
  settings.UseSite(site);
  // NaN marks a sigma that was not given, so 0 counts as given. These lines follow UseSite so that
  // a given sigma has the last word.
  if (!std::isnan(sigmas.range)) settings.rangeSigma = sigmas.range;
  if (!std::isnan(sigmas.tdoa)) settings.arrivalSigma = sigmas.tdoa;
  if (!std::isnan(sigmas.phase)) settings.phaseSigma = sigmas.phase;
  return settings;
}

Json FixJson(const Site& site, const Fix& fix, double t) {
  Json j;
  j["ts"] = Rfc3339Of(t);
  j["t"] = t;
  j["tag"] = fix.tag.ToString();
  j["rangingId"] = fix.rangingId;
  // A failed fix carries its reason and method but no position, so readers must look for "error"
  // before they use "x".
  if (fix.status != FixStatus::Ok) {
    j["error"] = ToString(fix.status);
    j["method"] = ToString(fix.method);
    return j;
  }
  j["x"] = fix.position[0];
  j["y"] = fix.position[1];
  j["z"] = fix.position[2];
  j["sigma"] = {fix.sigma[0], fix.sigma[1], fix.sigma[2]};
  j["cov"] = {fix.covariance[0], fix.covariance[1], fix.covariance[4]};
  j["anchors"] = fix.anchorCount;
  j["gdop"] = fix.gdop;
  j["residual_m"] = fix.residualM;
  j["method"] = ToString(fix.method);
  j["dims"] = fix.dimensions;
  // "filtered", "v", "gated" and "rejected" are left out when they do not apply; readers must take
  // a missing key as no.
  if (fix.filtered) {
    j["filtered"] = true;
    j["v"] = {fix.velocity[0], fix.velocity[1], fix.velocity[2]};
    if (fix.gated) j["gated"] = true;
  }
  if (fix.rejectedCount > 0) {
    Json rejected = Json::array();
    for (unsigned i = 0; i < fix.rejectedCount; ++i)
      rejected.push_back({{"anchor", site.anchors[fix.rejected[i].anchor].id.ToString()},
                          {"format", fix.rejected[i].format},
                          {"residual", fix.rejected[i].residual}});
    j["rejected"] = rejected;
  }
  return j;
}

Json SiteJson(const Site& site) {
  Json j;
  j["anchors"] = Json::array();
  for (const auto& a : site.anchors) j["anchors"].push_back({{"id", a.id.ToString()}, {"x", a.x}, {"y", a.y}, {"z", a.z}});
  if (site.tagHeight) j["tagHeight"] = *site.tagHeight;
  AddZonesJson(site, j);
  return j;
}

void AddZonesJson(const Site& site, Json& j) {
  // Replaces any earlier "zones", and leaves an empty array rather than no key when the site has
  // none.
  j["zones"] = Json::array();
  for (const auto& zone : site.zones) {
    Json z = {{"name", zone.name}, {"polygon", Json::array()}};
    for (const auto& corner : zone.polygon) z["polygon"].push_back({corner[0], corner[1]});
    if (zone.z) z["z"] = {(*zone.z)[0], (*zone.z)[1]};
    j["zones"].push_back(std::move(z));
  }
}

namespace {

// Recordings spell numbers as JSON numbers or as decimal strings, and byte
// arrays as hex strings of either case (separators allowed) or arrays of numbers.
// An absent field stays zero, as in a new record.
bool ReadInteger(const Json& j, const char* name, int64_t min, uint64_t max, uint64_t& bits) {
  // Holds the value in two's complement, so one output serves signed and unsigned fields; the
  // caller casts it to the field's width.
  bits = 0;
  const auto it = j.find(name);
  if (it == j.end()) return true;
  bool negative = false;
  uint64_t magnitude = 0;
  // Must come before the test below, since the library's is_number_integer is also true for
  // unsigned numbers, and those above INT64_MAX would not fit an int64_t.
  if (it->is_number_unsigned()) {
    magnitude = it->get<uint64_t>();
  } else if (it->is_number_integer()) {
    const int64_t v = it->get<int64_t>();
    negative = v < 0;
    // Negated as unsigned, because -v would overflow for INT64_MIN.
    magnitude = negative ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  } else if (it->is_string()) {
    const std::string& s = it->get_ref<const std::string&>();
    negative = !s.empty() && s[0] == '-';
    const char* digits = s.c_str() + (negative ? 1 : 0);
    // strtoull would itself accept leading blanks and a sign, so "", " 5", "+5" and "--5" are
    // refused here.
    if (*digits < '0' || *digits > '9') return false;
    char* end = nullptr;
    // strtoull sets errno on overflow but does not clear it on success.
    errno = 0;
    magnitude = std::strtoull(digits, &end, 10);
    if (errno != 0 || *end != '\0') return false;
  } else {
    return false;
  }
  if (negative) {
    // For a minimum of -128 the largest magnitude is 128: -128 passes and -129 fails. With a
    // minimum of 0 only "-0" gets through.
    if (magnitude > 0 - static_cast<uint64_t>(min)) return false;
    bits = 0 - magnitude;
    return true;
  }
  bits = magnitude;
  return magnitude <= max;
}

bool ReadBytes(const Json& j, const char* name, std::vector<uint8_t>& out) {
  // Eight zeros stand for an absent field; they are replaced only once the whole value has proved
  // well-formed.
  out.assign(8, 0);
  const auto it = j.find(name);
  if (it == j.end()) return true;
  std::vector<uint8_t> bytes;
  if (it->is_string()) {
    // The high digit waiting for its low one, or -1. In "0A", 0 waits, then 0 << 4 | 10 gives 10.
    // Separators are skipped even between the two digits.
    int half = -1;
    for (char c : it->get_ref<const std::string&>()) {
      if (c == ':' || c == '-' || c == ' ') continue;
      int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
      if (v < 0) return false;
      if (half < 0) {
        half = v;
      } else {
        bytes.push_back(static_cast<uint8_t>(half << 4 | v));
        half = -1;
      }
    }
    // An odd number of digits leaves half a byte.
    if (half >= 0) return false;
  } else if (it->is_array()) {
    for (const auto& b : *it) {
      // The type test comes first: it refuses negative numbers, fractions and strings, on which
      // get would convert wrongly or throw.
      if (!b.is_number_unsigned() || b.get<uint64_t>() > 255) return false;
      bytes.push_back(static_cast<uint8_t>(b.get<uint64_t>()));
    }
  } else {
    return false;
  }
  if (bytes.size() != 8) return false;
  out = std::move(bytes);
  return true;
}

}  // namespace

std::optional<double> Rfc3339Seconds(const std::string& text) {
  std::tm utc{};
  int consumed = 0;
  // %n stores how many characters were read and is not counted in the result, hence 6 for seven
  // outputs.
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &utc.tm_year, &utc.tm_mon, &utc.tm_mday, &utc.tm_hour,
                  &utc.tm_min, &utc.tm_sec, &consumed) != 6)
    return std::nullopt;
  // tm counts years from 1900 and months from 0: 2026-12 becomes 126 and 11.
  utc.tm_year -= 1900;
  utc.tm_mon -= 1;
  double fraction = 0;
  const char* rest = text.c_str() + consumed;
  if (*rest == '.') {
    char* end = nullptr;
    // Parsing starts at the dot, so ".123456" reads as 0.123456 and `end` stops at the "Z".
    fraction = std::strtod(rest, &end);
    rest = end;
  }
  // Only UTC written as "Z" is taken, with nothing after it; an offset such as "+00:00" is
  // refused.
  if (std::string_view(rest) != "Z") return std::nullopt;
#if defined(_WIN32)
  return static_cast<double>(_mkgmtime(&utc)) + fraction;
#else
  // Reads the fields as UTC; mktime would apply the machine's time zone.
  return static_cast<double>(timegm(&utc)) + fraction;
#endif
}

// The limits passed for each field are those of its type in the record, so a value that would not
// fit is refused instead of cut off. The record is meaningful only when the result is true.
bool RecordFromJson(const Json& j, tRangingData& r) {
  uint64_t v[8];
  bool ok = ReadInteger(j, "udwMessageFormat", 0, UINT32_MAX, v[0]) &&
            ReadInteger(j, "udwTimeOfFlight", 0, UINT32_MAX, v[1]) && ReadInteger(j, "udwRangingID", 0, UINT32_MAX, v[2]) &&
            ReadInteger(j, "udwDateTime", 0, UINT32_MAX, v[3]) && ReadInteger(j, "ulwTimeOfArrival", 0, UINT64_MAX, v[4]) &&
            ReadInteger(j, "sbDW1000ASHRPhase", INT8_MIN, INT8_MAX, v[5]) &&
            ReadInteger(j, "sbDW1000BSHRPhase", INT8_MIN, INT8_MAX, v[6]) &&
            ReadInteger(j, "uwDW1000ADW1000BDistance", 0, UINT16_MAX, v[7]);
  r.udwMessageFormat = static_cast<uint32_t>(v[0]);
  r.udwTimeOfFlight = static_cast<uint32_t>(v[1]);
  r.udwRangingID = static_cast<uint32_t>(v[2]);
  r.udwDateTime = static_cast<uint32_t>(v[3]);
  r.ulwTimeOfArrival = v[4];
  r.sbDW1000ASHRPhase = static_cast<int8_t>(v[5]);
  r.sbDW1000BSHRPhase = static_cast<int8_t>(v[6]);
  r.uwDW1000ADW1000BDistance = static_cast<uint16_t>(v[7]);
  ok = ok && ReadBytes(j, "rgubAnchorID", r.rgubAnchorID) && ReadBytes(j, "rgubTagID", r.rgubTagID) &&
       ReadBytes(j, "rgubSynchronisedAnchorID", r.rgubSynchronisedAnchorID);
  // The readers accept absent fields, so the two ids a record cannot do without are asked for
  // here. rgubSynchronisedAnchorID may be missing and is then eight zeros.
  return ok && j.contains("rgubAnchorID") && j.contains("rgubTagID");
}

}  // namespace ulmara_cli
