// Consumers behind the broker:
// - ulmara locate --mqtt: a location worker. It takes the ranging data of
//   every device (PREFIX/devices/+/ranging), keeps the tags of its shard (a
//   stable hash of the tag id, so every measurement of a tag reaches the same
//   worker wherever its anchors are connected), or with --group those the
//   group's live members leave to it (worker_group.hpp), and publishes their
//   fixes.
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
#include "view_site.hpp"
#include "locate_json.hpp"
#include "mqtt_client.hpp"
#include "output.hpp"
#include "host_text.hpp"
#include "service_metrics.hpp"
#include "text/records_json.hpp"
#include "session.hpp"
#include "worker_group.hpp"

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

// /metrics and /healthz beside the live view: a worker is healthy while its broker is connected.
void ServeWorkerStatus(LiveView& view, const MqttClient& mqtt, const LiveLocator& locator, const std::string& worker,
                       const std::atomic<uint64_t>& taken, const std::atomic<uint64_t>& skipped) {
  ServeMetrics(
      view,
      // Pointers, not references to references: what they name outlives the view's thread.
      [m = &mqtt, l = &locator, t = &taken, sk = &skipped, worker](MetricsText& out) {
        WriteLocatorMetrics(out, *l, worker);
        out.Family("ulmara_locate_measurements_total", "counter",
                   "Ranging measurements of the worker's tags taken from the broker");
        out.Sample("ulmara_locate_measurements_total", {{"worker", worker}}, t->load(std::memory_order_relaxed));
        out.Family("ulmara_locate_messages_skipped_total", "counter",
                   "Messages on the ranging topics that were no ranging event");
        out.Sample("ulmara_locate_messages_skipped_total", {{"worker", worker}}, sk->load(std::memory_order_relaxed));
        WriteMqttMetrics(out, *m);
      },
      [m = &mqtt] {
        return m->Connected() ? Health{true, "broker connected"} : Health{false, "broker not connected"};
      });
}

}  // namespace

namespace {

std::string GroupLine(const WorkerGroup& group) {
  std::string line = "group " + group.Name() + ": " + std::to_string(group.Members().size()) + " workers (";
  for (const auto& m : group.Members()) line += (line.back() == '(' ? "" : " ") + m;
  return line + "), this one " + group.Self();
}

}  // namespace

int RunLocateWorker(const LocateOptions& options) {
  const std::string prefix = TopicPrefix(options.prefix);
  std::pair<unsigned, unsigned> shard{0, 1};
  if (!options.shard.empty()) shard = ParseShard(options.shard);
  // Touched by the MQTT client's thread only (its connection and message callbacks).
  std::optional<WorkerGroup> group;
  if (!options.group.empty()) {
    const std::string id = options.id.empty() ? TopicSafe(HostName() + "-" + std::to_string(ProcessId())) : options.id;
    for (const std::string& name : {options.group, id})
      if (TopicSafe(name) != name) throw UsageError("\"" + name + "\": a group or worker id is letters, digits, '.', '-' and '_'");
    group.emplace(prefix, options.group, id);
  } else if (!options.id.empty()) {
    throw UsageError("--id names a worker of a --group");
  }
  Site site = LoadSite(options.site);
  LocatorOptions settings = LocatorSettings(site, options.sigmas, options.filter);

  std::unique_ptr<LiveView> view;
  if (!options.http.empty()) {
    view = std::make_unique<LiveView>();
    ShowSite(*view, site, options.site);
  }
  MqttOptions mqttOptions = MqttSettings(options.mqtt);
  // The will clears our presence: a worker that dies leaves its tags to the others.
  if (group) mqttOptions.will = MqttMessage{group->PresenceTopic(), "", 1, true, "", ""};
  MqttClient mqtt(mqttOptions);
  const std::string source = group ? "locate/" + group->Name() + "/" + group->Self()
                                   : "locate/" + std::to_string(shard.first) + "of" + std::to_string(shard.second);
  LiveLocator locator(std::move(site), settings, mqtt, prefix, source, view.get());
  std::atomic<uint64_t> skipped{0}, taken{0};
  mqtt.OnMessage([&](const MqttMessage& message) {
    bool changed = false;
    if (group && group->OnPresence(message.topic, message.payload, changed)) {
      if (!changed || !group->Synced()) return;
      // Cleared by someone else (a worker of the same id saying goodbye): say it again.
      if (!group->Members().contains(group->Self())) mqtt.Publish({group->PresenceTopic(), WorkerGroup::PresencePayload(), 1, true, "", ""});
      Complain(GroupLine(*group));
      return;
    }
    const auto record = RangingOf(message);
    if (!record) {
      ++skipped;
      return;
    }
    // A tag that comes to this worker starts a fresh track here (a gap longer than maxGap restarts one).
    const std::string tag = tMAC64(record->rgubTagID).ToString();
    if (group ? !group->Owns(tag) : !InShard(tag, shard)) return;
    ++taken;
    locator.Feed(*record);
  });
  if (group) {
    // Subscriptions are renewed before this runs: the presence published here
    // comes back after the retained presence of every member.
    mqtt.OnConnect([&](bool) {
      group->Reset();
      mqtt.Publish({group->PresenceTopic(), WorkerGroup::PresencePayload(), 1, true, "", ""});
    });
    mqtt.Subscribe(group->PresencePattern(), 1);
  }
  mqtt.OnDisconnect([](const std::string& reason) { Complain("broker: " + reason); });
  mqtt.Subscribe(prefix + "/devices/+/ranging", 0);
  if (view) ServeWorkerStatus(*view, mqtt, locator, source, taken, skipped);
  std::string error;
  if (!mqtt.Start(&error)) throw Failure{kExitConnection, error};
  if (view && !view->Start(options.http, &error)) throw Failure{kExitConnection, error};
  if (view) Complain("live view on " + view->Url());
  WaitForStop();
  if (view) view->Stop();  // before what its metrics read
  const uint64_t fixes = locator.Fixes();
  // A clean goodbye publishes no will: clear the presence ourselves.
  if (group) mqtt.Publish({group->PresenceTopic(), "", 1, true, "", ""});
  mqtt.Stop(std::chrono::seconds(2));
  const std::string of = group ? "of group " + options.group : "of shard " + options.shard;
  Complain("locate stopped: " + std::to_string(taken.load()) + " measurements " + of + ", " +
           std::to_string(fixes) + " fixes published, " + std::to_string(locator.Failed()) + " rounds without a fix, " + std::to_string(skipped.load()) + " messages not understood");
  return kExitOk;
}

// PREFIX/devices/<name>/status ({"state":"online"|"offline","reason":…}) onto the page; false for other topics.
static bool ShowDeviceStatus(LiveView& view, const std::string& prefix, const MqttMessage& message) {
  const std::string head = prefix + "/devices/", tail = "/status";
  const std::string& topic = message.topic;
  if (topic.size() <= head.size() + tail.size() || topic.rfind(head, 0) != 0 ||
      topic.compare(topic.size() - tail.size(), tail.size(), tail) != 0)
    return false;
  const std::string name = topic.substr(head.size(), topic.size() - head.size() - tail.size());
  const Json status = Json::parse(message.payload, nullptr, false);
  if (name.find('/') != std::string::npos || !status.is_object()) return true;
  const auto state = status.find("state");
  const auto reason = status.find("reason");
  if (state == status.end() || !state->is_string()) return true;
  view.SetDevice(name, *state == "online", reason != status.end() && reason->is_string() ? reason->get<std::string>() : "");
  return true;
}

int RunView(const ViewOptions& options) {
  const std::string prefix = TopicPrefix(options.prefix);
  const Site site = LoadSite(options.site);
  LiveView view;
  ShowSite(view, site, options.site);
  MqttClient mqtt(MqttSettings(options.mqtt));
  const std::string tags = prefix + "/tags";
  mqtt.OnMessage([&](const MqttMessage& message) {
    if (message.topic == tags) {
      const Json fix = Json::parse(message.payload, nullptr, false);
      if (fix.is_object() && !fix.contains("error")) view.AddFix(fix);
      return;
    }
    if (ShowDeviceStatus(view, prefix, message)) return;
    const auto record = RangingOf(message);
    if (!record || site.Find(tMAC64(record->rgubAnchorID)) < 0) return;
    if (auto metres = RangingDistance(*record))
      view.AddRange(tMAC64(record->rgubTagID).ToString(), tMAC64(record->rgubAnchorID).ToString(), *metres);
  });
  mqtt.OnDisconnect([](const std::string& reason) { Complain("broker: " + reason); });
  mqtt.Subscribe(tags, 0);
  mqtt.Subscribe(prefix + "/devices/+/ranging", 0);
  mqtt.Subscribe(prefix + "/devices/+/status", 1);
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
