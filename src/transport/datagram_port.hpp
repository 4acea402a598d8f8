// CDatagramPort: the transport of discovery and blink over an adopted, bound
// datagram socket. Each datagram (at most 1800 bytes are read) goes to the
// reassembler as a block of its own.
//
// Two departures from a stream, both deliberate: a datagram always starts a
// fresh frame (a frame never continues from one datagram into the next, so
// a stray datagram cannot corrupt the next answer), and an empty datagram
// does not close the port (anyone on the network can send one, and it must
// not end a search or a blink sender).
//
// Threads and locks: those of the skeleton (transport/skeleton.hpp).
#pragma once

#include <cstdint>

#include "platform/socket.hpp"
#include "transport/skeleton.hpp"

namespace Ulmara {

class CDatagramPort final : public CTransportBase {
 public:
  static constexpr uint32_t kReadSize = 1800;

  explicit CDatagramPort(CReassembler::tTickSource tick = nullptr);
  ~CDatagramPort() override;

  /// Adopts an already open (bound) socket without any check: 0 when the
  /// port is open afterwards (an open port keeps its own socket), 255 when it
  /// has no receive thread.
  uint8_t OpenPort(platform::tHandle socket);
  /// Nothing to connect to: 0 when open, else 255.
  uint8_t Connect(int32_t* error) override;
  uint8_t TxBlock(const uint8_t* data, uint32_t length) override { return TxBlockEx(data, length, nullptr); }
  /// As TxBlock, but each piece goes as a datagram to `to` (null: plain send).
  uint8_t TxBlockEx(const uint8_t* data, uint32_t length, const platform::tIPv4Endpoint* to);

 private:
  bool OnReady(const tCurrent& c, bool hangup) override;
  std::error_code Release(platform::tHandle h) override;

  uint8_t read_[kReadSize];  // receive thread only
};

}  // namespace Ulmara
