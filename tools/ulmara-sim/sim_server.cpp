#include "sim_server.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

#include "net.hpp"
#include "rate_limit.hpp"
#include "scene.hpp"
#include "session.hpp"

namespace Ulmara::sim {

namespace {

constexpr int kPollMs = 100;

/// "host:port", "[v6]:port" or "host"; false when the port is not a number.
bool SplitHostPort(const std::string& text, uint16_t defaultPort, std::string& host, uint16_t& port) {
  host = text;
  port = defaultPort;
  std::string portText;
  if (!text.empty() && text[0] == '[') {
    const size_t close = text.find(']');
    if (close == std::string::npos) return false;
    host = text.substr(1, close - 1);
    if (close + 1 < text.size()) {
      if (text[close + 1] != ':') return false;
      portText = text.substr(close + 2);
    }
  } else if (const size_t colon = text.rfind(':'); colon != std::string::npos && text.find(':') == colon) {
    host = text.substr(0, colon);
    portText = text.substr(colon + 1);
  }
  if (!portText.empty()) {
    uint64_t v = 0;
    if (!ParseNumber(portText, 65535, v)) return false;
    port = static_cast<uint16_t>(v);
  }
  return true;
}

}  // namespace

// ---- One device and its front ends ----

struct SimServer::Host {
  SimConfig config;
  QueueBudget* budget = nullptr;
  std::unique_ptr<DeviceModel> model;
  net::tSocket listenFd = net::kNoSocket;
  uint16_t port = 0;
  int ptySlave = -1;  // POSIX only
  std::string ptyPath;
  std::shared_ptr<Session> ptySession;

  mutable std::mutex mutex;
  mutable std::condition_variable clientsChanged;  // sessions grew or shrank
  std::vector<std::shared_ptr<Session>> sessions;

  std::mutex stopMutex;
  std::condition_variable stopCv;
  bool stop = false;
  std::thread eventThread;

  ~Host() { Shutdown(); }

  bool OpenPty(std::string& error) {
    net::tPty pty;
    if (!net::OpenPty(pty, error)) return false;
    ptySlave = pty.line;
    ptyPath = pty.path;
    ptySession = std::make_shared<Session>(pty.master, false, *model, *budget, config.threadStarter);
    if (!ptySession->Start()) {
      ptySession.reset();
      error = "cannot start the pseudo-terminal's threads";
      return false;
    }
    return true;
  }

  void ClosePty() {
    net::ClosePtyLine(ptySlave);
    ptySlave = -1;
  }

  void Accept() {
    Reap();  // an ended client no longer counts against the limit
    for (;;) {
      const net::tSocket fd = net::Accept(listenFd);
      if (fd == net::kNoSocket) return;
      // A full table makes room; without threads for it, a client is closed at once.
      if (Clients() >= config.maxClients && !MakeRoom()) {
        net::Close(fd);
        continue;
      }
      auto s = std::make_shared<Session>(fd, true, *model, *budget, config.threadStarter);
      if (!s->Start()) continue;
      {
        std::lock_guard lock(mutex);
        sessions.push_back(std::move(s));
      }
      clientsChanged.notify_all();
      // The event thread may be waiting for a first client.
      { std::lock_guard lock(stopMutex); }
      stopCv.notify_all();
    }
  }

  /// Closes the client that has gone longest without sending a whole frame,
  /// so that a table held by clients that send nothing (or half a frame)
  /// never locks a newcomer out; false when there is nobody to close.
  bool MakeRoom() {
    std::shared_ptr<Session> victim;
    {
      std::lock_guard lock(mutex);
      // One that ended since the last reaping makes room without closing anyone.
      auto chosen = std::find_if(sessions.begin(), sessions.end(), [](const auto& c) { return c->Ended(); });
      if (chosen == sessions.end())
        chosen = std::min_element(sessions.begin(), sessions.end(),
                                  [](const auto& a, const auto& b) { return a->LastFrame() < b->LastFrame(); });
      if (chosen == sessions.end()) return false;
      victim = std::move(*chosen);
      sessions.erase(chosen);
    }
    clientsChanged.notify_all();
    victim->Close();
    return true;  // its threads are joined when its last owner lets go, outside the lock
  }

  void Reap() {
    std::vector<std::shared_ptr<Session>> ended;
    {
      std::lock_guard lock(mutex);
      for (auto it = sessions.begin(); it != sessions.end();) {
        if ((*it)->Ended()) {
          ended.push_back(std::move(*it));
          it = sessions.erase(it);
        } else {
          ++it;
        }
      }
    }
    if (!ended.empty()) clientsChanged.notify_all();
    ended.clear();  // joins their threads outside the lock
  }

  size_t Clients() const {
    std::lock_guard lock(mutex);
    return sessions.size();
  }

  bool WaitForClients(size_t count, std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex);
    return clientsChanged.wait_for(lock, limit, [&] { return sessions.size() == count; });
  }

  /// Waits up to `seconds`; false when the host is stopping.
  bool WaitFor(double seconds) {
    std::unique_lock lock(stopMutex);
    return !stopCv.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return stop; });
  }

  /// Waits until a client is there; false when the host is stopping.
  bool WaitForClient() {
    std::unique_lock lock(stopMutex);
    stopCv.wait(lock, [&] { return stop || Clients() > 0; });
    return !stop;
  }

  struct Stream {
    std::optional<double> hz;
    uint64_t produced = 0;
    void (Scene::*append)(std::vector<uint8_t>&, double, uint8_t);
  };

  void EventLoop() {
    Scene scene(model->Identity(), config.site);
    const auto t0 = std::chrono::steady_clock::now();
    Stream streams[3] = {{config.rangingHz, 0, &Scene::AppendRanging},
                         {config.uwbHz, 0, &Scene::AppendSnifferUWB},
                         {config.bbHz, 0, &Scene::AppendSnifferBB}};
    std::vector<std::shared_ptr<Session>> targets;
    std::vector<uint8_t> batch;
    constexpr unsigned kFastBatch = 256;
    constexpr uint64_t kMaxCatchUp = 100000;
    const uint8_t checksum = model->ChecksumType();
    bool woke = false;  // from waiting for a client: the time slept owes no events
    for (;;) {
      {
        std::lock_guard lock(stopMutex);
        if (stop) return;
      }
      const double now = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      // A client that switched ranging events on gets them at 10 Hz unless a rate was set.
      if (!streams[0].hz && model->RangingEventsRequested()) {
        streams[0].hz = 10.0;
        streams[0].produced = static_cast<uint64_t>(std::floor(10.0 * now));
      }
      targets.clear();
      {
        std::lock_guard lock(mutex);
        targets = sessions;
      }
      if (ptySession) targets.push_back(ptySession);
      bool any = false, fast = false;
      double next = now + 0.1;
      batch.clear();
      for (Stream& s : streams) {
        if (!s.hz) continue;
        any = true;
        if (*s.hz <= 0) {
          fast = true;
          for (unsigned i = 0; i < kFastBatch; ++i) (scene.*s.append)(batch, now, checksum);
          continue;
        }
        const auto due = static_cast<uint64_t>(std::floor(*s.hz * now));
        // Nobody to tell, or too far behind: events of the past are not made up.
        if (targets.empty() || woke || due - s.produced > kMaxCatchUp) s.produced = due;
        for (; s.produced < due; ++s.produced) (scene.*s.append)(batch, now, checksum);
        next = std::min(next, static_cast<double>(due + 1) / *s.hz);
      }
      woke = false;
      bool taken = false;
      if (!batch.empty())
        for (const auto& t : targets) taken |= t->Offer(batch.data(), batch.size());
      if (targets.empty()) {
        // Nobody listens: sleep until someone connects (events of the past are not made up).
        if (!WaitForClient()) return;
        woke = true;
      } else if (!any) {
        if (!WaitFor(0.05)) return;
      } else if (fast) {
        // Every client is far behind: give them time to catch up.
        if (!taken && !WaitFor(0.0005)) return;
      } else if (!WaitFor(std::max(0.0, next - now))) {
        return;
      }
    }
  }

  void Shutdown() {
    {
      std::lock_guard lock(stopMutex);
      stop = true;
    }
    stopCv.notify_all();
    if (eventThread.joinable()) eventThread.join();
    std::vector<std::shared_ptr<Session>> all;
    {
      std::lock_guard lock(mutex);
      all.swap(sessions);
    }
    clientsChanged.notify_all();
    all.clear();
    ptySession.reset();
    ClosePty();
    if (listenFd != net::kNoSocket) net::Close(listenFd);
    listenFd = net::kNoSocket;
  }
};

// ---- The discovery responder ----

struct SimServer::Responder {
  net::tSocket fd = net::kNoSocket;
  uint16_t port = 0;
  uint32_t address = INADDR_ANY;      // network order; any: every interface
  unsigned ifindex = 0;               // the interface that holds `address`
  uint32_t broadcast = INADDR_NONE;   // that interface's directed broadcast, if it has one
  std::vector<DeviceModel*> devices;
  std::function<void(const std::string&)> log;
  MonotonicClock clock;
  SourceRateLimit limit;
  std::unique_ptr<TokenBucket> overall;  // what every device answers, from all senders together
  std::atomic<bool> stop{false};
  std::thread thread;

  ~Responder() {
    stop = true;
    if (thread.joinable()) thread.join();
    if (fd != net::kNoSocket) net::Close(fd);
  }

  // The socket listens on every address, because a broadcast reaches only
  // sockets bound to none; what was not sent to `address` or broadcast on
  // its interface is ignored.
  bool Open(const std::string& where, const ThreadStarter& starter, std::string& error) {
    std::string host;
    if (!SplitHostPort(where, 4010, host, port)) {
      error = "bad discovery address '" + where + "'";
      return false;
    }
    in_addr a{};
    if (::inet_pton(AF_INET, host.c_str(), &a) != 1) {
      error = "discovery address must be IPv4: '" + host + "'";
      return false;
    }
    address = a.s_addr;
    if (address != INADDR_ANY && !net::FindInterface(address, ifindex, broadcast)) {
      error = "discovery address " + host + " is not an address of this host";
      return false;
    }
    fd = net::OpenDatagram(port, port, error);
    if (fd == net::kNoSocket) {
      error = "discovery responder on " + where + ": " + error;
      return false;
    }
    if (!StartThread(starter, thread, [this] { Loop(); })) {
      error = "cannot start the discovery responder's thread";
      return false;
    }
    return true;
  }

  bool ForUs(const net::tPacketInfo& to) const {
    if (address == INADDR_ANY || to.address.s_addr == address) return true;
    const bool broadcasted =
        to.address.s_addr == INADDR_BROADCAST || (broadcast != INADDR_NONE && to.address.s_addr == broadcast);
    return broadcasted && to.ifindex == ifindex;
  }

  void Loop() {
    std::vector<uint8_t> buf(2048);
    while (!stop) {
      pollfd p{fd, POLLIN, 0};
      if (net::Poll(&p, 1, kPollMs) <= 0) continue;
      sockaddr_in from{};
      std::optional<net::tPacketInfo> to;
      const long n = net::ReceiveDatagram(fd, buf, from, to);
      if (n < 5) continue;
      if (!to || !ForUs(*to)) continue;
      // One datagram is one request, its first frame: a datagram packed
      // with requests earns no more answers than a single one.
      const auto size = std::min(static_cast<size_t>(n), buf.size());
      if ((buf[0] & 0x10) && size < 27) continue;
      const size_t len = FrameLength(buf.data());
      if (len < 5 || len > size) continue;
      if (const auto req = CheckRequest(buf.data(), len)) Handle(*req, from);
    }
  }

  uint64_t NowMs() const {
    const auto t = clock ? clock() : std::chrono::steady_clock::now();
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count());
  }

  /// Sends from `address` when one was given, so that the answer comes from where it was asked.
  void SendTo(const sockaddr_in& to, const std::vector<uint8_t>& data) const {
    net::tPacketInfo from{};
    from.address.s_addr = address;
    net::SendDatagram(fd, to, data, address != INADDR_ANY ? &from : nullptr);
  }

  void Handle(const Request& req, const sockaddr_in& from) {
    if (req.id == 0x0064) {
      // The sender's address may be forged: what one address gets is rate-limited,
      // and so is what all of them together get, however many addresses they use.
      const uint64_t now = NowMs();
      if (!limit.Allow(from.sin_addr.s_addr, now) || !overall->Allow(now)) return;
      std::vector<uint8_t> answer;
      for (DeviceModel* d : devices) {
        answer.clear();
        d->AppendDiscoveryAnswer(answer);
        SendTo(from, answer);
      }
    } else if (req.id == 0x0065) {
      for (DeviceModel* d : devices) {
        if (!d->HandleBlink(req.payload) || !log) continue;
        char line[64];
        const auto& m = d->Identity().ethernetMac;
        std::snprintf(line, sizeof line, "blink %02x:%02x:%02x:%02x:%02x:%02x count %u", m[0], m[1], m[2], m[3],
                      m[4], m[5], d->LastBlinkCount());
        log(line);
      }
    }
  }
};

// ---- SimServer ----

SimServer::SimServer() : budget_(std::make_unique<QueueBudget>(SimConfig{}.maxQueuedBytes)) {}
SimServer::~SimServer() { Stop(); }

bool SimServer::Start(const SimConfig& config, std::string* error) {
  Stop();
  std::string err;
  auto fail = [&](const std::string& message) {
    if (error != nullptr) *error = message;
    Stop();
    return false;
  };
  if (config.devices == 0) return fail("at least one device");
  budget_ = std::make_unique<QueueBudget>(config.maxQueuedBytes);
  std::array<uint8_t, 4> ip{127, 0, 0, 1};
  in_addr a{};
  if (::inet_pton(AF_INET, config.host.c_str(), &a) == 1 && a.s_addr != 0) std::memcpy(ip.data(), &a, 4);

  // Port 0: each device on a port the system picks, so that many devices
  // need no run of consecutive free ports.
  for (unsigned i = 0; i < config.devices; ++i) {
    auto h = std::make_unique<Host>();
    const uint32_t want = config.port == 0 ? 0 : uint32_t{config.port} + i;
    if (want > 65535) return fail("no port above 65535 for device " + std::to_string(i));
    h->listenFd = net::Listen(config.host, static_cast<uint16_t>(want), h->port, err);
    if (h->listenFd == net::kNoSocket) return fail(err);
    hosts_.push_back(std::move(h));
  }

  for (unsigned i = 0; i < config.devices; ++i) {
    Host& h = *hosts_[i];
    h.config = config;
    h.budget = budget_.get();
    DeviceIdentity identity = DeviceIdentity::ForIndex(i, ip);
    h.model = std::make_unique<DeviceModel>(identity, config.faults, config.checksumType, config.clock);
    if (config.pty && !h.OpenPty(err)) return fail(err);
  }
  if (!config.discovery.empty()) {
    responder_ = std::make_unique<Responder>();
    responder_->log = config.log;
    responder_->clock = config.clock;
    if (config.discoveryPerSecond == 0) return fail("at least one discovery answer a second");
    responder_->overall = std::make_unique<TokenBucket>(config.discoveryPerSecond, config.discoveryPerSecond);
    for (auto& h : hosts_) responder_->devices.push_back(h->model.get());
    if (!responder_->Open(config.discovery, config.threadStarter, err)) return fail(err);
  }
  for (unsigned i = 0; i < config.devices; ++i) {
    Host* host = hosts_[i].get();
    if (!StartThread(config.threadStarter, host->eventThread, [host] { host->EventLoop(); }))
      return fail("cannot start the event thread of device " + std::to_string(i));
  }
  acceptStop_ = false;
  if (!StartThread(config.threadStarter, acceptThread_, [this] { AcceptLoop(); }))
    return fail("cannot start the accept thread");
  return true;
}

void SimServer::AcceptLoop() {
  std::vector<pollfd> fds;
  for (auto& h : hosts_) fds.push_back({h->listenFd, POLLIN, 0});
  while (!acceptStop_) {
    for (pollfd& p : fds) p.revents = 0;
    const int r = net::Poll(fds.data(), fds.size(), kPollMs);
    for (size_t i = 0; i < fds.size(); ++i) {
      if (r > 0 && (fds[i].revents & POLLIN)) hosts_[i]->Accept();
      hosts_[i]->Reap();
    }
  }
}

void SimServer::Stop() {
  acceptStop_ = true;
  if (acceptThread_.joinable()) acceptThread_.join();
  responder_.reset();
  hosts_.clear();
}

unsigned SimServer::Devices() const { return static_cast<unsigned>(hosts_.size()); }
uint16_t SimServer::Port(unsigned device) const { return hosts_.at(device)->port; }
std::string SimServer::PtyPath(unsigned device) const { return hosts_.at(device)->ptyPath; }
uint16_t SimServer::DiscoveryPort() const { return responder_ ? responder_->port : 0; }
DeviceModel& SimServer::Device(unsigned device) { return *hosts_.at(device)->model; }
size_t SimServer::Clients(unsigned device) const { return hosts_.at(device)->Clients(); }
bool SimServer::WaitForClients(size_t count, std::chrono::milliseconds limit, unsigned device) const {
  return hosts_.at(device)->WaitForClients(count, limit);
}

}  // namespace Ulmara::sim
