// The MQTT client against a real mosquitto: request/response properties,
// the bounded queue while the broker is unreachable, reconnection.
#include "mqtt_client.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <algorithm>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "broker.hpp"
#include "inbox.hpp"

using namespace ulmara_cli;
using namespace ulmara_test;
using namespace std::chrono_literals;

namespace {

// Starts from FastClient's loopback options and widens the reconnect delays from 10-50 ms to
// 20-100 ms, still short enough for many attempts within the 10 s waits of these tests.
MqttOptions OptionsFor(int port) {
  MqttOptions options = FastClient(port);
  options.reconnectMin = 20ms;
  options.reconnectMax = 100ms;
  return options;
}

}  // namespace

// Each row gives a URL and what parsing must yield. Without a port, mqtt gets 1883 and mqtts 8883;
// an IPv6 host loses its brackets. An empty port, 0 and 70000 are errors rather than a fall back
// to the default.
TEST(MqttUrl, FormsAndErrors) {
  struct Case {
    const char* text;
    bool ok;
    bool tls;
    const char* host;
    int port;
  } cases[] = {
      {"mqtt://broker", true, false, "broker", 1883},
      {"mqtt://10.0.0.1:1884", true, false, "10.0.0.1", 1884},
      {"mqtts://broker.example", true, true, "broker.example", 8883},
      {"mqtt://[::1]:1885/", true, false, "::1", 1885},
      {"mqtt://[::1]", true, false, "::1", 1883},
      {"http://broker", false, false, "", 0},
      {"mqtt://", false, false, "", 0},
      {"mqtt://host:0", false, false, "", 0},
      {"mqtt://host:70000", false, false, "", 0},
      {"mqtt://host:", false, false, "", 0},
      {"mqtt://user@host", false, false, "", 0},
      {"mqtt://[::1", false, false, "", 0},
  };
  for (const auto& c : cases) {
    std::string error;
    auto url = ParseMqttUrl(c.text, &error);
    EXPECT_EQ(url.has_value(), c.ok) << c.text;
    // A refused URL has no parts to compare, so the tls, host and port of those rows are not
    // looked at; instead the error has to quote the URL as given.
    if (!url) {
      EXPECT_NE(error.find(c.text), std::string::npos) << error;
      continue;
    }
    EXPECT_EQ(url->tls, c.tls) << c.text;
    EXPECT_EQ(url->host, c.host) << c.text;
    EXPECT_EQ(url->port, c.port) << c.text;
  }
}

TEST(MqttCredentials, FileThenEnvironmentAndTheSecretNeverInAMessage) {
  const std::string dir = MakeTempDir("ulmara-cred");
  {
    // The temporary stream closes at the end of its statement, so the file is written out in full
    // before it is loaded.
    std::ofstream(dir + "/good") << "operator\nsecret-42\n";
  }
  std::optional<MqttCredentials> c;
  std::string error;
  ASSERT_TRUE(LoadMqttCredentials(dir + "/good", c, &error));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->user, "operator");
  EXPECT_EQ(c->password, "secret-42");

  // What is not a user line and a password line stops the bridge; no message quotes the file.
  const std::pair<std::string, std::string> refused[] = {
      {std::string("\nsecret-42\n"), "no user name"},
      {std::string("operator\n"), "no password"},
      {std::string("operator\n\n"), "no password"},
      {std::string("operator\nsecret-42\nthird\n"), "more than two lines"},
      {std::string("operator\nsecret-42\0\n", 19), "control character"},
      {"operator\n" + std::string(65536, 's') + "\n", "line 2 is longer than 65535 bytes"},
  };
  int number = 0;
  // Two rows depend on exact lengths. The count of 19 (8 + 1 + 9 + 1) carries the text past its
  // zero byte, which a plain literal would end at, and 65536 characters are one more than a line
  // may have.
  for (const auto& [text, reason] : refused) {
    const std::string path = dir + "/refused" + std::to_string(++number);
    std::ofstream(path, std::ios::binary) << text;
    EXPECT_FALSE(LoadMqttCredentials(path, c, &error)) << reason;
    // On the first round c still holds the credentials loaded from the good file, so this also
    // shows that a failed load clears the earlier value.
    EXPECT_FALSE(c);
    EXPECT_NE(error.find(reason), std::string::npos) << error;
    EXPECT_EQ(error.find("secret-42"), std::string::npos) << error;
  }
  {
    std::ofstream(dir + "/crlf", std::ios::binary) << "operator\r\nsecret-42";  // no final line break
  }
  // A carriage return before the line break and an unterminated last line are both accepted,
  // although a carriage return is itself a control character.
  ASSERT_TRUE(LoadMqttCredentials(dir + "/crlf", c, &error)) << error;
  EXPECT_EQ(c->password, "secret-42");
  EXPECT_FALSE(LoadMqttCredentials(dir + "/missing", c, &error));

  // Clears what the test run may have inherited, or the next load could find credentials in the
  // environment.
  unsetenv("ULMARA_MQTT_USER");
  unsetenv("ULMARA_MQTT_PASSWORD");
  // An empty path selects the environment. With neither variable set the load succeeds and leaves
  // c empty, whereas a named file that is missing is an error.
  ASSERT_TRUE(LoadMqttCredentials("", c, &error));
  EXPECT_FALSE(c);
  setenv("ULMARA_MQTT_USER", "env-user", 1);
  setenv("ULMARA_MQTT_PASSWORD", "env-secret", 1);
  ASSERT_TRUE(LoadMqttCredentials("", c, &error));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->user, "env-user");
  EXPECT_EQ(c->password, "env-secret");
  // The environment belongs to the whole process, so values left here would reach tests that run
  // later.
  unsetenv("ULMARA_MQTT_USER");
  unsetenv("ULMARA_MQTT_PASSWORD");
}

TEST(MqttClient, ResponseTopicAndCorrelationDataTravelWithTheMessage) {
  Broker broker;
  ASSERT_TRUE(broker.Start());
  Inbox inbox;
  MqttClient receiver(OptionsFor(broker.port()));
  // The subscription has to be in place before the sender publishes: the messages are not
  // retained, and the broker would not deliver them to a later subscriber.
  ASSERT_TRUE(SubscribeAndProbe(receiver, inbox, "t/#", "t/probe"));
  // Response topic and correlation data are properties of MQTT 5; an older protocol level has no
  // field to carry them.
  EXPECT_TRUE(receiver.V5());

  MqttClient sender(OptionsFor(broker.port()));
  std::string error;
  ASSERT_TRUE(sender.Start(&error)) << error;
  // The explicit length of 3 is needed because the literal alone would end at its first byte,
  // giving an empty string.
  const std::string correlation("\x00\x01\xff", 3);  // binary, with a zero byte
  sender.Publish({"t/request", "{\"a\":1}", 1, false, "t/answers/7", correlation});
  sender.Publish({"t/plain", "x", 0, false, "", ""});
  ASSERT_TRUE(inbox.WaitCount(2, 10s));
  auto messages = inbox.Take();
  ASSERT_EQ(messages[0].topic, "t/request");
  EXPECT_EQ(messages[0].payload, "{\"a\":1}");
  EXPECT_EQ(messages[0].responseTopic, "t/answers/7");
  EXPECT_EQ(messages[0].correlationData, correlation);
  EXPECT_EQ(messages[1].topic, "t/plain");
  EXPECT_TRUE(messages[1].responseTopic.empty());
  EXPECT_TRUE(messages[1].correlationData.empty());
  sender.Stop(5s);
  // The count of 2 includes the QoS 0 message, for which the broker sends no acknowledgement.
  EXPECT_EQ(sender.Statistics().confirmed, 2u);
}

TEST(MqttClient, AwayBrokerKeepsTheNewestUpToTheLimitAndCountsTheRest) {
  Broker broker;
  ASSERT_TRUE(broker.Start());
  // Only the sender goes through the relay. The receiver connects to the broker directly and keeps
  // its subscription while the relay is cut.
  Relay relay(broker.port());
  Inbox inbox;
  MqttClient receiver(OptionsFor(broker.port()));
  ASSERT_TRUE(SubscribeAndProbe(receiver, inbox, "q/#", "q/probe"));

  for (int qos : {0, 1}) {
    SCOPED_TRACE("qos " + std::to_string(qos));
    // Without this, the second round's wait for 100 messages would be met at once by those of the
    // first.
    inbox.Clear();
    MqttOptions options = OptionsFor(relay.port());
    options.queueLimit = 100;
    MqttClient sender(options);
    std::string error;
    ASSERT_TRUE(sender.Start(&error)) << error;
    ASSERT_TRUE(sender.WaitConnected(Clock::now() + 10s));
    relay.Cut();
    // The client may take a moment to see the cut; wait for it.
    ASSERT_TRUE(sender.WaitConnected(Clock::now() + 10s, false));
    // With room for 100, publishing 0 to 149 pushes out the oldest 50, so 50 to 149 remain. QoS 0
    // messages are queued under the same limit.
    for (int i = 0; i < 150; ++i) sender.Publish({"q/data", std::to_string(i), qos, false, "", ""});
    auto stats = sender.Statistics();
    EXPECT_EQ(stats.dropped, 50u);
    EXPECT_EQ(stats.backlog, 100u);
    relay.Restore();
    ASSERT_TRUE(sender.WaitIdle(Clock::now() + 10s));
    // An idle sender does not mean that the receiver's thread has already added everything, so the
    // inbox is waited for separately.
    ASSERT_TRUE(inbox.WaitCount(100, 10s));
    auto messages = inbox.Take();
    ASSERT_EQ(messages.size(), 100u);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(messages[static_cast<size_t>(i)].payload, std::to_string(50 + i));
    EXPECT_GE(sender.Statistics().connects, 2u);
    sender.Stop(1s);
  }
}

// Per topic, the numbers in the payloads ("<topic index> <n>") in arrival order.
std::map<std::string, std::vector<int>> NumbersByTopic(const std::vector<MqttMessage>& messages) {
  std::map<std::string, std::vector<int>> numbers;
  // The payload has to start with a number, as std::stoi throws otherwise; a probe message left in
  // the inbox would end the test here.
  for (const auto& m : messages) numbers[m.topic].push_back(std::stoi(m.payload));
  return numbers;
}

// Many threads publishing at once to a broker whose receiver gathers every
// topic under "<prefix>/": kThreads topics "<prefix>/<t>", each given the
// numbers 0 .. each-1 in order by a thread of its own.
class MqttClientThreads : public ::testing::Test {
 protected:
  static constexpr int kThreads = 4;

  void SetUp() override { ASSERT_TRUE(broker.Start()); }
  // A failed ASSERT returns only from the helper it stands in, so tests call this and
  // StartConnected inside ASSERT_NO_FATAL_FAILURE to stop as well.
  void Receive(const std::string& prefix) {
    receiver.emplace(OptionsFor(broker.port()));
    ASSERT_TRUE(SubscribeAndProbe(*receiver, inbox, prefix + "/#", prefix + "/probe"));
  }
  static void StartConnected(MqttClient& sender) {
    std::string error;
    ASSERT_TRUE(sender.Start(&error)) << error;
    ASSERT_TRUE(sender.WaitConnected(Clock::now() + 10s));
  }
  static void PublishFromThreads(MqttClient& sender, const std::string& prefix, int each, int qos) {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&sender, &prefix, t, each, qos] {
        const std::string topic = prefix + "/" + std::to_string(t);
        for (int i = 0; i < each; ++i) sender.Publish(topic, std::to_string(i), qos, false);
      });
    for (auto& t : threads) t.join();
  }

  // The order of these members matters: they are destroyed in reverse, so the receiver, whose
  // thread adds to the inbox, ends before the inbox and the broker.
  Broker broker;
  Inbox inbox;
  std::optional<MqttClient> receiver;  // made once the broker has its port
};

// Threads publishing at once, far more than the network thread takes in one
// batch: nothing lost, each topic in its order, every message counted once.
TEST_F(MqttClientThreads, BurstsArriveWholeAndInOrderPerTopic) {
  ASSERT_NO_FATAL_FAILURE(Receive("b"));
  for (int qos : {1, 0}) {
    SCOPED_TRACE("qos " + std::to_string(qos));
    inbox.Clear();
    MqttClient sender(OptionsFor(broker.port()));
    ASSERT_NO_FATAL_FAILURE(StartConnected(sender));
    constexpr int kEach = 3000;
    PublishFromThreads(sender, "b", kEach, qos);
    ASSERT_TRUE(sender.WaitIdle(Clock::now() + 30s));
    ASSERT_TRUE(inbox.WaitCount(kThreads * kEach, 30s));
    // Order is checked within a topic only, since each topic has one publishing thread and the
    // threads interleave freely.
    const auto numbers = NumbersByTopic(inbox.Take());
    ASSERT_EQ(numbers.size(), static_cast<size_t>(kThreads));
    for (const auto& [topic, got] : numbers) {
      ASSERT_EQ(got.size(), static_cast<size_t>(kEach)) << topic;
      // Requiring the value i at position i, together with the exact size, rules out loss, repeats
      // and reordering in one pass.
      for (int i = 0; i < kEach; ++i) ASSERT_EQ(got[static_cast<size_t>(i)], i) << topic;
    }
    const auto stats = sender.Statistics();
    EXPECT_EQ(stats.queued, static_cast<uint64_t>(kThreads * kEach));
    EXPECT_EQ(stats.published, stats.queued);
    EXPECT_EQ(stats.confirmed, stats.queued);
    EXPECT_EQ(stats.dropped + stats.lost + stats.backlog, 0u);
    sender.Stop(1s);
  }
}

// Threads that overfill the queue at once while the broker is away (each
// drops the oldest itself): each message is kept or counted as dropped,
// exactly, and what is kept goes out in each topic's order once the broker is back.
TEST_F(MqttClientThreads, AnAwayBrokerOverfilledCountsEveryDrop) {
  ASSERT_NO_FATAL_FAILURE(Receive("o"));
  Relay relay(broker.port());
  MqttOptions options = OptionsFor(relay.port());
  options.queueLimit = 100;
  MqttClient sender(options);
  ASSERT_NO_FATAL_FAILURE(StartConnected(sender));
  relay.Cut();
  // The sender must have noticed the cut before the threads start, or some messages could leave
  // the queue for the old connection and the exact counts below would not hold.
  ASSERT_TRUE(sender.WaitConnected(Clock::now() + 10s, false));
  constexpr int kEach = 1000;
  PublishFromThreads(sender, "o", kEach, 1);
  auto stats = sender.Statistics();
  EXPECT_EQ(stats.queued, static_cast<uint64_t>(kThreads * kEach));
  EXPECT_EQ(stats.backlog, 100u);
  // Four threads with 1000 messages each make 4000; the queue keeps 100, so 3900 are dropped.
  EXPECT_EQ(stats.dropped, static_cast<uint64_t>(kThreads * kEach - 100));
  relay.Restore();
  ASSERT_TRUE(sender.WaitIdle(Clock::now() + 10s));
  ASSERT_TRUE(inbox.WaitCount(100, 10s));
  size_t total = 0;
  for (const auto& [topic, got] : NumbersByTopic(inbox.Take())) {
    total += got.size();
    // Which 100 survive depends on how the threads interleaved, so a topic may have gaps or be
    // absent; only rising order within it and the total are certain.
    EXPECT_TRUE(std::is_sorted(got.begin(), got.end())) << topic;
  }
  EXPECT_EQ(total, 100u);
  sender.Stop(1s);
}

TEST(MqttClient, LastWillOnAnAbruptEndAndNoneOnAGoodbye) {
  Broker broker;
  ASSERT_TRUE(broker.Start());
  Relay relay(broker.port());
  Inbox inbox;
  MqttClient watcher(OptionsFor(broker.port()));
  ASSERT_TRUE(SubscribeAndProbe(watcher, inbox, "w/#", "w/probe"));

  // Each client's will has a topic of its own, so the watcher can tell whose it received.
  auto withWill = [&](const std::string& who) {
    MqttOptions options = OptionsFor(relay.port());
    options.keepAliveSeconds = 5;
    options.will = MqttMessage{"w/" + who, "offline", 1, false, "", ""};
    return options;
  };
  {
    MqttClient polite(withWill("polite"));
    std::string error;
    ASSERT_TRUE(polite.Start(&error));
    ASSERT_TRUE(polite.WaitConnected(Clock::now() + 10s));
    // An orderly stop sends a DISCONNECT, on which the broker discards the will.
    polite.Stop(1s);
  }
  MqttClient abrupt(withWill("abrupt"));
  std::string error;
  ASSERT_TRUE(abrupt.Start(&error));
  ASSERT_TRUE(abrupt.WaitConnected(Clock::now() + 10s));
  relay.Cut();  // the broker sees the connection end without a DISCONNECT
  ASSERT_TRUE(inbox.WaitCount(1, 10s));
  auto messages = inbox.Take();
  // The polite client ended first, so a will of its own would show up here as an extra message or
  // as the wrong topic.
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].topic, "w/abrupt");
  EXPECT_EQ(messages[0].payload, "offline");
}
