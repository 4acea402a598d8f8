#include "mqtt_client.hpp"

#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include "bounded_queue.hpp"
#include "host_text.hpp"
#include "input_file.hpp"

namespace ulmara_cli {

using Clock = std::chrono::steady_clock;

std::optional<MqttUrl> ParseMqttUrl(std::string_view text, std::string* error) {
  auto fail = [&](const std::string& why) -> std::optional<MqttUrl> {
    if (error) *error = "bad broker address \"" + std::string(text) + "\": " + why;
    return std::nullopt;
  };
  MqttUrl url;
  std::string_view rest;
  if (text.starts_with("mqtt://")) {
    rest = text.substr(7);
  } else if (text.starts_with("mqtts://")) {
    url.tls = true;
    url.port = 8883;
    rest = text.substr(8);
  } else {
    return fail("expected mqtt://HOST[:PORT] or mqtts://HOST[:PORT]");
  }
  if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  std::string_view port;
  if (rest.starts_with("[")) {
    const size_t close = rest.find(']');
    if (close == std::string_view::npos) return fail("missing ]");
    url.host = std::string(rest.substr(1, close - 1));
    rest = rest.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return fail("expected :PORT after ]");
      port = rest.substr(1);
    }
  } else {
    const size_t colon = rest.find(':');
    url.host = std::string(rest.substr(0, colon));
    if (colon != std::string_view::npos) port = rest.substr(colon + 1);
  }
  if (url.host.empty()) return fail("no host");
  if (url.host.find_first_of("/@?# ") != std::string::npos) return fail("unexpected character in the host");
  if (!port.empty() || rest.ends_with(":")) {
    int value = 0;
    for (char c : port) {
      if (c < '0' || c > '9' || value > 65535) return fail("bad port");
      value = value * 10 + (c - '0');
    }
    if (port.empty() || value == 0 || value > 65535) return fail("bad port");
    url.port = value;
  }
  return url;
}

bool LoadMqttCredentials(const std::string& file, std::optional<MqttCredentials>& credentials, std::string* error) {
  credentials.reset();
  if (file.empty()) {
    const auto user = EnvironmentValue("ULMARA_MQTT_USER");
    const auto password = EnvironmentValue("ULMARA_MQTT_PASSWORD");
    if (!user && !password) return true;
    credentials = MqttCredentials{user.value_or(""), password.value_or("")};
    return true;
  }
  // The file's content is a secret: no message quotes it.
  auto refuse = [&](const std::string& why) {
    if (error) *error = "the credentials file " + file + " " + why;
    return false;
  };
  MqttCredentials c;
  try {
    InputFile in(file, input_kinds::kCredentials);
    const bool user = in.ReadLine(c.user);
    const bool password = user && in.ReadLine(c.password);
    for (std::string rest; in.ReadLine(rest);)
      if (rest.find_first_not_of(" \t\r") != std::string::npos) return refuse("holds more than two lines");
    for (std::string* text : {&c.user, &c.password})
      if (!text->empty() && text->back() == '\r') text->pop_back();
    if (c.user.empty()) return refuse("holds no user name on its first line");
    if (!password || c.password.empty()) return refuse("holds no password on its second line");
    for (const std::string* text : {&c.user, &c.password})
      for (unsigned char ch : *text)
        if ((ch < 0x20 && ch != '\t') || ch == 0x7F) return refuse("holds a control character");
  } catch (const InputError& e) {
    if (error) *error = e.what();
    return false;
  }
  credentials = std::move(c);
  return true;
}

namespace {

std::once_flag g_libraryInit;

std::string ReasonText(int rc) {
  if (rc == MOSQ_ERR_ERRNO) return std::string("system error: ") + std::strerror(errno);
  return mosquitto_strerror(rc);
}

}  // namespace

struct MqttClient::Impl {
  MqttOptions options;
  mosquitto* mosq = nullptr;
  int wake = -1;  // eventfd: the network thread's poll ends when it is written

  MessageHandler onMessage;
  ConnectHandler onConnect;
  DisconnectHandler onDisconnect;
  LostHandler onLost;

  // The one hand-off: Publish pushes onto `queue` from any thread; the
  // network thread pops and gives the messages to libmosquitto. A message's
  // buffers are kept for the next one through `spare`, so that in steady
  // state nothing is allocated per message.
  std::unique_ptr<BoundedQueue<MqttMessage>> queue, spare;
  // Set by the network thread just before it sleeps waiting for messages,
  // so that Publish writes the eventfd once per batch, not per message.
  std::atomic<bool> asleep{false};
  std::atomic<bool> stopping{false};  // Stop() is draining: Publish takes nothing more
  std::atomic<bool> stopNow{false};
  std::atomic<bool> quit{false};

  mutable std::mutex lock;
  mutable std::condition_variable changed;  // the waiters and the network thread's back-off
  std::vector<std::pair<std::string, int>> subscriptions;
  bool connected = false;
  bool v5 = false;
  mutable std::atomic<unsigned> waiters{0};  // threads in WaitIdle, WaitConnected or Stop

  // Counters: any thread reads them; Publish and the network thread write them.
  std::atomic<uint64_t> queued{0}, published{0}, confirmed{0}, dropped{0}, lost{0}, received{0}, connects{0},
      disconnects{0};
  // Popped and not confirmed, including those a connection that broke under
  // them sent back (`retrying` of them, in `retry`, the network thread's own).
  std::atomic<size_t> outstanding{0}, retrying{0};

  // ---- the network thread's own ----
  std::vector<MqttMessage*> retry;  // first in line at the next connection, in order
  // QoS of each message id handed to libmosquitto and not confirmed (-1: none).
  std::vector<int8_t> inFlight = std::vector<int8_t>(65536, -1);
  bool linkUp = false;        // a copy of `connected`
  uint64_t generation = 0;    // connections made so far
  uint64_t refusedIn = ~uint64_t{0};  // the connection whose publish said "not connected"
  std::string refusal;        // why the broker refused the last attempt

  std::thread network;

  ~Impl() {
    for (auto* q : {queue.get(), spare.get()})
      if (q)
        while (MqttMessage* m = q->TryPop()) delete m;
    for (MqttMessage* m : retry) delete m;
  }

  void Wake() {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake, &one, sizeof one);
  }

  // The queue first: a message leaves it only once counted in `outstanding`.
  bool Idle() const { return queue->Size() == 0 && outstanding == 0; }

  // From the network thread: the lock is taken so that a waiter between its
  // check and its sleep cannot miss the news.
  void NotifyWaiters() {
    if (waiters == 0) return;
    { std::lock_guard guard(lock); }
    changed.notify_all();
  }

  MqttMessage* Blank() {
    MqttMessage* m = spare->TryPop();
    return m ? m : new MqttMessage;
  }
  void Recycle(MqttMessage* m) {
    // A rare large answer does not stay allocated for the events after it.
    constexpr size_t kKeep = 64 * 1024;
    if (m->payload.capacity() > kKeep) m->payload = std::string();
    if (m->correlationData.capacity() > kKeep) m->correlationData = std::string();
    if (!spare->TryPush(m)) delete m;
  }

  void Enqueue(MqttMessage* m) {
    ++queued;
    while (!queue->TryPush(m)) {
      // Full: the freshest data is worth more than the oldest.
      if (MqttMessage* oldest = queue->TryPop()) {
        ++dropped;
        Recycle(oldest);
      }
    }
    // Pairs with the network thread's store of `asleep` and its look at the
    // queue (both seq_cst): one of the two sees the other.
    if (asleep.load(std::memory_order_seq_cst) && asleep.exchange(false)) Wake();
  }

  // ---- libmosquitto callbacks (network thread) ----
  static void ConnectCallback(mosquitto*, void* self, int rc, int, const mosquitto_property*) {
    static_cast<Impl*>(self)->Connected(rc);
  }
  static void PublishCallback(mosquitto*, void* self, int mid, int, const mosquitto_property*) {
    static_cast<Impl*>(self)->Confirmed(mid);
  }
  static void MessageCallback(mosquitto*, void* self, const mosquitto_message* m, const mosquitto_property* props) {
    static_cast<Impl*>(self)->Received(m, props);
  }

  void Connected(int rc) {
    if (rc != 0) {
      // A broker that does not speak MQTT 5 refuses the protocol version
      // (3.1.1 code 1, MQTT 5 reason 132); the next attempt asks for 3.1.1.
      if (options.v5 && (rc == 1 || rc == MQTT_RC_UNSUPPORTED_PROTOCOL_VERSION)) {
        options.v5 = false;
        mosquitto_int_option(mosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
      }
      refusal = std::string("refused: ") + (options.v5 ? mosquitto_reason_string(rc) : mosquitto_connack_string(rc));
      return;
    }
    std::vector<std::pair<std::string, int>> subs;
    {
      std::lock_guard guard(lock);
      subs = subscriptions;
    }
    const bool agreedV5 = options.v5;
    for (const auto& [pattern, qos] : subs)
      mosquitto_subscribe_v5(mosq, nullptr, pattern.c_str(), qos, agreedV5 ? MQTT_SUB_OPT_RETAIN_AS_PUBLISHED : 0,
                             nullptr);
    if (onConnect) onConnect(agreedV5);
    {
      std::lock_guard guard(lock);
      connected = true;
      v5 = agreedV5;
    }
    linkUp = true;
    ++generation;
    ++connects;
    changed.notify_all();
  }

  void Confirmed(int mid) {
    if (mid < 0 || mid >= static_cast<int>(inFlight.size()) || inFlight[static_cast<size_t>(mid)] < 0) return;
    inFlight[static_cast<size_t>(mid)] = -1;
    ++confirmed;
    --outstanding;
  }

  void Received(const mosquitto_message* m, const mosquitto_property* props) {
    MqttMessage message;
    message.topic = m->topic ? m->topic : "";
    if (m->payload != nullptr && m->payloadlen > 0)
      message.payload.assign(static_cast<const char*>(m->payload), static_cast<size_t>(m->payloadlen));
    message.qos = m->qos;
    message.retain = m->retain;
    char* topic = nullptr;
    if (mosquitto_property_read_string(props, MQTT_PROP_RESPONSE_TOPIC, &topic, false) != nullptr && topic) {
      message.responseTopic = topic;
      std::free(topic);
    }
    void* data = nullptr;
    uint16_t length = 0;
    if (mosquitto_property_read_binary(props, MQTT_PROP_CORRELATION_DATA, &data, &length, false) != nullptr && data) {
      message.correlationData.assign(static_cast<const char*>(data), length);
      std::free(data);
    }
    ++received;
    if (onMessage) onMessage(message);
  }

  // The connection broke or an attempt failed.
  void Lost(const std::string& reason, std::chrono::milliseconds retryIn) {
    const bool was = linkUp;
    linkUp = false;
    {
      std::lock_guard guard(lock);
      connected = false;
    }
    // libmosquitto forgets the QoS 0 packets it had not written; QoS 1 ones
    // it sends again after the reconnection.
    for (int8_t& qos : inFlight) {
      if (qos == 0) {
        qos = -1;
        ++lost;
        --outstanding;
      }
    }
    if (was) ++disconnects;
    changed.notify_all();
    if (stopNow) return;
    const std::string what = (was ? "connection lost: " : "connection failed: ") + reason;
    if (onDisconnect) onDisconnect(what);
    if (onLost) onLost(what, was, retryIn);
  }

  bool CanPublish() const {
    return linkUp && generation != refusedIn && !stopNow && outstanding - retry.size() < options.inflight;
  }

  // Hands waiting messages to libmosquitto while the window has room: those
  // sent back by a broken connection first, then the queue, in order.
  void PublishWaiting() {
    constexpr size_t kBatch = 256;  // then the socket is written before more
    const bool useV5 = options.v5;
    for (size_t n = 0; n < kBatch && CanPublish(); ++n) {
      MqttMessage* m = nullptr;
      if (!retry.empty()) {
        m = retry.front();  // still counted in `outstanding`
        retry.erase(retry.begin());
        --retrying;
      } else {
        // Counted before it leaves the queue, so that Idle() never sees a
        // message in neither.
        ++outstanding;
        if ((m = queue->TryPop()) == nullptr) {
          --outstanding;
          return;
        }
      }
      mosquitto_property* props = nullptr;
      if (useV5) {
        if (!m->responseTopic.empty())
          mosquitto_property_add_string(&props, MQTT_PROP_RESPONSE_TOPIC, m->responseTopic.c_str());
        if (!m->correlationData.empty())
          mosquitto_property_add_binary(&props, MQTT_PROP_CORRELATION_DATA, m->correlationData.data(),
                                        static_cast<uint16_t>(std::min<size_t>(m->correlationData.size(), 65535)));
      }
      int mid = 0;
      const int rc = mosquitto_publish_v5(mosq, &mid, m->topic.c_str(), static_cast<int>(m->payload.size()),
                                          m->payload.data(), m->qos, m->retain, props);
      mosquitto_property_free_all(&props);
      if (rc == MOSQ_ERR_NO_CONN) {
        // The connection broke before the network thread saw it: the
        // message waits first in line for the next connection.
        retry.insert(retry.begin(), m);
        ++retrying;
        refusedIn = generation;
        return;
      }
      if (rc == MOSQ_ERR_SUCCESS) {
        ++published;
        if (mid >= 0 && mid < static_cast<int>(inFlight.size()))
          inFlight[static_cast<size_t>(mid)] = static_cast<int8_t>(m->qos);
        else
          --outstanding;  // no id to be confirmed by
      } else {
        ++dropped;  // refused by libmosquitto (too large, no memory)
        --outstanding;
      }
      Recycle(m);
    }
  }

  // ---- the network thread ----
  void RunNetwork() {
    std::mt19937 random(std::random_device{}());
    auto delay = options.reconnectMin;
    // Picked when the connection is lost, so that the handler can say it.
    std::chrono::milliseconds wait{0};
    auto pickWait = [&] {
      std::uniform_int_distribution<long> pick(delay.count() / 2, delay.count());
      return std::chrono::milliseconds(pick(random));
    };
    bool first = true;
    bool up = false;  // a socket exists (connecting or connected)
    while (!quit) {
      if (!up) {
        if (!first) {
          // Back-off with jitter: many bridges that lost one broker do not
          // all come back in the same millisecond.
          std::unique_lock guard(lock);
          changed.wait_for(guard, wait, [&] { return quit.load(); });
          if (quit) break;
          delay = std::min(delay * 2, options.reconnectMax);
        }
        const int rc = first ? mosquitto_connect_async(mosq, options.url.host.c_str(), options.url.port,
                                                       options.keepAliveSeconds)
                             : mosquitto_reconnect_async(mosq);
        first = false;
        if (rc != MOSQ_ERR_SUCCESS) {
          wait = pickWait();
          Lost(ReasonText(rc), wait);
          continue;
        }
        up = true;
        refusal.clear();
      }
      const size_t before = outstanding;
      PublishWaiting();
      // Asleep only when it would take messages: Publish then wakes it once.
      int timeout = 1000;
      if (CanPublish()) {
        asleep.store(true, std::memory_order_seq_cst);
        if (queue->Size() != 0 || !retry.empty()) {
          asleep.store(false, std::memory_order_relaxed);
          timeout = 0;
        }
      }
      const int sock = mosquitto_socket(mosq);
      pollfd fds[2] = {{wake, POLLIN, 0}, {sock, static_cast<short>(POLLIN | (mosquitto_want_write(mosq) ? POLLOUT : 0)), 0}};
      const int n = ::poll(fds, sock >= 0 ? 2 : 1, timeout);
      asleep.store(false, std::memory_order_relaxed);
      if (n > 0 && (fds[0].revents & POLLIN)) {
        uint64_t value = 0;
        [[maybe_unused]] ssize_t r = ::read(wake, &value, sizeof value);
      }
      int rc = MOSQ_ERR_SUCCESS;
      if (sock < 0) {
        rc = MOSQ_ERR_NO_CONN;
      } else {
        if (n > 0 && (fds[1].revents & (POLLIN | POLLERR | POLLHUP))) {
          // libmosquitto reads one packet per call: read on while bytes wait,
          // so that a burst costs one wake-up, not one per message.
          int waiting = 0;
          for (int packets = 0; packets < 256; ++packets) {
            rc = mosquitto_loop_read(mosq, 1);
            if (rc != MOSQ_ERR_SUCCESS || mosquitto_socket(mosq) < 0) break;
            if (::ioctl(mosquitto_socket(mosq), FIONREAD, &waiting) != 0 || waiting <= 0) break;
          }
        }
        if (rc == MOSQ_ERR_SUCCESS && mosquitto_socket(mosq) >= 0 && mosquitto_want_write(mosq))
          rc = mosquitto_loop_write(mosq, 16);
        if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_loop_misc(mosq);
        if (rc == MOSQ_ERR_SUCCESS && mosquitto_socket(mosq) < 0) rc = MOSQ_ERR_NO_CONN;
      }
      if (rc != MOSQ_ERR_SUCCESS) {
        up = false;
        if (quit) break;
        wait = pickWait();
        Lost(!refusal.empty() ? refusal : ReasonText(rc), wait);
        NotifyWaiters();
        continue;
      }
      if (linkUp) delay = options.reconnectMin;
      if (outstanding != before || Idle()) NotifyWaiters();
    }
  }
};

MqttClient::MqttClient(MqttOptions options) : impl_(std::make_shared<Impl>()) {
  impl_->options = std::move(options);
  if (impl_->options.inflight == 0) impl_->options.inflight = 1;
  // Cells for the whole bound (16 bytes each); messages only for what waits.
  impl_->queue = std::make_unique<BoundedQueue<MqttMessage>>(std::max<size_t>(impl_->options.queueLimit, 1));
  impl_->spare = std::make_unique<BoundedQueue<MqttMessage>>(std::min<size_t>(impl_->options.queueLimit + 1, 1024));
}

MqttClient::~MqttClient() { Stop(std::chrono::milliseconds(0)); }

void MqttClient::OnMessage(MessageHandler handler) { impl_->onMessage = std::move(handler); }
void MqttClient::OnConnect(ConnectHandler handler) { impl_->onConnect = std::move(handler); }
void MqttClient::OnDisconnect(DisconnectHandler handler) { impl_->onDisconnect = std::move(handler); }
void MqttClient::OnLost(LostHandler handler) { impl_->onLost = std::move(handler); }

void MqttClient::Subscribe(std::string pattern, int qos) {
  bool now = false, v5 = false;
  {
    std::lock_guard guard(impl_->lock);
    impl_->subscriptions.emplace_back(pattern, qos);
    now = impl_->connected;
    v5 = impl_->v5;
  }
  if (now && impl_->mosq)
    mosquitto_subscribe_v5(impl_->mosq, nullptr, pattern.c_str(), qos, v5 ? MQTT_SUB_OPT_RETAIN_AS_PUBLISHED : 0,
                           nullptr);
}

bool MqttClient::Start(std::string* error) {
  Impl& d = *impl_;
  std::call_once(g_libraryInit, [] { mosquitto_lib_init(); });
  auto fail = [&](const std::string& why) {
    if (error) *error = why;
    if (d.mosq) mosquitto_destroy(d.mosq);
    d.mosq = nullptr;
    return false;
  };
  d.mosq = mosquitto_new(d.options.clientId.empty() ? nullptr : d.options.clientId.c_str(), true, &d);
  if (d.mosq == nullptr) return fail("cannot make an MQTT client");
  mosquitto_threaded_set(d.mosq, true);
  // Events are small and wanted now: no waiting for the previous one's acknowledgement.
  mosquitto_int_option(d.mosq, MOSQ_OPT_TCP_NODELAY, 1);
  mosquitto_int_option(d.mosq, MOSQ_OPT_PROTOCOL_VERSION, d.options.v5 ? MQTT_PROTOCOL_V5 : MQTT_PROTOCOL_V311);
  mosquitto_connect_v5_callback_set(d.mosq, &Impl::ConnectCallback);
  mosquitto_publish_v5_callback_set(d.mosq, &Impl::PublishCallback);
  mosquitto_message_v5_callback_set(d.mosq, &Impl::MessageCallback);
  if (d.options.credentials &&
      mosquitto_username_pw_set(d.mosq, d.options.credentials->user.c_str(),
                                d.options.credentials->password.c_str()) != MOSQ_ERR_SUCCESS)
    return fail("cannot set the MQTT user name");
  if (d.options.url.tls) {
    const char* caFile = d.options.caFile.empty() ? nullptr : d.options.caFile.c_str();
    const char* caPath = d.options.caPath.empty() ? nullptr : d.options.caPath.c_str();
    // Without an explicit trust anchor, the system's certificate store.
    if (caFile == nullptr && caPath == nullptr) caPath = "/etc/ssl/certs";
    const int rc = mosquitto_tls_set(d.mosq, caFile, caPath, d.options.certFile.empty() ? nullptr : d.options.certFile.c_str(),
                                     d.options.keyFile.empty() ? nullptr : d.options.keyFile.c_str(), nullptr);
    if (rc != MOSQ_ERR_SUCCESS) return fail("TLS settings refused: " + ReasonText(rc));
    // The broker's certificate must name the host we asked for.
    mosquitto_tls_insecure_set(d.mosq, false);
  }
  if (d.options.will) {
    const MqttMessage& w = *d.options.will;
    if (mosquitto_will_set_v5(d.mosq, w.topic.c_str(), static_cast<int>(w.payload.size()), w.payload.data(), w.qos,
                              w.retain, nullptr) != MOSQ_ERR_SUCCESS)
      return fail("bad last-will topic " + w.topic);
  }
  d.wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (d.wake < 0) return fail("cannot make a wake-up descriptor");
  d.network = std::thread([&d] { d.RunNetwork(); });
  return true;
}

void MqttClient::Stop(std::chrono::milliseconds drain) {
  Impl& d = *impl_;
  if (!d.network.joinable()) return;
  d.stopping = true;
  {
    std::unique_lock guard(d.lock);
    ++d.waiters;
    d.changed.wait_until(guard, Clock::now() + drain, [&] { return d.Idle(); });
    --d.waiters;
  }
  d.stopNow = true;
  // A clean goodbye, so the broker does not publish the will.
  mosquitto_disconnect(d.mosq);
  d.Wake();
  const auto deadline = Clock::now() + std::chrono::milliseconds(500);
  while (mosquitto_socket(d.mosq) >= 0 && Clock::now() < deadline) std::this_thread::yield();
  {
    std::lock_guard guard(d.lock);
    d.quit = true;
  }
  d.changed.notify_all();
  d.Wake();
  d.network.join();
  mosquitto_destroy(d.mosq);
  d.mosq = nullptr;
  ::close(d.wake);
  d.wake = -1;
}

void MqttClient::Publish(MqttMessage message) {
  Impl& d = *impl_;
  if (d.stopping) return;
  MqttMessage* m = d.Blank();
  *m = std::move(message);
  d.Enqueue(m);
}

void MqttClient::Publish(std::string_view topic, std::string_view payload, int qos, bool retain) {
  Impl& d = *impl_;
  if (d.stopping) return;
  MqttMessage* m = d.Blank();
  // Grown with room to spare: the next text, a few digits longer, still fits.
  auto fill = [](std::string& into, std::string_view text) {
    if (into.capacity() < text.size()) into.reserve(text.size() + text.size() / 2);
    into.assign(text);
  };
  fill(m->topic, topic);
  fill(m->payload, payload);
  m->qos = qos;
  m->retain = retain;
  m->responseTopic.clear();
  m->correlationData.clear();
  d.Enqueue(m);
}

bool MqttClient::Connected() const {
  std::lock_guard guard(impl_->lock);
  return impl_->connected;
}

bool MqttClient::V5() const {
  std::lock_guard guard(impl_->lock);
  return impl_->connected && impl_->v5;
}

MqttStatistics MqttClient::Statistics() const {
  const Impl& d = *impl_;
  MqttStatistics s;
  s.queued = d.queued;
  s.published = d.published;
  s.confirmed = d.confirmed;
  s.dropped = d.dropped;
  s.lost = d.lost;
  s.received = d.received;
  s.connects = d.connects;
  s.disconnects = d.disconnects;
  s.backlog = d.queue->Size() + d.retrying;
  return s;
}

bool MqttClient::WaitConnected(Clock::time_point deadline, bool connected) const {
  std::unique_lock guard(impl_->lock);
  ++impl_->waiters;
  const bool done = impl_->changed.wait_until(guard, deadline, [&] { return impl_->connected == connected; });
  --impl_->waiters;
  return done;
}

bool MqttClient::WaitIdle(Clock::time_point deadline) const {
  std::unique_lock guard(impl_->lock);
  ++impl_->waiters;
  const bool done = impl_->changed.wait_until(guard, deadline, [&] { return impl_->Idle(); });
  --impl_->waiters;
  return done;
}

}  // namespace ulmara_cli
