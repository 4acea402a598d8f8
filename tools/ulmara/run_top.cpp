// ulmara top: the live table of every tag-anchor pair of any device; demo is
// top against a simulated device started inside the tool, in a site of its
// own (four anchors, three tags walking, two zones, a floor plan), with the
// live view of the same scene on --http. With a site, a position column shows
// where the location engine puts each tag.
#include <CLI/CLI.hpp>

#include <atomic>
#include <cmath>
#include <cstdio>

#include "text/fields.hpp"
#include "output.hpp"
#include "text/records_json.hpp"
#include "run.hpp"
#include "subcommand.hpp"
#include "session.hpp"
#include "target.hpp"
#include "top.hpp"

#ifdef ULMARA_HAVE_DEMO
#include "locate_json.hpp"
#include "sim_server.hpp"
#endif
#ifdef ULMARA_HAVE_BRIDGE
#include "live_view.hpp"
#endif

namespace ulmara_cli {

using namespace Ulmara;

namespace {
// Add and FlushRounds both turn their times into seconds here, so the Flush and Feed times the
// locator receives lie on one scale.
double Seconds(RangingBoard::Clock::time_point at) { return std::chrono::duration<double>(at.time_since_epoch()).count(); }
}  // namespace

// Call this before records arrive: Add feeds the locator only once it exists, and earlier records
// are not replayed. Flush and Feed are called with _lock held, so a fix delivered from within them
// runs the handler, and onFix with it, under that lock. The handler therefore writes _positions
// without locking, and onFix should not call back into the board. The handler keeps this, so the
// board has to stay at its address.
void RangingBoard::Locate(Site site, const LocatorOptions& options, std::function<void(const Fix&)> onFix) {
  std::lock_guard hold(_lock);
  _locator = std::make_unique<Locator>(std::move(site), options);
  _locator->SetFixHandler([this, onFix = std::move(onFix)](const Fix& fix) {
    if (fix.status != FixStatus::Ok) return;  // the last position stays until a better one comes
    // Table and Lines look this up by the tag half of a pair's key, so ToString here and Address64
    // in Add must spell an address the same way.
    _positions[fix.tag.ToString()] = {fix.position, fix.sigma, fix.rangingId, ToString(fix.method)};
    if (onFix) onFix(fix);
  });
}

// The caller must already hold _lock, as Table and Lines do. It gives the locator the present time
// at each redraw, so that its progress does not hang on another record reaching Add.
void RangingBoard::FlushRounds() {
  if (_locator) _locator->Flush(Seconds(Clock::now()));
}

void RangingBoard::Add(const tRangingData& r, Clock::time_point at) {
  std::lock_guard hold(_lock);
  if (_locator) {
    // Flushed before the record is fed, so the locator learns how far time has moved before it
    // takes in a measurement of that time.
    _locator->Flush(Seconds(at));
    _locator->Feed(r, Seconds(at));
  }
  // The first record of a tag and anchor creates their entry here; a tag heard by four anchors has
  // four entries.
  Pair& pair = _pairs[{Address64(r.rgubTagID), Address64(r.rgubAnchorID)}];
  if (pair.events++ == 0) pair.first = at;
  // Records that repeat the ranging id of the one before belong to the same round: ids 7, 7, 8
  // make three events but two rounds. The test for zero rounds is needed because the first
  // record's id could equal the value rangingId starts with. As last moves only here, it holds the
  // start of the newest round, not the time of the newest record.
  if (pair.rounds == 0 || r.udwRangingID != pair.rangingId) {
    ++pair.rounds;
    pair.rangingId = r.udwRangingID;
    pair.last = at;
  }
  ++_total;
  pair.format = r.udwMessageFormat;
  // Running mean and sum of squared deviations (Welford), so no distances need storing. delta must
  // be taken before the mean moves, and m2 uses the distance to the mean after it. With 2.0 m and
  // then 2.2 m, delta is 0.2, the mean becomes 2.1 and m2 grows by 0.2 * 0.1 = 0.02, so Sigma
  // gives sqrt(0.02 / 1), about 0.141 m. A record without a distance leaves all of this untouched.
  if (auto metres = RangingDistance(r)) {
    pair.lastMetres = *metres;
    const double delta = *metres - pair.mean;
    pair.mean += delta / static_cast<double>(++pair.distances);
    pair.m2 += delta * (*metres - pair.mean);
  }
  // A record of format 0 does not overwrite the power, so the column shows the last value from
  // another format, or "-" if there was none.
  if (r.udwMessageFormat != 0) pair.power = r.swReceiveSignalPower;
}

// NaN when there is too little to tell; printed as "-" and JSON null.
double RangingBoard::Pair::Rate() const {
  // The mean rate since the pair was first heard: n rounds have n - 1 intervals between them, so
  // 11 rounds over 1 s give 10 Hz. The span ends at the last round, so the figure stands still
  // when a pair falls silent. The span test avoids a division by zero when two rounds carry the
  // same time.
  const double span = std::chrono::duration<double>(last - first).count();
  return rounds > 1 && span > 0 ? static_cast<double>(rounds - 1) / span : NAN;
}
double RangingBoard::Pair::Sigma() const {
  // The sample deviation, divided by n - 1, which needs at least two distances.
  return distances > 1 ? std::sqrt(m2 / static_cast<double>(distances - 1)) : NAN;
}

namespace {
std::string Cell(double value, int decimals) { return std::isnan(value) ? "-" : Fixed(value, decimals); }
Json Number(double value) { return std::isnan(value) ? Json(nullptr) : Json(value); }
}  // namespace

std::string RangingBoard::PositionCell(const Position& p) {
  return Fixed(p.at[0], 2) + ", " + Fixed(p.at[1], 2) + ", " + Fixed(p.at[2], 2);
}

Json RangingBoard::PositionJson(const Position& p) {
  // The three plain numbers of sigma become a JSON array; a braced list turns into an object only
  // when each element is a pair that starts with a string.
  return {{"x", p.at[0]},           {"y", p.at[1]},
          {"z", p.at[2]},           {"sigma", {p.sigma[0], p.sigma[1], p.sigma[2]}},
          {"rangingId", p.rangingId}, {"method", p.method}};
}

Json RangingBoard::Table() {
  std::lock_guard hold(_lock);
  // Flushed before the rows are built, so a fix that this brings out is already in them.
  FlushRounds();
  Json pairs = Json::array();
  for (const auto& [key, pair] : _pairs) {
    // Without a distance the mean and last value hold nothing measured, so they are shown as null
    // rather than as a number.
    const bool ranged = pair.distances > 0;
    Json row = {{"rgubTagID", key.first},
                     {"rgubAnchorID", key.second},
                     {"events", pair.events},
                     {"rate_hz", Number(pair.Rate())},
                     {"last_m", ranged ? Json(pair.lastMetres) : Json(nullptr)},
                     {"mean_m", ranged ? Json(pair.mean) : Json(nullptr)},
                     {"sigma_m", Number(pair.Sigma())},
                     {"swReceiveSignalPower", pair.power ? Json(*pair.power) : Json(nullptr)},
                     {"udwMessageFormat", pair.format}};
    // The key is there only when a site was given; null then means that the tag has no fix yet.
    // Positions belong to tags, so each row of a tag repeats the same one.
    if (_locator) {
      const auto it = _positions.find(key.first);
      row["position"] = it == _positions.end() ? Json(nullptr) : PositionJson(it->second);
    }
    pairs.push_back(std::move(row));
  }
  return Json{{"event", "Top"}, {"pairs", std::move(pairs)}};
}

// The header comes first, then one line per pair. Watch moves the cursor up by the number of lines
// returned, so no line may contain a line break.
std::vector<std::string> RangingBoard::Lines() {
  std::lock_guard hold(_lock);
  FlushRounds();
  std::vector<std::string> lines;
  // The fixed columns take 98 characters before the format, and snprintf cuts off what does not
  // fit. The position is appended to the string afterwards and does not use this buffer.
  char line[200];
  std::snprintf(line, sizeof line, "%-16s  %-16s  %7s  %7s  %9s  %9s  %7s  %11s  %s", "tag", "anchor", "events",
                "rate Hz", "last m", "mean m", "sigma m", "signal", "format");
  std::string header = line;
  if (_locator) header += "  position m (x, y, z)";
  lines.push_back(std::move(header));
  for (const auto& [key, pair] : _pairs) {
    const std::string rate = Cell(pair.Rate(), 1);
    const bool ranged = pair.distances > 0;
    const std::string sigma = Cell(pair.Sigma(), 3);
    const std::string power = pair.power ? IntegerText("swReceiveSignalPower", *pair.power) : "-";
    // The strings made by Fixed inside the call live until the whole statement ends, so their
    // c_str() pointers hold for snprintf.
    std::snprintf(line, sizeof line, "%-16s  %-16s  %7llu  %7s  %9s  %9s  %7s  %11s  %u", key.first.c_str(),
                  key.second.c_str(), static_cast<unsigned long long>(pair.events), rate.c_str(),
                  ranged ? Fixed(pair.lastMetres, 3).c_str() : "-", ranged ? Fixed(pair.mean, 3).c_str() : "-",
                  sigma.c_str(), power.c_str(), pair.format);
    std::string text = line;
    if (_locator) {
      const auto it = _positions.find(key.first);
      text += "  " + (it == _positions.end() ? std::string("-") : PositionCell(it->second));
    }
    lines.push_back(std::move(text));
  }
  return lines;
}

uint64_t RangingBoard::Total() {
  std::lock_guard hold(_lock);
  return _total;
}

size_t RangingBoard::Pairs() {
  std::lock_guard hold(_lock);
  return _pairs.size();
}

namespace {

/// Draws the board until the deadline or Ctrl-C: in place on a terminal, once a second into a pipe.
void Watch(RangingBoard& board, std::optional<double> seconds, const std::atomic<bool>& closed) {
  // JSON output counts as no terminal, even on one, and so gets the one-second period.
  const bool terminal = StdoutIsTerminal() && !JsonOutput();
  const auto start = Clock::now();
  std::optional<Clock::time_point> end;
  // The time starts to run here, after Top has connected, so a slow connection does not shorten
  // the watch.
  if (seconds) end = DeadlineAfter(*seconds);
  const auto period = std::chrono::milliseconds(terminal ? 250 : 1000);
  size_t drawn = 0;
  for (;;) {
    auto next = Clock::now() + period;
    // The last wait is cut to the deadline: 2.3 s into a pipe draws at about 1, 2 and 2.3 s.
    // WaitUntil also returns early on Ctrl-C or a lost device.
    if (end) next = std::min(*end, next);
    WaitUntil(next, [&] { return closed.load(); });
    const auto lines = board.Lines();
    if (JsonOutput()) {
      // One object per refresh: the pairs as rows.
      Show(board.Table(), "");
    } else {
      std::string frame;
      if (terminal && drawn > 0) frame += "\x1b[" + std::to_string(drawn) + "A";  // back to the table's first line
      if (!terminal) {
        char stamp[32];
        std::snprintf(stamp, sizeof stamp, "-- %.0f s\n", std::chrono::duration<double>(Clock::now() - start).count());
        frame += stamp;
      }
      // Each line is erased before it is rewritten, or the tail of a longer old line would stay
      // visible. The frame is gathered in one string and written at once.
      for (const auto& line : lines) frame += (terminal ? "\x1b[2K" : "") + line + "\n";
      std::fputs(frame.c_str(), stdout);
      std::fflush(stdout);
      drawn = lines.size();
    }
    // Tested after drawing, so the table is shown once more with the final data before the loop
    // ends.
    if (StopRequested() || closed || (end && Clock::now() >= *end)) break;
  }
}

// What else sees top's data: the demo's live view.
struct TopHooks {
  std::function<void(const Fix&)> fix;               // every fix with a position
  std::function<void(const tRangingData&)> ranging;  // every record, on the receive thread
  std::function<void(DeviceState)> state;            // the device's state changes
};

// Sets up the board, subscribes, connects, watches and then turns the way it ended into an exit
// code. An empty hook is skipped, so plain top passes none.
int Top(const std::string& target, std::optional<double> seconds, std::optional<Site> site = {},
        const TopHooks& hooks = {}, const SigmaOptions& sigmas = {}, const FilterOptions& filter = {}) {
  RangingBoard board;
  if (site) {
    // The settings are read from the site before the next line moves it away.
    const LocatorOptions settings = LocatorSettings(*site, sigmas, filter);
    board.Locate(std::move(*site), settings, hooks.fix);
  }
  std::atomic<bool> closed{false};
  {
    Device device;  // ends (with its threads) before the board goes away
    // Both subscriptions are made before Open, so the first records and state changes are not
    // missed. The ranging hook runs after Add has released the board's lock.
    Subscription ranging = device.OnRangingData([&](const tRangingData& r) {
      board.Add(r, Clock::now());
      if (hooks.ranging) hooks.ranging(r);
    });
    Subscription lost = device.OnState([&](DeviceState state, std::error_code) {
      if (hooks.state) hooks.state(state);
      if (state != DeviceState::Disconnected) return;
      // Set before Wake, so that the woken WaitUntil finds it true when it checks again.
      closed = true;
      Wake();
    });
    Open(device, target, {kConnectTimeout});
    Inform("top: ranging data of " + target + (seconds ? " for " + Json(*seconds).dump() + " s" : "") +
           " (Ctrl-C stops)");
    Watch(board, seconds, closed);
  }
  Inform(std::to_string(board.Total()) + " ranging events over " + std::to_string(board.Pairs()) +
         " tag-anchor pairs.");
  // Ctrl-C is tested first: if the connection was lost as well, the run still counts as
  // interrupted.
  if (StopRequested()) return kExitInterrupted;
  if (closed) throw Failure{kExitConnection, "the device closed the connection"};
  return kExitOk;
}

}  // namespace

int RunTop(const TopOptions& options) {
  CheckFilterOptions(options.filter);
  const std::string target = ResolveTarget(options.target);
  // Called only for its refusal: a malformed target ends the command before the site file is read.
  ParseTarget(target);
  return Top(target, options.seconds, options.site.empty() ? std::nullopt : std::optional<Site>(LoadSite(options.site)),
             {}, options.sigmas, options.filter);
}

#ifdef ULMARA_HAVE_DEMO
namespace {

// The demo's site: a 20 m x 12 m hall, an anchor in each corner, tags at 1 m.
Site DemoSite() {
  // The zones have to agree with kDemoPlan, whose y runs downwards in pixels. The office corner
  // drawn at (300, 120) is x = 300 * 0.05 - 1 = 14 and y = (280 - 120) * 0.05 - 1 = 7, as in the
  // polygon. Move one and the other must follow.
  Site site;
  std::string error;
  [[maybe_unused]] const bool ok = Site::Parse(R"({
    "anchors":[{"id":"1000A0004D4C5500","x":0,"y":0,"z":2.5},{"id":"1000A0004D4C5501","x":20,"y":0,"z":2.5},
               {"id":"1000A0004D4C5502","x":20,"y":12,"z":2.5},{"id":"1000A0004D4C5503","x":0,"y":12,"z":2.5}],
    "tagHeight":1.0,
    "zones":[{"name":"dock","polygon":[[0,0],[6,0],[6,5],[0,5]]},
             {"name":"office","polygon":[[14,7],[20,7],[20,12],[14,12]]}]})",
                                               site, &error);
  return site;
}

#ifdef ULMARA_HAVE_BRIDGE
// The hall's plan, 1 px = 5 cm, its lower-left corner at (-1, -1).
constexpr const char* kDemoPlan =
    R"(<svg xmlns="http://www.w3.org/2000/svg" width="440" height="280" viewBox="0 0 440 280">)"
    R"(<rect x="0" y="0" width="440" height="280" fill="#ecebe4"/>)"
    R"(<rect x="20" y="20" width="400" height="240" fill="#fbfbf8" stroke="#8a8a80" stroke-width="4"/>)"
    R"(<path d="M300 20 V120 H420 M300 150 V120" fill="none" stroke="#8a8a80" stroke-width="3"/>)"
    R"(<path d="M20 160 H140 V260" fill="none" stroke="#b0b0a6" stroke-width="2" stroke-dasharray="8 6"/>)"
    R"(<g fill="#dedbd0"><rect x="170" y="70" width="90" height="24"/><rect x="170" y="130" width="90" height="24"/>)"
    R"(<rect x="170" y="190" width="90" height="24"/></g></svg>)";

// The live view of the demo's scene: fixes, ranges, anchors heard, the simulated device's state.
struct DemoView {
  LiveView view;
  Site site;
  // The hooks keep this, so the view must stay at its address and outlive the Top call that uses
  // them.
  TopHooks Hooks() {
    TopHooks hooks;
    hooks.fix = [this](const Fix& fix) {
      // The page gets wall-clock seconds since 1970, not the time scale the board uses for its
      // locator.
      Json j = FixJson(site, fix, std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count());
      view.AddFix(j);
    };
    hooks.ranging = [this](const tRangingData& r) {
      const std::string anchor = tMAC64(r.rgubAnchorID).ToString();
      // Find is negative for an anchor outside the site, which has no place on the map. A known
      // anchor is marked as heard even when the record carries no distance.
      if (site.Find(tMAC64(r.rgubAnchorID)) < 0) return;
      view.Heard(anchor);
      if (auto metres = RangingDistance(r)) view.AddRange(tMAC64(r.rgubTagID).ToString(), anchor, *metres);
    };
    hooks.state = [this](DeviceState state) {
      if (state == DeviceState::Connected) view.SetDevice("simulator", true, "");
      if (state == DeviceState::Disconnected) view.SetDevice("simulator", false, "the connection was lost");
    };
    return hooks;
  }
};
#endif

}  // namespace

int RunDemo(std::optional<double> seconds, const std::string& http) {
  const Site site = DemoSite();
  sim::SimServer simulator;
  sim::SimConfig config;
  config.host = "127.0.0.1";
  // Port 0 lets the system pick a free port; Port() is read for the target only after Start.
  config.port = 0;
  config.rangingHz = 10;  // in site mode each call is a round of every tag with every anchor
  config.site.site = site;
  config.site.noise = 0.05;  // a little: fixes wander by centimetres
  config.site.formats = {0};  // two-way ranges, shown as distances beside the positions
  std::string error;
  TopHooks hooks;
#ifdef ULMARA_HAVE_BRIDGE
  std::unique_ptr<DemoView> demoView;
  if (!http.empty()) {
    demoView = std::make_unique<DemoView>();
    demoView->site = site;
    demoView->view.SetSite(SiteJson(site));
    // At 0.05 m per pixel the 440 x 280 plan covers 22 m x 14 m, from (-1, -1) to (21, 13): the
    // hall with a margin of 1 m.
    if (!demoView->view.SetFloorplan(kDemoPlan, "demo-plan.svg", {-1, -1}, 0.05, &error))
      throw Failure{kExitConnection, error};
    if (!demoView->view.Start(http, &error)) throw Failure{kExitConnection, error};
    Say("Live view on " + demoView->view.Url());
    hooks = demoView->Hooks();
  }
#else
  if (!http.empty()) throw UsageError("this ulmara was built without the bridge: demo --http is not available");
#endif
  // With a page to watch the demo runs until Ctrl-C; the table alone for 10 s.
  if (!seconds && http.empty()) seconds = 10;
  if (!simulator.Start(config, &error)) throw Failure{kExitConnection, "cannot start the simulated device: " + error};
  const std::string target = "tcp://127.0.0.1:" + std::to_string(simulator.Port());
  Say("Simulated device on " + target);
  const int code = Top(target, seconds, site, hooks);
  // Top has closed its Device by now, so stopping the simulator is not taken for a lost
  // connection.
  simulator.Stop();
#ifdef ULMARA_HAVE_BRIDGE
  if (demoView) demoView->view.Stop();
#endif
  return code;
}
#endif

namespace {

Handler DeclareTop(CLI::App& command, const GlobalOptions& global) {
  struct Given {
    TopOptions top;
    double seconds = 0;
    CLI::Option* secondsOption = nullptr;
  };
  // CLI11 writes the parsed values into this struct after the function has returned; the handler's
  // shared pointer keeps it alive until then.
  auto given = std::make_shared<Given>();
  command.add_option("TARGET", given->top.target, std::string(kTargetForms));
  given->secondsOption = command.add_option("--seconds", given->seconds, "Stop after this time")->check(Positive());
  command.add_option("--site", given->top.site, "A site.json: locate each tag and show its position");
  AddFilterOptions(command, given->top.filter);
  AddSigmaOptions(command, given->top.sigmas);
  return [given, &global] {
    TopOptions& options = given->top;
    // Read when the command runs, since global options are not parsed yet at declaration. A TARGET
    // of its own wins over the global one.
    if (options.target.empty()) options.target = global.target;
    // True only if --seconds was given; otherwise seconds stays empty and top runs until Ctrl-C.
    if (*given->secondsOption) options.seconds = given->seconds;
    return RunTop(options);
  };
}

#ifdef ULMARA_HAVE_DEMO
Handler DeclareDemo(CLI::App& command, const GlobalOptions&) {
  struct Given {
    double seconds = 0;
    CLI::Option* secondsOption = nullptr;
    std::string http;
  };
  auto given = std::make_shared<Given>();
  given->secondsOption =
      command.add_option("--seconds", given->seconds, "How long to run (default 10, with --http until Ctrl-C)")
          ->check(Positive());
  command.add_option("--http", given->http, "Serve the live view of the scene on HOST:PORT (or :PORT)");
  return [given] {
    // An absent --seconds is passed on as empty rather than 0, so that RunDemo can choose between
    // 10 s and no limit.
    return RunDemo(*given->secondsOption ? std::optional<double>(given->seconds) : std::nullopt, given->http);
  };
}
#else
// Lets kDemoSubcommand be defined in a build without the simulator too, with no handler to
// declare.
constexpr auto DeclareDemo = nullptr;
#endif

}  // namespace

const Subcommand kTopSubcommand{"top", "[TARGET] [--seconds S] [--site FILE [--filter none|kalman|measurements [--smooth-rounds N]] [--range-sigma M] [--tdoa-sigma M] [--phase-sigma RAD]]",
                                "Live table of every tag-anchor pair the device reports; positions with a site",
                                DeclareTop};
const Subcommand kDemoSubcommand{"demo", "[--seconds S] [--http ADDR]",
                                 "top with positions against a simulated site inside the tool; its live map on --http",
                                 DeclareDemo};

}  // namespace ulmara_cli
