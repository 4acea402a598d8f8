/*
 * Turns the site options of a command line into a SiteScene and records the tags' true positions
 * as JSON lines. IsSiteOption recognises an option, ParseSiteOption checks its value and stores
 * it, and CheckSiteOptions has to run after the last option, since --site may follow options that
 * depend on it. Values are stored before their range is checked, so a scene is usable only if no
 * call failed.
 */
#include "site_scene.hpp"

#include <cmath>
#include <fstream>
#include <sstream>

namespace Ulmara::sim {

const char* const kSiteUsage =
    "  --site FILE          anchors from this site.json; every ranging event is then a round of every tag\n"
    "  --noise SIGMA_M      Gaussian noise on ranges and arrival distances, metres (default 0)\n"
    "  --phase-noise RAD    Gaussian noise on each radio's phase, radians (default 0)\n"
    "  --nlos F:MIN:MAX     add MIN..MAX metres to a fraction F of ranges and arrivals\n"
    "  --dropout P          drop each measurement with probability P\n"
    "  --seed N             seed of the noise (default 1)\n"
    "  --formats LIST       message formats of a round, from 0,1,2 (default all three)\n"
    "  --truth FILE         write each tag's true position at each round as JSON lines\n";

TruthFile::TruthFile(const std::string& path) : file_(std::fopen(path.c_str(), "w")) {}

TruthFile::~TruthFile() {
  if (file_) std::fclose(file_);
}

void TruthFile::Write(double t, const tMAC64& tag, double x, double y, double z, uint32_t rangingId) {
  std::lock_guard lock(mutex_);
  // A file that could not be opened turns the call into a no-op instead of passing null to
  // fprintf.
  if (!file_) return;
  std::fprintf(file_, "{\"t\":%.6f,\"tag\":\"%s\",\"x\":%.4f,\"y\":%.4f,\"z\":%.4f,\"rangingId\":%u}\n", t,
               tag.ToString().c_str(), x, y, z, rangingId);
  std::fflush(file_);
}

bool IsSiteOption(std::string_view arg) {
  return arg == "--site" || arg == "--noise" || arg == "--phase-noise" || arg == "--nlos" || arg == "--dropout" ||
         arg == "--seed" || arg == "--formats" || arg == "--truth";
}

namespace {

// strtod must consume the whole text: "0.5" and "1e3" pass, while "", "0.5m", "inf" and "nan"
// fail. `out` is overwritten even on failure.
bool Number(std::string_view text, double& out) {
  const std::string s(text);
  char* end = nullptr;
  out = std::strtod(s.c_str(), &end);
  return !s.empty() && *end == '\0' && std::isfinite(out);
}

}  // namespace

bool ParseSiteOption(std::string_view arg, const char* value, SiteScene& scene, std::string& error) {
  const std::string v = value ? value : "";
  auto bad = [&] {
    error = "bad " + std::string(arg) + " '" + v + "'";
    return false;
  };
  if (value == nullptr) {
    error = std::string(arg) + " needs a value";
    return false;
  }
  if (arg == "--site") {
    std::ifstream in(v);
    if (!in) {
      error = "cannot read " + v;
      return false;
    }
    std::stringstream text;
    text << in.rdbuf();
    Site site;
    std::string why;
    if (!Site::Parse(text.str(), site, &why)) {
      error = v + ": " + why;
      return false;
    }
    scene.site = std::move(site);
  } else if (arg == "--noise") {
    if (!Number(v, scene.noise) || scene.noise < 0) return bad();
  } else if (arg == "--phase-noise") {
    if (!Number(v, scene.phaseNoise) || scene.phaseNoise < 0) return bad();
  } else if (arg == "--dropout") {
    if (!Number(v, scene.dropout) || scene.dropout < 0 || scene.dropout > 1) return bad();
  } else if (arg == "--nlos") {
    // For "0.2:1:5", a is 3 and b is 5, giving 0.2, 1 and 5. Without a first colon b is npos as
    // well, so one test catches both missing colons; a third colon stays in the last part, where
    // Number rejects it.
    const size_t a = v.find(':'), b = a == std::string::npos ? a : v.find(':', a + 1);
    if (b == std::string::npos || !Number(v.substr(0, a), scene.nlosFraction) ||
        !Number(v.substr(a + 1, b - a - 1), scene.nlosMin) || !Number(v.substr(b + 1), scene.nlosMax) ||
        scene.nlosFraction < 0 || scene.nlosFraction > 1 || scene.nlosMin < 0 || scene.nlosMax < scene.nlosMin)
      return bad();
  } else if (arg == "--seed") {
    double seed = 0;
    // The number is read as a double, so "1e3" means 1000. The upper limit keeps the cast below
    // within uint64_t.
    if (!Number(v, seed) || seed < 0 || seed != std::floor(seed) || seed > 1e18) return bad();
    scene.seed = static_cast<uint64_t>(seed);
  } else if (arg == "--formats") {
    // The list replaces the default instead of adding to it: "0,2" leaves {0, 2}.
    scene.formats.clear();
    std::stringstream list(v);
    std::string item;
    while (std::getline(list, item, ',')) {
      if (item != "0" && item != "1" && item != "2") return bad();
      scene.formats.push_back(static_cast<uint32_t>(item[0] - '0'));
    }
    if (scene.formats.empty()) return bad();
  } else if (arg == "--truth") {
    // The file is truncated here, during parsing. Copies of the scene share this one TruthFile,
    // and with it its lock and its claim.
    scene.truth = std::make_shared<TruthFile>(v);
    if (!scene.truth->Ok()) {
      error = "cannot write " + v;
      return false;
    }
  }
  return true;
}

bool CheckSiteOptions(const SiteScene& scene, std::string& error) {
  // Tests values, not which options were given, so --noise 0 passes without a site.
  if (!scene.site && (scene.truth || scene.noise > 0 || scene.phaseNoise > 0 || scene.nlosFraction > 0 || scene.dropout > 0)) {
    error = "--noise, --phase-noise, --nlos, --dropout and --truth need --site";
    return false;
  }
  return true;
}

}  // namespace Ulmara::sim
