// A pcap capture of sniffed UWB frames. The device hands over each frame as it
// came off the air, frame check sequence included, so the link type is
// IEEE 802.15.4 with FCS and Wireshark checks and decodes the frames itself.
#pragma once

#include <cstdint>
#include <cstdio>
#include <span>
#include <string>

namespace ulmara_cli {

inline constexpr uint32_t kLinkTypeIeee802154WithFcs = 195;

class PcapWriter {
 public:
  /// "-" writes to stdout. Throws UsageError naming the file and the system error.
  explicit PcapWriter(const std::string& path);
  ~PcapWriter();
  PcapWriter(const PcapWriter&) = delete;
  PcapWriter& operator=(const PcapWriter&) = delete;

  /// One record stamped with the host's time of arrival (the device's stamp
  /// has no known epoch). Flushed at once, so a reader sees it while we run.
  void Write(std::span<const uint8_t> frame);
  size_t Written() const { return _written; }

 private:
  std::FILE* _file;
  bool _stdout = false;
  size_t _written = 0;
};

}  // namespace ulmara_cli
