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
#include <mutex>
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

double UnixNow() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string FixLine(const Fix& fix) {
  char text[256];
  if (fix.status != FixStatus::Ok) {
    std::snprintf(text, sizeof text, "%s round %u: no fix (%s)", fix.tag.ToString().c_str(), fix.rangingId,
                  ToString(fix.status));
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
  LocatorOptions settings;
  settings.kalman = options.filter == "kalman";
  Locator locator(LoadSite(options.site), settings);

  std::mutex lock;  // the Locator is fed from the receive thread and flushed from this one
  std::atomic<bool> done{false};
  std::atomic<uint64_t> fixes{0};
  locator.SetFixHandler([&](const Fix& fix) {
    if (done) return;
    Show(FixJson(locator.GetSite(), fix, UnixNow()), FixLine(fix));
    if (fix.status == FixStatus::Ok && options.count && ++fixes >= *options.count) {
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
      locator.Feed(record, t);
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
    locator.Feed(record, UnixNow());
  });
  Open(device, target, {kConnectTimeout});
  std::optional<Clock::time_point> deadline;
  if (options.seconds) deadline = DeadlineAfter(*options.seconds);
  // Rounds that miss an anchor close after their time-out: look for them 50 times a second.
  while (!WaitUntil(std::min(Clock::now() + std::chrono::milliseconds(20), deadline.value_or(Clock::time_point::max())),
                    [&] { return done.load(); })) {
    if (StopRequested() || (deadline && Clock::now() >= *deadline)) break;
    std::lock_guard guard(lock);
    locator.Flush(UnixNow());
  }
  done = true;
  device.Close();
  if (closed) throw Failure{kExitConnection, "the device closed the connection"};
  return kExitOk;
}

namespace {

Handler DeclareLocate(CLI::App& command, const GlobalOptions& global) {
  struct Given {
    LocateOptions locate;
    uint64_t count = 0;
    double seconds = 0;
    CLI::Option* countOption = nullptr;
    CLI::Option* secondsOption = nullptr;
  };
  auto given = std::make_shared<Given>();
  LocateOptions& locate = given->locate;
  command.add_option("TARGET", locate.target, std::string(kTargetForms));
  command.add_option("--replay", locate.replay, "A recording of `ulmara listen --json` instead of a device");
  command.add_option("--site", locate.site, "The site.json with the anchors")->required();
  command.add_option("--filter", locate.filter, "kalman: smooth each tag's track")
      ->capture_default_str()->check(CLI::IsMember({"none", "kalman"}));
  given->countOption = command.add_option("-c,--count", given->count, "Stop after this many fixes")->check(Positive());
  given->secondsOption = command.add_option("--seconds", given->seconds, "Stop after this time")->check(Positive());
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
  return [given, &global] {
    LocateOptions& options = given->locate;
    if (options.target.empty()) options.target = global.target;
    if (*given->countOption) options.count = given->count;
    if (*given->secondsOption) options.seconds = given->seconds;
    return RunLocate(options);
  };
}

}  // namespace

const Subcommand kLocateSubcommand{
    "locate",
    "[TARGET] --site FILE [--replay FILE] [--filter kalman|none] [-c|--count N] [--seconds S] | "
    "--mqtt URL --site FILE [--shard K/N | --group NAME [--id ID]] [--http ADDR]",
    "Positions of the tags, from a device or a recording, with the anchors of a site.json", DeclareLocate};

}  // namespace ulmara_cli
