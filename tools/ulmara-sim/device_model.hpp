// The simulated device: a stateful model that answers every command of the
// table, frame in, frames out, without any socket.
//
// What a setter writes, the matching getter reads back: the two share a
// group named after the command without its Get/Set (GetTime and SetTime:
// "Time"; DW1000GetCalibrationTxPower and its setter: "DW1000CalibrationTxPower"),
// and the getter's request fields (a channel mode, an index, a radio number)
// key the stored values. Answer fields named like a request field echo it.
// Commands whose answer is not a stored value (the clock, firmware update,
// reboot, factory default, lists and radio tests) are handled by hand.
//
// Firmware update as this device speaks it:
//   FirmwareUpdatePrepare: payload u32 image length, optionally followed by
//     the u32 CRC-32/MPEG-2 of the image (both little-endian); answers the
//     largest chunk it takes, the offset to continue from (0) and the length.
//   FirmwareUpdateTransmitData: the next chunk of the image, in order.
//   FirmwareUpdateFlash: TVLRF_SequenceError unless the whole image arrived,
//     TVLRF_WrongFirmwareImage when the CRC was given and differs. The new
//     firmware runs after Reboot (GetInfo then reports the next build); a
//     new Prepare before that answers TVLRF_RebootNeededFirst.
// CustomCommand (any id that no command owns): answered with id | 0x8000,
// result flag 0 and the request's payload echoed.
// A relayed request is answered with the same relay triple and acts on the
// state of the device it names (its destination), kept apart from this one's.
//
// Threads: HandleFrame may be called from several client threads at once;
// one lock guards the whole state.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "faults.hpp"
#include "sim_frames.hpp"
#include "sim_kinds.hpp"

namespace Ulmara::sim {

/// The device's monotonic clock; the simulator's own runs with steady_clock,
/// tests drive one by hand.
using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;

/// What makes one simulated device distinct from another.
struct DeviceIdentity {
  unsigned index = 0;
  std::array<uint8_t, 4> ip{127, 0, 0, 1};
  std::array<uint8_t, 6> ethernetMac{};
  tMAC64 dw1000A, dw1000B, at86;
  std::string hostname, serialNumber, typeNumber;
  uint32_t hardwareId = 0;

  /// Device `index` of a run: addresses and numbers derived from the index.
  static DeviceIdentity ForIndex(unsigned index, std::array<uint8_t, 4> ip = {127, 0, 0, 1});
  /// A device reached through a relay, named by its 64-bit address.
  static DeviceIdentity ForAddress(const tMAC64& address);
};

/// The stored settings of one device (this one or one behind a relay).
class DeviceState {
 public:
  explicit DeviceState(DeviceIdentity identity, MonotonicClock clock = {});

  const DeviceIdentity& Identity() const { return identity_; }
  const Bytes* Get(std::string_view group, std::string_view key, std::string_view field) const;
  void Put(std::string_view group, std::string_view key, std::string_view field, Bytes value);
  /// Factory settings: everything but the identity (MACs, serial and type
  /// numbers, hardware id) back to what the device left the factory with.
  void FactoryDefault();

  /// Device clock in seconds; advances with the monotonic clock from the last SetTime.
  uint32_t Time() const;
  void SetTime(uint32_t t);

  struct Firmware {
    bool prepared = false;
    bool staged = false;  // flashed, runs after the next reboot
    uint32_t length = 0;
    std::optional<uint32_t> crc;
    Bytes image;
  } firmware;

 private:
  static std::string Key(std::string_view group, std::string_view key, std::string_view field);
  void Seed();

  DeviceIdentity identity_;
  MonotonicClock clock_;
  std::map<std::string, Bytes, std::less<>> store_;
  uint32_t timeBase_ = 0;
  std::chrono::steady_clock::time_point timeSetAt_;
};

class DeviceModel {
 public:
  static constexpr uint32_t kMaxChunk = 1024;
  static constexpr uint32_t kMaxImage = 1u << 20;
  /// Devices behind a relay that one device keeps state for; further ones are refused.
  static constexpr size_t kMaxRelayed = 64;

  explicit DeviceModel(DeviceIdentity identity, FaultPlan faults = {}, uint8_t checksumType = 0,
                       MonotonicClock clock = {});

  /// Answers one frame cut from a client's stream (`length` from its length
  /// field): appends the answer frames to `out`; a frame that fails the
  /// check, a blink request or a command without answer appends nothing.
  void HandleFrame(const uint8_t* frame, size_t length, std::vector<uint8_t>& out);
  /// The answer (0x8064) to the discovery request, as one frame: the fields a
  /// device sends and nothing after them (the TCP port is not among them).
  void AppendDiscoveryAnswer(std::vector<uint8_t>& out);
  /// A blink request (0x0065 payload: 6-byte MAC, count): true when it names this device.
  bool HandleBlink(std::span<const uint8_t> payload);

  const DeviceIdentity& Identity() const { return identity_; }
  uint8_t ChecksumType() const { return checksumType_; }
  const FaultPlan& Faults() const { return faults_; }
  /// Blink requests that named this device, and the count of the last one.
  unsigned BlinkRequests() const { return blinks_.load(); }
  unsigned LastBlinkCount() const { return lastBlinkCount_.load(); }
  /// True once a client switched ranging events on (SetRangingEventDW1000A/B).
  bool RangingEventsRequested() const { return rangingRequested_.load(); }

  struct Call;

 private:
  /// Null when the relayed device would be one too many.
  DeviceState* StateFor(const std::optional<tRelay>& relay);
  void Answer(const Request& req, std::vector<uint8_t>& out);
  void Emit(std::vector<uint8_t>& out, uint16_t id, uint8_t flag, const Bytes& data, const tRelay* relay);
  void DiscoveryAnswer(std::vector<uint8_t>& out);

  friend struct Handlers;

  const DeviceIdentity identity_;
  const FaultPlan faults_;
  const uint8_t checksumType_;
  const MonotonicClock clock_;
  std::mutex mutex_;
  DeviceState local_;
  std::map<std::array<uint8_t, 8>, std::unique_ptr<DeviceState>> remote_;
  std::atomic<unsigned> blinks_{0};
  std::atomic<unsigned> lastBlinkCount_{0};
  std::atomic<bool> rangingRequested_{false};
  uint8_t rxSequence_ = 0;
  bool cutNext_ = false;
};

}  // namespace Ulmara::sim
