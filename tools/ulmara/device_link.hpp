// One device as the bridge needs it: connected and reconnected in the
// background, its events pushed, and commands sent by name with named
// arguments, each answered once as `ulmara call --json` prints it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "text/fields.hpp"
#include "table.hpp"
#include "ulmara/records.hpp"
#include "ulmara/types.hpp"

namespace ulmara_cli {

struct LinkOptions {
  std::chrono::milliseconds reconnectMin{200};
  std::chrono::milliseconds reconnectMax{10000};
};

struct LinkHandlers {
  /// Connected (online) or not, with the reason.
  std::function<void(bool online, const std::string& reason)> state;
  std::function<void(const Ulmara::tRangingData&)> ranging;
  std::function<void(Ulmara::tTVLResultFlag, const std::vector<uint8_t>&, const Ulmara::tSnifferDataUWB&)> uwb;
  std::function<void(Ulmara::tTVLResultFlag, const std::vector<uint8_t>&)> bb;
};

/// The error object of a call that got no answer: {"error": …, "exit": N}
/// with the exit code `ulmara call` would end with.
Json CallError(const std::string& message, int exitCode);

class DeviceLink {
 public:
  using Done = std::function<void(Json answer)>;
  virtual ~DeviceLink() = default;
  /// Handlers run on the link's threads; set once, before anything arrives.
  virtual void Start(LinkHandlers handlers) = 0;
  virtual void Stop() = 0;
  /// The command `name`, its arguments already checked into `send`. Never
  /// blocks. `done` runs once, on another thread, with the answer or a CallError.
  virtual void Call(std::string_view name, DeviceSender send, std::optional<Ulmara::tRelay> relay, double timeout,
                    Done done) = 0;
};

/// A link to TARGET (tcp://…, serial://…, com:N). Throws UsageError for a bad target.
std::unique_ptr<DeviceLink> MakeDeviceLink(const std::string& target, const LinkOptions& options, size_t callQueue);

}  // namespace ulmara_cli
