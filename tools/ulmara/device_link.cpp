// The link over Ulmara::Device.
#include "device_link.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <random>
#include <thread>

#include "session.hpp"
#include "target.hpp"
#include "ulmara/device.hpp"

namespace ulmara_cli {

using namespace Ulmara;

// Keeps one device connected in the background and turns the outcome of each command into a JSON
// answer. Start subscribes to the device's events before it launches the opener thread, which
// retries the first connection until it succeeds or Stop is called. Call counts requests in flight
// and gives the sender a completion that lowers the count and passes on the answer's object or an
// error object. Stop ends the opener first, then the subscriptions, then the device, so no Open
// can follow the Close.
Json CallError(const std::string& message, int exitCode) { return Json{{"error", message}, {"exit", exitCode}}; }

namespace {

// What `ulmara call` exits with when a call ends without an answer.
int ExitCodeOf(std::error_code error) {
  if (error == errc::timeout) return kExitNoAnswer;
  if (error == errc::wrong_parameters) return kExitUsage;
  if (error == errc::not_sent || error == errc::no_memory) return kExitNotSent;
  return kExitConnection;  // not connected, lost, closed, cancelled
}

// Over Ulmara::Device: it matches answers to calls, reconnects by itself
// and says each step. Only the first connection is this link's to retry:
// a Device whose Open failed stays closed.
class DeviceBackedLink final : public DeviceLink {
 public:
  DeviceBackedLink(std::string target, const LinkOptions& options, size_t callQueue)
      : _target(std::move(target)), _callQueue(callQueue) {
    _options.reconnect = true;
    _options.reconnectMin = options.reconnectMin;
    _options.reconnectMax = options.reconnectMax;
  }
  ~DeviceBackedLink() override { Stop(); }

  void Start(LinkHandlers handlers) override {
    // Stored before any subscription or thread exists, because callbacks read the handlers without
    // a lock. The state handler must be set, as it is called unchecked; the other three may be
    // empty and then get no subscription.
    _handlers = std::move(handlers);
    _subscriptions.push_back(_device.OnState([this](DeviceState state, std::error_code why) {
      // Closed is the bridge's own doing: it says so itself.
      if (state == DeviceState::Connected) _handlers.state(true, "connected");
      if (state == DeviceState::Disconnected) _handlers.state(false, why ? why.message() : "disconnected");
    }));
    if (_handlers.ranging) _subscriptions.push_back(_device.OnRangingData(_handlers.ranging));
    if (_handlers.uwb) _subscriptions.push_back(_device.OnSnifferDataUWB(_handlers.uwb));
    if (_handlers.bb) _subscriptions.push_back(_device.OnSnifferDataBB(_handlers.bb));
    _opener = std::thread([this] { OpenFirst(); });
  }

  void Stop() override {
    {
      std::lock_guard guard(_lock);
      if (_stop) return;
      // Set under the lock, so the opener cannot miss it between testing the flag and going to
      // sleep.
      _stop = true;
    }
    _changed.notify_all();
    // Waits for an Open in progress too. Stop must not be called from a handler running on the
    // opener thread, which would then join itself.
    if (_opener.joinable()) _opener.join();
    _subscriptions.clear();  // no callback runs after this
    _device.Close();         // outstanding calls end with cancelled
  }

  void Call(std::string_view command, DeviceSender send, std::optional<tRelay> relay, double timeout,
            Done done) override {
    // fetch_add returns the count before this call: with a limit of 64, the 64th call sees 63 and
    // goes on, the 65th sees 64 and is taken back.
    if (_outstanding.fetch_add(1) >= _callQueue) {
      --_outstanding;
      return done(CallError("too many calls waiting for this device", kExitNotSent));
    }
    CallOptions options;
    options.timeout = std::chrono::milliseconds(static_cast<long>(timeout * 1000));
    // Copied, since the completion may run after the caller's text is gone.
    const std::string name(command);
    // The relay pointer refers to this call's own parameter and is valid only until Call returns.
    send(_device, relay ? &*relay : nullptr, options,
         [this, name, timeout, done = std::move(done)](std::optional<Shown> answer, std::error_code error) {
           // Lowered before done runs, so a new call made from done finds this place free.
           --_outstanding;
           if (answer) return done(std::move(answer->object));
           if (error == errc::timeout)
             return done(CallError("no answer to " + name + " within " + Json(timeout).dump() + " s", kExitNoAnswer));
           done(CallError(name + ": " + error.message(), ExitCodeOf(error)));
         });
  }

 private:
  void OpenFirst() {
    std::mt19937 random(std::random_device{}());
    auto delay = _options.reconnectMin;
    std::string lastReason;
    for (;;) {
      // Called without the lock, so that Stop can set its flag meanwhile.
      const std::error_code error = _device.Open(_target, _options);
      std::unique_lock guard(_lock);
      if (_stop || !error) return;
      const std::string reason = "cannot connect: " + error.message();
      // A repeated reason is reported once; a different one is reported again. The lock is
      // released around the handler so that it does not hold up Stop.
      if (reason != lastReason) {
        guard.unlock();
        _handlers.state(false, reason);
        guard.lock();
        lastReason = reason;
      }
      // The wait is drawn from the upper half of the delay, so that several links do not retry in
      // step: 100 to 200 ms at first with the default options, then 200 to 400 ms, and finally 5
      // to 10 s.
      std::uniform_int_distribution<long> pick(delay.count() / 2, delay.count());
      _changed.wait_for(guard, std::chrono::milliseconds(pick(random)), [&] { return _stop; });
      if (_stop) return;
      delay = std::min(delay * 2, _options.reconnectMax);
    }
  }

  std::string _target;
  DeviceOptions _options;
  size_t _callQueue;
  LinkHandlers _handlers;
  std::mutex _lock;
  std::condition_variable _changed;
  bool _stop = false;
  std::atomic<size_t> _outstanding{0};
  std::thread _opener;
  Device _device;
  std::vector<Subscription> _subscriptions;  // after the Device: they go first
};

}  // namespace

std::unique_ptr<DeviceLink> MakeDeviceLink(const std::string& target, const LinkOptions& options, size_t callQueue) {
  // The result is dropped: the call is here to throw for a bad target before a link exists.
  ParseTarget(target);  // the tool's checks and messages
  return std::make_unique<DeviceBackedLink>(target, options, callQueue);
}

}  // namespace ulmara_cli
