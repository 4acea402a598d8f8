// A publish/subscribe client over libmosquitto that never makes its caller
// wait for the broker.
//
// Publish() only queues, without a lock: the network thread takes queued
// messages and hands them to libmosquitto while the broker is connected and
// fewer than `inflight` of them are unconfirmed (written, for QoS 0;
// acknowledged, for QoS 1). It is woken once per batch: a Publish writes its
// eventfd only when it sleeps with nothing to send. While the broker is away
// or slow, at most `queueLimit` messages wait (plus those a breaking
// connection sent back, at most one); beyond that the oldest is dropped and
// counted. A message's buffers are used again for a later one. QoS 0 messages that libmosquitto
// held when the connection broke are lost (at most `inflight`) and counted;
// QoS 1 messages are sent again after the reconnection.
//
// The network thread connects, reconnects with exponential back-off and
// jitter, renews every subscription after each connection, and runs the
// message and connection callbacks. MQTT 5 is asked for; a broker that
// refuses it gets MQTT 3.1.1 on the next attempt.
//
// Threads: every method may be called from any thread, also from inside the
// callbacks (they run on the network thread with no lock of this object held).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ulmara_cli {

struct MqttUrl {
  bool tls = false;
  std::string host;
  int port = 1883;
};
/// "mqtt://HOST[:PORT]" (1883) or "mqtts://HOST[:PORT]" (8883); IPv6 in brackets.
/// On failure returns nothing and sets `error`.
std::optional<MqttUrl> ParseMqttUrl(std::string_view text, std::string* error);

/// A user name and password. The password is never printed by anything here.
struct MqttCredentials {
  std::string user;
  std::string password;
};
/// From a file of two lines, user name then password (trailing line breaks
/// ignored), or, with no file, from ULMARA_MQTT_USER and ULMARA_MQTT_PASSWORD
/// (nothing when neither is set). False with `error` on an unreadable or
/// malformed file.
bool LoadMqttCredentials(const std::string& file, std::optional<MqttCredentials>& credentials, std::string* error);

struct MqttMessage {
  std::string topic;
  std::string payload;
  int qos = 0;
  bool retain = false;
  /// MQTT 5 request/response properties (empty: absent).
  std::string responseTopic;
  std::string correlationData;
};

struct MqttOptions {
  MqttUrl url;
  std::string clientId;  // empty: the broker picks one
  std::optional<MqttCredentials> credentials;
  std::string caFile, caPath;     // TLS: whom to trust (neither: the system's store)
  std::string certFile, keyFile;  // TLS: our own certificate, when the broker asks for one
  int keepAliveSeconds = 30;
  std::chrono::milliseconds reconnectMin{200};
  std::chrono::milliseconds reconnectMax{10000};
  size_t queueLimit = 100000;
  unsigned inflight = 1000;
  /// Published by the broker when this client goes away without saying goodbye.
  std::optional<MqttMessage> will;
  bool v5 = true;
};

struct MqttStatistics {
  uint64_t queued = 0;     // accepted by Publish
  uint64_t published = 0;  // handed to libmosquitto
  uint64_t confirmed = 0;  // written (QoS 0) or acknowledged (QoS 1)
  uint64_t dropped = 0;    // oldest dropped from a full queue
  uint64_t lost = 0;       // QoS 0 messages libmosquitto held when the connection broke
  uint64_t received = 0;
  uint64_t connects = 0;
  uint64_t disconnects = 0;
  size_t backlog = 0;  // waiting in the queue now
};

class MqttClient {
 public:
  using MessageHandler = std::function<void(const MqttMessage& message)>;
  /// After each connection (v5: whether MQTT 5 was agreed).
  using ConnectHandler = std::function<void(bool v5)>;
  /// After each connection attempt that failed or connection that ended: a reason.
  using DisconnectHandler = std::function<void(const std::string& reason)>;
  /// The same, with whether a connection was up and when the next attempt starts.
  using LostHandler =
      std::function<void(const std::string& reason, bool wasConnected, std::chrono::milliseconds retryIn)>;

  explicit MqttClient(MqttOptions options);
  /// Stop(0) if not stopped.
  ~MqttClient();
  MqttClient(const MqttClient&) = delete;
  MqttClient& operator=(const MqttClient&) = delete;

  /// Handlers are set before Start.
  void OnMessage(MessageHandler handler);
  void OnConnect(ConnectHandler handler);
  void OnDisconnect(DisconnectHandler handler);
  void OnLost(LostHandler handler);
  /// Kept and renewed after every connection. With MQTT 5 the broker keeps
  /// the retain flag of what it forwards, so a retained message can be told
  /// from a live one (with 3.1.1, only those sent at subscription carry it).
  void Subscribe(std::string pattern, int qos);

  /// Checks the settings (TLS files) and starts connecting in the background.
  bool Start(std::string* error);
  /// Waits up to `drain` for the queue to empty and be confirmed, then
  /// disconnects cleanly (the broker publishes no will) and ends the threads.
  void Stop(std::chrono::milliseconds drain);

  /// Never blocks.
  void Publish(MqttMessage message);
  /// The same, copying into buffers kept from earlier messages: no allocation in steady state.
  void Publish(std::string_view topic, std::string_view payload, int qos, bool retain);
  bool Connected() const;
  /// MQTT 5 agreed on the current connection.
  bool V5() const;
  MqttStatistics Statistics() const;
  /// Until connected (or, with `connected` false, disconnected), or the deadline.
  bool WaitConnected(std::chrono::steady_clock::time_point deadline, bool connected = true) const;
  /// Until every queued message is confirmed, or the deadline.
  bool WaitIdle(std::chrono::steady_clock::time_point deadline) const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace ulmara_cli
