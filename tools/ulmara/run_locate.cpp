// ulmara locate: positions of the tags a device ranges, live or from a
// recording of `ulmara listen --json`, with the anchors of a site.json.
#include <CLI/CLI.hpp>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <chrono>
#include <cmath>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>

#include "input_file.hpp"
#include "output.hpp"
#include "run.hpp"
#include "subcommand.hpp"
#include "session.hpp"
#include "target.hpp"
#include "locate_json.hpp"
#include "ulmara/locate.hpp"

namespace ulmara_cli {

using namespace Ulmara;

namespace {

// The anchors a tag was heard by that the site lacks, so that a round
// without a fix can say why. Kept for a few tags and anchors: device ids are
// not trusted to be few.
class UnknownAnchors {
 public:
  void Add(const tRangingData& record) {
    const std::string tag = tMAC64(record.rgubTagID).ToString();
    auto it = byTag_.find(tag);
    if (it == byTag_.end()) {
      if (byTag_.size() >= kTags) return;
      it = byTag_.emplace(tag, std::set<std::string>()).first;
    }
    if (it->second.size() < kAnchors) it->second.insert(tMAC64(record.rgubAnchorID).ToString());
  }
  /// In the order of their ids; empty for a tag heard by the site's anchors only.
  std::vector<std::string> Of(const tMAC64& tag) const {
    const auto it = byTag_.find(tag.ToString());
    if (it == byTag_.end()) return {};
    return {it->second.begin(), it->second.end()};
  }

 private:
  static constexpr size_t kTags = 256, kAnchors = 8;
  std::map<std::string, std::set<std::string>> byTag_;
};

std::string FixLine(const Fix& fix, const std::vector<std::string>& unknown) {
  char text[256];
  if (fix.status != FixStatus::Ok) {
    std::snprintf(text, sizeof text, "%s round %u: no fix (%s", fix.tag.ToString().c_str(), fix.rangingId,
                  ToString(fix.status));
    std::string line = text;
    for (size_t i = 0; i < unknown.size(); ++i) line += (i == 0 ? "; anchors not in the site: " : ", ") + unknown[i];
    return line + ")";
  } else {
    std::snprintf(text, sizeof text, "%s x=%.3f y=%.3f z=%.3f sigma=%.3f,%.3f,%.3f anchors=%u gdop=%.2f residual=%.3fm %s%s",
                  fix.tag.ToString().c_str(), fix.position[0], fix.position[1], fix.position[2], fix.sigma[0],
                  fix.sigma[1], fix.sigma[2], fix.anchorCount, fix.gdop, fix.residualM, ToString(fix.method),
                  fix.filtered ? (fix.gated ? " (filtered, gated)" : " (filtered)") : "");
  }
  return text;
}

}  // namespace

int RunLocate(const LocateOptions& options) {
  CheckFilterOptions(options.filter);
  if (!options.mqtt.url.empty()) {
    if (!options.replay.empty() || !options.target.empty())
      throw UsageError("locate --mqtt takes its measurements from the broker, not from a TARGET or --replay");
#ifdef ULMARA_HAVE_BRIDGE
    return RunLocateWorker(options);
#else
    throw UsageError("this ulmara was built without the MQTT bridge (libmosquitto): locate --mqtt is not available");
#endif
  }
  if (!options.replay.empty() && !options.target.empty())
    throw UsageError("locate takes a TARGET or --replay FILE, not both");
  const Site site = LoadSite(options.site);
  const LocatorOptions settings = LocatorSettings(site, options.sigmas, options.filter);
  Locator locator(site, settings);
  ZoneTracker zones(site.zones);
  UnknownAnchors unknown;
  // Live, rounds are timed on the steady clock and told in Unix time; a
  // replay's times are the recording's own.
  const bool live = options.replay.empty();

  std::mutex lock;  // the Locator is fed from the receive thread and flushed from this one
  std::atomic<bool> done{false};
  std::atomic<uint64_t> fixes{0};
  locator.SetFixHandler([&](const Fix& fix) {
    if (done) return;
    auto unix = [&](double t) { return live ? UnixOfSteady(t) : t; };
    Json j = FixJson(site, fix, unix(fix.t));
    if (fix.status != FixStatus::Ok) {
      const std::vector<std::string> names = unknown.Of(fix.tag);
      if (!names.empty()) j["unknownAnchors"] = names;
      Show(j, FixLine(fix, names));
      return;
    }
    Show(j, FixLine(fix, {}));
    for (const ZoneEvent& e : zones.Update(fix))
      Show(ZoneEventJson(site, e, unix(e.t)), fix.tag.ToString() + (e.enter ? " enters " : " leaves ") +
                                                  site.zones[e.zone].name);
    if (options.count && ++fixes >= *options.count) {
      done = true;
      Wake();
    }
  });

  if (!options.replay.empty()) {
    InputFile in(options.replay, input_kinds::kRecording);
    in.OnInterrupt(ThrowIfInterrupted);
    std::string line;
    uint64_t skipped = 0;
    tRangingData record;
    while (!done && in.ReadLine(line)) {
      if (line.empty()) continue;
      const Json j = Json::parse(line, nullptr, false);
      if (j.is_discarded() || !j.is_object()) {
        ++skipped;
        continue;
      }
      if (j.value("event", "") != "RangingData") continue;
      if (!RecordFromJson(j, record)) {
        ++skipped;
        continue;
      }
      // The host's time of the line when the recording has one, else the device's own (whole seconds).
      double t = record.udwDateTime;
      if (const auto it = j.find("ts"); it != j.end()) {
        if (it->is_number()) t = it->get<double>();
        else if (it->is_string()) t = Rfc3339Seconds(it->get_ref<const std::string&>()).value_or(t);
      }
      locator.Flush(t);
      if (locator.Feed(record, t) == Locator::UnknownAnchor) unknown.Add(record);
    }
    locator.FlushAll();
    if (skipped) Complain(std::to_string(skipped) + " lines of " + options.replay + " were not ranging data records");
    return kExitOk;
  }

  const std::string target = ResolveTarget(options.target);
  ParseTarget(target);
  std::atomic<bool> closed{false};
  CatchStopSignals();
  Device device;  // declared last: no callback runs once the state it uses is gone
  Subscription lost = device.OnState([&](DeviceState state, std::error_code) {
    if (state != DeviceState::Disconnected) return;
    closed = true;
    done = true;
    Wake();
  });
  Subscription ranging = device.OnRangingData([&](const tRangingData& record) {
    std::lock_guard guard(lock);
    if (locator.Feed(record, SteadyNow()) == Locator::UnknownAnchor) unknown.Add(record);
  });
  Open(device, target, {kConnectTimeout});
  std::optional<Clock::time_point> deadline;
  if (options.seconds) deadline = DeadlineAfter(*options.seconds);
  // Rounds that miss an anchor close after their time-out: look for them 50 times a second.
  while (!WaitUntil(std::min(Clock::now() + std::chrono::milliseconds(20), deadline.value_or(Clock::time_point::max())),
                    [&] { return done.load(); })) {
    if (StopRequested() || (deadline && Clock::now() >= *deadline)) break;
    std::lock_guard guard(lock);
    locator.Flush(SteadyNow());
  }
  const bool counted = options.count && fixes >= *options.count;
  done = true;
  device.Close();
  if (!counted) {
    // As at the end of a replay: what the locator still holds (fixes held for
    // smoothing, rounds still open) is printed, not lost with the run.
    std::lock_guard guard(lock);
    done = false;
    locator.FlushAll();
    done = true;
  }
  if (closed) throw Failure{kExitConnection, "the device closed the connection"};
  return kExitOk;
}

void AddFilterOptions(CLI::App& command, FilterOptions& filter) {
  command
      .add_option("--filter", filter.filter,
                  "kalman: a Kalman filter of each tag's fixes; measurements: one fed with each range, arrival and "
                  "angle, so that one or two anchors still update the track")
      ->capture_default_str()->check(CLI::IsMember({"none", "kalman", "measurements"}));
  command
      .add_option("--smooth-rounds", filter.smoothRounds,
                  "With --filter measurements: report each fix this many rounds late, smoothed over them (0: off)")
      ->capture_default_str()->check(CLI::Range(0u, LocatorOptions::kMaxSmoothRounds));
}

void AddSigmaOptions(CLI::App& command, SigmaOptions& sigmas) {
  command.add_option("--range-sigma", sigmas.range, "m: starting noise of two-way ranges (over site.json's rangeSigma)")
      ->check(Positive());
  command.add_option("--tdoa-sigma", sigmas.tdoa, "m: starting noise of arrival times as distances (over tdoaSigma)")
      ->check(Positive());
  command.add_option("--phase-sigma", sigmas.phase, "rad: starting noise of each radio's phase (over phaseSigma)")
      ->check(Positive());
}

namespace {

Handler DeclareLocate(CLI::App& command, const GlobalOptions& global) {
  struct Given {
    LocateOptions locate;
    StopAfter stop;
  };
  auto given = std::make_shared<Given>();
  LocateOptions& locate = given->locate;
  command.add_option("TARGET", locate.target, std::string(kTargetForms));
  command.add_option("--replay", locate.replay, "A recording of `ulmara listen --json` instead of a device");
  command.add_option("--site", locate.site, "The site.json with the anchors")->required();
  AddFilterOptions(command, locate.filter);
  AddSigmaOptions(command, locate.sigmas);
  given->stop.Declare(command, "fixes");
#ifdef ULMARA_HAVE_BRIDGE
  AddMqttOptions(command, locate.mqtt, false);
  command.add_option("--prefix", locate.prefix, "With --mqtt: first level of every topic")->capture_default_str();
  auto* shard =
      command.add_option("--shard", locate.shard, "With --mqtt: K/N, only the tags whose id hashes to shard K of N");
  command
      .add_option("--group", locate.group,
                  "With --mqtt: share the tags with the live workers of this group (rendezvous hashing)")
      ->excludes(shard);
  command.add_option("--id", locate.id, "With --group: this worker's name in the group (default: host-pid)");
  command.add_option("--http", locate.http, "With --mqtt: serve the live view, /metrics and /healthz on HOST:PORT (or :PORT)");
#else
  // Taken so that locate --mqtt says why it cannot run.
  command.add_option("--mqtt", locate.mqtt.url, "Not in this build (built without the MQTT bridge)");
#endif
  return [given, &global] { return RunLocate(given->stop.Onto(given->locate, global)); };
}

}  // namespace

const Subcommand kLocateSubcommand{
    "locate",
    "[TARGET] --site FILE [--replay FILE] [-c|--count N] [--seconds S] | "
    "--mqtt URL --site FILE [--shard K/N | --group NAME [--id ID]] [--http ADDR]; "
    "[--filter none|kalman|measurements [--smooth-rounds N]] [--range-sigma M] [--tdoa-sigma M] [--phase-sigma RAD]",
    "Positions of the tags, from a device or a recording, with the anchors of a site.json", DeclareLocate};

}  // namespace ulmara_cli
