// Site: parsing site.json and finding anchors by address.
#include <array>
#include <cmath>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <vector>

#include "ulmara/locate.hpp"

namespace Ulmara {

namespace {

using Json = nlohmann::ordered_json;  // members in the file's order: the first unknown one is named

// Counts open objects and arrays together: the 64th may open, the 65th is refused.
constexpr size_t kMaxDepth = 64;

// Words for "expected a number, found ...". What is left after the tests is an object, the only
// other kind JSON text can hold.
const char* TypeName(const Json& v) {
  if (v.is_null()) return "null";
  if (v.is_boolean()) return "a boolean";
  if (v.is_number()) return "a number";
  if (v.is_string()) return "a string";
  if (v.is_array()) return "an array";
  return "an object";
}

// What the DOM parse lets pass: a member given twice (the DOM keeps one of
// them), nesting deeper than kMaxDepth; and the place of a syntax error, as
// "line L column C". A pass of its own over the text, which builds nothing.
class Checker final : public nlohmann::json_sax<Json> {
 public:
  // Keeps only a view, so the text must outlive the checker.
  explicit Checker(std::string_view text) : text_(text) {}
  std::string error;

  // Each callback answers whether the parser may go on; false ends the pass.
  bool null() override { return Value(); }
  bool boolean(bool) override { return Value(); }
  bool number_integer(number_integer_t) override { return Value(); }
  bool number_unsigned(number_unsigned_t) override { return Value(); }
  bool number_float(number_float_t, const string_t&) override { return Value(); }
  bool string(string_t&) override { return Value(); }
  bool binary(binary_t&) override { return Value(); }
  bool start_object(std::size_t) override { return Open(true); }
  // Names are compared within one object only, so every anchor may have its own "x". A second "x"
  // in the first anchor reads: anchors[0]: duplicate member "x".
  bool key(string_t& name) override {
    Frame& f = frames_.back();
    f.key = name;
    if (!f.keys.insert(name).second) return Fail(Path() + "duplicate member \"" + name + "\"");
    return true;
  }
  bool end_object() override { return Close(); }
  bool start_array(std::size_t) override { return Open(false); }
  bool end_array() override { return Close(); }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& e) override {
    // The text after "parse error at line L, column C: ", or the exception's own.
    std::string what = e.what();
    if (const size_t at = what.find("column "); at != std::string::npos) {
      if (const size_t colon = what.find(": ", at); colon != std::string::npos) what.erase(0, colon + 2);
    } else if (const size_t bracket = what.find("] "); bracket != std::string::npos) {
      what.erase(0, bracket + 2);
    }
    if (e.id == 406) what = "number out of range";  // a float beyond double: "number overflow parsing ..."
    // position counts the characters read, the faulty one included.
    const size_t offset = std::min(position > 0 ? position - 1 : 0, text_.size());
    size_t line = 1, lineStart = 0;
    for (size_t i = 0; i < offset; ++i)
      if (text_[i] == '\n') ++line, lineStart = i + 1;
    return Fail("line " + std::to_string(line) + " column " + std::to_string(offset - lineStart + 1) + ": " + what);
  }

 private:
  // One open object or array, outermost first in frames_. Objects use keys and key, arrays use
  // index.
  struct Frame {
    bool object;
    std::set<std::string> keys;
    std::string key;  // of the member being read
    size_t index = 0;  // of the element being read
  };
  bool Fail(std::string what) {
    error = std::move(what);
    return false;
  }
  /// Where the reader is, "anchors[0]: ", or "" at the top.
  std::string Path() const {
    std::string path;
    // The innermost frame is left out: the caller names the faulty member itself. A dot goes
    // before a key only when something precedes it, giving "anchors[0].x" and not ".anchors[0].x".
    for (size_t i = 0; i + 1 < frames_.size(); ++i) {
      const Frame& f = frames_[i];
      path += f.object ? (path.empty() ? "" : ".") + f.key : "[" + std::to_string(f.index) + "]";
    }
    return path.empty() ? path : path + ": ";
  }
  // Called when a value ends, so index is 0 throughout the first element and 1 throughout the
  // second.
  bool Value() {
    if (!frames_.empty() && !frames_.back().object) ++frames_.back().index;
    return true;
  }
  bool Open(bool object) {
    // Tested before the push, so the stack never holds more than kMaxDepth frames.
    if (frames_.size() >= kMaxDepth) return Fail("nesting deeper than 64 levels");
    frames_.push_back({object, {}, {}, 0});
    return true;
  }
  bool Close() {
    // The pop must come first: the finished container then counts as one element of the array
    // around it, if there is one.
    frames_.pop_back();
    return Value();
  }

  std::string_view text_;
  std::vector<Frame> frames_;
};

/// The text whole as one JSON value; false with `error` otherwise. Throws nothing.
bool ReadJson(std::string_view text, Json& out, std::string& error) {
  // The checker runs first, so the tree is built only from text whose depth and member names have
  // passed. Text after the value is an error too, as the parser is strict by default.
  Checker checker(text);
  try {
    if (!Json::sax_parse(text.begin(), text.end(), &checker)) {
      error = checker.error.empty() ? "not JSON" : checker.error;
      return false;
    }
    // The last argument turns exceptions off: a syntax error would give a discarded value, tested
    // below, and not a throw.
    out = Json::parse(text.begin(), text.end(), nullptr, false);
  } catch (...) {
    error = "no memory for the text";  // the parser throws nothing else with these settings
    return false;
  }
  if (out.is_discarded()) {
    error = "not JSON";
    return false;
  }
  return true;
}

// Carries the caller's error string, which may be null, through the parsing functions. Fail
// returns false so that a caller can report and leave in one statement.
struct Checks {
  std::string* error;

  bool Fail(const std::string& field, const std::string& what) {
    if (error) *error = field + ": " + what;
    return false;
  }
  // Integers are taken as well as fractions, 3 like 3.0. Ranges are left to the caller, and `out`
  // keeps its value on failure, so an optional field keeps its default.
  bool Number(const Json& v, const std::string& field, double& out) {
    if (!v.is_number()) return Fail(field, std::string("expected a number, found ") + TypeName(v));
    out = v.get<double>();
    return true;
  }
  // Every member must be one we know: a misspelt optional field would otherwise be ignored.
  bool Known(const Json& object, const std::string& where, std::initializer_list<std::string_view> names) {
    // A misspelt "bearng" in the first anchor gives "anchors[0].bearng: unknown member"; at the
    // top level `where` is empty and the name stands alone.
    for (const auto& member : object.items()) {
      bool known = false;
      for (auto n : names) known |= member.key() == n;
      if (!known) return Fail(where.empty() ? member.key() : where + "." + member.key(), "unknown member");
    }
    return true;
  }
};

/// The member named `key` of an object, or null.
const Json* Get(const Json& object, const char* key) {
  // The pointer leads into the object and holds only while that is unchanged. A member given as
  // null is found, not absent, so an optional number set to null fails its type check.
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// Two digits a byte, the high one first: "10" goes through 0x01 to 0x10. A bad digit can leave the
// earlier bytes already written, so `id` is of use only after true.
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
bool ParsePair(Checks& check, const Json& v, const std::string& where, std::array<double, 2>& out) {
  // Exactly two: a third number is an error, not ignored.
  if (!v.is_array() || v.size() != 2) return check.Fail(where, "expected an array of two numbers");
  for (size_t k = 0; k < 2; ++k)
    if (!check.Number(v[k], where + "[" + std::to_string(k) + "]", out[k])) return false;
  return true;
}

// Appends the zone only once all of it has passed; `zones` holds the earlier ones, which the name
// is compared with.
bool ParseZone(Checks& check, const Json& z, const std::string& where, std::vector<SiteZone>& zones) {
  if (!z.is_object()) return check.Fail(where, "expected an object");
  if (!check.Known(z, where, {"name", "polygon", "z"})) return false;
  SiteZone zone;
  const Json* name = Get(z, "name");
  if (name == nullptr) return check.Fail(where + ".name", "missing");
  // The type test must stand before get_ref, which throws on anything but a string.
  if (!name->is_string() || name->get_ref<const std::string&>().empty())
    return check.Fail(where + ".name", "expected a name");
  zone.name = name->get<std::string>();
  for (const auto& earlier : zones)
    if (earlier.name == zone.name) return check.Fail(where + ".name", "the zone " + zone.name + " is listed twice");
  const Json* polygon = Get(z, "polygon");
  if (polygon == nullptr) return check.Fail(where + ".polygon", "missing");
  if (!polygon->is_array()) return check.Fail(where + ".polygon", "expected an array of [x, y]");
  if (polygon->size() < 3) return check.Fail(where + ".polygon", "expected at least 3 corners");
  for (size_t k = 0; k < polygon->size(); ++k) {
    std::array<double, 2> corner{};
    if (!ParsePair(check, (*polygon)[k], where + ".polygon[" + std::to_string(k) + "]", corner)) return false;
    zone.polygon.push_back(corner);
  }
  // Without "z" the zone's height range stays unset. Equal ends pass, so [1, 1] is a valid range.
  if (const Json* range = Get(z, "z")) {
    std::array<double, 2> heights{};
    if (!ParsePair(check, *range, where + ".z", heights)) return false;
    if (!(heights[0] <= heights[1])) return check.Fail(where + ".z", "zmin above zmax");
    zone.z = heights;
  }
  // At most 65535 zones, so the highest index is 65534 and fits in 16 bits.
  if (zones.size() >= 65535) return check.Fail("zones", "too many zones");
  zones.push_back(std::move(zone));
  return true;
}

// Fills `out` field by field, so a failure can leave it half set; Site::Parse hands in a local
// plan and drops it then.
bool ParseFloorplan(Checks& check, const Json& f, SiteFloorplan& out) {
  if (!f.is_object()) return check.Fail("floorplan", "expected an object");
  if (!check.Known(f, "floorplan", {"image", "origin", "metresPerPixel"})) return false;
  const Json* image = Get(f, "image");
  if (image == nullptr) return check.Fail("floorplan.image", "missing");
  if (!image->is_string() || image->get_ref<const std::string&>().empty())
    return check.Fail("floorplan.image", "expected a file name");
  // A NUL would cut the name short where the tool opens it.
  if (image->get_ref<const std::string&>().find('\0') != std::string::npos)
    return check.Fail("floorplan.image", "expected a file name");
  out.image = image->get<std::string>();
  const Json* origin = Get(f, "origin");
  if (origin == nullptr) return check.Fail("floorplan.origin", "missing");
  if (!ParsePair(check, *origin, "floorplan.origin", out.origin)) return false;
  const Json* scale = Get(f, "metresPerPixel");
  if (scale == nullptr) return check.Fail("floorplan.metresPerPixel", "missing");
  if (!check.Number(*scale, "floorplan.metresPerPixel", out.metresPerPixel)) return false;
  // Written as a negation so that NaN would be refused along with 0 and negative scales.
  if (!(out.metresPerPixel > 0) || !std::isfinite(out.metresPerPixel))
    return check.Fail("floorplan.metresPerPixel", "must be above 0");
  return true;
}

}  // namespace

// Reads the whole site into a local value and stops at the first fault, so on failure `site` keeps
// what it held. Only "anchors" is required, with at least one entry; the other members leave their
// fields as Site sets them up when they are absent.
bool Site::Parse(std::string_view text, Site& site, std::string* error) {
  Checks check{error};
  Json root;
  std::string jsonError;
  if (!ReadJson(text, root, jsonError)) return check.Fail("site", jsonError);
  if (!root.is_object()) return check.Fail("site", "expected an object");
  // Runs before any field is read, so an unknown top-level name is reported ahead of a bad value
  // elsewhere.
  if (!check.Known(root, "", {"anchors", "tagHeight", "carrierHz", "rangeSigma", "tdoaSigma", "phaseSigma", "zones",
                                  "floorplan"}))
    return false;

  Site out;
  const Json* anchors = Get(root, "anchors");
  if (anchors == nullptr) return check.Fail("anchors", "missing");
  if (!anchors->is_array()) return check.Fail("anchors", "expected an array");
  if (anchors->empty()) return check.Fail("anchors", "no anchors");
  for (size_t i = 0; i < anchors->size(); ++i) {
    const Json& a = (*anchors)[i];
    // The path put before every message about this anchor, as in "anchors[2].id: missing".
    const std::string where = "anchors[" + std::to_string(i) + "]";
    if (!a.is_object()) return check.Fail(where, "expected an object");
    if (!check.Known(a, where, {"id", "x", "y", "z", "rangeBias", "bearing"})) return false;
    SiteAnchor anchor;
    const Json* id = Get(a, "id");
    if (id == nullptr) return check.Fail(where + ".id", "missing");
    if (!id->is_string() || !ParseId(id->get_ref<const std::string&>(), anchor.id))
      return check.Fail(where + ".id", "expected 16 hexadecimal digits, byte 0 first (\"1000A0004D4C5502\")");
    // Compares the parsed bytes, not the text, so the same id in upper and lower case is still a
    // duplicate.
    for (const auto& earlier : out.anchors)
      if (earlier.id == anchor.id) return check.Fail(where + ".id", "the anchor " + anchor.id.ToString() + " is listed twice");
    // All three coordinates are required; the table pairs each name with the field it fills.
    const std::pair<const char*, double*> coordinates[] = {{"x", &anchor.x}, {"y", &anchor.y}, {"z", &anchor.z}};
    for (const auto& [name, field] : coordinates) {
      const Json* v = Get(a, name);
      if (v == nullptr) return check.Fail(where + "." + name, "missing");
      if (!check.Number(*v, where + "." + name, *field)) return false;
    }
    // An absent bias passes over the test and keeps the default; a present one that is not a
    // number ends the parse.
    if (const Json* v = Get(a, "rangeBias"); v && !check.Number(*v, where + ".rangeBias", anchor.rangeBias))
      return false;
    // In degrees, as RawTrack::Update converts it to radians. Without it the field stays empty,
    // and Update refuses this anchor's sine measurements.
    if (const Json* v = Get(a, "bearing")) {
      double bearing = 0;
      if (!check.Number(*v, where + ".bearing", bearing)) return false;
      anchor.bearing = bearing;
    }
    // Tested before the push, so the list stops at exactly this many; that also bounds the
    // pairwise duplicate search above.
    if (out.anchors.size() >= Fix::kMaxAnchors * 64u) return check.Fail("anchors", "too many anchors");
    out.anchors.push_back(anchor);
  }
  // Left unset when absent; RawTrack::Step then takes the height as 0.
  if (const Json* v = Get(root, "tagHeight")) {
    double h = 0;
    if (!check.Number(*v, "tagHeight", h)) return false;
    out.tagHeight = h;
  }
  if (const Json* v = Get(root, "carrierHz")) {
    if (!check.Number(*v, "carrierHz", out.carrierHz)) return false;
    if (!(out.carrierHz > 0)) return check.Fail("carrierHz", "must be above 0");
  }
  // Sigmas not given stay unset, which differs from 0: a written 0 is an error.
  const std::pair<const char*, std::optional<double>*> sigmas[] = {
      {"rangeSigma", &out.rangeSigma}, {"tdoaSigma", &out.tdoaSigma}, {"phaseSigma", &out.phaseSigma}};
  for (const auto& [name, field] : sigmas) {
    const Json* v = Get(root, name);
    if (v == nullptr) continue;
    double sigma = 0;
    if (!check.Number(*v, name, sigma)) return false;
    if (!(sigma > 0) || !std::isfinite(sigma)) return check.Fail(name, "must be above 0");
    *field = sigma;
  }
  // An empty list is allowed here, unlike for the anchors.
  if (const Json* zones = Get(root, "zones")) {
    if (!zones->is_array()) return check.Fail("zones", "expected an array");
    for (size_t i = 0; i < zones->size(); ++i)
      if (!ParseZone(check, (*zones)[i], "zones[" + std::to_string(i) + "]", out.zones)) return false;
  }
  if (const Json* f = Get(root, "floorplan")) {
    SiteFloorplan plan;
    if (!ParseFloorplan(check, *f, plan)) return false;
    out.floorplan = std::move(plan);
  }
  // The only write to the caller's site, after every check has passed.
  site = std::move(out);
  return true;
}

// Searches in the order of the file and gives an index into anchors. Parse refuses repeated ids,
// so a parsed site has one match at most; test for -1 before using the result as an index.
int Site::Find(const tMAC64& id) const {
  for (size_t i = 0; i < anchors.size(); ++i)
    if (anchors[i].id == id) return static_cast<int>(i);
  return -1;
}

}  // namespace Ulmara
