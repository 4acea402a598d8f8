/*
 * Writes a classic pcap stream: the constructor opens the output and puts the 24-byte file header,
 * then each Write appends a 16-byte record header and the frame's bytes.
 */
#include "pcap.hpp"

#include <cerrno>
#include <chrono>
#include <cstring>

#include "text/fields.hpp"
#include "host_text.hpp"

namespace ulmara_cli {

namespace {

constexpr uint32_t kMagicMicroseconds = 0xA1B2C3D4;
constexpr uint32_t kSnapLength = 65535;

void Put32(uint8_t* at, uint32_t value) { std::memcpy(at, &value, 4); }
void Put16(uint8_t* at, uint16_t value) { std::memcpy(at, &value, 2); }

}  // namespace

PcapWriter::PcapWriter(const std::string& path)
    : _file(path == "-" ? stdout : OpenFile(path, "wb")), _stdout(path == "-") {
  if (_file == nullptr) throw UsageError("cannot write " + path + ": " + std::strerror(errno));
  // The file is written in host byte order; the magic number tells readers which.
  uint8_t header[24] = {};
  Put32(header, kMagicMicroseconds);
  // Format version 2.4; bytes 8 to 15, the time zone offset and timestamp accuracy, stay zero.
  Put16(header + 4, 2);
  Put16(header + 6, 4);
  Put32(header + 16, kSnapLength);
  Put32(header + 20, kLinkTypeIeee802154WithFcs);
  std::fwrite(header, 1, sizeof header, _file);
  std::fflush(_file);
}

// Stdout belongs to the process, so it is flushed but left open.
PcapWriter::~PcapWriter() {
  if (_stdout)
    std::fflush(_file);
  else
    std::fclose(_file);
}

void PcapWriter::Write(std::span<const uint8_t> frame) {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now).count();
  // A frame beyond the snap length is cut but keeps its true size in the record's last field:
  // 70000 bytes give 65535 stored and 70000 recorded.
  const auto length = static_cast<uint32_t>(std::min<size_t>(frame.size(), kSnapLength));
  uint8_t record[16];
  Put32(record, static_cast<uint32_t>(micros / 1000000));
  Put32(record + 4, static_cast<uint32_t>(micros % 1000000));
  Put32(record + 8, length);
  Put32(record + 12, static_cast<uint32_t>(frame.size()));
  std::fwrite(record, 1, sizeof record, _file);
  std::fwrite(frame.data(), 1, length, _file);
  std::fflush(_file);
  ++_written;
}

}  // namespace ulmara_cli
