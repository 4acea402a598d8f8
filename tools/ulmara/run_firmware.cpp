// ulmara firmware: prepare, the image in chunks of the device's size, flash;
// then optionally reboot, wait for the device and compare its version.
#include <CLI/CLI.hpp>

#include "input_file.hpp"
#include "output.hpp"
#include "run.hpp"
#include "subcommand.hpp"
#include "session.hpp"
#include "target.hpp"

namespace ulmara_cli {

using namespace Ulmara;

namespace {

constexpr size_t kFrameLimit = 65535;     // the 16-bit length field
constexpr size_t kFrameHead = 5;          // flags, length, command id
constexpr size_t kRelayHead = 24;         // the three addresses of a relay header
constexpr size_t kReadBlock = 64 * 1024;  // the image is streamed, never held whole
constexpr size_t kSimulatorImageLimit = 1u << 20;  // the largest image ulmara-sim's devices take
constexpr InputKind kImage{"image", UINT32_MAX, 0, false, false};

/// An image file checked before anything is read: a regular file of 1 byte
/// to the 32-bit size the prepare announces.
class Image {
 public:
  explicit Image(const std::string& path) : _file(path, kImage) {}

  size_t Size() const { return static_cast<size_t>(_file.Size()); }
  const std::string& Path() const { return _file.Name(); }

  /// Exactly out.size() bytes from offset; a file that shrank or fails to read ends the update.
  void Read(size_t offset, std::span<uint8_t> out) const { _file.ReadAt(offset, out); }

  /// CRC-32/MPEG-2 (polynomial 0x04C11DB7, initial 0xFFFFFFFF, not reflected):
  /// the device checks the image it received against it before flashing.
  uint32_t Crc() const {
    uint32_t crc = 0xFFFFFFFF;
    const size_t size = Size();
    std::vector<uint8_t> block(std::min(kReadBlock, size));
    for (size_t at = 0; at < size; at += block.size()) {
      const std::span<uint8_t> piece(block.data(), std::min(block.size(), size - at));
      Read(at, piece);
      for (uint8_t byte : piece) {
        crc ^= static_cast<uint32_t>(byte) << 24;
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 0x80000000) ? (crc << 1) ^ 0x04C11DB7 : crc << 1;
      }
    }
    return crc;
  }

 private:
  mutable InputFile _file;  // reading moves no state the image's users see
};

void PutLittleEndian(std::vector<uint8_t>& out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

/// Sends one step and waits for its answer; any other outcome ends the update
/// with a message that names the step.
class Stepper {
 public:
  Stepper(Device& device, const std::optional<tRelay>& relay, double timeout)
      : _device(device), _relay(relay ? &*relay : nullptr), _timeout(timeout) {}

  /// `parameterError`: what to add when the device answers TVLRF_ParameterError, which gives no reason.
  Json Run(std::string_view command, const std::string& step, const Args& args = {}, double timeout = 0,
           const std::string& parameterError = {}) {
    const Answer answer = Ask(_device, FindCommand(command)->parseForDevice(args), _relay, timeout > 0 ? timeout : _timeout,
                               "firmware " + step);
    if (answer.flag != TVLRF_NoError) {
      std::string message = "firmware " + step + " failed: the device answered " + NameOf(answer.flag);
      if (answer.flag == TVLRF_ParameterError && !parameterError.empty()) message += parameterError;
      if (answer.flag == TVLRF_RebootNeededFirst)
        message += "; an image is already flashed and waits for a reboot: reboot the device (ulmara call TARGET "
                   "Reboot, or firmware --reboot) and run the update again";
      throw Failure{kExitDeviceFlag, message};
    }
    return answer.shown.object;
  }
  Json Version(double timeout = 0) { return Run("GetInfo", "GetInfo", {}, timeout); }

 private:
  Device& _device;
  const tRelay* _relay;
  double _timeout;
};

std::string VersionText(const Json& info) {
  return FirmwareVersionText(info["udwFirmwareVersionHighLowSub"].get<uint32_t>()) + " build " +
         std::to_string(info["udwFirmwareVersionBuild"].get<uint32_t>());
}

class Progress {
 public:
  explicit Progress(size_t total) : _total(total), _bar(StderrIsTerminal() && !Quiet()) {}
  void Show(size_t done) {
    const unsigned percent = static_cast<unsigned>(done * 100 / _total);
    if (_bar) {
      constexpr unsigned kWidth = 40;
      const unsigned filled = percent * kWidth / 100;
      std::fprintf(stderr, "\r[%s%s] %3u%% %zu/%zu bytes", std::string(filled, '#').c_str(),
                   std::string(kWidth - filled, ' ').c_str(), percent, done, _total);
      if (done == _total) std::fprintf(stderr, "\n");
      std::fflush(stderr);
    } else if (percent / 10 != _lastTenth || done == _total) {
      // Plain output: one line per tenth of the image.
      _lastTenth = percent / 10;
      Inform("firmware: " + std::to_string(done) + "/" + std::to_string(_total) + " bytes (" +
             std::to_string(percent) + "%)");
    }
  }

 private:
  size_t _total;
  bool _bar;
  unsigned _lastTenth = 0;
};

/// After Reboot: waits until the device answers GetInfo again; the Device
/// reconnects by itself when the connection went down with the reboot.
Json AwaitDevice(Device& device, const std::optional<tRelay>& relay, const FirmwareOptions& options) {
  const auto deadline = DeadlineAfter(options.rebootTimeout);
  std::string last = "no answer";
  Stepper step(device, relay, options.timeout);
  while (Clock::now() < deadline) {
    ThrowIfInterrupted();
    if (device.State() == DeviceState::Connected) {
      try {
        return step.Version(std::min(options.timeout, 2.0));
      } catch (const Failure& failure) {
        if (failure.code == kExitInterrupted || failure.code == kExitDeviceFlag) throw;
        last = failure.message;
      }
      Trace("waiting for the device: " + last);
    }
    // Calls fail at once while reconnecting: look again shortly.
    WaitUntil(std::min(deadline, DeadlineAfter(0.2)), [&] { return false; });
  }
  throw Failure{kExitNoAnswer, "firmware: the device did not come back within " + Json(options.rebootTimeout).dump() +
                                   " s after the reboot (" + last + ")"};
}

}  // namespace

int RunFirmware(const FirmwareOptions& options) {
  if (options.words.empty() || options.words.size() > 2) throw UsageError("firmware: expected [TARGET] IMAGE");
  const std::string target = ResolveTarget(options.words.size() == 2 ? options.words[0] : options.target);
  ParseTarget(target);
  const Image image(options.words.back());
  std::optional<tRelay> relay;
  if (!options.relay.empty()) relay = ParseRelay(options.relay);
  const bool reboot = options.reboot || options.verify;  // the new firmware runs only after a reboot

  Device device;
  // Reconnecting only matters after the reboot: any loss before ends a step with exit 5.
  Open(device, target, {options.timeout, reboot});
  Stepper step(device, relay, options.timeout);
  std::optional<Json> before;
  if (options.verify) {
    before = step.Version();
    Inform("firmware: the device runs " + VersionText(*before));
  }

  // The prepare data announces the image: its length and CRC, 32-bit little-endian each.
  std::vector<uint8_t> announce;
  PutLittleEndian(announce, static_cast<uint32_t>(image.Size()));
  PutLittleEndian(announce, image.Crc());
  // A refused prepare names the size, the likeliest reason; the simulator's
  // limit is known, a device may have one of its own.
  std::string refused = ", refusing an image of " + std::to_string(image.Size()) + " bytes";
  if (image.Size() > kSimulatorImageLimit)
    refused += " (the simulator ulmara-sim takes at most 1 MiB, " + std::to_string(kSimulatorImageLimit) +
               " bytes; a device's limit may differ)";
  const Json prepared = step.Run("FirmwareUpdatePrepare", "prepare", {{"pubData", ToHex(announce)}}, 0, refused);
  const uint32_t announced = prepared["udwMaxDataSize"].get<uint32_t>();
  const uint32_t offset = prepared["udwOffset"].get<uint32_t>();
  if (announced == 0) throw Failure{kExitDeviceFlag, "firmware prepare: the device answered a chunk size of 0"};
  if (offset > image.Size())
    throw Failure{kExitDeviceFlag, "firmware prepare: the device asks for offset " + std::to_string(offset) +
                                       " beyond the image's " + std::to_string(image.Size()) + " bytes"};
  // A chunk larger than one frame can carry is sent in pieces that fit.
  const size_t fits = kFrameLimit - kFrameHead - (relay ? kRelayHead : 0);
  const size_t chunk = std::min<size_t>(announced, fits);
  if (chunk < announced)
    Trace("firmware: the device's chunk size " + std::to_string(announced) + " does not fit in a frame; sending " +
          std::to_string(chunk) + " bytes per chunk");

  Progress progress(image.Size());
  std::vector<uint8_t> piece;
  for (size_t at = offset; at < image.Size(); at += piece.size()) {
    ThrowIfInterrupted();
    piece.resize(std::min(chunk, image.Size() - at));
    image.Read(at, piece);
    step.Run("FirmwareUpdateTransmitData", "transmit at offset " + std::to_string(at), {{"pubData", ToHex(piece)}});
    progress.Show(at + piece.size());
  }
  step.Run("FirmwareUpdateFlash", "flash");
  Json result = {{"command", "firmware"}, {"image", image.Path()}, {"bytes", image.Size()}, {"flashed", true}};
  std::string text = "firmware: flashed " + std::to_string(image.Size()) + " bytes";

  if (reboot) {
    Inform("firmware: rebooting the device");
    try {
      // A device may restart before it answers: a missing answer or a closed connection is expected.
      step.Run("Reboot", "reboot", {}, 2);
    } catch (const Failure& failure) {
      if (failure.code == kExitInterrupted || failure.code == kExitDeviceFlag || failure.code == kExitNotSent) throw;
    }
    const Json after = AwaitDevice(device, relay, options);
    result["rebooted"] = true;
    result["udwFirmwareVersionHighLowSub"] = after["udwFirmwareVersionHighLowSub"];
    result["udwFirmwareVersionBuild"] = after["udwFirmwareVersionBuild"];
    text += "; the device is back with " + VersionText(after);
    if (before) {
      const bool changed = before->at("udwFirmwareVersionHighLowSub") != after["udwFirmwareVersionHighLowSub"] ||
                           before->at("udwFirmwareVersionBuild") != after["udwFirmwareVersionBuild"];
      result["verified"] = changed;
      Show(result, text);
      if (!changed)
        throw Failure{kExitVerify, "firmware --verify: the device still reports " + VersionText(after) +
                                       " after the update"};
      return kExitOk;
    }
  }
  Show(result, text);
  return kExitOk;
}

namespace {

Handler DeclareFirmware(CLI::App& command, const GlobalOptions& global) {
  auto firmware = std::make_shared<FirmwareOptions>();
  command.add_option("WORDS", firmware->words, "[TARGET] IMAGE")->required();
  command.add_option("--relay", firmware->relay, "SRC,RELAY,DST: update through a relay device");
  command.add_option("--timeout", firmware->timeout, "Seconds to wait for each answer")->capture_default_str()
      ->check(Positive());
  command.add_flag("--reboot", firmware->reboot, "Reboot after flashing and wait for the device to come back");
  command.add_flag("--verify", firmware->verify, "Compare GetInfo's firmware version before and after (reboots)");
  command.add_option("--reboot-timeout", firmware->rebootTimeout, "Seconds to wait for the device after the reboot")
      ->capture_default_str()->check(Positive());
  return [firmware, &global] {
    firmware->target = global.target;
    return RunFirmware(*firmware);
  };
}

}  // namespace

const Subcommand kFirmwareSubcommand{"firmware", "[TARGET] IMAGE [--reboot] [--verify] [--reboot-timeout S]",
                                     "Update a device's firmware", DeclareFirmware};

}  // namespace ulmara_cli
