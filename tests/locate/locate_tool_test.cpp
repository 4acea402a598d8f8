// ulmara locate against the simulator in its site mode: every fix compared
// with the true position the simulator wrote for that tag and round, live and
// from a recording; and a bad site file refused with the field named.
#include <gtest/gtest.h>


#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "sim_server.hpp"
#include "square_site.hpp"
#include "test_host.hpp"
#include "tool_runner.hpp"
#include "wall_clock.hpp"

namespace ulmara_test {
namespace {

using nlohmann::json;

const char* const kSite = R"({"anchors":[
  {"id":"1000A0004D4C5500","x":0,"y":0,"z":2.5,"bearing":45},
  {"id":"1000A0004D4C5501","x":20,"y":0,"z":2.5,"bearing":135,"rangeBias":0.25},
  {"id":"1000A0004D4C5502","x":20,"y":20,"z":2.5,"bearing":-135},
  {"id":"1000A0004D4C5503","x":0,"y":20,"z":2.5,"bearing":-45}],
  "tagHeight":1.0})";

// A directory of this process's own: several runs of the suite may share the temporary directory.
const std::string& ScratchDir() {
  static const std::string dir = [] {
    std::string d = testing::TempDir() + "/ulmara-locate-" + std::to_string(ProcessId());
    std::filesystem::create_directories(d);
    return d;
  }();
  return dir;
}

std::string WriteFile(const std::string& name, const std::string& text) {
  const std::string path = ScratchDir() + "/" + name;
  std::ofstream(path) << text;
  return path;
}

struct Truth {
  double t, x, y;
};

std::map<std::pair<std::string, uint32_t>, Truth> ReadTruth(const std::string& path) {
  std::map<std::pair<std::string, uint32_t>, Truth> truth;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    // The simulator is still running: the line it is writing may be there only in part.
    if (!json::accept(line)) continue;
    const json j = json::parse(line);
    truth[{j["tag"], j["rangingId"]}] = {j["t"], j["x"], j["y"]};
  }
  return truth;
}

class LocateAgainstTheSimulator : public testing::Test {
 protected:
  void Start(const std::vector<std::pair<std::string, std::string>>& options, unsigned rangingHz = 10) {
    sitePath_ = WriteFile("site.json", kSite);
    truthPath_ = ScratchDir() + "/truth.jsonl";
    Ulmara::sim::SimConfig config;
    config.host = "127.0.0.1";
    config.port = 0;
    config.rangingHz = rangingHz;
    std::string error;
    std::vector<std::pair<std::string, std::string>> all = {{"--site", sitePath_}, {"--truth", truthPath_}, {"--seed", "3"}};
    all.insert(all.end(), options.begin(), options.end());
    for (const auto& [name, value] : all)
      ASSERT_TRUE(Ulmara::sim::ParseSiteOption(name, value.c_str(), config.site, error)) << error;
    ASSERT_TRUE(sim_.Start(config, &error)) << error;
    target_ = "tcp://127.0.0.1:" + std::to_string(sim_.Port());
  }
  void TearDown() override { sim_.Stop(); }

  // Every fix within `bound` of the truth of its round, root mean square within `rms`.
  void Check(const std::vector<json>& fixes, double bound, double rms) {
    const auto truth = ReadTruth(truthPath_);
    double sq = 0;
    unsigned matched = 0;
    for (const json& f : fixes) {
      ASSERT_FALSE(f.contains("error")) << f.dump();
      const auto it = truth.find({f["tag"], f["rangingId"]});
      ASSERT_NE(it, truth.end()) << f.dump();
      const double e = std::hypot(f["x"].get<double>() - it->second.x, f["y"].get<double>() - it->second.y);
      EXPECT_LT(e, bound) << f.dump();
      EXPECT_EQ(f["z"], 1.0);
      sq += e * e;
      ++matched;
    }
    ASSERT_GT(matched, 0u);
    EXPECT_LT(std::sqrt(sq / matched), rms);
  }

  Ulmara::sim::SimServer sim_;
  std::string sitePath_, truthPath_, target_;
};

TEST_F(LocateAgainstTheSimulator, LiveFixesStayNearTheTruthOfTheirRound) {
  Start({{"--noise", "0.1"}, {"--phase-noise", "0.05"}});
  const ToolResult r = RunTool({"locate", target_, "--site", sitePath_, "--count", "45", "--json"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const auto fixes = r.JsonLines();
  ASSERT_GE(fixes.size(), 45u);
  const auto truth = ReadTruth(truthPath_);
  for (const json& f : fixes) {
    EXPECT_EQ(f["method"], "fused");  // all three formats in each round
    EXPECT_EQ(f["anchors"], 4);
    // The fix's time is the host's clock when the round arrived; the truth's, when it was sent.
    const auto it = truth.find({f["tag"], f["rangingId"]});
    ASSERT_NE(it, truth.end());
    EXPECT_NEAR(f["t"].get<double>(), it->second.t, 0.5);
  }
  // Four anchors, ranges and arrivals with 0.1 m of noise: a bound of about 0.05 m per axis.
  Check(fixes, 0.4, 0.15);
}

// The reported covariance follows the noise the ranges and arrivals really
// have, whether it is half or four times the configured 0.1 m: the true
// position lies inside the fix's 95 % ellipse for 95 % of fixes (a band of
// 5 % either way: a few hundred fixes, and successive fixes share the slowly
// learned noise).
class EllipseCoverage : public LocateAgainstTheSimulator, public testing::WithParamInterface<const char*> {};

TEST_P(EllipseCoverage, TheTruthLiesInsideThe95PercentEllipseOf95PercentOfFixes) {
  // The noise estimate starts from the configured sigma and rests on a few
  // dozen rounds of every anchor: the first fixes are not counted.
  constexpr size_t kSettling = 90;
  constexpr size_t kCounted = 450;
  constexpr double kChiSquare95 = 5.991;  // two degrees of freedom
  const std::string noise = GetParam();
  // Ranges and arrivals from the four anchors, 50 rounds a second of each of the three tags.
  Start({{"--formats", "0,1"}, {"--noise", noise}, {"--seed", "4"}}, 50);
  const ToolResult r =
      RunTool({"locate", target_, "--site", sitePath_, "--count", std::to_string(kSettling + kCounted), "--json"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const auto fixes = r.JsonLines();
  ASSERT_GE(fixes.size(), kSettling + kCounted);
  const auto truth = ReadTruth(truthPath_);
  unsigned inside = 0, counted = 0;
  for (size_t i = kSettling; i < fixes.size(); ++i) {
    const json& f = fixes[i];
    ASSERT_FALSE(f.contains("error")) << f.dump();
    const auto it = truth.find({f["tag"], f["rangingId"]});
    ASSERT_NE(it, truth.end()) << f.dump();
    const double dx = it->second.x - f["x"].get<double>(), dy = it->second.y - f["y"].get<double>();
    const double xx = f["cov"][0], xy = f["cov"][1], yy = f["cov"][2];
    const double det = xx * yy - xy * xy;
    ASSERT_GT(det, 0) << f.dump();
    // The truth's squared Mahalanobis distance from the fix.
    inside += (yy * dx * dx - 2 * xy * dx * dy + xx * dy * dy) / det <= kChiSquare95;
    ++counted;
  }
  const double fraction = static_cast<double>(inside) / counted;
  std::printf("noise %s m: the truth inside the 95 %% ellipse of %.3f of %u fixes\n", noise.c_str(), fraction,
              counted);
  EXPECT_NEAR(fraction, 0.95, 0.05);
}

INSTANTIATE_TEST_SUITE_P(Noise, EllipseCoverage, testing::Values("0.05", "0.4"), [](const auto& info) {
  return std::string(info.param) == "0.05" ? std::string("Sigma5cm") : std::string("Sigma40cm");
});

TEST_F(LocateAgainstTheSimulator, RecordedRoundsWithDropoutsGiveFixesNearTheTruth) {
  Start({{"--formats", "0"}, {"--noise", "0.05"}, {"--dropout", "0.03"}});
  const ToolResult rec = RunTool({"listen", target_, "--ranging", "--count", "400", "--json"});
  ASSERT_EQ(rec.exitCode, 0) << rec.err;
  const std::string recording = WriteFile("rec.jsonl", rec.out);
  for (const char* filter : {"none", "kalman"}) {
    const ToolResult r = RunTool({"locate", "--replay", recording, "--site", sitePath_, "--filter", filter, "--json"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    std::vector<json> fixes;
    unsigned three = 0;
    for (const json& f : r.JsonLines()) {
      if (f.contains("error")) continue;  // a round that lost two of its four ranges
      EXPECT_EQ(f["method"], "twr");
      three += f["anchors"] == 3;  // closed by the tag's next round
      fixes.push_back(f);
    }
    ASSERT_GE(fixes.size(), 80u) << filter;
    EXPECT_GT(three, 0u);
    // The Kalman filter of a replay without times steps by the round period.
    Check(fixes, 0.5, 0.12);
  }
}

// top with a site: each pair's row carries its tag's last fix, which is
// near the truth of the round it names.
TEST_F(LocateAgainstTheSimulator, TopShowsEachTagsPositionNearTheTruth) {
  Start({{"--formats", "0"}, {"--noise", "0.05"}});
  const ToolResult r = RunTool({"top", target_, "--site", sitePath_, "--seconds", "2", "--json"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const auto tables = r.JsonLines();
  ASSERT_FALSE(tables.empty()) << r.out;
  const json& last = tables.back();
  ASSERT_FALSE(last["pairs"].empty()) << last.dump();
  std::vector<json> fixes;
  for (const json& pair : last["pairs"]) {
    ASSERT_TRUE(pair["position"].is_object()) << pair.dump();
    json fix = pair["position"];
    EXPECT_EQ(fix["method"], "twr");
    fix["tag"] = pair["rgubTagID"];
    fixes.push_back(fix);
  }
  Check(fixes, 0.4, 0.15);

  const ToolResult text = RunTool({"top", target_, "--site", sitePath_, "--seconds", "1"});
  ASSERT_EQ(text.exitCode, 0) << text.err;
  EXPECT_NE(text.out.find("position m (x, y, z)"), std::string::npos) << text.out;
}

// Every line's t lies within a second of the wall clock of the run, and its ts spells the same time.
void ExpectWallClockTimes(const std::vector<json>& lines, double before, double after) {
  for (const json& j : lines) {
    ASSERT_TRUE(j["t"].is_number() && j["ts"].is_string()) << j.dump();
    const double t = j["t"];
    EXPECT_GT(t, before - 1) << j.dump();
    EXPECT_LT(t, after + 1) << j.dump();
    EXPECT_NEAR(Rfc3339Seconds(j["ts"]), t, 1e-3) << j.dump();
  }
}

TEST_F(LocateAgainstTheSimulator, ZoneLinesAndFixesCarryWallClockTimes) {
  // The tags loop around the middle of the square: every one of them crosses
  // x = 10 m within a few seconds.
  const std::string site = WriteFile("zone_site.json", SquareSite(kEastZone));
  sitePath_ = site;
  Start({{"--formats", "0"}, {"--noise", "0.05"}, {"--site", site}});
  const double before = WallNow();
  const ToolResult r = RunTool({"locate", target_, "--site", site, "--seconds", "6", "--json"});
  const double after = WallNow();
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const auto lines = r.JsonLines();
  ASSERT_FALSE(lines.empty());
  ExpectWallClockTimes(lines, before, after);
  std::vector<json> zoneLines;
  for (const json& j : lines)
    if (j.value("event", "") == "zone") zoneLines.push_back(j);
  ASSERT_FALSE(zoneLines.empty()) << r.out;
  for (const json& z : zoneLines) {
    EXPECT_EQ(z["zone"], "east");
    EXPECT_TRUE(z["action"] == "enter" || z["action"] == "leave") << z.dump();
    EXPECT_EQ(z["tag"].get<std::string>().size(), 16u);
  }
  EXPECT_EQ(zoneLines.front()["action"], "enter");
  // The text form says it too.
  const ToolResult text = RunTool({"locate", target_, "--site", site, "--seconds", "6"});
  ASSERT_EQ(text.exitCode, 0) << text.err;
  EXPECT_NE(text.out.find(" enters east"), std::string::npos) << text.out;
}

// The starting noise of the ranges, from site.json or the option over it,
// is what the first fixes' sigma scales with.
TEST_F(LocateAgainstTheSimulator, RangeSigmaFromTheSiteOrTheOptionScalesTheFixesSigma) {
  Start({{"--formats", "0"}, {"--noise", "0.05"}});
  const std::string withSigma = WriteFile(
      "sigma_site.json", std::string(kSite).substr(0, std::string(kSite).rfind('}')) + R"(, "rangeSigma": 1.0})");
  struct Case {
    const char* name;
    std::string site;
    std::vector<std::string> options;
    double sigma;  // the ranges' starting noise
  };
  const Case cases[] = {
      {"default", sitePath_, {}, 0.1},
      {"site.json", withSigma, {}, 1.0},
      {"option", sitePath_, {"--range-sigma", "1.0"}, 1.0},
      {"option over site.json", withSigma, {"--range-sigma", "0.1"}, 0.1},
  };
  std::map<std::string, double> firstSigma;
  for (const Case& c : cases) {
    std::vector<std::string> args = {"locate", target_, "--site", c.site, "--count", "1", "--json"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const ToolResult r = RunTool(args);
    ASSERT_EQ(r.exitCode, 0) << c.name << ": " << r.err;
    double sigma = 0;
    for (const json& f : r.JsonLines())
      if (f.contains("sigma")) sigma = f["sigma"][0];
    firstSigma[c.name] = sigma / c.sigma;
  }
  // The same geometry: sigma / starting noise alike in every case, within the spread of where the tags are.
  for (const auto& [name, ratio] : firstSigma) {
    EXPECT_GT(ratio, 0.5 * firstSigma["default"]) << name;
    EXPECT_LT(ratio, 2.0 * firstSigma["default"]) << name;
  }
#ifdef ULMARA_TOOL_WITHOUT_BRIDGE
  const char* const commands[] = {"top"};
#else
  const char* const commands[] = {"top", "bridge"};
#endif
  for (const char* command : commands) {
    const ToolResult help = RunTool({command, "--help"});
    for (const char* option : {"--range-sigma", "--tdoa-sigma", "--phase-sigma", "--filter", "--smooth-rounds"})
      EXPECT_NE(help.out.find(option), std::string::npos) << command << ": " << help.out;
  }
}

// The raw-measurement filter, smoothed over one round: each fix is printed a
// round late but carries its own round's time (2 rounds a second: printed at
// the time it is stamped with, it would be half a second off the truth's).
TEST_F(LocateAgainstTheSimulator, SmoothedFixesOfTheRawMeasurementFilterCarryTheirOwnRoundsTime) {
  Start({{"--formats", "0"}, {"--noise", "0.05"}}, 2);
  const double before = WallNow();
  const ToolResult r = RunTool(
      {"locate", target_, "--site", sitePath_, "--filter", "measurements", "--smooth-rounds", "1", "--count", "12", "--json"});
  const double after = WallNow();
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const auto fixes = r.JsonLines();
  ASSERT_GE(fixes.size(), 12u);
  ExpectWallClockTimes(fixes, before, after);
  const auto truth = ReadTruth(truthPath_);
  std::map<std::string, std::pair<double, uint32_t>> last;  // tag: its last fix's t and round
  for (const json& f : fixes) {
    EXPECT_EQ(f.value("filtered", false), true) << f.dump();
    const auto it = truth.find({f["tag"], f["rangingId"]});
    ASSERT_NE(it, truth.end()) << f.dump();
    EXPECT_NEAR(f["t"].get<double>(), it->second.t, 0.25) << f.dump();
    if (const auto previous = last.find(f["tag"]); previous != last.end()) {
      EXPECT_GT(f["t"].get<double>(), previous->second.first) << f.dump();
      EXPECT_GT(f["rangingId"].get<uint32_t>(), previous->second.second) << f.dump();
    }
    last[f["tag"]] = {f["t"], f["rangingId"]};
  }
  Check(fixes, 0.4, 0.15);
}

// A run that ends by --seconds prints what the smoothing still holds: three
// rounds at 2 a second are 1.5 s, so each tag's last fix would be at least
// that old when the tool returns if the held ones were dropped.
TEST_F(LocateAgainstTheSimulator, ALiveRunPrintsTheFixesSmoothingStillHoldsWhenItEnds) {
  Start({{"--formats", "0"}, {"--noise", "0.05"}}, 2);
  const ToolResult r = RunTool({"locate", target_, "--site", sitePath_, "--filter", "measurements", "--smooth-rounds",
                                "3", "--seconds", "4", "--json"});
  const double after = WallNow();
  ASSERT_EQ(r.exitCode, 0) << r.err;
  std::map<std::string, double> lastT;
  for (const json& f : r.JsonLines())
    if (f.contains("tag") && f.contains("t")) lastT[f["tag"]] = f["t"];
  ASSERT_FALSE(lastT.empty()) << r.out;
  for (const auto& [tag, t] : lastT) EXPECT_GT(t, after - 1.0) << tag;
}

// --smooth-rounds smooths the raw-measurement filter only: refused with any
// other filter, on every subcommand that takes it, before any connection.
TEST_F(LocateAgainstTheSimulator, SmoothRoundsWithoutTheRawMeasurementFilterIsRefused) {
  Start({{"--formats", "0"}});
  std::vector<std::vector<std::string>> commands = {
      {"locate", target_, "--site", sitePath_, "--smooth-rounds", "1"},
      {"locate", target_, "--site", sitePath_, "--filter", "kalman", "--smooth-rounds", "2"},
      {"top", target_, "--site", sitePath_, "--filter", "none", "--smooth-rounds", "1"},
  };
#ifndef ULMARA_TOOL_WITHOUT_BRIDGE
  commands.push_back({"bridge", "--mqtt", "mqtt://127.0.0.1:1", target_, "--site", sitePath_, "--smooth-rounds", "1"});
#endif
  for (const auto& args : commands) {
    const ToolResult r = RunTool(args);
    EXPECT_EQ(r.exitCode, 1) << args[0] << ": " << r.out << r.err;
    EXPECT_NE(r.err.find("--smooth-rounds needs --filter measurements"), std::string::npos) << args[0] << ": " << r.err;
  }
  const ToolResult tooMany = RunTool({"locate", target_, "--site", sitePath_, "--filter", "measurements", "--smooth-rounds", "9"});
  EXPECT_EQ(tooMany.exitCode, 1);
  EXPECT_NE(tooMany.err.find("--smooth-rounds"), std::string::npos) << tooMany.err;
}

// A round without a fix names the anchors the site lacks.
TEST_F(LocateAgainstTheSimulator, NoFixNamesTheAnchorsNotInTheSite) {
  Start({{"--formats", "0"}, {"--noise", "0.05"}});
  struct Case {
    const char* name;
    const char* site;
    const char* expected;  // in the text of a round without a fix
  };
  const Case cases[] = {
      {"two anchors missing",
       R"({"anchors":[{"id":"1000A0004D4C5500","x":0,"y":0,"z":2.5},{"id":"1000A0004D4C5501","x":20,"y":0,"z":2.5}],"tagHeight":1.0})",
       "no fix (too few measurements; anchors not in the site: 1000A0004D4C5502, 1000A0004D4C5503)"},
      {"three anchors missing", R"({"anchors":[{"id":"1000A0004D4C5502","x":20,"y":20,"z":2.5}],"tagHeight":1.0})",
       "no fix (too few measurements; anchors not in the site: 1000A0004D4C5500, 1000A0004D4C5501, 1000A0004D4C5503)"},
  };
  for (const Case& c : cases) {
    const std::string site = WriteFile("missing_site.json", c.site);
    const ToolResult r = RunTool({"locate", target_, "--site", site, "--seconds", "1.5"});
    ASSERT_EQ(r.exitCode, 0) << c.name << ": " << r.err;
    EXPECT_NE(r.out.find(c.expected), std::string::npos) << c.name << ": " << r.out;
    const ToolResult j = RunTool({"locate", target_, "--site", site, "--seconds", "1.5", "--json"});
    ASSERT_EQ(j.exitCode, 0) << c.name << ": " << j.err;
    bool named = false;
    for (const json& f : j.JsonLines()) named = named || f.contains("unknownAnchors");
    EXPECT_TRUE(named) << c.name << ": " << j.out;
  }
}

// top's rate counts rounds: a round of three formats is one, not three.
TEST_F(LocateAgainstTheSimulator, TopRatesCountRoundsWhateverTheFormats) {
  Start({{"--noise", "0.05"}});  // rounds at 10 Hz, each with formats 0, 1 and 2
  const ToolResult r = RunTool({"top", target_, "--seconds", "3", "--json"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const auto tables = r.JsonLines();
  ASSERT_FALSE(tables.empty());
  for (const json& pair : tables.back()["pairs"]) {
    ASSERT_TRUE(pair["rate_hz"].is_number()) << pair.dump();
    EXPECT_GT(pair["rate_hz"].get<double>(), 7) << pair.dump();
    EXPECT_LT(pair["rate_hz"].get<double>(), 13) << pair.dump();
  }
}

TEST(LocateTool, RefusesABadSiteFileNamingTheField) {
  const std::string path = WriteFile("bad_site.json", R"({"anchors":[{"id":"1000A0004D4C5500","x":0,"y":"0","z":2}]})");
  const ToolResult r = RunTool({"locate", "--replay", "/dev/null", "--site", path});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("anchors[0].y: expected a number"), std::string::npos) << r.err;
  const ToolResult neither = RunTool({"locate", "--site", path});
  EXPECT_EQ(neither.exitCode, 1);
  // top reads its site before it connects, and refuses it the same way.
  const ToolResult top = RunTool({"top", "tcp://127.0.0.1:1", "--site", path});
  EXPECT_EQ(top.exitCode, 1);
  EXPECT_NE(top.err.find("anchors[0].y: expected a number"), std::string::npos) << top.err;
}

}  // namespace
}  // namespace ulmara_test
