// ulmara bridge: every event of the devices to an MQTT broker, commands from
// it, device status retained, until Ctrl-C or SIGTERM; SIGHUP reads the
// devices file and the site again.
#include <CLI/CLI.hpp>

#include "run.hpp"
#include "subcommand.hpp"

// The subcommand is described in every build; it runs where the bridge is built.
#ifdef ULMARA_HAVE_BRIDGE
#include <atomic>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>

#include "bridge.hpp"
#include "bridge_config.hpp"
#include "input_file.hpp"
#include "live_locate.hpp"
#include "live_view.hpp"
#include "locate_json.hpp"
#include "mqtt_client.hpp"
#include "output.hpp"
#include "service_metrics.hpp"
#include "session.hpp"
#include "target.hpp"
#include "view_site.hpp"

namespace ulmara_cli {

// Turns the shared MQTT options into the client's own. A bad address, credentials that don't load
// or TLS options that don't fit together throw UsageError before a client exists; a readable
// credentials file or an unencrypted password only draws a warning.
MqttOptions MqttSettings(const MqttCommonOptions& common) {
  MqttOptions options;
  std::string error;
  auto url = ParseMqttUrl(common.url, &error);
  if (!url) throw UsageError(error);
  options.url = *url;
  if (!LoadMqttCredentials(common.credentials, options.credentials, &error)) throw UsageError(error);
  if (!common.credentials.empty() && OpenToOthers(common.credentials))
    Complain("warning: " + common.credentials + " can be read by other users (chmod 600 it)");
  if (!url->tls && options.credentials)
    Complain("warning: the password goes to " + common.url + " unencrypted (use mqtts:// to protect it)");
  options.caFile = common.caFile;
  options.caPath = common.caPath;
  options.certFile = common.certFile;
  options.keyFile = common.keyFile;
  // A key file is not tested here: a key without a certificate is refused by the pair check below,
  // whatever the address.
  if ((!options.caFile.empty() || !options.caPath.empty() || !options.certFile.empty()) && !url->tls)
    throw UsageError("TLS options need an mqtts:// broker address");
  if (options.certFile.empty() != options.keyFile.empty()) throw UsageError("--cert and --key go together");
  options.v5 = !common.v311;
  options.clientId = common.clientId;
  // Without the option the queue keeps the limit MqttOptions starts with.
  if (common.queue) options.queueLimit = *common.queue;
  return options;
}

// Gives back the same string it was handed, by reference, so the caller's string must outlive the
// result. "+" and "#" are MQTT's wildcards, allowed in subscriptions but not in a topic that is
// published to: "site/a" passes, "site/+" throws.
const std::string& TopicPrefix(const std::string& prefix) {
  if (prefix.empty() || prefix.find_first_of("+#") != std::string::npos)
    throw UsageError("--prefix must be a topic without wildcards");
  return prefix;
}

namespace {

// A counter missing from the statistics reads as 0. The 0ull defaults also fix the type read, so
// large counts are not cut to an int.
void Summary(const Json& stats) {
  Complain("bridge stopped: " + std::to_string(stats.value("events", 0ull)) + " events, " +
           std::to_string(stats.value("confirmed", 0ull)) + " messages confirmed by the broker, " +
           std::to_string(stats.value("dropped", 0ull)) + " dropped from a full queue, " +
           std::to_string(stats.value("lost", 0ull)) + " lost with a broken connection, " +
           std::to_string(stats.value("backlog", 0ull)) + " unsent");
}

// /metrics, /healthz and /status on the bridge's HTTP address; the fixes
// too when it locates.
// The locator is read at each scrape: a reload may have replaced it.
void ServeBridgeStatus(LiveView& view, const Bridge& bridge, const std::atomic<std::shared_ptr<LiveLocator>>* locator) {
  // The same "bridge/ID" text that setSite in RunBridge hands to the locator. The handlers below
  // keep plain pointers to the bridge and to the locator's holder, so both must outlive the view's
  // serving.
  const std::string worker = "bridge/" + bridge.Options().id;
  ServeMetrics(
      view,
      [b = &bridge, locator, worker](MetricsText& out) {
        b->WriteMetrics(out);
        // load() takes a share of the current locator, so one replaced by a reload in the middle
        // of a scrape lives until that scrape is done. Without a site the pointer is null and only
        // the bridge's metrics are written.
        if (const auto current = locator->load()) WriteLocatorMetrics(out, *current, worker);
      },
      [b = &bridge] { return b->Healthz(); });
  view.Route("/status", [b = &bridge] {
    return LiveView::Reply{"200 OK", "application/json", Dump(b->DeviceStatus())};
  });
}

// The devices file and the targets, cut to the shard: at the start and at every SIGHUP.
std::vector<DeviceEntry> BridgeDevices(const BridgeCommandOptions& options) {
  // The file's entries come first, then the command line's targets, each named by its own address
  // in topic form. ParseTarget's result is dropped: it is called only as a check.
  std::vector<DeviceEntry> devices;
  if (!options.devicesFile.empty()) devices = LoadDevices(options.devicesFile);
  for (const auto& target : options.targets) {
    ParseTarget(target);
    devices.push_back({target, TopicSafe(target)});
  }
  // Tested before the shard cut: no device given at all is an error, but a shard that none of the
  // names falls into yields an empty list and the bridge still runs.
  if (devices.empty()) throw UsageError("bridge needs --devices FILE or at least one TARGET");
  if (!options.shard.empty()) {
    const auto shard = ParseShard(options.shard);
    // The name decides, not the address, so renaming a device can move it to another shard.
    std::erase_if(devices, [&](const DeviceEntry& d) { return !InShard(d.name, shard); });
  }
  return devices;
}

// Milliseconds as seconds with one decimal: 1500 gives "1.5", and 40 gives "0.0".
std::string SecondsText(std::chrono::milliseconds wait) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", static_cast<double>(wait.count()) / 1000);
  return text;
}

// One line per change of state, for the journal: a device or the broker that
// stays away is said once, not at every attempt. Warnings stay with -q.
void LogStateChanges(MqttClient& mqtt, Bridge& bridge, const std::string& url) {
  struct Broker {
    bool known = false;
    bool up = false;
  };
  // Shared by the two broker callbacks, which outlive this function; the last of them to go frees
  // it.
  auto broker = std::make_shared<Broker>();  // the client's network thread only
  bridge.OnBrokerConnected([broker, url] {
    broker->known = broker->up = true;
    Inform("info: broker: connected to " + url);
  });
  mqtt.OnLost([broker](const std::string& reason, bool, std::chrono::milliseconds retryIn) {
    // Silent only when the broker is already known to be down. If the first three attempts fail,
    // the first is told because known is still false, and the next two are not; a connection sets
    // up again, so the loss after it is told.
    if (broker->known && !broker->up) return;
    broker->known = true;
    broker->up = false;
    Complain("warning: broker: " + reason + "; reconnecting in " + SecondsText(retryIn) + " s");
  });
  bridge.OnDeviceState([](const std::string& device, bool online, const std::string& reason) {
    if (online) Inform("info: device " + device + ": online");
    else Complain("warning: device " + device + ": offline: " + reason);
  });
}

// SIGHUP: the devices file and the site again. A file that cannot be read
// leaves everything as it was.
void Reload(const BridgeCommandOptions& options, Bridge& bridge,
            const std::function<void(Ulmara::Site)>& setSite) {
  try {
    // The command line's targets go in again with the file's entries, so a reload does not drop
    // them. The list is complete before Update is entered: a devices file that throws never
    // reaches the bridge.
    const Bridge::Changes changes = bridge.Update(BridgeDevices(options));
    for (const auto& name : changes.added) Inform("info: device " + name + ": added");
    for (const auto& name : changes.removed) Inform("info: device " + name + ": removed");
    if (!options.site.empty()) setSite(LoadSite(options.site));
    Inform("info: reloaded: " + std::to_string(changes.added.size()) + " devices added, " +
           std::to_string(changes.removed.size()) + " removed");
  } catch (const std::exception& e) {
    Complain(std::string("warning: reload refused, nothing changed: ") + e.what());
  }
}

}  // namespace

// Options are checked and files loaded first, then the callbacks are hung on the bridge and the
// client, and only then does anything connect. The stop at the end goes from the source of events
// outwards: bridge, view, locator, client.
int RunBridge(const BridgeCommandOptions& options) {
  CatchReloadSignal();  // from the start: a reload that comes early must not end the service
  CheckFilterOptions(options.filter);
  if (options.mqtt.url.empty()) throw UsageError("bridge needs --mqtt URL (or \"mqtt = URL\" in its --config file)");
  std::vector<DeviceEntry> devices = BridgeDevices(options);
  // The option's own range check sees only the command line; a value can also come from the
  // --config file.
  if (options.qos < 0 || options.qos > 1) throw UsageError("--qos must be 0 or 1");

  BridgeOptions settings;
  settings.prefix = TopicPrefix(options.prefix);
  settings.qos = options.qos;
  settings.id = options.id;
  settings.callTimeout = options.callTimeout;
  settings.allowCalls = options.allowCalls;
  // The fraction of a millisecond is cut, not rounded: 2.5 s becomes 2500 ms. Without --stats the
  // default of BridgeOptions stays.
  if (options.statsSeconds) settings.statsPeriod = std::chrono::milliseconds(static_cast<long>(*options.statsSeconds * 1000));

  std::optional<Ulmara::Site> site;
  if (!options.site.empty()) site = LoadSite(options.site);
  std::unique_ptr<LiveView> view;
  if (!options.http.empty()) {
    view = std::make_unique<LiveView>();
    if (site)
      ShowSite(*view, *site, options.site);
    else
      view->WithoutPage();
  }

  MqttOptions mqttOptions = MqttSettings(options.mqtt);
  // Must be set before the client is made from these options: in MQTT the will travels in the
  // connect request and cannot be added to an open connection.
  mqttOptions.will = Bridge::Will(settings);
  MqttClient mqtt(mqttOptions);
  Bridge bridge(mqtt, settings, std::move(devices));
  bridge.Attach();
  if (view) bridge.OnStatus([&view](const std::string& name, bool online, const std::string& reason) {
    view->SetDevice(name, online, reason);
  });
  // Swapped whole by a reload while the devices' threads feed it.
  std::atomic<std::shared_ptr<LiveLocator>> locator;
  auto setSite = [&](Ulmara::Site next) {
    // The new locator is fully built before the swap, and a thread still feeding the old one holds
    // its own share of it. Nothing is handed over from the old locator. The view pointer is null
    // without --http.
    locator.store(std::make_shared<LiveLocator>(next, LocatorSettings(next, options.sigmas, options.filter), mqtt, bridge.Options().prefix,
                                                "bridge/" + bridge.Options().id, view.get()));
    if (view) view->SetSite(SiteJson(next));
  };
  if (site) {
    setSite(*site);
    // Registered once: it captures the holder, not one locator, so a reload needs no new callback.
    // The local share keeps the locator alive through Feed, and the null test covers the time
    // after the holder is cleared at the stop.
    bridge.OnRanging([&locator](const std::string&, const Ulmara::tRangingData& r, double) {
      if (const auto current = locator.load()) current->Feed(r);
    });
  }
  // Before Start, so that the outcome of the very first connection attempt is logged too.
  LogStateChanges(mqtt, bridge, options.mqtt.url);
  std::string error;
  if (!mqtt.Start(&error)) throw Failure{kExitConnection, error};
  // The routes are in place before the view starts listening, so its first request already finds
  // them.
  if (view) ServeBridgeStatus(*view, bridge, &locator);
  if (view && !view->Start(options.http, &error)) throw Failure{kExitConnection, error};
  if (view) Complain((site ? "live view on " : "metrics and health on ") + view->Url());

  CatchStopSignals();
  bridge.Start();
  // Until Ctrl-C or SIGTERM.
  while (WaitUntil(std::nullopt, [] { return TakeReloadRequest(); })) Reload(options, bridge, setSite);
  bridge.Stop();
  if (view) view->Stop();  // before the locator its metrics read
  // The locator was given the client and the view, so it is let go while both still exist.
  locator.store(nullptr);
  mqtt.Stop(std::chrono::seconds(2));
  // Read after the client has stopped, so the summary includes what was confirmed or lost during
  // those last two seconds.
  Summary(bridge.Stats());
  return kExitOk;
}

}  // namespace ulmara_cli
#endif

namespace ulmara_cli {

namespace {

#ifdef ULMARA_HAVE_BRIDGE
Handler DeclareBridge(CLI::App& command, const GlobalOptions&) {
  // CLI11 writes the parsed values straight into these fields, after this function has returned.
  // The handler's copy of the pointer keeps them alive until it runs.
  auto bridge = std::make_shared<BridgeCommandOptions>();
  // --mqtt may come from the config file instead.
  AddMqttOptions(command, bridge->mqtt, false);
  command.add_option("--config", bridge->config,
                     "A file of \"KEY = VALUE\" lines, a key for each option (target for each TARGET); the "
                     "command line wins");
  command.add_option("TARGETS", bridge->targets, "Devices: " + std::string(kTargetForms));
  command.add_option("--devices", bridge->devicesFile, "A file of devices, one \"TARGET [NAME]\" a line");
  AddFilterOptions(command, bridge->filter);
  AddSigmaOptions(command, bridge->sigmas);
  command.add_option("--shard", bridge->shard, "K/N: only the devices whose name hashes to shard K of N");
  command.add_option("--prefix", bridge->prefix, "First level of every topic")->capture_default_str();
  command.add_option("--qos", bridge->qos, "QoS of the events (0 or 1)")->capture_default_str()
      ->check(CLI::Range(0, 1));
  command.add_option("--id", bridge->id, "This bridge's name in its topics (default: host-pid)");
  command.add_option("--call-timeout", bridge->callTimeout, "Seconds a call waits for its answer")
      ->capture_default_str()->check(Positive());
  command.add_option("--allow-calls", bridge->allowCalls,
                     "Calls carried beyond those that only read: commands and groups (led, all), comma-separated");
  command.add_option("--stats", bridge->statsSeconds, "Seconds between statistics messages (default 5)")
      ->check(Positive());
  command.add_option("--site", bridge->site, "The site.json: publish the fixes of every tag");
  command.add_option("--http", bridge->http, "Serve /metrics, /healthz and /status on HOST:PORT (or :PORT), and the live view with --site");
  return [bridge, &command] {
    if (!bridge->config.empty())
      ApplyBridgeConfig(bridge->config, *bridge, [&command](std::string_view name) {
        // A count above 0 means the option was given on the command line, which then wins over the
        // file. The lookup that does not throw lets a key that is no option's name count as not
        // given.
        const CLI::Option* option = command.get_option_no_throw(std::string(name));
        return option != nullptr && option->count() > 0;
      });
    return RunBridge(*bridge);
  };
}
#else
// Keeps the table entry below the same in both builds: the null takes the place of the function.
constexpr auto DeclareBridge = nullptr;
#endif

}  // namespace

const Subcommand kBridgeSubcommand{"bridge",
                                   "[--config FILE] --mqtt URL (--devices FILE | TARGET...) [--shard K/N] [--prefix P] "
                                   "[--qos 0|1] [--id NAME]",
                                   "Carry the devices' events to an MQTT broker, and commands back", DeclareBridge};

}  // namespace ulmara_cli
