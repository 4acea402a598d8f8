/*
 * Gathers fixes and ranges from the callers' threads, batches them on a pusher thread and streams
 * them to browsers from the HTTP server's threads. AddFix and AddRange store under one mutex, Push
 * turns what has gathered into one text and queues it for each client, and the /events handler
 * drains its own client's queue. One condition variable serves both new batches and shutdown.
 * Start binds the port before it launches the threads; Stop ends the pusher first, then the
 * server.
 */
#include "live_view.hpp"

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <thread>

namespace ulmara_cli {

extern const char kViewPage[];

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kPushPeriod = std::chrono::milliseconds(100);
// At one batch per 100 ms, 20 batches are about two seconds of arrears.
constexpr size_t kClientBacklog = 20;  // batches a slow page may owe before the oldest go
constexpr size_t kTrail = 30;          // fixes per tag a new page starts with
constexpr size_t kMaxTags = 10000;     // tag ids come from devices: their number is capped

// The page allows nothing from elsewhere: no script, style, image or
// connection outside this server.
constexpr const char* kPagePolicy =
    "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; connect-src 'self'; "
    "img-src 'self' data:; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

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

// The blank line ends an event, so data must hold no line break. dump(-1) keeps to that: it writes
// one line and escapes breaks inside strings.
std::string Event(const char* name, const std::string& data) {
  return std::string("event: ") + name + "\ndata: " + data + "\n\n";
}

}  // namespace

struct LiveView::Impl {
  struct Client {
    std::deque<std::shared_ptr<const std::string>> pending;
  };

  httplib::Server server;
  std::thread listener, pusher;
  int port = 0;

  std::mutex lock;
  std::condition_variable changed;
  bool stopping = false;
  Json site = Json::object();
  // Gathered since the last push.
  std::map<std::string, Json> fixes;
  std::map<std::pair<std::string, std::string>, double> ranges;
  uint64_t fixCount = 0;
  // What a new page starts with: the last fixes of every tag.
  std::map<std::string, std::deque<Json>> trails;
  std::list<Client> clients;

  void Push() {
    auto last = Clock::now();
    uint64_t lastCount = 0;
    std::unique_lock guard(lock);
    while (!stopping) {
      // The predicate looks at stopping alone, so the notifications meant for the streams don't
      // cut the period short. While it waits, the lock is free for Add* and the handlers.
      changed.wait_for(guard, kPushPeriod, [&] { return stopping; });
      if (stopping) break;
      if (fixes.empty() && ranges.empty()) continue;
      Json batch;
      batch["fixes"] = Json::array();
      // The fixes can be moved out because the map is cleared below and trails holds its own
      // copies.
      for (auto& [tag, fix] : fixes) batch["fixes"].push_back(std::move(fix));
      batch["ranges"] = Json::array();
      for (const auto& [key, metres] : ranges)
        batch["ranges"].push_back({{"tag", key.first}, {"anchor", key.second}, {"d", metres}});
      fixes.clear();
      ranges.clear();
      const auto now = Clock::now();
      // A period with nothing to send leaves last alone, so the rate averages over the quiet time
      // too: 5 fixes sent 0.5 s after the previous batch give 10 per second.
      const double seconds = std::chrono::duration<double>(now - last).count();
      batch["stats"] = {{"tags", trails.size()},
                        {"fixRate", seconds > 0 ? static_cast<double>(fixCount - lastCount) / seconds : 0.0}};
      last = now;
      lastCount = fixCount;
      // The clients share one immutable text instead of a copy each. The replace handler
      // substitutes invalid UTF-8, where the default would throw, and an exception leaving this
      // thread would end the program.
      auto text = std::make_shared<const std::string>(
          Event("batch", batch.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace)));
      for (auto& client : clients) {
        client.pending.push_back(text);
        if (client.pending.size() > kClientBacklog) client.pending.pop_front();
      }
      changed.notify_all();
    }
  }

  void Serve() { server.listen_after_bind(); }

  void Routes() {
    server.Get("/", [](const httplib::Request&, httplib::Response& res) {
      res.set_header("Content-Security-Policy", kPagePolicy);
      res.set_header("X-Content-Type-Options", "nosniff");
      res.set_header("Cache-Control", "no-store");
      res.set_content(kViewPage, "text/html; charset=utf-8");
    });
    server.Get("/state", [this](const httplib::Request&, httplib::Response& res) {
      Json state;
      {
        std::lock_guard guard(lock);
        state["site"] = site;
        state["tags"] = Json::object();
        for (const auto& [tag, trail] : trails)
          if (!trail.empty()) state["tags"][tag] = trail.back();
      }
      res.set_header("Cache-Control", "no-store");
      res.set_content(state.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace), "application/json");
    });
    server.Get("/events", [this](const httplib::Request&, httplib::Response& res) {
      std::list<Client>::iterator me;
      {
        std::lock_guard guard(lock);
        // A list, because its iterators stay valid while other clients come and go; both callbacks
        // below keep this one until the stream is released.
        me = clients.emplace(clients.end());
        // The page starts with the site and the recent fixes of every tag.
        me->pending.push_back(std::make_shared<const std::string>(Event("site", site.dump())));
        Json batch;
        batch["fixes"] = Json::array();
        for (const auto& [tag, trail] : trails)
          for (const auto& fix : trail) batch["fixes"].push_back(fix);
        me->pending.push_back(std::make_shared<const std::string>(
            Event("batch", batch.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace))));
      }
      res.set_header("Cache-Control", "no-store");
      res.set_header("X-Accel-Buffering", "no");
      res.set_chunked_content_provider(
          "text/event-stream",
          [this, me](size_t, httplib::DataSink& sink) {
            std::shared_ptr<const std::string> next;
            {
              std::unique_lock guard(lock);
              // A comment now and then finds pages that went away.
              changed.wait_for(guard, std::chrono::seconds(2), [&] { return stopping || !me->pending.empty(); });
              // Returning false ends the stream. Otherwise it would keep a server thread busy and
              // Stop would wait on the listener.
              if (stopping) return false;
              if (!me->pending.empty()) {
                // The text is taken out under the lock but written after its release, so a slow
                // socket holds up neither Push nor the Add* callers.
                next = std::move(me->pending.front());
                me->pending.pop_front();
              }
            }
            if (next) return sink.write(next->data(), next->size());
            // A line that starts with a colon is a comment in an event stream and the page ignores
            // it; the write itself shows whether the connection still stands.
            static const char kKeepAlive[] = ": still here\n\n";
            return sink.write(kKeepAlive, sizeof kKeepAlive - 1);
          },
          [this, me](bool) {
            std::lock_guard guard(lock);
            clients.erase(me);
          });
    });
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
  impl_->Routes();
  // Binding here rather than on the listener thread lets a port already in use be reported to the
  // caller. bind_to_any_port returns the port it chose, or a negative number on failure.
  if (port == 0)
    impl_->port = impl_->server.bind_to_any_port(host);
  else
    impl_->port = impl_->server.bind_to_port(host, port) ? port : -1;
  if (impl_->port <= 0) {
    if (error) *error = "the live view cannot listen on " + address;
    return false;
  }
  impl_->listener = std::thread([this] { impl_->Serve(); });
  impl_->pusher = std::thread([this] { impl_->Push(); });
  return true;
}

int LiveView::Port() const { return impl_->port; }

void LiveView::Stop() {
  // Covers a Start that never ran or failed, and a second Stop such as the destructor's: a thread
  // already joined is not joinable.
  if (!impl_->listener.joinable()) return;
  {
    std::lock_guard guard(impl_->lock);
    impl_->stopping = true;
  }
  impl_->changed.notify_all();
  impl_->pusher.join();
  impl_->server.stop();
  impl_->listener.join();
}

// A page gets the site as it stands when it opens /events or asks for /state.
void LiveView::SetSite(Json site) {
  std::lock_guard guard(impl_->lock);
  impl_->site = std::move(site);
}

void LiveView::AddFix(const Json& fix) {
  const auto tag = fix.find("tag");
  if (tag == fix.end() || !tag->is_string()) return;
  std::lock_guard guard(impl_->lock);
  const std::string& id = tag->get_ref<const std::string&>();
  // At the cap a new tag is dropped while known ones keep updating. Entries of trails are not
  // removed, so the cap counts the tags seen since the view was made.
  if (impl_->trails.size() >= kMaxTags && impl_->trails.find(id) == impl_->trails.end()) return;
  impl_->fixes[id] = fix;
  auto& trail = impl_->trails[id];
  trail.push_back(fix);
  if (trail.size() > kTrail) trail.pop_front();
  ++impl_->fixCount;
}

void LiveView::AddRange(const std::string& tag, const std::string& anchor, double metres) {
  std::lock_guard guard(impl_->lock);
  // This counts tag and anchor pairs gathered since the last push, which empties the map.
  if (impl_->ranges.size() >= kMaxTags) return;
  impl_->ranges[{tag, anchor}] = metres;
}

}  // namespace ulmara_cli
