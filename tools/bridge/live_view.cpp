#include "live_view.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string_view>
#include <thread>
#include <vector>

namespace ulmara_cli {

extern const char kViewPage[];

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kPushPeriod = std::chrono::milliseconds(100);
constexpr size_t kClientBacklog = 20;  // batches a slow page may owe before the oldest go
constexpr size_t kTrail = 30;          // fixes per tag a new page starts with
constexpr size_t kMaxTags = 10000;     // tag ids come from devices: their number is capped
// Every connection is served by the one thread below; these bound what a
// client that never finishes its request, or never reads, can hold (and
// kMaxConnections how many there are).
constexpr size_t kMaxRequestHead = 8192;
constexpr auto kRequestDeadline = std::chrono::seconds(10);  // for the whole request head, however it trickles
constexpr auto kWriteStall = std::chrono::seconds(30);       // a reader that takes nothing for this long is dropped
constexpr auto kKeepAlive = std::chrono::seconds(2);         // a comment now and then finds pages that went away
// An answer is followed by the end of our side only; what the client still
// sends is read and dropped for a moment, so that its answer is not lost to
// a reset. Bounded in number and time like everything else.
constexpr size_t kMaxLingering = 64;
constexpr auto kLinger = std::chrono::seconds(1);

// The page allows nothing from elsewhere: no script, style, image or
// connection outside this server.
constexpr const char* kPagePolicy =
    "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; connect-src 'self'; "
    "img-src 'self' data:; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

// What a floor plan may do when opened by itself: an SVG is a document that
// could carry script, so it gets none, nor anything from elsewhere.
constexpr const char* kImagePolicy = "default-src 'none'; style-src 'unsafe-inline'; img-src data:; sandbox";

bool EndsWith(const std::string& name, std::string_view ending) {
  if (name.size() < ending.size()) return false;
  for (size_t i = 0; i < ending.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(name[name.size() - ending.size() + i])) != ending[i]) return false;
  return true;
}

// The content type of a floor plan, from its name, checked against its first
// bytes; null when it is none of PNG, JPEG and SVG.
const char* ImageType(const std::string& name, const std::string& bytes) {
  if (EndsWith(name, ".png")) return bytes.rfind("\x89PNG\r\n\x1a\n", 0) == 0 ? "image/png" : nullptr;
  if (EndsWith(name, ".jpg") || EndsWith(name, ".jpeg"))
    return bytes.rfind("\xff\xd8\xff", 0) == 0 ? "image/jpeg" : nullptr;
  if (EndsWith(name, ".svg")) return bytes.find("<svg") != std::string::npos ? "image/svg+xml" : nullptr;
  return nullptr;
}

bool SplitAddress(const std::string& address, std::string& host, int& port) {
  const size_t colon = address.rfind(':');
  if (colon == std::string::npos) return false;
  host = address.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) host = "0.0.0.0";
  const std::string digits = address.substr(colon + 1);
  if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos) return false;
  port = std::stoi(digits);
  return port <= 65535;
}

std::string Event(const char* name, const std::string& data) {
  return std::string("event: ") + name + "\ndata: " + data + "\n\n";
}

std::string Dumped(const LiveView::Json& j) { return j.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace); }

std::string Response(const char* status, const char* type, const std::string& body,
                     const std::string& headers = "") {
  return std::string("HTTP/1.1 ") + status + "\r\nContent-Type: " + type +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nCache-Control: no-store\r\n" + headers +
         "Connection: close\r\n\r\n" + body;
}

std::string Plain(const char* status, const std::string& text, const std::string& headers = "") {
  return Response(status, "text/plain; charset=utf-8", text + "\n", headers);
}

void NonBlocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

}  // namespace

struct LiveView::Impl {
  struct Connection {
    int fd = -1;
    Clock::time_point deadline;  // of the request head, then of the next byte taken
    std::string request;
    bool answered = false;  // the request head is in
    bool stream = false;    // /events: batches follow until the page goes
    bool finished = false;  // the whole answer is sent
    std::deque<std::shared_ptr<const std::string>> out;
    size_t sent = 0;  // of out.front()
    Clock::time_point lastWrite;
  };

  int listenFd = -1;
  int wake[2] = {-1, -1};
  std::thread server;
  int port = 0;
  std::string url;

  std::mutex lock;  // what Add* and SetSite gather; connections belong to the server's thread
  bool stopping = false;
  Json site = Json::object();
  // Gathered since the last push.
  std::map<std::string, Json> fixes;
  std::map<std::pair<std::string, std::string>, double> ranges;
  uint64_t fixCount = 0;
  // What a new page starts with: the last fixes of every tag.
  std::map<std::string, std::deque<Json>> trails;
  // Health: anchors heard since the last push, and every device's state.
  std::set<std::string> heard;
  std::map<std::string, Json> devices;
  bool devicesChanged = false;
  Json floorplan;                                  // for the page: where the image lies; null: none
  std::shared_ptr<const std::string> floorplanAnswer;  // the whole answer to /floorplan

  std::map<std::string, std::function<Reply()>, std::less<>> routes;  // set before the server starts
  bool page = true;

  std::vector<Connection> connections;
  std::vector<std::pair<int, Clock::time_point>> lingering;  // answered, our side shut
  Clock::time_point lastPush, lastBatch, acceptPaused;
  uint64_t lastCount = 0;

  ~Impl() {
    if (listenFd >= 0) close(listenFd);
    for (int fd : wake)
      if (fd >= 0) close(fd);
  }

  std::shared_ptr<const std::string> Batch(Clock::time_point now) {
    std::lock_guard guard(lock);
    if (fixes.empty() && ranges.empty() && heard.empty() && !devicesChanged) return nullptr;
    Json batch;
    batch["fixes"] = Json::array();
    for (auto& [tag, fix] : fixes) batch["fixes"].push_back(std::move(fix));
    batch["ranges"] = Json::array();
    for (const auto& [key, metres] : ranges)
      batch["ranges"].push_back({{"tag", key.first}, {"anchor", key.second}, {"d", metres}});
    fixes.clear();
    ranges.clear();
    AddHealth(batch);
    const double seconds = std::chrono::duration<double>(now - lastBatch).count();
    batch["stats"] = {{"tags", trails.size()},
                      {"fixRate", seconds > 0 ? static_cast<double>(fixCount - lastCount) / seconds : 0.0}};
    lastCount = fixCount;
    lastBatch = now;
    return std::make_shared<const std::string>(Event("batch", Dumped(batch)));
  }

  // Under `lock`: the anchors heard since the last push, and the devices' states.
  void AddHealth(Json& batch) {
    batch["heard"] = Json::array();
    for (const auto& anchor : heard) batch["heard"].push_back(anchor);
    heard.clear();
    batch["devices"] = Json::object();
    for (const auto& [name, status] : devices) batch["devices"][name] = status;
    devicesChanged = false;
  }

  // Under `lock`: the site as the page gets it.
  Json PageSite() const {
    Json s = site;
    if (!floorplan.is_null()) s["floorplan"] = floorplan;
    return s;
  }

  void Push(Clock::time_point now) {
    auto text = Batch(now);
    lastPush = now;
    if (!text) return;
    for (auto& c : connections) {
      if (!c.stream) continue;
      c.out.push_back(text);
      // A page that reads slowly loses its oldest batches, never one half written.
      if (c.out.size() > kClientBacklog) c.out.erase(c.out.begin() + (c.sent > 0 ? 1 : 0));
    }
  }

  void Answer(Connection& c) {
    c.answered = true;
    const size_t lineEnd = c.request.find_first_of("\r\n");
    const std::string line = c.request.substr(0, lineEnd);
    const size_t space = line.find(' ');
    const size_t space2 = line.find(' ', space + 1);
    if (space == std::string::npos || space2 == std::string::npos) {
      c.out.push_back(std::make_shared<const std::string>(Plain("400 Bad Request", "bad request")));
      return;
    }
    const std::string method = line.substr(0, space);
    std::string path = line.substr(space + 1, space2 - space - 1);
    path = path.substr(0, path.find('?'));
    if (method != "GET") {
      c.out.push_back(std::make_shared<const std::string>(
          Plain("405 Method Not Allowed", "this page only answers GET", "Allow: GET\r\n")));
      return;
    }
    if (const auto route = routes.find(path); route != routes.end()) {
      const Reply reply = route->second();
      c.out.push_back(
          std::make_shared<const std::string>(Response(reply.status.c_str(), reply.contentType.c_str(), reply.body)));
    } else if (!page) {
      c.out.push_back(
          std::make_shared<const std::string>(Plain("404 Not Found", "not found (no live view here: no site)")));
    } else if (path == "/") {
      c.out.push_back(std::make_shared<const std::string>(Response(
          "200 OK", "text/html; charset=utf-8", kViewPage,
          std::string("Content-Security-Policy: ") + kPagePolicy + "\r\nX-Content-Type-Options: nosniff\r\n")));
    } else if (path == "/floorplan") {
      std::shared_ptr<const std::string> answer;
      {
        std::lock_guard guard(lock);
        answer = floorplanAnswer;
      }
      c.out.push_back(answer ? answer : std::make_shared<const std::string>(Plain("404 Not Found", "no floor plan")));
    } else if (path == "/state") {
      Json state;
      {
        std::lock_guard guard(lock);
        state["site"] = PageSite();
        state["tags"] = Json::object();
        for (const auto& [tag, trail] : trails)
          if (!trail.empty()) state["tags"][tag] = trail.back();
      }
      c.out.push_back(std::make_shared<const std::string>(Response("200 OK", "application/json", Dumped(state))));
    } else if (path == "/events") {
      c.stream = true;
      c.out.push_back(std::make_shared<const std::string>(
          "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-store\r\n"
          "X-Accel-Buffering: no\r\nConnection: close\r\n\r\n"));
      // The page starts with the site and the recent fixes of every tag.
      std::lock_guard guard(lock);
      c.out.push_back(std::make_shared<const std::string>(Event("site", Dumped(PageSite()))));
      Json batch;
      batch["fixes"] = Json::array();
      for (const auto& [tag, trail] : trails)
        for (const auto& fix : trail) batch["fixes"].push_back(fix);
      batch["devices"] = Json::object();
      for (const auto& [name, status] : devices) batch["devices"][name] = status;
      c.out.push_back(std::make_shared<const std::string>(Event("batch", Dumped(batch))));
    } else {
      c.out.push_back(std::make_shared<const std::string>(Plain("404 Not Found", "not found")));
    }
  }

  // False: the connection is done with.
  bool Read(Connection& c, Clock::time_point now) {
    char buffer[4096];
    for (;;) {
      const ssize_t n = recv(c.fd, buffer, sizeof buffer, 0);
      if (n == 0) return false;
      if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
      if (c.answered) continue;  // nothing more is expected: taken and dropped
      c.request.append(buffer, static_cast<size_t>(n));
      const size_t end = c.request.find("\r\n\r\n");
      if (end == std::string::npos && c.request.find("\n\n") == std::string::npos) {
        if (c.request.size() > kMaxRequestHead) {
          c.answered = true;
          c.out.push_back(std::make_shared<const std::string>(
              Plain("431 Request Header Fields Too Large", "the request head is too long")));
        }
        continue;
      }
      Answer(c);
      c.request.clear();
      c.request.shrink_to_fit();
      c.deadline = now + kWriteStall;
      c.lastWrite = now;
    }
  }

  // False: the connection is done with.
  bool Write(Connection& c, Clock::time_point now) {
    while (!c.out.empty()) {
      const std::string& text = *c.out.front();
      const ssize_t n = send(c.fd, text.data() + c.sent, text.size() - c.sent, MSG_NOSIGNAL);
      if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
      c.deadline = now + kWriteStall;
      c.lastWrite = now;
      c.sent += static_cast<size_t>(n);
      if (c.sent < text.size()) return true;
      c.out.pop_front();
      c.sent = 0;
    }
    // A page or a refusal is followed by the end of the connection; a stream goes on.
    c.finished = c.answered && !c.stream;
    return !c.finished;
  }

  void Linger(int fd, Clock::time_point now) {
    if (lingering.size() >= kMaxLingering || shutdown(fd, SHUT_WR) != 0) {
      close(fd);
      return;
    }
    lingering.emplace_back(fd, now + kLinger);
  }

  void Accept(Clock::time_point now) {
    for (;;) {
      const int fd = accept(listenFd, nullptr, nullptr);
      if (fd < 0) {
        // Out of descriptors the listener stays readable: wait a push period
        // instead of polling it in a tight loop.
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) acceptPaused = now + kPushPeriod;
        return;
      }
      NonBlocking(fd);
      if (connections.size() >= kMaxConnections) {
        // A fresh socket's buffer takes this whole: one try, then closed.
        static const std::string busy =
            Plain("503 Service Unavailable", "too many connections to the live view; try again later",
                  "Retry-After: 5\r\n");
        [[maybe_unused]] const ssize_t sent = send(fd, busy.data(), busy.size(), MSG_NOSIGNAL);
        Linger(fd, now);
        continue;
      }
      Connection c;
      c.fd = fd;
      c.deadline = now + kRequestDeadline;
      connections.push_back(std::move(c));
    }
  }

  void Serve() {
    std::vector<pollfd> polled;
    lastPush = lastBatch = Clock::now();
    for (;;) {
      auto now = Clock::now();
      auto next = lastPush + kPushPeriod;
      polled.assign({{wake[0], POLLIN, 0}, {listenFd, static_cast<short>(now >= acceptPaused ? POLLIN : 0), 0}});
      for (const auto& [fd, until] : lingering) {
        polled.push_back({fd, POLLIN, 0});
        next = std::min(next, until);
      }
      for (auto& c : connections) {
        polled.push_back({c.fd, static_cast<short>(POLLIN | (c.out.empty() ? 0 : POLLOUT)), 0});
        next = std::min(next, c.deadline);
        if (c.stream && c.out.empty()) next = std::min(next, c.lastWrite + kKeepAlive);
      }
      const auto wait = std::chrono::ceil<std::chrono::milliseconds>(std::max(next - now, Clock::duration::zero()));
      poll(polled.data(), polled.size(), static_cast<int>(wait.count()));
      now = Clock::now();
      if (polled[0].revents != 0) {
        std::lock_guard guard(lock);
        if (stopping) break;
      }
      if (now >= lastPush + kPushPeriod) Push(now);
      // Lingering sockets end at the client's end, an error, or their time.
      size_t keptLingering = 0;
      for (size_t i = 0; i < lingering.size(); ++i) {
        auto [fd, until] = lingering[i];
        bool open = now < until;
        if (open && polled[i + 2].revents != 0) {
          char buffer[4096];
          ssize_t n;
          while ((n = recv(fd, buffer, sizeof buffer, 0)) > 0) {
          }
          open = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
        }
        if (!open) {
          close(fd);
          continue;
        }
        lingering[keptLingering++] = {fd, until};
      }
      const size_t first = 2 + lingering.size();  // polled index of connections[0]
      lingering.resize(keptLingering);
      // Connections (and lingering sockets) added below are polled from the next round on.
      const size_t count = connections.size();
      if (polled[1].revents & POLLIN) Accept(now);
      size_t kept = 0;
      for (size_t i = 0; i < connections.size(); ++i) {
        Connection& c = connections[i];
        bool alive = true;
        if (i < count) {
          const short events = polled[first + i].revents;
          if (events & (POLLIN | POLLHUP | POLLERR)) alive = Read(c, now);
          if (alive && (events & POLLOUT)) alive = Write(c, now);
        }
        if (alive && !c.out.empty() && c.answered && (i >= count || !(polled[first + i].revents & POLLOUT)))
          alive = Write(c, now);  // answered just now: most answers go out at once
        if (alive && c.stream && c.out.empty() && now >= c.lastWrite + kKeepAlive)
          c.out.push_back(std::make_shared<const std::string>(": still here\n\n"));
        if (alive && now >= c.deadline) alive = false;  // a request head that never ends, or a reader that never reads
        if (!alive) {
          if (c.finished)
            Linger(c.fd, now);
          else
            close(c.fd);
          continue;
        }
        if (kept != i) connections[kept] = std::move(c);
        ++kept;
      }
      connections.resize(kept);
    }
    for (auto& c : connections) close(c.fd);
    connections.clear();
    for (const auto& entry : lingering) close(entry.first);
    lingering.clear();
  }

  bool Listen(const std::string& host, int wanted, std::string* error) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* found = nullptr;
    if (const int rc = getaddrinfo(host.c_str(), std::to_string(wanted).c_str(), &hints, &found); rc != 0) {
      if (error) *error = gai_strerror(rc);
      return false;
    }
    int lastErrno = 0;
    for (addrinfo* a = found; a != nullptr && listenFd < 0; a = a->ai_next) {
      const int fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
      if (fd < 0) continue;
      const int one = 1;
      setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      if (bind(fd, a->ai_addr, a->ai_addrlen) == 0 && listen(fd, 128) == 0) {
        listenFd = fd;
      } else {
        lastErrno = errno;
        close(fd);
      }
    }
    freeaddrinfo(found);
    if (listenFd < 0) {
      if (error) *error = std::strerror(lastErrno);
      return false;
    }
    NonBlocking(listenFd);
    sockaddr_storage bound{};
    socklen_t size = sizeof bound;
    getsockname(listenFd, reinterpret_cast<sockaddr*>(&bound), &size);
    char text[INET6_ADDRSTRLEN] = {};
    bool any = false;
    if (bound.ss_family == AF_INET6) {
      const auto& v6 = reinterpret_cast<const sockaddr_in6&>(bound);
      inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
      port = ntohs(v6.sin6_port);
      any = IN6_IS_ADDR_UNSPECIFIED(&v6.sin6_addr);
      url = "http://[" + std::string(text) + "]:" + std::to_string(port) + "/";
    } else {
      const auto& v4 = reinterpret_cast<const sockaddr_in&>(bound);
      inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
      port = ntohs(v4.sin_port);
      any = v4.sin_addr.s_addr == htonl(INADDR_ANY);
      url = "http://" + std::string(text) + ":" + std::to_string(port) + "/";
    }
    if (any) url += " (every interface)";
    return true;
  }
};

LiveView::LiveView() : impl_(std::make_unique<Impl>()) {}

LiveView::~LiveView() { Stop(); }

bool LiveView::Start(const std::string& address, std::string* error) {
  std::string host;
  int port = 0;
  if (!SplitAddress(address, host, port)) {
    if (error) *error = "bad address for the live view \"" + address + "\" (expected HOST:PORT or :PORT)";
    return false;
  }
  std::string why;
  if (!impl_->Listen(host, port, &why)) {
    if (error) *error = "the live view cannot listen on " + address + ": " + why;
    return false;
  }
  if (pipe2(impl_->wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    if (error) *error = std::string("the live view cannot start: ") + std::strerror(errno);
    return false;
  }
  impl_->server = std::thread([this] { impl_->Serve(); });
  return true;
}

void LiveView::Route(std::string path, std::function<Reply()> answer) {
  impl_->routes[std::move(path)] = std::move(answer);
}

void LiveView::WithoutPage() { impl_->page = false; }

int LiveView::Port() const { return impl_->port; }

const std::string& LiveView::Url() const { return impl_->url; }

void LiveView::Stop() {
  if (!impl_->server.joinable()) return;
  {
    std::lock_guard guard(impl_->lock);
    impl_->stopping = true;
  }
  [[maybe_unused]] const ssize_t n = write(impl_->wake[1], "x", 1);
  impl_->server.join();
}

void LiveView::SetSite(Json site) {
  std::lock_guard guard(impl_->lock);
  impl_->site = std::move(site);
}

void LiveView::AddFix(const Json& fix) {
  const auto tag = fix.find("tag");
  if (tag == fix.end() || !tag->is_string()) return;
  std::lock_guard guard(impl_->lock);
  const std::string& id = tag->get_ref<const std::string&>();
  if (impl_->trails.size() >= kMaxTags && impl_->trails.find(id) == impl_->trails.end()) return;
  impl_->fixes[id] = fix;
  auto& trail = impl_->trails[id];
  trail.push_back(fix);
  if (trail.size() > kTrail) trail.pop_front();
  ++impl_->fixCount;
}

void LiveView::AddRange(const std::string& tag, const std::string& anchor, double metres) {
  std::lock_guard guard(impl_->lock);
  if (impl_->heard.size() < kMaxTags) impl_->heard.insert(anchor);
  if (impl_->ranges.size() >= kMaxTags) return;
  impl_->ranges[{tag, anchor}] = metres;
}

void LiveView::Heard(const std::string& anchor) {
  std::lock_guard guard(impl_->lock);
  if (impl_->heard.size() < kMaxTags) impl_->heard.insert(anchor);
}

void LiveView::SetDevice(const std::string& name, bool online, const std::string& reason) {
  std::lock_guard guard(impl_->lock);
  if (impl_->devices.size() >= kMaxTags && impl_->devices.find(name) == impl_->devices.end()) return;
  impl_->devices[name] = {{"state", online ? "online" : "offline"}, {"reason", reason}};
  impl_->devicesChanged = true;
}

bool LiveView::SetFloorplan(std::string image, const std::string& name, std::array<double, 2> origin,
                            double metresPerPixel, std::string* error) {
  if (image.size() > kMaxFloorplanBytes) {
    if (error) *error = "the floor plan " + name + " is larger than " + std::to_string(kMaxFloorplanBytes >> 20) + " MiB";
    return false;
  }
  const char* type = ImageType(name, image);
  if (type == nullptr) {
    if (error) *error = "the floor plan " + name + " is not a PNG, JPEG or SVG image (by its name and its first bytes)";
    return false;
  }
  auto answer = std::make_shared<const std::string>(
      Response("200 OK", type, image,
               std::string("Content-Security-Policy: ") + kImagePolicy + "\r\nX-Content-Type-Options: nosniff\r\n"));
  std::lock_guard guard(impl_->lock);
  impl_->floorplanAnswer = std::move(answer);
  impl_->floorplan = {{"url", "floorplan"}, {"origin", {origin[0], origin[1]}}, {"metresPerPixel", metresPerPixel}};
  return true;
}

}  // namespace ulmara_cli
