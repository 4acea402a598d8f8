// The link over Ulmarion: a connector thread that connects and reconnects,
// and a caller thread that sends one queued command at a time (Ulmarion
// routes answers by id alone, so one call per device is in flight).
#include "device_link.hpp"

#include <netdb.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <random>
#include <thread>

#include "session.hpp"
#include "target.hpp"
#include "ulmara/ulmara.hpp"

namespace ulmara_cli {

using namespace Ulmara;

Json CallError(const std::string& message, int exitCode) { return Json{{"error", message}, {"exit", exitCode}}; }

namespace {

std::string ConnectError(int32_t error, tTVLErrorCode code) {
  std::string text = error < 0 ? gai_strerror(error) : error > 0 ? std::strerror(error) : "no system error";
  return text + " (" + NameOf(code) + ")";
}

class UlmarionLink final : public DeviceLink {
 public:
  UlmarionLink(tCommunicationConfig config, const LinkOptions& options, size_t callQueue)
      : _config(std::move(config)), _options(options), _callQueue(callQueue) {}
  ~UlmarionLink() override { Stop(); }

  void Start(LinkHandlers handlers) override {
    _handlers = std::move(handlers);
    if (_handlers.ranging)
      _node.SetEventHandlerRangingData([this](Ulmarion*, const tRangingData& r) { _handlers.ranging(r); });
    if (_handlers.uwb)
      _node.SetEventHandlerSnifferDataUWB(
          [this](Ulmarion*, tTVLResultFlag flag, std::vector<uint8_t> raw, const tSnifferDataUWB& record) {
            _handlers.uwb(flag, raw, record);
          });
    if (_handlers.bb)
      _node.SetEventHandlerSnifferDataBB(
          [this](Ulmarion*, tTVLResultFlag flag, std::vector<uint8_t> raw) { _handlers.bb(flag, raw); });
    // Runs on the thread that closes the port; it only says so.
    _node.SetEventHandlerPortClosed([this](Ulmarion*) {
      {
        std::lock_guard guard(_lock);
        _online = false;
      }
      _changed.notify_all();
    });
    _connector = std::thread([this] { Connect(); });
    _caller = std::thread([this] { Serve(); });
  }

  void Stop() override {
    {
      std::lock_guard guard(_lock);
      if (_stop) return;
      _stop = true;
    }
    _changed.notify_all();
    if (_connector.joinable()) _connector.join();
    if (_caller.joinable()) _caller.join();
    std::deque<Pending> left;
    {
      std::lock_guard guard(_lock);
      left.swap(_calls);
    }
    for (auto& call : left) call.done(CallError("the bridge is stopping", kExitConnection));
  }

  void Call(const CommandEntry& entry, Args args, std::optional<tRelay> relay, double timeout, Done done) override {
    {
      std::lock_guard guard(_lock);
      if (!_stop && _calls.size() < _callQueue) {
        _calls.push_back({&entry, std::move(args), relay, timeout, std::move(done)});
        _changed.notify_all();
        return;
      }
    }
    done(CallError("too many calls waiting for this device", kExitNotSent));
  }

 private:
  struct Pending {
    const CommandEntry* entry;
    Args args;
    std::optional<tRelay> relay;
    double timeout;
    Done done;
  };

  void Connect() {
    std::mt19937 random(std::random_device{}());
    auto delay = _options.reconnectMin;
    std::string lastReason;
    for (;;) {
      int32_t error = 0;
      tTVLErrorCode code;
      {
        std::lock_guard node(_nodeLock);
        code = _node.ConnectNodeEx(&_config, error);
      }
      std::unique_lock guard(_lock);
      if (_stop) break;
      if (code == TVLEC_NoError) {
        _online = true;
        guard.unlock();
        _handlers.state(true, "connected");
        lastReason.clear();
        delay = _options.reconnectMin;
        guard.lock();
        _changed.wait(guard, [&] { return _stop || !_online; });
        if (_stop) break;
        guard.unlock();
        _handlers.state(false, "the device closed the connection");
        guard.lock();
      } else {
        const std::string reason = "cannot connect: " + ConnectError(error, code);
        if (reason != lastReason) {
          guard.unlock();
          _handlers.state(false, reason);
          guard.lock();
          lastReason = reason;
        }
      }
      std::uniform_int_distribution<long> pick(delay.count() / 2, delay.count());
      _changed.wait_for(guard, std::chrono::milliseconds(pick(random)), [&] { return _stop; });
      if (_stop) break;
      delay = std::min(delay * 2, _options.reconnectMax);
    }
    std::lock_guard node(_nodeLock);
    _node.DisconnectNode();
  }

  void Serve() {
    for (;;) {
      Pending call;
      {
        std::unique_lock guard(_lock);
        _changed.wait(guard, [&] { return _stop || !_calls.empty(); });
        if (_stop) return;
        call = std::move(_calls.front());
        _calls.pop_front();
      }
      call.done(Run(call));
    }
  }

  // One call: parsed first, so that a malformed one is never sent.
  Json Run(const Pending& call) {
    Sender send;
    try {
      send = call.entry->parse(call.args);
    } catch (const UsageError& e) {
      return CallError(e.what(), kExitUsage);
    }
    struct Answer {
      std::mutex lock;
      std::optional<Json> object;
    };
    auto answer = std::make_shared<Answer>();
    call.entry->install(_node, [this, answer](tTVLResultFlag, Shown shown) {
      {
        std::lock_guard guard(answer->lock);
        if (answer->object) return;  // the first answer counts
        answer->object = std::move(shown.object);
      }
      std::lock_guard guard(_lock);
      _changed.notify_all();
    });
    const std::string name(call.entry->name);
    {
      std::lock_guard guard(_lock);
      if (!_online) return CallError("cannot send " + name + ": the device is not connected", kExitConnection);
    }
    tTVLErrorCode code;
    {
      std::lock_guard node(_nodeLock);
      code = send(_node, call.relay ? &*call.relay : nullptr);
    }
    if (code != TVLEC_NoError) return CallError(name + " was not sent: " + NameOf(code), kExitNotSent);
    const auto deadline = DeadlineAfter(call.timeout);
    std::unique_lock guard(_lock);
    auto answered = [&] {
      std::lock_guard a(answer->lock);
      return answer->object.has_value();
    };
    _changed.wait_until(guard, deadline, [&] { return _stop || !_online || answered(); });
    std::lock_guard a(answer->lock);
    if (answer->object) return std::move(*answer->object);
    if (!_online) return CallError("the device closed the connection", kExitConnection);
    return CallError("no answer to " + name + " within " + Json(call.timeout).dump() + " s", kExitNoAnswer);
  }

  tCommunicationConfig _config;
  LinkOptions _options;
  size_t _callQueue;
  LinkHandlers _handlers;
  std::mutex _lock;
  std::condition_variable _changed;
  bool _stop = false;
  bool _online = false;
  std::deque<Pending> _calls;
  std::mutex _nodeLock;  // connecting and sending never overlap
  std::thread _connector, _caller;
  Ulmarion _node;  // last: destroyed first, so no callback outlives the rest
};

}  // namespace

std::unique_ptr<DeviceLink> MakeDeviceLink(const std::string& target, const LinkOptions& options, size_t callQueue) {
  return std::make_unique<UlmarionLink>(ParseTarget(target), options, callQueue);
}

}  // namespace ulmara_cli
