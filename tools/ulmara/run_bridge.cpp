// ulmara bridge: every event of the devices to an MQTT broker, commands from
// it, device status retained, until Ctrl-C or SIGTERM.
#include <CLI/CLI.hpp>

#include "run.hpp"
#include "subcommand.hpp"

// The subcommand is described in every build; it runs where the bridge is built.
#ifdef ULMARA_HAVE_BRIDGE
#include <fstream>
#include <iostream>
#include <sstream>

#include "bridge.hpp"
#include "input_file.hpp"
#include "live_locate.hpp"
#include "live_view.hpp"
#include "locate_json.hpp"
#include "mqtt_client.hpp"
#include "output.hpp"
#include "session.hpp"
#include "target.hpp"

namespace ulmara_cli {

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
  if ((!options.caFile.empty() || !options.caPath.empty() || !options.certFile.empty()) && !url->tls)
    throw UsageError("TLS options need an mqtts:// broker address");
  if (options.certFile.empty() != options.keyFile.empty()) throw UsageError("--cert and --key go together");
  options.v5 = !common.v311;
  options.clientId = common.clientId;
  if (common.queue) options.queueLimit = *common.queue;
  return options;
}

const std::string& TopicPrefix(const std::string& prefix) {
  if (prefix.empty() || prefix.find_first_of("+#") != std::string::npos)
    throw UsageError("--prefix must be a topic without wildcards");
  return prefix;
}

namespace {

void Summary(const Json& stats) {
  Complain("bridge stopped: " + std::to_string(stats.value("events", 0ull)) + " events, " +
           std::to_string(stats.value("confirmed", 0ull)) + " messages confirmed by the broker, " +
           std::to_string(stats.value("dropped", 0ull)) + " dropped from a full queue, " +
           std::to_string(stats.value("lost", 0ull)) + " lost with a broken connection, " +
           std::to_string(stats.value("backlog", 0ull)) + " unsent");
}

}  // namespace

int RunBridge(const BridgeCommandOptions& options) {
  std::vector<DeviceEntry> devices;
  if (!options.devicesFile.empty()) devices = LoadDevices(options.devicesFile);
  for (const auto& target : options.targets) {
    ParseTarget(target);
    devices.push_back({target, TopicSafe(target)});
  }
  if (devices.empty()) throw UsageError("bridge needs --devices FILE or at least one TARGET");
  if (!options.shard.empty()) {
    const auto shard = ParseShard(options.shard);
    std::erase_if(devices, [&](const DeviceEntry& d) { return !InShard(d.name, shard); });
  }
  if (options.qos < 0 || options.qos > 1) throw UsageError("--qos must be 0 or 1");

  BridgeOptions settings;
  settings.prefix = TopicPrefix(options.prefix);
  settings.qos = options.qos;
  settings.id = options.id;
  settings.callTimeout = options.callTimeout;
  settings.allowCalls = options.allowCalls;
  if (options.statsSeconds) settings.statsPeriod = std::chrono::milliseconds(static_cast<long>(*options.statsSeconds * 1000));

  std::optional<Ulmara::Site> site;
  if (!options.site.empty()) site = LoadSite(options.site);
  std::unique_ptr<LiveView> view;
  if (!options.http.empty()) {
    if (!site) throw UsageError("--http needs --site");
    view = std::make_unique<LiveView>();
    view->SetSite(SiteJson(*site));
  }

  MqttOptions mqttOptions = MqttSettings(options.mqtt);
  mqttOptions.will = Bridge::Will(settings);
  MqttClient mqtt(mqttOptions);
  Bridge bridge(mqtt, settings, std::move(devices));
  bridge.Attach();
  std::unique_ptr<LiveLocator> locator;
  if (site) {
    locator = std::make_unique<LiveLocator>(*site, LocatorSettings(*site, options.sigmas), mqtt, bridge.Options().prefix,
                                            "bridge/" + bridge.Options().id, view.get());
    bridge.OnRanging([&locator](const std::string&, const Ulmara::tRangingData& r, double) { locator->Feed(r); });
  }
  mqtt.OnDisconnect([](const std::string& reason) { Complain("broker: " + reason); });
  std::string error;
  if (!mqtt.Start(&error)) throw Failure{kExitConnection, error};
  if (view && !view->Start(options.http, &error)) throw Failure{kExitConnection, error};
  if (view) Complain("live view on " + view->Url());

  CatchStopSignals();
  bridge.Start();
  WaitUntil(std::nullopt, [] { return false; });  // until Ctrl-C or SIGTERM
  bridge.Stop();
  locator.reset();
  mqtt.Stop(std::chrono::seconds(2));
  if (view) view->Stop();
  Summary(bridge.Stats());
  return kExitOk;
}

}  // namespace ulmara_cli
#endif

namespace ulmara_cli {

namespace {

#ifdef ULMARA_HAVE_BRIDGE
Handler DeclareBridge(CLI::App& command, const GlobalOptions&) {
  auto bridge = std::make_shared<BridgeCommandOptions>();
  AddMqttOptions(command, bridge->mqtt);
  command.add_option("TARGETS", bridge->targets, "Devices: " + std::string(kTargetForms));
  command.add_option("--devices", bridge->devicesFile, "A file of devices, one \"TARGET [NAME]\" a line");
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
  command.add_option("--http", bridge->http, "Serve the live view on HOST:PORT (or :PORT); needs --site");
  return [bridge] { return RunBridge(*bridge); };
}
#else
constexpr auto DeclareBridge = nullptr;
#endif

}  // namespace

const Subcommand kBridgeSubcommand{"bridge",
                                   "--mqtt URL (--devices FILE | TARGET...) [--shard K/N] [--prefix P] [--qos 0|1] "
                                   "[--id NAME]",
                                   "Carry the devices' events to an MQTT broker, and commands back", DeclareBridge};

}  // namespace ulmara_cli
