// CSerialPort: the transport that talks to a device over a serial line at
// 115200 baud 8N1, raw, no flow control, DTR and RTS raised, opened
// exclusively.
//
// Threads and locks: those of the skeleton (transport/skeleton.hpp). The
// receive pass (one read, then the bytes through the reassembler) holds the
// open/close lock, so handlers run on the receive thread with that lock
// held: Connect and ClosePort on another thread wait for the pass; a handler
// may call ClosePort (the lock is recursive) or send.
//
// The line going away (a hang-up, or reads failing as an unplugged adapter's
// do) leaves the port open and silent, unless close-on-line-loss is set:
// then the port closes and raises the port-closed notice once.
#pragma once

#include <cstdint>
#include <string>

#include "transport/skeleton.hpp"

namespace Ulmara {

class CSerialPort final : public CTransportBase {
 public:
  static constexpr uint32_t kMaxBlock = 66000;
  static constexpr uint32_t kWriteTimeoutMs = 10000;

  explicit CSerialPort(CReassembler::tTickSource tick = nullptr);
  ~CSerialPort() override;

  /// COM port number n: the n-th serial device of the system; COM 0 has none.
  void SetCommunicationParameter(uint8_t port);
  /// A device path opened as it stands (takes precedence over the number when non-empty).
  void SetDevicePath(const std::string& path);
  void SetCloseOnLineLoss(bool close) { closeOnLineLoss_.store(close); }

  uint8_t Connect(int32_t* error) override;
  /// 0 written; 255 when closed, for length 0 or above 66000, when the write
  /// failed or did not complete within 10000 ms (the port stays open), or
  /// within the send timeout when one is set (the port closes).
  uint8_t TxBlock(const uint8_t* data, uint32_t length) override;

 private:
  static constexpr uint32_t kReadSize = 4096;

  bool OnReady(const tCurrent& c, bool hangup) override;
  std::error_code Release(platform::tHandle h) override;
  /// The line is gone: close (and tell) or fall silent. Open/close lock held;
  /// answers whether the closed notice is to be raised.
  bool LineLost(const tCurrent& c);

  uint8_t comPort_ = 0;
  std::string devicePath_;
  std::atomic<bool> closeOnLineLoss_{false};
  uint8_t read_[kReadSize];  // receive thread only
};

}  // namespace Ulmara
