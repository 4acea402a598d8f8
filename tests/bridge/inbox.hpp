// A test's MQTT subscriber: a real client that keeps what it receives.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "broker.hpp"
#include "mqtt_client.hpp"

namespace ulmara_test {

/// Declare it before the client that fills it: the client's thread adds to it until the client is destroyed.
struct Inbox {
  std::mutex lock;
  std::condition_variable changed;
  std::vector<ulmara_cli::MqttMessage> messages;

  void Add(const ulmara_cli::MqttMessage& m) {
    std::lock_guard guard(lock);
    messages.push_back(m);
    changed.notify_all();
  }
  bool WaitCount(size_t n, Clock::duration within) {
    std::unique_lock guard(lock);
    return changed.wait_for(guard, within, [&] { return messages.size() >= n; });
  }
  /// Until `predicate` holds for the messages so far.
  bool WaitUntil(const std::function<bool(const std::vector<ulmara_cli::MqttMessage>&)>& predicate,
                 Clock::duration within) {
    std::unique_lock guard(lock);
    return changed.wait_for(guard, within, [&] { return predicate(messages); });
  }
  /// Until a message on `topic` whose payload holds `text` arrives; its payload.
  std::string WaitFor(const std::string& topic, const std::string& text, Clock::duration within) {
    std::string found;
    WaitUntil(
        [&](const std::vector<ulmara_cli::MqttMessage>& all) {
          for (const auto& m : all)
            if (m.topic == topic && m.payload.find(text) != std::string::npos) {
              found = m.payload;
              return true;
            }
          return false;
        },
        within);
    return found;
  }
  std::vector<ulmara_cli::MqttMessage> Take() {
    std::lock_guard guard(lock);
    return messages;
  }
  void Clear() {
    std::lock_guard guard(lock);
    messages.clear();
  }
};

inline ulmara_cli::MqttOptions FastClient(int port) {
  ulmara_cli::MqttOptions options;
  options.url.host = "127.0.0.1";
  options.url.port = port;
  options.reconnectMin = std::chrono::milliseconds(10);
  options.reconnectMax = std::chrono::milliseconds(50);
  return options;
}

/// Subscribes, starts the client and waits until the subscription is known to
/// be in place: a probe published after it comes back.
inline bool SubscribeAndProbe(ulmara_cli::MqttClient& client, Inbox& inbox, const std::string& pattern,
                              const std::string& probeTopic) {
  client.OnMessage([&inbox](const ulmara_cli::MqttMessage& m) { inbox.Add(m); });
  client.Subscribe(pattern, 1);
  std::string error;
  if (!client.Start(&error) || !client.WaitConnected(Clock::now() + std::chrono::seconds(10))) return false;
  bool seen = false;
  for (int attempt = 0; attempt < 100 && !seen; ++attempt) {
    client.Publish({probeTopic, "probe", 1, false, "", ""});
    seen = inbox.WaitUntil(
        [&](const std::vector<ulmara_cli::MqttMessage>& all) {
          for (const auto& m : all)
            if (m.topic == probeTopic) return true;
          return false;
        },
        std::chrono::milliseconds(100));
  }
  std::lock_guard guard(inbox.lock);
  std::erase_if(inbox.messages, [&](const ulmara_cli::MqttMessage& m) { return m.topic == probeTopic; });
  return seen;
}

}  // namespace ulmara_test
