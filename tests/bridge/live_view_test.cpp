// The live view's page in a real headless chromium: it loads without a
// console error, draws the anchors to scale, and moves a tag when a new fix
// is pushed; it draws the floor plan and the zones, and says what went quiet;
// screenshots are written beside the test.
#include "live_view.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "broker.hpp"
#include "browser.hpp"
#include "http.hpp"
#include "square_site.hpp"
#if defined(ULMARA_TOOL)
#include <signal.h>

#include <fstream>

#include "sim_server.hpp"
#endif

using namespace ulmara_cli;
using namespace ulmara_test;
using Json = nlohmann::ordered_json;

namespace {

// Resolves with fn()'s value once it is truthy; rejects after `ms`.
std::string WaitFor(const std::string& fn, int ms = 10000) {
  return "new Promise((resolve, reject) => { const t0 = performance.now(); const f = () => { let v; "
         "try { v = (" + fn + ")(); } catch (e) { v = undefined; } "
         "if (v) resolve(v); else if (performance.now() - t0 > " + std::to_string(ms) +
         ") reject(new Error('timed out: ' + " + Json(fn).dump() + ")); else setTimeout(f, 20); }; f(); })";
}

// Waits in the page until fn() holds; where it does not, its value says why.
testing::AssertionResult Holds(Browser& browser, const std::string& fn, int ms = 10000,
                               std::chrono::milliseconds within = std::chrono::seconds(15)) {
  const Json value = browser.Evaluate(WaitFor(fn, ms), within);
  if (value == true) return testing::AssertionSuccess();
  return testing::AssertionFailure() << value.dump() << " from " << fn;
}

Json Fix(const std::string& tag, double x, double y) {
  return {{"tag", tag}, {"x", x},        {"y", y},           {"z", 1.0},         {"sigma", {0.1, 0.3, 0}},
          {"cov", {0.01, 0.02, 0.09}}, {"anchors", 4}, {"residual_m", 0.05}, {"method", "twr"}};
}

// 400 x 200 px at 5 cm a pixel: the 20 m x 10 m of the site below.
const char* const kPlan =
    R"(<svg xmlns="http://www.w3.org/2000/svg" width="400" height="200"><rect width="400" height="200" fill="#eee"/>)"
    R"(</svg>)";

Json FourAnchors() {
  return {{{"id", "1000A0004D4C5501"}, {"x", 0}, {"y", 0}, {"z", 2.5}},
          {{"id", "1000A0004D4C5502"}, {"x", 20}, {"y", 0}, {"z", 2.5}},
          {{"id", "1000A0004D4C5503"}, {"x", 20}, {"y", 10}, {"z", 2.5}},
          {{"id", "1000A0004D4C5504"}, {"x", 0}, {"y", 10}, {"z", 2.5}}};
}

}  // namespace

// The image is served from memory at one fixed path, as what its name says
// and its bytes confirm, and an SVG opened by itself runs no script.
TEST(LiveView, ServesTheFloorPlanAndNoFileARequestNames) {
  struct Case {
    std::string bytes, name;
    bool taken;
  };
  const Case cases[] = {
      {kPlan, "plan.svg", true},
      {std::string("\x89PNG\r\n\x1a\n", 8) + "rest", "Plan.PNG", true},
      {"\xff\xd8\xff\xe0rest", "plan.jpeg", true},
      {kPlan, "plan.png", false},           // the bytes are not a PNG's
      {"GIF89a", "plan.gif", false},        // not a type the page takes
      {std::string(LiveView::kMaxFloorplanBytes + 1, ' ') + "<svg", "big.svg", false},
  };
  for (const Case& c : cases) {
    LiveView view;
    std::string error;
    EXPECT_EQ(view.SetFloorplan(c.bytes, c.name, {0, 0}, 0.05, &error), c.taken) << c.name << ": " << error;
    if (!c.taken) {
      EXPECT_NE(error.find(c.name), std::string::npos) << error;
    }
  }
  LiveView view;
  std::string error;
  ASSERT_TRUE(view.SetFloorplan(kPlan, "plan.svg", {1, 2}, 0.05, &error)) << error;
  ASSERT_TRUE(view.Start("127.0.0.1:0", &error)) << error;
  const HttpAnswer plan = HttpGet(view.Port(), "/floorplan");
  EXPECT_EQ(plan.status, 200);
  EXPECT_EQ(plan.body, kPlan);
  EXPECT_NE(plan.head.find("Content-Type: image/svg+xml"), std::string::npos) << plan.head;
  EXPECT_NE(plan.head.find("Content-Security-Policy: default-src 'none'"), std::string::npos) << plan.head;
  EXPECT_NE(plan.head.find("sandbox"), std::string::npos) << plan.head;
  EXPECT_NE(plan.head.find("X-Content-Type-Options: nosniff"), std::string::npos) << plan.head;
  for (const char* path : {"/floorplan/../state", "/plan.svg", "/../plan.svg", "/floorplan%2F..%2Fplan.svg"})
    EXPECT_EQ(HttpGet(view.Port(), path).status, 404) << path;
  const Json state = Json::parse(HttpGet(view.Port(), "/state").body, nullptr, false);
  EXPECT_EQ(state["site"]["floorplan"], Json({{"url", "floorplan"}, {"origin", {1, 2}}, {"metresPerPixel", 0.05}}));
  LiveView none;
  ASSERT_TRUE(none.Start("127.0.0.1:0", &error)) << error;
  EXPECT_EQ(HttpGet(none.Port(), "/floorplan").status, 404);
}

// At 800 x 600: the floor plan under the anchors at the site's scale, a zone
// with its name and its count of tags, metres on the axes; a device offline,
// an anchor not heard and a tag gone stale are marked; "live" ends with the data.
TEST(LiveView, PageShowsTheFloorPlanZonesAndWhatWentQuiet) {
  LiveView view;
  std::string error;
  view.SetSite({{"anchors", FourAnchors()},
                {"zones", {{{"name", "dock"}, {"polygon", {{0, 0}, {6, 0}, {6, 5}, {0, 5}}}}}}});
  ASSERT_TRUE(view.SetFloorplan(kPlan, "plan.svg", {0, 0}, 0.05, &error)) << error;
  ASSERT_TRUE(view.Start("127.0.0.1:0", &error)) << error;
  view.SetDevice("hall-gateway", true, "");

  Browser browser;
  if (!browser.Start(&error)) GTEST_SKIP() << error;
  ASSERT_TRUE(browser.Open("http://127.0.0.1:" + std::to_string(view.Port()) + "/"));
  ASSERT_TRUE(browser.Resize(800, 600));

  // The plan spans the anchors exactly: 400 px at 5 cm is 20 m.
  const Json drawn = browser.Evaluate(WaitFor(
      "() => { const i = document.getElementById('floorplan'); const r = [...document.querySelectorAll('#anchors rect')]; "
      "return i && r.length === 4 && [+i.getAttribute('x'), +i.getAttribute('width'), +i.getAttribute('height'), "
      "+r[0].getAttribute('x') + 5, +r[1].getAttribute('x') + 5]; }"));
  ASSERT_TRUE(drawn.is_array()) << drawn.dump();
  EXPECT_NEAR(drawn[0].get<double>(), drawn[3].get<double>(), 0.5);
  EXPECT_NEAR(drawn[1].get<double>(), drawn[4].get<double>() - drawn[3].get<double>(), 0.5);
  EXPECT_NEAR(drawn[1].get<double>() / drawn[2].get<double>(), 2.0, 0.01);
  EXPECT_EQ(browser.Evaluate("document.querySelectorAll('.axis text[data-x=\"20\"]').length"), 1);

  // Two tags, one in the dock: the zone says so on the map and in its table.
  view.AddFix(Fix("T1", 3, 2));
  view.AddFix(Fix("T2", 15, 8));
  EXPECT_TRUE(Holds(browser,
                    "() => document.querySelector('.zone[data-name=\"dock\"] text').textContent === 'dock (1)' && "
                    "document.querySelector('#zones tr[data-name=\"dock\"]').children[2].textContent === 'T1'"));
  EXPECT_TRUE(Holds(browser, "() => document.getElementById('status').dataset.live === 'true'"));

  // The page fits the window: nothing beyond its width, map and tables both on screen.
  const Json box = browser.Evaluate(
      "(() => { const m = document.getElementById('map').getBoundingClientRect(); "
      "const t = document.getElementById('tags').getBoundingClientRect(); "
      "return [document.documentElement.scrollWidth, m.width, m.height, t.top, t.right]; })()");
  EXPECT_LE(box[0].get<double>(), 800);
  EXPECT_GE(box[1].get<double>(), 700);
  EXPECT_GE(box[2].get<double>(), 300);
  EXPECT_LT(box[3].get<double>(), 600);
  EXPECT_LE(box[4].get<double>(), 800);
  ASSERT_TRUE(browser.Screenshot("live_view_800x600.png"));

  // The device goes offline, only one anchor is heard, the fixes stop.
  view.SetDevice("hall-gateway", false, "connection refused");
  EXPECT_TRUE(Holds(
      browser,
      "() => { const r = document.querySelector('#health tr[data-id=\"hall-gateway\"]'); "
      "return r && r.dataset.state === 'offline' && r.children[2].classList.contains('bad') && "
      "[...document.querySelectorAll('#alerts text')].some(t => t.textContent.includes('hall-gateway offline')); }"));
  EXPECT_TRUE(Holds(browser,
                    "() => document.getElementById('status').dataset.live === 'false' && "
                    "document.getElementById('status').textContent.startsWith('no data for')"));
  view.Heard("1000A0004D4C5501");
  EXPECT_TRUE(Holds(browser,
                    "() => document.querySelectorAll('#anchors .anchor.quiet').length === 3 && "
                    "!document.querySelector('.anchor[data-id=\"1000A0004D4C5501\"]').classList.contains('quiet') && "
                    "document.querySelector('#health tr[data-id=\"1000A0004D4C5502\"]').dataset.state === 'quiet'"));
  // Stale tags: grey on the map, no rate in the table, out of the zone's count.
  EXPECT_TRUE(Holds(browser,
                    "() => document.querySelector('.tag[data-id=\"T1\"]').classList.contains('stale') && "
                    "document.querySelector('#tags tr[data-id=\"T1\"]').children[4].textContent === '' && "
                    "document.querySelector('.zone text').textContent === 'dock (0)'"));
  ASSERT_TRUE(browser.Screenshot("live_view_quiet.png"));
  EXPECT_TRUE(browser.Errors().empty()) << testing::PrintToString(browser.Errors());
}

TEST(LiveView, PageDrawsTheSiteToScaleAndMovesTagsAsFixesArrive) {
  LiveView view;
  std::string error;
  ASSERT_TRUE(view.Start("127.0.0.1:0", &error)) << error;
  view.SetSite({{"anchors",
                 {{{"id", "1000A0004D4C5501"}, {"x", 0}, {"y", 0}, {"z", 2.5}},
                  {{"id", "1000A0004D4C5502"}, {"x", 20}, {"y", 0}, {"z", 2.5}},
                  {{"id", "1000A0004D4C5503"}, {"x", 20}, {"y", 10}, {"z", 2.5}},
                  {{"id", "1000A0004D4C5504"}, {"x", 0}, {"y", 10}, {"z", 2.5}}}}});

  Browser browser;
  if (!browser.Start(&error)) GTEST_SKIP() << error;
  ASSERT_TRUE(browser.Open("http://127.0.0.1:" + std::to_string(view.Port()) + "/"));

  // Anchors: four, with the site's 2:1 proportions in pixels.
  const Json anchors = browser.Evaluate(WaitFor(
      "() => { const r = [...document.querySelectorAll('#anchors .anchor rect')]; "
      "return r.length === 4 && r.map(e => [+e.getAttribute('x'), +e.getAttribute('y')]); }"));
  ASSERT_EQ(anchors.size(), 4u) << anchors.dump();
  const double width = anchors[1][0].get<double>() - anchors[0][0].get<double>();
  const double height = anchors[0][1].get<double>() - anchors[3][1].get<double>();  // y grows downwards on screen
  ASSERT_GT(width, 100);
  EXPECT_NEAR(width / height, 2.0, 0.02);
  EXPECT_NEAR(anchors[2][0].get<double>(), anchors[1][0].get<double>(), 0.01);

  // First look: the tag at (5, 5).
  view.AddFix(Fix("T1", 5, 5));
  const Json first = browser.Evaluate(WaitFor(
      "() => { const c = document.querySelector('.tag[data-id=\"T1\"] circle'); "
      "return c && c.getAttribute('cx') && [+c.getAttribute('cx'), +c.getAttribute('cy')]; }"));
  // Second look: it moved 5 m along x, the table says so, the trail has both points.
  view.AddFix(Fix("T1", 10, 5));
  const std::string firstX = std::to_string(first[0].get<double>());
  const Json second = browser.Evaluate(WaitFor(
      "() => { const c = document.querySelector('.tag[data-id=\"T1\"] circle'); const x = +c.getAttribute('cx'); "
      "return Math.abs(x - " + firstX + ") > 1 && [x, +c.getAttribute('cy')]; }"));
  EXPECT_NEAR(second[0].get<double>() - first[0].get<double>(), width / 4, 1.0);
  EXPECT_NEAR(second[1].get<double>(), first[1].get<double>(), 0.01);
  const Json row = browser.Evaluate(WaitFor(
      "() => { const r = document.querySelector('#tags tbody tr[data-id=\"T1\"]'); "
      "return r && r.children[1].textContent === '10.00' && [...r.children].map(c => c.textContent); }"));
  EXPECT_EQ(row[5], "4");
  EXPECT_EQ(browser.Evaluate(
                "document.querySelector('.tag[data-id=\"T1\"] polyline').getAttribute('points').split(' ').length"),
            2);
  // The sigma ellipse is tilted: x and y are correlated in the covariance.
  const Json tilt = browser.Evaluate("document.querySelector('.tag[data-id=\"T1\"] ellipse').getAttribute('transform')");
  EXPECT_NE(tilt.get<std::string>().find("rotate("), std::string::npos);
  EXPECT_EQ(tilt.get<std::string>().find("rotate(0 "), std::string::npos);

  // A tag's id is text on the page, never markup.
  view.AddFix(Fix("<img src=x onerror=alert(1)>", 15, 8));
  EXPECT_TRUE(Holds(browser, "() => document.querySelectorAll('#tags tbody tr').length === 2"));
  EXPECT_EQ(browser.Evaluate("document.querySelectorAll('img').length"), 0);

  // Selecting a tag shows its distances per anchor.
  browser.Evaluate("document.querySelector('#tags tbody tr[data-id=\"T1\"]').click(), true");
  view.AddRange("T1", "1000A0004D4C5501", 11.2);
  view.AddRange("T1", "1000A0004D4C5502", 11.2);
  EXPECT_TRUE(Holds(browser, "() => document.querySelectorAll('#spark polyline').length === 2"));

  ASSERT_TRUE(browser.Screenshot("live_view.png"));
  EXPECT_TRUE(browser.Errors().empty()) << testing::PrintToString(browser.Errors());
}

// Streams cost the server a socket each and slow request heads a deadline:
// the page and /state load while 200 pages stream and 20 clients trickle
// their request heads, and a connection beyond the cap is told why it is refused.
TEST(LiveView, StaysUpUnder200EventStreamsAndSlowRequestHeads) {
  LiveView view;
  std::string error;
  ASSERT_TRUE(view.Start("127.0.0.1:0", &error)) << error;
  view.SetSite({{"anchors", Json::array()}});
  std::vector<int> streams, slow, idle;
  auto closeAll = [](std::vector<int>& fds) {
    for (int fd : fds) close(fd);
    fds.clear();
  };
  const std::string request = "GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\n\r\n";
  for (int i = 0; i < 200; ++i) {
    const int fd = ConnectLoopback(view.Port());
    ASSERT_GE(fd, 0);
    ASSERT_EQ(send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    streams.push_back(fd);
  }
  // Every stream is served: each gets its site event.
  for (int fd : streams) {
    std::string got;
    while (got.find("event: site") == std::string::npos) {
      pollfd p{fd, POLLIN, 0};
      ASSERT_EQ(poll(&p, 1, 10000), 1) << got;
      char buffer[4096];
      const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
      ASSERT_GT(n, 0);
      got.append(buffer, static_cast<size_t>(n));
    }
    EXPECT_EQ(got.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << got;
  }
  const std::string head = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Padding: ";
  for (int i = 0; i < 20; ++i) {
    const int fd = ConnectLoopback(view.Port());
    ASSERT_GE(fd, 0);
    ASSERT_EQ(send(fd, head.data(), 1, MSG_NOSIGNAL), 1);
    slow.push_back(fd);
  }
  size_t trickled = 1;
  auto trickle = [&] {
    for (int fd : slow) send(fd, head.data() + trickled % head.size(), 1, MSG_NOSIGNAL);
    ++trickled;
  };
  for (int round = 0; round < 3; ++round) {
    trickle();
    const auto start = Clock::now();
    const HttpAnswer page = HttpGet(view.Port(), "/");
    const HttpAnswer state = HttpGet(view.Port(), "/state");
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(1));  // a generous bound: it must not hang
    EXPECT_EQ(page.status, 200);
    EXPECT_NE(page.body.find("<svg id=\"map\""), std::string::npos);
    EXPECT_EQ(state.status, 200);
    EXPECT_EQ(Json::parse(state.body, nullptr, false)["site"]["anchors"], Json::array()) << state.body;
  }

  // Up to the cap every connection is taken; the next is refused with a reason.
  while (streams.size() + slow.size() + idle.size() < LiveView::kMaxConnections) {
    const int fd = ConnectLoopback(view.Port());
    ASSERT_GE(fd, 0);
    idle.push_back(fd);
  }
  // The server has taken them all once a page load gets the refusal.
  HttpAnswer refused;
  for (int attempt = 0; attempt < 100 && refused.status != 503; ++attempt) refused = HttpGet(view.Port(), "/");
  EXPECT_EQ(refused.status, 503);
  EXPECT_NE(refused.body.find("too many connections"), std::string::npos) << refused.body;
  closeAll(idle);
  closeAll(streams);
  // The trickling heads are cut at their deadline, however they trickle.
  const auto cutBy = Clock::now() + std::chrono::seconds(30);
  std::vector<bool> cut(slow.size(), false);
  while (std::count(cut.begin(), cut.end(), false) > 0 && Clock::now() < cutBy) {
    trickle();
    for (size_t i = 0; i < slow.size(); ++i) {
      if (cut[i]) continue;
      pollfd p{slow[i], POLLIN, 0};
      char buffer[256];
      if (poll(&p, 1, 0) == 1 && recv(slow[i], buffer, sizeof buffer, MSG_DONTWAIT) <= 0) cut[i] = true;
    }
    pollfd none{-1, 0, 0};
    poll(&none, 1, 500);  // the attack's own pace: a byte per connection every half second
  }
  EXPECT_EQ(std::count(cut.begin(), cut.end(), false), 0);
  closeAll(slow);
  EXPECT_EQ(HttpGet(view.Port(), "/state").status, 200);
}

TEST(LiveView, SaysWhichAddressItListensOn) {
  LiveView loopback;
  std::string error;
  ASSERT_TRUE(loopback.Start("127.0.0.1:0", &error)) << error;
  EXPECT_EQ(loopback.Url(), "http://127.0.0.1:" + std::to_string(loopback.Port()) + "/");
  LiveView every;
  ASSERT_TRUE(every.Start(":0", &error)) << error;
  EXPECT_EQ(every.Url(), "http://0.0.0.0:" + std::to_string(every.Port()) + "/ (every interface)");
  every.Stop();
  LiveView taken;
  EXPECT_FALSE(taken.Start("127.0.0.1:" + std::to_string(loopback.Port()), &error));
  EXPECT_NE(error.find("cannot listen on"), std::string::npos) << error;
}

#if defined(ULMARA_TOOL)
// The whole way: simulated tags, the bridge locating them, its page in the
// browser with the site file's floor plan and zone; the simulator stopped,
// the page says the device is offline and the data stopped.
TEST(LiveView, TheBridgesPageShowsTheSimulatorsTagsMoving) {
  const std::string dir = MakeTempDir("ulmara-view");
  const std::string site = dir + "/site.json";
  std::ofstream(dir + "/plan.svg") << kPlan;
  std::ofstream(site) << SquareSite(R"(,
    "zones":[{"name":"dock","polygon":[[0,0],[6,0],[6,5],[0,5]]}],
    "floorplan":{"image":"plan.svg","origin":[0,0],"metresPerPixel":0.05})");
  Broker broker;
  ASSERT_TRUE(broker.Start());
  Ulmara::sim::SimServer sim;
  Ulmara::sim::SimConfig config;
  config.port = 0;
  config.rangingHz = 20;
  std::string error;
  ASSERT_TRUE(Ulmara::sim::ParseSiteOption("--site", site.c_str(), config.site, error)) << error;
  ASSERT_TRUE(sim.Start(config, &error)) << error;

  Process bridge;
  ASSERT_TRUE(bridge.Start({ULMARA_TOOL, "bridge", "--mqtt", broker.Url(), "tcp://127.0.0.1:" + std::to_string(sim.Port()),
                            "--site", site, "--http", "127.0.0.1:0"}));
  std::string url;
  ASSERT_TRUE(bridge.WaitUntil([&](const std::vector<std::string>& lines) {
    for (const auto& line : lines)
      if (const size_t at = line.find("live view on "); at != std::string::npos) url = line.substr(at + 13);
    return !url.empty();
  }, std::chrono::seconds(20)));

  Browser browser;
  if (!browser.Start(&error)) GTEST_SKIP() << error;
  ASSERT_TRUE(browser.Open(url));
  EXPECT_TRUE(Holds(browser, "() => document.querySelectorAll('#anchors .anchor').length === 4"));
  // Two looks at every tag's position: the simulator's tags walk.
  const std::string positions =
      "() => { const c = [...document.querySelectorAll('.tag circle')]; "
      "return c.length >= 3 && c.map(e => e.getAttribute('cx') + ',' + e.getAttribute('cy')).join(' '); }";
  const Json first = browser.Evaluate(WaitFor(positions));
  ASSERT_TRUE(first.is_string());
  const Json second = browser.Evaluate(WaitFor("() => { const p = (" + positions + ")(); return p && p !== " +
                                               first.dump() + " && p; }"));
  EXPECT_NE(first, second);
  EXPECT_TRUE(Holds(browser, "() => document.querySelectorAll('#tags tbody tr').length >= 3"));
  EXPECT_TRUE(Holds(
      browser,
      "() => document.getElementById('floorplan') && document.querySelector('.zone[data-name=\"dock\"] polygon') && "
      "document.getElementById('status').dataset.live === 'true' && "
      "document.querySelector('#health tr[data-kind=\"device\"]').dataset.state === 'online'"));
  ASSERT_TRUE(browser.Screenshot("live_view_bridge.png"));
  sim.Stop();
  EXPECT_TRUE(Holds(browser,
                    "() => document.querySelector('#health tr[data-kind=\"device\"]').dataset.state === 'offline' && "
                    "document.getElementById('status').dataset.live === 'false'",
                    20000, std::chrono::seconds(25)));
  EXPECT_TRUE(browser.Errors().empty()) << testing::PrintToString(browser.Errors());
  bridge.Signal(SIGTERM);
  EXPECT_EQ(bridge.Wait(std::chrono::seconds(10)), 0);
}

// The demo a newcomer runs: tags walking on a map, in zones, over a floor plan.
TEST(LiveView, TheDemosPageShowsTagsWalkingOnTheFloorPlan) {
  Process demo;
  ASSERT_TRUE(demo.Start({ULMARA_TOOL, "demo", "--http", "127.0.0.1:0", "--seconds", "60"}));
  std::string url;
  ASSERT_TRUE(demo.WaitUntil([&](const std::vector<std::string>& lines) {
    for (const auto& line : lines)
      if (const size_t at = line.find("Live view on "); at != std::string::npos) url = line.substr(at + 13);
    return !url.empty();
  }, std::chrono::seconds(20)));
  // Positions beside the ranges in the table.
  EXPECT_TRUE(demo.WaitFor("position m (x, y, z)", std::chrono::seconds(20)));
  Browser browser;
  std::string error;
  if (!browser.Start(&error)) GTEST_SKIP() << error;
  ASSERT_TRUE(browser.Open(url));
  EXPECT_TRUE(Holds(browser,
                    "() => document.getElementById('floorplan') && document.querySelectorAll('.zone').length === 2 && "
                    "document.querySelectorAll('#anchors .anchor').length === 4 && "
                    "document.querySelector('#health tr[data-kind=\"device\"]').dataset.state === 'online'"));
  const std::string positions =
      "() => { const c = [...document.querySelectorAll('.tag circle')]; "
      "return c.length === 3 && c.map(e => e.getAttribute('cx') + ',' + e.getAttribute('cy')).join(' '); }";
  const Json first = browser.Evaluate(WaitFor(positions));
  ASSERT_TRUE(first.is_string());
  EXPECT_TRUE(browser.Evaluate(WaitFor("() => { const p = (" + positions + ")(); return p && p !== " + first.dump() +
                                       " && p; }")).is_string());
  ASSERT_TRUE(browser.Screenshot("live_view_demo.png"));
  EXPECT_TRUE(browser.Errors().empty()) << testing::PrintToString(browser.Errors());
  demo.Signal(SIGINT);
  EXPECT_EQ(demo.Wait(std::chrono::seconds(10)), 130);
}

// A floor plan the tool cannot read or use is refused at start, naming the field.
TEST(LiveView, AFloorPlanThatCannotBeUsedIsRefusedNamingTheField) {
  const std::string dir = MakeTempDir("ulmara-plan");
  std::ofstream(dir + "/plan.png") << "not a png";
  struct Case {
    const char* image;
    const char* says;
  };
  for (const Case& c : {Case{"missing.png", "missing.png"}, Case{"plan.png", "is not a PNG, JPEG or SVG image"}}) {
    const std::string site = dir + "/site.json";
    std::ofstream(site) << R"({"anchors":[{"id":"1000A0004D4C5500","x":0,"y":0,"z":2.5}],"floorplan":{"image":")"
                        << c.image << R"(","origin":[0,0],"metresPerPixel":0.05}})";
    Process view;
    ASSERT_TRUE(view.Start({ULMARA_TOOL, "view", "--mqtt", "tcp://127.0.0.1:1", "--site", site, "--http", "127.0.0.1:0"}));
    EXPECT_EQ(view.Wait(std::chrono::seconds(10)), 1) << c.image;  // as a malformed site file
    std::string said;
    for (const auto& line : view.Lines()) said += line + "\n";
    EXPECT_NE(said.find("site.json: floorplan.image: "), std::string::npos) << said;
    EXPECT_NE(said.find(c.says), std::string::npos) << said;
  }
}
#endif
