// Consumers behind the broker:
// - ulmara locate --mqtt: a location worker. It takes the ranging data of
//   every device (PREFIX/devices/+/ranging), keeps the tags of its shard (a
//   stable hash of the tag id, so every measurement of a tag reaches the same
//   worker wherever its anchors are connected) and publishes their fixes.
// - ulmara view: the live view of the fixes on PREFIX/tags, with the
//   two-way ranges for the sparkline.
#include <CLI/CLI.hpp>

#include "run.hpp"
#include "subcommand.hpp"

// The subcommand is described in every build; it runs where the bridge is built.
#ifdef ULMARA_HAVE_BRIDGE
#include <atomic>

#include "bridge.hpp"
#include "live_locate.hpp"
#include "live_view.hpp"
#include "locate_json.hpp"
#include "mqtt_client.hpp"
#include "output.hpp"
#include "text/records_json.hpp"
#include "session.hpp"

namespace ulmara_cli {

using namespace Ulmara;

namespace {

/// A ranging event of a devices topic, or nothing.
std::optional<tRangingData> RangingOf(const MqttMessage& message) {
  const Json j = Json::parse(message.payload, nullptr, false);
  if (j.is_discarded() || !j.is_object() || j.value("event", "") != "RangingData") return std::nullopt;
  tRangingData record;
  if (!RecordFromJson(j, record)) return std::nullopt;
  return record;
}

void WaitForStop() {
  CatchStopSignals();
  WaitUntil(std::nullopt, [] { return false; });  // until Ctrl-C or SIGTERM
}

}  // namespace

int RunLocateWorker(const LocateOptions& options) {
  const std::string prefix = TopicPrefix(options.prefix);
  std::pair<unsigned, unsigned> shard{0, 1};
  if (!options.shard.empty()) shard = ParseShard(options.shard);
  Site site = LoadSite(options.site);
  LocatorOptions settings = LocatorSettings(site, options.sigmas);
  settings.kalman = options.filter == "kalman";

  std::unique_ptr<LiveView> view;
  if (!options.http.empty()) {
    view = std::make_unique<LiveView>();
    view->SetSite(SiteJson(site));
  }
  MqttClient mqtt(MqttSettings(options.mqtt));
  const std::string source = "locate/" + std::to_string(shard.first) + "of" + std::to_string(shard.second);
  LiveLocator locator(std::move(site), settings, mqtt, prefix, source, view.get());
  std::atomic<uint64_t> skipped{0}, taken{0};
  mqtt.OnMessage([&](const MqttMessage& message) {
    const auto record = RangingOf(message);
    if (!record) {
      ++skipped;
      return;
    }
    if (!InShard(tMAC64(record->rgubTagID).ToString(), shard)) return;
    ++taken;
    locator.Feed(*record);
  });
  mqtt.OnDisconnect([](const std::string& reason) { Complain("broker: " + reason); });
  mqtt.Subscribe(prefix + "/devices/+/ranging", 0);
  std::string error;
  if (!mqtt.Start(&error)) throw Failure{kExitConnection, error};
  if (view && !view->Start(options.http, &error)) throw Failure{kExitConnection, error};
  if (view) Complain("live view on " + view->Url());
  WaitForStop();
  const uint64_t fixes = locator.Fixes();
  mqtt.Stop(std::chrono::seconds(2));
  if (view) view->Stop();
  Complain("locate stopped: " + std::to_string(taken.load()) + " measurements of shard " + options.shard + ", " +
           std::to_string(fixes) + " fixes published, " + std::to_string(locator.Failed()) + " rounds without a fix, " + std::to_string(skipped.load()) + " messages not understood");
  return kExitOk;
}

int RunView(const ViewOptions& options) {
  const std::string prefix = TopicPrefix(options.prefix);
  const Site site = LoadSite(options.site);
  LiveView view;
  view.SetSite(SiteJson(site));
  MqttClient mqtt(MqttSettings(options.mqtt));
  const std::string tags = prefix + "/tags";
  mqtt.OnMessage([&](const MqttMessage& message) {
    if (message.topic == tags) {
      const Json fix = Json::parse(message.payload, nullptr, false);
      if (fix.is_object() && !fix.contains("error")) view.AddFix(fix);
      return;
    }
    const auto record = RangingOf(message);
    if (!record || site.Find(tMAC64(record->rgubAnchorID)) < 0) return;
    if (auto metres = RangingDistance(*record))
      view.AddRange(tMAC64(record->rgubTagID).ToString(), tMAC64(record->rgubAnchorID).ToString(), *metres);
  });
  mqtt.OnDisconnect([](const std::string& reason) { Complain("broker: " + reason); });
  mqtt.Subscribe(tags, 0);
  mqtt.Subscribe(prefix + "/devices/+/ranging", 0);
  std::string error;
  if (!mqtt.Start(&error)) throw Failure{kExitConnection, error};
  if (!view.Start(options.http, &error)) throw Failure{kExitConnection, error};
  Complain("live view on " + view.Url());
  WaitForStop();
  mqtt.Stop(std::chrono::milliseconds(0));
  view.Stop();
  return kExitOk;
}

}  // namespace ulmara_cli
#endif

namespace ulmara_cli {

namespace {

#ifdef ULMARA_HAVE_BRIDGE
Handler DeclareView(CLI::App& command, const GlobalOptions&) {
  auto view = std::make_shared<ViewOptions>();
  AddMqttOptions(command, view->mqtt);
  command.add_option("--site", view->site, "The site.json with the anchors")->required();
  command.add_option("--prefix", view->prefix, "First level of every topic")->capture_default_str();
  command.add_option("--http", view->http, "Serve the page on HOST:PORT (or :PORT for every interface)")
      ->capture_default_str();
  return [view] { return RunView(*view); };
}
#else
constexpr auto DeclareView = nullptr;
#endif

}  // namespace

const Subcommand kViewSubcommand{"view", "--mqtt URL --site FILE [--prefix P] [--http ADDR]",
                                 "Live map of the tags topics in a browser", DeclareView};

}  // namespace ulmara_cli
