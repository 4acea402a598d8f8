// ulmara firmware: prepare, the image in chunks of the device's size, flash.
#include <fstream>
#include <iterator>

#include "output.hpp"
#include "run.hpp"
#include "session.hpp"
#include "target.hpp"

namespace ulmara_cli {

using namespace Ulmara;

namespace {

std::vector<uint8_t> ReadImage(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) throw UsageError("cannot read image " + path);
  std::vector<uint8_t> image((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  if (file.bad()) throw UsageError("cannot read image " + path);
  if (image.empty()) throw UsageError("image " + path + " is empty");
  return image;
}

/// CRC-32/MPEG-2 (polynomial 0x04C11DB7, initial 0xFFFFFFFF, not reflected):
/// the device checks the image it received against it before flashing.
uint32_t ImageCrc(std::span<const uint8_t> data) {
  uint32_t crc = 0xFFFFFFFF;
  for (uint8_t byte : data) {
    crc ^= static_cast<uint32_t>(byte) << 24;
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 0x80000000) ? (crc << 1) ^ 0x04C11DB7 : crc << 1;
  }
  return crc;
}

void PutLittleEndian(std::vector<uint8_t>& out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

/// Sends one step and waits for its answer; any other outcome ends the update
/// with a message that names the step.
class Stepper {
 public:
  Stepper(Ulmarion& node, const std::optional<tRelay>& relay, double timeout)
      : _node(node), _relay(relay ? &*relay : nullptr), _timeout(timeout) {}

  Json Run(std::string_view command, const std::string& step, const Sender& send) {
    const auto answer = Ask(_node, *FindCommand(command), send, _relay, _timeout, "firmware " + step);
    if (answer.flag != TVLRF_NoError)
      throw Failure{kExitDeviceFlag, "firmware " + step + " failed: the device answered " + NameOf(answer.flag)};
    return answer.object;
  }

 private:
  Ulmarion& _node;
  const tRelay* _relay;
  double _timeout;
};

class Progress {
 public:
  explicit Progress(size_t total) : _total(total), _bar(StdoutIsTerminal() && !JsonOutput()) {}
  void Show(size_t done) {
    const unsigned percent = static_cast<unsigned>(done * 100 / _total);
    if (_bar) {
      constexpr unsigned kWidth = 40;
      const unsigned filled = percent * kWidth / 100;
      std::printf("\r[%s%s] %3u%% %zu/%zu bytes", std::string(filled, '#').c_str(),
                  std::string(kWidth - filled, ' ').c_str(), percent, done, _total);
      if (done == _total) std::printf("\n");
      std::fflush(stdout);
    } else if (percent / 10 != _lastTenth || done == _total) {
      // Plain output: one line per tenth of the image.
      _lastTenth = percent / 10;
      Say("firmware: " + std::to_string(done) + "/" + std::to_string(_total) + " bytes (" + std::to_string(percent) +
          "%)");
    }
  }

 private:
  size_t _total;
  bool _bar;
  unsigned _lastTenth = 0;
};

}  // namespace

int RunFirmware(const FirmwareOptions& options) {
  const tCommunicationConfig config = ParseTarget(options.target);
  const std::vector<uint8_t> image = ReadImage(options.image);
  std::optional<tRelay> relay;
  if (!options.relay.empty()) relay = ParseRelay(options.relay);

  Ulmarion node;
  Connect(node, config, options.target);
  Stepper step(node, relay, options.timeout);

  // The prepare data announces the image: its length and CRC, 32-bit little-endian each.
  if (image.size() > UINT32_MAX) throw UsageError("image " + options.image + " is larger than 4 GiB");
  std::vector<uint8_t> announce;
  PutLittleEndian(announce, static_cast<uint32_t>(image.size()));
  PutLittleEndian(announce, ImageCrc(image));
  const Json prepared = step.Run("FirmwareUpdatePrepare", "prepare", [&](Ulmarion& n, const tRelay* r) {
    return n.FirmwareUpdatePrepare(announce, r);
  });
  const uint32_t chunk = prepared["udwMaxDataSize"].get<uint32_t>();
  const uint32_t offset = prepared["udwOffset"].get<uint32_t>();
  if (chunk == 0) throw Failure{kExitDeviceFlag, "firmware prepare: the device answered a chunk size of 0"};
  if (offset > image.size())
    throw Failure{kExitDeviceFlag, "firmware prepare: the device asks for offset " + std::to_string(offset) +
                                       " beyond the image's " + std::to_string(image.size()) + " bytes"};

  Progress progress(image.size());
  for (size_t at = offset; at < image.size(); at += chunk) {
    const std::span<const uint8_t> piece(image.data() + at, std::min<size_t>(chunk, image.size() - at));
    step.Run("FirmwareUpdateTransmitData", "transmit at offset " + std::to_string(at),
             [&](Ulmarion& n, const tRelay* r) { return n.FirmwareUpdateTransmitData(piece, r); });
    progress.Show(at + piece.size());
  }
  step.Run("FirmwareUpdateFlash", "flash", [&](Ulmarion& n, const tRelay* r) { return n.FirmwareUpdateFlash(r); });
  Say("firmware: flashed " + std::to_string(image.size()) + " bytes");
  return kExitOk;
}

}  // namespace ulmara_cli
