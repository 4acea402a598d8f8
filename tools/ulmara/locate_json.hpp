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
/// `ts` is the host's time in Unix seconds.
Json FixJson(const Ulmara::Site& site, const Ulmara::Fix& fix, double ts);
/// "2026-12-24T13:45:01.123456Z", as listen stamps its lines, in Unix seconds.
std::optional<double> Rfc3339Seconds(const std::string& text);
/// A RangingData event of `listen --json` back into the record; false when a field is malformed.
bool RecordFromJson(const Json& j, Ulmara::tRangingData& r);

}  // namespace ulmara_cli
