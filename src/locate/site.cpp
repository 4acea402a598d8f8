// Site: parsing site.json and finding anchors by address.
#include <cmath>
#include <optional>

#include "json_text.hpp"
#include "ulmara/locate.hpp"

namespace Ulmara {

namespace {

struct Checker {
  std::string* error;

  bool Fail(const std::string& field, const std::string& what) {
    if (error) *error = field + ": " + what;
    return false;
  }
  bool Number(const json::Value& v, const std::string& field, double& out) {
    if (v.type != json::Value::Number) return Fail(field, std::string("expected a number, found ") + json::TypeName(v.type));
    out = v.number;
    return true;
  }
  // Every member must be one we know: a misspelt optional field would otherwise be ignored.
  bool Known(const json::Value& object, const std::string& where, std::initializer_list<std::string_view> names) {
    for (const auto& member : object.object) {
      bool known = false;
      for (auto n : names) known |= member.first == n;
      if (!known) return Fail(where.empty() ? member.first : where + "." + member.first, "unknown member");
    }
    return true;
  }
};

bool ParseId(std::string_view text, tMAC64& id) {
  if (text.size() != 16) return false;
  for (size_t i = 0; i < 8; ++i) {
    uint8_t byte = 0;
    for (size_t k = 0; k < 2; ++k) {
      const char c = text[2 * i + k];
      byte = static_cast<uint8_t>(byte << 4);
      if (c >= '0' && c <= '9') byte |= static_cast<uint8_t>(c - '0');
      else if (c >= 'A' && c <= 'F') byte |= static_cast<uint8_t>(c - 'A' + 10);
      else if (c >= 'a' && c <= 'f') byte |= static_cast<uint8_t>(c - 'a' + 10);
      else return false;
    }
    id.rgubMAC64()[i] = byte;
  }
  return true;
}

// A pair of numbers: a corner [x, y] or a height range [zmin, zmax].
bool ParsePair(Checker& check, const json::Value& v, const std::string& where, std::array<double, 2>& out) {
  if (v.type != json::Value::Array || v.array.size() != 2) return check.Fail(where, "expected an array of two numbers");
  for (size_t k = 0; k < 2; ++k)
    if (!check.Number(v.array[k], where + "[" + std::to_string(k) + "]", out[k])) return false;
  return true;
}

bool ParseZone(Checker& check, const json::Value& z, const std::string& where, std::vector<SiteZone>& zones) {
  if (z.type != json::Value::Object) return check.Fail(where, "expected an object");
  if (!check.Known(z, where, {"name", "polygon", "z"})) return false;
  SiteZone zone;
  const json::Value* name = z.Get("name");
  if (name == nullptr) return check.Fail(where + ".name", "missing");
  if (name->type != json::Value::String || name->string.empty()) return check.Fail(where + ".name", "expected a name");
  for (const auto& earlier : zones)
    if (earlier.name == name->string) return check.Fail(where + ".name", "the zone " + name->string + " is listed twice");
  zone.name = name->string;
  const json::Value* polygon = z.Get("polygon");
  if (polygon == nullptr) return check.Fail(where + ".polygon", "missing");
  if (polygon->type != json::Value::Array) return check.Fail(where + ".polygon", "expected an array of [x, y]");
  if (polygon->array.size() < 3) return check.Fail(where + ".polygon", "expected at least 3 corners");
  for (size_t k = 0; k < polygon->array.size(); ++k) {
    std::array<double, 2> corner{};
    if (!ParsePair(check, polygon->array[k], where + ".polygon[" + std::to_string(k) + "]", corner)) return false;
    zone.polygon.push_back(corner);
  }
  if (const json::Value* range = z.Get("z")) {
    std::array<double, 2> heights{};
    if (!ParsePair(check, *range, where + ".z", heights)) return false;
    if (!(heights[0] <= heights[1])) return check.Fail(where + ".z", "zmin above zmax");
    zone.z = heights;
  }
  if (zones.size() >= 65535) return check.Fail("zones", "too many zones");
  zones.push_back(std::move(zone));
  return true;
}

}  // namespace

bool Site::Parse(std::string_view text, Site& site, std::string* error) {
  Checker check{error};
  json::Value root;
  std::string jsonError;
  if (!json::Parse(text, root, jsonError)) return check.Fail("site", jsonError);
  if (root.type != json::Value::Object) return check.Fail("site", "expected an object");
  if (!check.Known(root, "", {"anchors", "tagHeight", "carrierHz", "rangeSigma", "tdoaSigma", "phaseSigma", "zones"})) return false;

  Site out;
  const json::Value* anchors = root.Get("anchors");
  if (anchors == nullptr) return check.Fail("anchors", "missing");
  if (anchors->type != json::Value::Array) return check.Fail("anchors", "expected an array");
  if (anchors->array.empty()) return check.Fail("anchors", "no anchors");
  for (size_t i = 0; i < anchors->array.size(); ++i) {
    const json::Value& a = anchors->array[i];
    const std::string where = "anchors[" + std::to_string(i) + "]";
    if (a.type != json::Value::Object) return check.Fail(where, "expected an object");
    if (!check.Known(a, where, {"id", "x", "y", "z", "rangeBias", "bearing"})) return false;
    SiteAnchor anchor;
    const json::Value* id = a.Get("id");
    if (id == nullptr) return check.Fail(where + ".id", "missing");
    if (id->type != json::Value::String || !ParseId(id->string, anchor.id))
      return check.Fail(where + ".id", "expected 16 hexadecimal digits, byte 0 first (\"1000A0004D4C5502\")");
    for (const auto& earlier : out.anchors)
      if (earlier.id == anchor.id) return check.Fail(where + ".id", "the anchor " + anchor.id.ToString() + " is listed twice");
    const std::pair<const char*, double*> coordinates[] = {{"x", &anchor.x}, {"y", &anchor.y}, {"z", &anchor.z}};
    for (const auto& [name, field] : coordinates) {
      const json::Value* v = a.Get(name);
      if (v == nullptr) return check.Fail(where + "." + name, "missing");
      if (!check.Number(*v, where + "." + name, *field)) return false;
    }
    if (const json::Value* v = a.Get("rangeBias"); v && !check.Number(*v, where + ".rangeBias", anchor.rangeBias))
      return false;
    if (const json::Value* v = a.Get("bearing")) {
      double bearing = 0;
      if (!check.Number(*v, where + ".bearing", bearing)) return false;
      anchor.bearing = bearing;
    }
    if (out.anchors.size() >= Fix::kMaxAnchors * 64u) return check.Fail("anchors", "too many anchors");
    out.anchors.push_back(anchor);
  }
  if (const json::Value* v = root.Get("tagHeight")) {
    double h = 0;
    if (!check.Number(*v, "tagHeight", h)) return false;
    out.tagHeight = h;
  }
  if (const json::Value* v = root.Get("carrierHz")) {
    if (!check.Number(*v, "carrierHz", out.carrierHz)) return false;
    if (!(out.carrierHz > 0)) return check.Fail("carrierHz", "must be above 0");
  }
  const std::pair<const char*, std::optional<double>*> sigmas[] = {
      {"rangeSigma", &out.rangeSigma}, {"tdoaSigma", &out.tdoaSigma}, {"phaseSigma", &out.phaseSigma}};
  for (const auto& [name, field] : sigmas) {
    const json::Value* v = root.Get(name);
    if (v == nullptr) continue;
    double sigma = 0;
    if (!check.Number(*v, name, sigma)) return false;
    if (!(sigma > 0) || !std::isfinite(sigma)) return check.Fail(name, "must be above 0");
    *field = sigma;
  }
  if (const json::Value* zones = root.Get("zones")) {
    if (zones->type != json::Value::Array) return check.Fail("zones", "expected an array");
    for (size_t i = 0; i < zones->array.size(); ++i)
      if (!ParseZone(check, zones->array[i], "zones[" + std::to_string(i) + "]", out.zones)) return false;
  }
  site = std::move(out);
  return true;
}

int Site::Find(const tMAC64& id) const {
  for (size_t i = 0; i < anchors.size(); ++i)
    if (anchors[i].id == id) return static_cast<int>(i);
  return -1;
}

}  // namespace Ulmara
