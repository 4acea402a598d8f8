// The subcommands. Each returns the process exit code or throws UsageError
// (exit 1) or Failure (its code); main turns those into a message on stderr
// (and with --json an error object on stdout).
#pragma once

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace Ulmara {
struct Site;
struct LocatorOptions;
}
namespace CLI {
class App;
}

namespace ulmara_cli {

/// The broker settings (mqtt_client.hpp): only the MQTT subcommands include it.
struct MqttOptions;

/// The site file at path, parsed; a UsageError naming the file and field otherwise.
Ulmara::Site LoadSite(const std::string& path);

/// --range-sigma, --tdoa-sigma and --phase-sigma (m, m, rad): the location
/// engine's starting noise, over site.json's; NaN where not given.
struct SigmaOptions {
  double range = NAN, tdoa = NAN, phase = NAN;
};
void AddSigmaOptions(CLI::App& command, SigmaOptions& sigmas);
/// --filter none|kalman|measurements (no filter, the Kalman filter of the
/// fixes, or the one of each range, arrival and angle) and --smooth-rounds N
/// (with measurements only: each fix N rounds late, smoothed over them).
struct FilterOptions {
  std::string filter = "none";
  unsigned smoothRounds = 0;
};
void AddFilterOptions(CLI::App& command, FilterOptions& filter);
/// A UsageError for --smooth-rounds without --filter measurements.
void CheckFilterOptions(const FilterOptions& filter);
/// The settings of a Locator for the site: its sigmas, then those given, and
/// the filter (checked by CheckFilterOptions).
Ulmara::LocatorOptions LocatorSettings(const Ulmara::Site& site, const SigmaOptions& sigmas,
                                       const FilterOptions& filter = {});

struct CallOptions {
  std::string target;                 // resolved by the subcommand (ResolveTarget)
  std::vector<std::string> words;     // [TARGET] COMMAND NAME=VALUE ...
  std::string relay;                  // empty: none
  double timeout = 5;
  std::string batch;                  // FILE or "-": one command per line
  bool keepGoing = false;
};
int RunCall(const CallOptions& options);

enum class Timestamps { kIso, kEpoch, kDelta, kNone };

struct ListenOptions {
  std::string target;
  bool ranging = false;
  bool uwb = false;
  bool bb = false;  // none of the three: all of them
  std::optional<uint64_t> count;
  std::optional<double> seconds;
  std::string pcap;  // empty: no capture; "-": stdout
  bool full = false;  // every nested record of a sniffed frame
  Timestamps timestamps = Timestamps::kIso;
  bool reconnect = false;  // keep listening across lost connections
};
int RunListen(const ListenOptions& options);

struct FirmwareOptions {
  std::vector<std::string> words;  // [TARGET] IMAGE
  std::string target;
  std::string relay;
  double timeout = 5;
  bool reboot = false;
  bool verify = false;
  double rebootTimeout = 60;
};
int RunFirmware(const FirmwareOptions& options);

struct TopOptions {
  std::string target;
  std::optional<double> seconds;
  std::string site;  // empty: no position column
  SigmaOptions sigmas;
  FilterOptions filter;
};
int RunTop(const TopOptions& options);
int RunDemo(std::optional<double> seconds, const std::string& http);

struct DumpOptions {
  std::string target;
  double timeout = 5;
};
int RunDump(const DumpOptions& options);

struct ApplyOptions {
  std::vector<std::string> words;  // [TARGET] FILE
  std::string target;
  double timeout = 5;
  bool dryRun = false;
};
int RunApply(const ApplyOptions& options);
/// How to reach the broker; the password comes from a file or the environment only.
struct MqttCommonOptions {
  std::string url;          // mqtt://HOST[:PORT] or mqtts://HOST[:PORT]
  std::string credentials;  // file: user name, then password; empty: ULMARA_MQTT_USER / ULMARA_MQTT_PASSWORD
  std::string caFile, caPath, certFile, keyFile;
  std::string clientId;
  bool v311 = false;
  std::optional<size_t> queue;
};

struct BridgeCommandOptions {
  std::string config;  // --config FILE: read before the rest, which overrides it
  MqttCommonOptions mqtt;
  std::vector<std::string> targets;
  std::string devicesFile;
  std::string shard;  // K/N, empty: every device
  std::string prefix = "ulmara";
  int qos = 0;
  std::string id;
  std::string site;
  std::string http;
  double callTimeout = 5;
  std::optional<double> statsSeconds;
  std::string allowCalls;  // beyond the calls that only read
  SigmaOptions sigmas;
  FilterOptions filter;
};
int RunBridge(const BridgeCommandOptions& options);
/// The broker options every MQTT subcommand declares (required: --mqtt must be given).
void AddMqttOptions(CLI::App& command, MqttCommonOptions& mqtt, bool required = true);
/// What the MQTT subcommands share: the broker settings from the options
/// (throws UsageError).
MqttOptions MqttSettings(const MqttCommonOptions& common);
/// --prefix as given; a UsageError when empty or holding a wildcard.
const std::string& TopicPrefix(const std::string& prefix);

/// ulmara view: the live view of what the tags topics carry.
struct ViewOptions {
  MqttCommonOptions mqtt;
  std::string site;
  std::string prefix = "ulmara";
  std::string http = "127.0.0.1:8080";
};
int RunView(const ViewOptions& options);

struct LocateOptions {
  std::string target;  // empty with replay
  std::string replay;  // a recording of `listen --json`
  std::string site;
  FilterOptions filter;
  std::optional<uint64_t> count;  // fixes
  std::optional<double> seconds;
  // A location worker behind a broker instead of one device.
  MqttCommonOptions mqtt;  // url empty: no broker
  std::string prefix = "ulmara";
  std::string shard;  // K/N of the tags, by a stable hash of the tag id
  std::string group;  // or: the tags shared with the live workers of this group
  std::string id;     // names the worker in its group; empty: host name and process id
  std::string http;
  SigmaOptions sigmas;
};
int RunLocate(const LocateOptions& options);
int RunLocateWorker(const LocateOptions& options);

int RunDiscover(double seconds);
int RunBlink(const std::string& mac, unsigned count);
int RunVersion();
/// format: "" (text or --json), "man" or "markdown".
int RunCommands(const std::string& name, const std::string& format);
int RunCompletion(const std::string& shell);

}  // namespace ulmara_cli
