// Ulmara::Device: the layer applications are written on. One Device per
// device connection; every command of ulmara/commands.def as a blocking call,
// a future and a callback, each ending in one Result; answers matched to
// their calls; connect and send limits; reconnection with back-off; several
// subscribers per event; statistics and a log hook.
//
//   Ulmara::Device device;
//   if (std::error_code ec = device.Open("tcp://10.0.0.7")) ...
//   Ulmara::Result<Ulmara::answers::GetTime> r = device.GetTime();
//   if (r) use(r->udwTime); else report(r.error().message());
//
// Matching. The device answers by id only. For every key (answer id, relay
// triple) the Device keeps a first-in-first-out queue of calls with at most
// one of them on the wire, so the Nth answer of a key belongs to the Nth
// call; calls of different keys run at the same time. An answer that matches
// no call is counted as unmatched and handed to the raw callback installed
// with SetResultHandler<Slot> (the Ulmarion shape), if any. A key, once
// used, keeps a small entry for the Device's life (one per answer id and
// relay triple ever called).
//
// After a timeout. A call whose answer did not come in time leaves its key
// owing that answer: until it arrives or DeviceOptions::lateAnswerGrace has
// passed, the next call of the key waits in the queue (its own time limit
// keeps running). A late answer that comes within the grace is counted as
// unmatched and goes to the raw callback; it is never handed to the next call.
//
// What the protocol cannot tell apart. An answer carries its id and relay
// triple, nothing that names the call it answers, so the Device takes the
// first answer of a key that comes while a call of that key is on the wire
// as that call's answer, whatever caused it:
// - an answer the device sends unasked while a call of the same key is on
//   the wire is taken as that call's answer;
// - an answer later than lateAnswerGrace is taken as the answer of the call
//   of its key then on the wire.
// Either way the call's own answer then comes after it and is taken in turn
// for the next call of the key, or counted as unmatched when none is on the
// wire. Choose the grace longer than the device is ever late.
//
// Threads. Every method may be called from any thread, also from inside any
// callback of this Device. A connected Device has one thread of its own: its
// port's receive thread, which runs the answers and the events. The time
// limits, the late-answer grace, lost connections and reconnection of every
// Device in the process are kept by one supervisor: a timer thread holds all
// their deadlines and hands a Device whose time has come to a worker, which
// runs that Device's timeouts, its lost-connection and reconnection state
// changes and the reconnecting connect itself. A worker serves one Device at
// a time and another is started when all are busy, so a callback or a
// connect that blocks delays its own Device only; workers beyond one end
// after a second without work. N open Devices cost N receive threads plus
// two; while M of them reconnect (or block in such a callback), up to M
// workers more. The supervisor starts with the first Device and its threads
// are never ended (they may outlive main). Open and Close run their state
// changes and the cancelled calls' callbacks on the calling thread.
// Callbacks of one Device run one at a time per thread; none runs while a
// lock of the Device is held. A blocking call made on the receive thread
// would wait for an answer only that thread can deliver: it fails at once
// with errc::would_block; one made from a callback of the supervisor still
// ends within its limit. Close() and the destructor may be called from any
// callback; the destructor then finishes the teardown on a thread of its
// own, joined at the latest when the process exits.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#include "ulmara/detail/foreach.hpp"
#include "ulmara/export.hpp"
#include "ulmara/detail/kinds.hpp"
#include "ulmara/discover.hpp"  // ParseTarget, Discover, Blink
#include "ulmara/records.hpp"
#include "ulmara/types.hpp"
#include "ulmara/ulmara.hpp"

namespace Ulmara {

// ---- Errors ----

/// Why a call of the Device failed without a device verdict.
enum class errc {
  not_connected = 1,  ///< the Device is not connected (never opened, reconnecting, lost)
  wrong_parameters,   ///< an argument was refused; nothing was sent
  not_sent,           ///< the port did not send the command: a frame over 65535 bytes, a failed write
  timeout,            ///< no answer (or no connection, no send) within the limit
  connection_lost,    ///< the connection went away while the call was outstanding
  cancelled,          ///< Close() or the destruction of the Device ended the call
  closed,             ///< the Device is closed
  would_block,        ///< a blocking call on the receive thread that would deliver its answer
  bad_address,        ///< Open: the address is not understood or cannot be resolved
  connect_failed,     ///< Open: the device refused or could not be reached
  no_memory,          ///< no memory for the command's buffers
};

/// The category of errc.
ULMARA_API const std::error_category& category() noexcept;
/// The category of the device's result flags: one code per tTVLResultFlag.
ULMARA_API const std::error_category& device_category() noexcept;
/// @param e the reason. @return the code of e in category().
ULMARA_API std::error_code make_error_code(errc e) noexcept;
/// @param flag the device's result flag. @return the code of flag in device_category().
ULMARA_API std::error_code make_error_code(tTVLResultFlag flag) noexcept;

// ---- Text forms of the public enumerations ----
// to_string(value) and operator<< for every public enumeration: the member's
// name, or its number when the value names no member.
/// @cond ULMARA_EXPANDED
#define ULMARA_DEVICE_TEXT(T) \
  ULMARA_API std::string to_string(T); \
  ULMARA_API std::ostream& operator<<(std::ostream&, T);
ULMARA_DEVICE_TEXT(tTVLErrorCode)
ULMARA_DEVICE_TEXT(tTVLResultFlag)
ULMARA_DEVICE_TEXT(tChannelMode)
ULMARA_DEVICE_TEXT(tTemperatureSensor)
ULMARA_DEVICE_TEXT(tConnectable)
ULMARA_DEVICE_TEXT(tConnectionType)
ULMARA_DEVICE_TEXT(tDataFunction)
ULMARA_DEVICE_TEXT(tFrameId)
ULMARA_DEVICE_TEXT(tDW1000Number)
ULMARA_DEVICE_TEXT(tRangingRole)
ULMARA_DEVICE_TEXT(tBackboneRole)
ULMARA_DEVICE_TEXT(tLEDOutputFunction)
ULMARA_DEVICE_TEXT(tBackboneNodeState)
ULMARA_DEVICE_TEXT(tVoltageLevel)
ULMARA_DEVICE_TEXT(errc)
// A 64-bit address as tMAC64::ToString prints it; a relay triple as "src>relay>dst".
ULMARA_API std::ostream& operator<<(std::ostream&, const tMAC64&);
ULMARA_API std::ostream& operator<<(std::ostream&, const tRelay&);

}  // namespace Ulmara

template <>
struct std::is_error_code_enum<Ulmara::errc> : std::true_type {};
template <>
struct std::is_error_code_enum<Ulmara::tTVLResultFlag> : std::true_type {};
/// @endcond

namespace Ulmara {

/// The answers: answers::Name for every result slot of the table holds
/// enTVLResultFlag, relay (the answer's relay triple, empty when direct) and
/// the slot's values by their names (answers::GetTime::udwTime, ...).
namespace answers {
/// @cond ULMARA_EXPANDED
#define ULMARA_DEVICE_FIELD(K, n) ::Ulmara::kinds::K::Pub n{};
#define ULMARA_SLOT(Slot, RespId, Decoder, MinLen, Rsp)                    \
  struct Slot {                                                             \
    tTVLResultFlag enTVLResultFlag = TVLRF_NoError;                         \
    std::optional<tRelay> relay;                                            \
    ULMARA_FIELDS(ULMARA_DEVICE_FIELD, Rsp)                                 \
  };
#include "ulmara/commands.def"
#undef ULMARA_DEVICE_FIELD
/// @endcond
/// The device's acknowledgement; the transponder report is an event (OnTransponderReport).
using OpenTransponderDataChannel = OpenTransponderDataChannelSync;
/// Answered as DW1000StartTx.
using DW1000StartTxBlink = DW1000StartTx;
/// The answer frame as it came: its id and the bytes behind it (for an answer
/// of the usual shape the first byte is the device's result flag).
struct CustomCommand {
  std::optional<tRelay> relay;     ///< the answer's relay triple; empty when direct
  uint16_t ubResultCommandId = 0;  ///< the answer's id
  std::vector<uint8_t> rgubData;   ///< every byte behind the id
};
}  // namespace answers

/// A value when the device answered TVLRF_NoError; otherwise an error code in
/// Ulmara::category() or device_category(). flag() is the device's result
/// flag whenever it answered, and answer() the answer itself (with the
/// defaults of a failed answer).
template <class T>
class Result {
 public:
  /// A failure without an answer.
  Result(std::error_code ec) : ec_(ec) {}
  /// An answer; an error of device_category() unless its flag is TVLRF_NoError.
  Result(T answer) : answer_(std::move(answer)) {
    if constexpr (kHasFlag)
      if (answer_->enTVLResultFlag != TVLRF_NoError) ec_ = make_error_code(answer_->enTVLResultFlag);
  }

  /// @return true when the device answered TVLRF_NoError.
  bool has_value() const { return !ec_; }
  /// @return has_value().
  explicit operator bool() const { return has_value(); }
  /// @return the failure; empty with a value.
  std::error_code error() const { return ec_; }
  /// @return the device's result flag, when it answered.
  std::optional<tTVLResultFlag> flag() const {
    if constexpr (kHasFlag)
      if (answer_) return answer_->enTVLResultFlag;
    return std::nullopt;
  }
  /// @return the answer, when the device answered (whatever its flag).
  const std::optional<T>& answer() const { return answer_; }

  /// @return the value; throws std::system_error with error() when there is none.
  T& value() {
    if (!has_value()) throw std::system_error(ec_);
    return *answer_;
  }
  /// @return the value; throws std::system_error with error() when there is none.
  const T& value() const {
    if (!has_value()) throw std::system_error(ec_);
    return *answer_;
  }
  /// @return &value().
  T* operator->() { return &value(); }
  /// @return &value().
  const T* operator->() const { return &value(); }
  /// @return value().
  T& operator*() { return value(); }
  /// @return value().
  const T& operator*() const { return value(); }

 private:
  static constexpr bool kHasFlag = requires(const T& t) { t.enTVLResultFlag; };
  std::error_code ec_;
  std::optional<T> answer_;
};

/// Per-call settings; an empty timeout takes DeviceOptions::callTimeout.
struct CallOptions {
  std::optional<std::chrono::milliseconds> timeout;  ///< this call's limit instead of the Device's
};

/// The settings of a connection (Open).
struct DeviceOptions {
  /// Longest wait for the connection to be made (each attempt).
  std::chrono::milliseconds connectTimeout{3000};
  /// Longest wait for the answer of a call, queueing and sending included.
  std::chrono::milliseconds callTimeout{2000};
  /// Reconnect after a lost connection, waiting from reconnectMin, doubled
  /// after each failed attempt up to reconnectMax, each wait drawn at random
  /// between half and all of it.
  bool reconnect = true;
  std::chrono::milliseconds reconnectMin{100};    ///< the first wait before reconnecting
  std::chrono::milliseconds reconnectMax{10000};  ///< the longest wait before reconnecting
  /// After a timeout, how long a key waits for the late answer (see above).
  std::chrono::milliseconds lateAnswerGrace{500};
};

/// Where the connection stands; OnState reports each change with its reason.
enum class DeviceState {
  Connecting,    ///< Open or a reconnection is under way
  Connected,     ///< calls can be made
  Disconnected,  ///< the connection was lost or a reconnection failed; reconnecting when allowed
  Closed,        ///< not opened, Open failed, or Close
};
/// @param s a state. @return its name.
ULMARA_API std::string to_string(DeviceState s);
/// @param os a stream. @param s a state. @return os, with the state's name.
ULMARA_API std::ostream& operator<<(std::ostream& os, DeviceState s);

/// How much SetLogHandler receives: a level and every level above it.
enum class LogLevel {
  error,    ///< failures
  warning,  ///< trouble the Device handles itself
  info,     ///< connection steps and state changes
  debug,    ///< details of the connection steps
  trace,    ///< every frame in and out, in hex
};
/// @param l a level. @return its name.
ULMARA_API std::string to_string(LogLevel l);
/// @param os a stream. @param l a level. @return os, with the level's name.
ULMARA_API std::ostream& operator<<(std::ostream& os, LogLevel l);

/// Counters since the Device was made (Device::Statistics).
struct DeviceStatistics {
  uint64_t framesIn = 0;        ///< complete frames received
  uint64_t framesOut = 0;       ///< frames sent
  uint64_t badFrames = 0;       ///< frames dropped by the frame check
  uint64_t resyncs = 0;         ///< partial frames abandoned by the gap rule
  uint64_t answersMatched = 0;  ///< answers handed to their call
  uint64_t answersUnmatched = 0;  ///< answers that matched no call (unsolicited or late)
  uint64_t timeouts = 0;          ///< calls that ended with errc::timeout
  uint64_t reconnects = 0;  ///< successful reconnections after a loss
};

/// Keeps one callback subscribed; destroying or resetting it unsubscribes.
/// When Reset() returns the callback is not running and will not run again,
/// unless Reset() was called from inside that callback (then it waits for the
/// deliveries on other threads, not for the one it was called from).
/// Delivering an event takes no lock. Events come from the receive thread,
/// state changes one at a time (from the supervisor, or from the thread that
/// calls Open or Close), so a callback never runs on two threads at once.
class ULMARA_API Subscription {
 public:
  /// @cond ULMARA_EXPANDED
  struct Entry;
  /// @endcond
  /// Subscribed to nothing.
  Subscription() = default;
  /// Made by the Device's On... members. @param entry the subscriber.
  explicit Subscription(std::shared_ptr<Entry> entry) : entry_(std::move(entry)) {}
  /// Takes over another subscription.
  Subscription(Subscription&&) noexcept = default;
  /// Unsubscribes, then takes over other's subscription. @param other the one taken over. @return *this.
  Subscription& operator=(Subscription&& other) noexcept {
    if (this != &other) {
      Reset();
      entry_ = std::move(other.entry_);
    }
    return *this;
  }
  /// Unsubscribes.
  ~Subscription() { Reset(); }
  /// Unsubscribes (see above).
  void Reset();
  /// @return true while subscribed.
  explicit operator bool() const { return entry_ != nullptr; }

 private:
  std::shared_ptr<Entry> entry_;
};

/// One device connection: every command as a blocking call, a future and a
/// callback; events with several subscribers; reconnection (see the top of
/// this header for matching, time limits and threads).
class ULMARA_API Device {
 public:
  /// A state change and its reason.
  using StateCallback = std::function<void(DeviceState state, std::error_code why)>;
  /// Each ranging measurement (event 0xD000). The record is valid during the
  /// callback only (the next event refills it in place): copy what you keep.
  using RangingCallback = std::function<void(const tRangingData& data)>;
  /// Each sniffed UWB frame (event 0xD100): the device's flag, the raw payload
  /// (the flag byte first), the decoded record. Both are valid during the
  /// callback only (the next event refills the record in place): copy what you keep.
  using SnifferUWBCallback =
      std::function<void(tTVLResultFlag flag, const std::vector<uint8_t>& raw, const tSnifferDataUWB& data)>;
  /// Each sniffed backbone frame (event 0xD101): the device's flag and the
  /// sniffed bytes behind it (the flag byte split off), valid during the
  /// callback only: copy what you keep.
  using SnifferBBCallback = std::function<void(tTVLResultFlag flag, const std::vector<uint8_t>& raw)>;
  /// The data-channel report (answer 0xC033): the transponder pair and the frame's relay.
  using TransponderCallback =
      std::function<void(tTVLResultFlag flag, std::optional<tRelay> transponder, std::optional<tRelay> relay)>;
  /// One log line at its level.
  using LogCallback = std::function<void(LogLevel level, std::string_view line)>;

  /// Closed; Open connects it.
  Device();
  /// Closes (outstanding calls end with cancelled).
  ~Device();
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  /// @param address where the device is. @param options the connection's settings.
  /// @return empty when connected. Connects to any target ParseTarget reads ("host", "host:port",
  /// "[v6]:port", "tcp://...", "serial:///dev/path", "/dev/path", "com:N"; a found node's Target()),
  /// waiting at most options.connectTimeout. Closes a previous
  /// connection first. Errors: errc::bad_address (an unreadable target: the log says why), errc::timeout,
  /// errc::connect_failed (or the system's code when it gave one), errc::closed
  /// when Close() ran meanwhile. A failed Open leaves the Device closed.
  std::error_code Open(std::string_view address, const DeviceOptions& options = {});
  /// Ends the connection and the reconnection; outstanding calls end with
  /// cancelled, later calls with closed until the next Open.
  void Close();
  /// @return the state right now.
  DeviceState State() const;
  /// @return the counters right now.
  DeviceStatistics Statistics() const;
  /// @param level the most detailed level wanted. @param fn receives the lines
  /// (on the thread where they happen); an empty fn stops them.
  void SetLogHandler(LogLevel level, LogCallback fn);

  // ---- Events ----
  /// @param fn called with each state change. @return its subscription.
  Subscription OnState(StateCallback fn);
  /// @param fn called with each ranging measurement. @return its subscription.
  Subscription OnRangingData(RangingCallback fn);
  /// @param fn called with each sniffed UWB frame. @return its subscription.
  Subscription OnSnifferDataUWB(SnifferUWBCallback fn);
  /// @param fn called with each sniffed backbone frame. @return its subscription.
  Subscription OnSnifferDataBB(SnifferBBCallback fn);
  /// @param fn called with each data-channel report. @return its subscription.
  Subscription OnTransponderReport(TransponderCallback fn);

  // ---- Commands: Name (blocking), NameAsync (future), NameAsync (callback) ----
  // For every command of the table, with its arguments as Ulmarion takes them:
  //   Result<answers::Name> Name(args..., const tRelay* pstRelay = nullptr, CallOptions = {});
  //   std::future<Result<answers::Name>> NameAsync(args..., pstRelay = nullptr, CallOptions = {});
  //   void NameAsync(args..., pstRelay, CallOptions, std::function<void(Result<answers::Name>)>);
  // The callback runs once: on the receive thread with the answer, or on the
  // calling thread or a worker of the supervisor with an error. SetResultHandler<Slot>
  // installs the Ulmarion-shaped callback of the answers that match no call.
  /// @cond ULMARA_EXPANDED
#define ULMARA_DEVICE_ARG(K, n) ::Ulmara::kinds::K::Arg n,
#define ULMARA_REQUEST(Name, CmdId, Req)                                                                       \
  Result<answers::Name> Name(ULMARA_FIELDS(ULMARA_DEVICE_ARG, Req) const tRelay* pstRelay = nullptr,             \
                             CallOptions options = {});                                                         \
  std::future<Result<answers::Name>> Name##Async(ULMARA_FIELDS(ULMARA_DEVICE_ARG, Req) const tRelay* pstRelay = \
                                                     nullptr,                                                   \
                                                 CallOptions options = {});                                     \
  void Name##Async(ULMARA_FIELDS(ULMARA_DEVICE_ARG, Req) const tRelay* pstRelay, CallOptions options,          \
                   std::function<void(Result<answers::Name>)> callback);
#include "ulmara/commands.def"
#undef ULMARA_DEVICE_ARG

  // ---- Raw callbacks: answers that match no call, in the Ulmarion shape ----
#define ULMARA_SLOT(Slot, RespId, Decoder, MinLen, Rsp) \
  void SetResultHandler##Slot(tDelegateResultHandler##Slot fn);
#include "ulmara/commands.def"
  void SetResultHandlerCustomCommand(tDelegateResultHandlerCustomCommand fn);

  struct Impl;
  /// @endcond

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace Ulmara
