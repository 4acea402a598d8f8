// ulmara bridge: devices on one side, an MQTT broker on the other.
//
// Topics (PREFIX defaults to "ulmara"; <device> is the name of a device in
// the devices file, or its target made topic-safe):
//   PREFIX/devices/<device>/ranging|uwb|bb   every event, as `ulmara listen --json` prints it,
//                                          with "ts" (host time) and "seq" (per topic, from 1)
//   PREFIX/devices/<device>/status           retained {"state":"online"|"offline","reason":…,"bridge":…}
//   PREFIX/devices/<device>/call/<Command>   requests: a JSON object of named arguments
//   PREFIX/devices/<device>/result/<Command> answers to MQTT 3.1.1 requests (MQTT 5: the response topic,
//                                          unless it lies in PREFIX/ or holds a wildcard: then here too)
//   PREFIX/bridges/<bridge>/status           retained online/offline; the broker's last will says offline
//   PREFIX/bridges/<bridge>/stats            counters, every few seconds
// A device is up when its status says online and so does the status of the
// bridge it names: a bridge that dies cannot say so for its devices.
// Calls are carried only when the table's `read` group holds the command or
// --allow-calls names it, or a group of it, or "all": a broker client may
// read a device, and change it only where the operator said so.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "device_link.hpp"
#include "text/fields.hpp"
#include "metrics.hpp"
#include "mqtt_client.hpp"

namespace ulmara_cli {

struct DeviceEntry {
  std::string target;
  std::string name;
};

/// A devices file: one device per line, "TARGET [NAME]"; '#' starts a comment.
/// Throws UsageError naming the line.
std::vector<DeviceEntry> LoadDevices(const std::string& path);
/// Characters other than letters, digits, '.', '-' and '_' become '_'.
std::string TopicSafe(std::string_view text);
/// FNV-1a, 64 bits: the same on every host and in every run.
uint64_t StableHash(std::string_view text);
/// "K/N" with 0 <= K < N; throws UsageError.
std::pair<unsigned, unsigned> ParseShard(std::string_view text);
/// The commands --allow-calls LIST lets through, beside the `read` group:
/// comma-separated command names, groups of the table (read, led) and "all".
/// Throws UsageError naming a word that is none of them.
std::vector<std::string> AllowedCalls(std::string_view list);
/// Why the bridge will not publish an answer to `topic` (empty: it will):
/// the bridge's own tree and topics with wildcards are not the requester's to choose.
std::string RefusedResponseTopic(std::string_view topic, std::string_view prefix);
inline bool InShard(std::string_view key, std::pair<unsigned, unsigned> shard) {
  return StableHash(key) % shard.second == shard.first;
}
/// RFC 3339 in UTC with microseconds.
std::string Rfc3339Now();

struct BridgeOptions {
  std::string prefix = "ulmara";
  int qos = 0;
  std::string id;  // names the bridge in its topics; empty: host name and process id
  double callTimeout = 5;
  size_t callQueue = 64;  // requests waiting per device; beyond, refused
  std::string allowCalls;  // --allow-calls: more than the `read` group
  std::chrono::milliseconds statsPeriod{5000};
  LinkOptions link;
};

class Bridge {
 public:
  /// Ranging data as it arrives, with the host's time of receipt (seconds, steady).
  using RangingHook = std::function<void(const std::string& device, const Ulmara::tRangingData&, double receivedAt)>;
  /// A device that came online or went offline (or was first reported offline), with the reason;
  /// not called again while its state stays as it is.
  using StateHook = std::function<void(const std::string& device, bool online, const std::string& reason)>;
  struct Changes {
    std::vector<std::string> added, removed;  // device names
  };

  Bridge(MqttClient& mqtt, BridgeOptions options, std::vector<DeviceEntry> devices);
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  /// The broker's message for this bridge's end: set it in the client's options.
  static MqttMessage Will(const BridgeOptions& options);
  /// Before the client starts: subscriptions and handlers.
  void Attach();
  /// Opens every device (they reconnect by themselves).
  void Start();
  /// Says offline for every device and for the bridge, and closes the devices.
  void Stop();
  void OnRanging(RangingHook hook);
  /// Before Start.
  void OnDeviceState(StateHook hook);
  /// After each connection to the broker, on the client's thread (the bridge holds its OnConnect).
  void OnBrokerConnected(std::function<void()> hook);
  /// The devices from now on: those not in the list are closed and said
  /// offline, new ones opened; the others carry on untouched. Throws
  /// UsageError (two devices of one name) before it changes anything.
  Changes Update(std::vector<DeviceEntry> devices);
  /// A device going online or offline (what its status topic says); before Start.
  using StatusHook = std::function<void(const std::string& device, bool online, const std::string& reason)>;
  void OnStatus(StatusHook hook);
  Json Stats() const;
  const BridgeOptions& Options() const;
  /// The counters in the Prometheus text format, for /metrics.
  void WriteMetrics(MetricsText& out) const;
  /// Healthy while the broker is connected and at least one device is up.
  Health Healthz() const;
  /// Every device's status as its status topic says it, and the statistics, for /status.
  Json DeviceStatus() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace ulmara_cli
