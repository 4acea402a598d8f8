// CSerialPort: the CPort that talks to a device over a serial line at
// 115200 baud 8N1, raw, no flow control, DTR and RTS raised, opened
// exclusively.
//
// Threads: one receive thread from construction to destruction. While the
// port is open it holds the open/close lock for each whole pass of its loop
// (waiting in poll for at most 5 ms, then draining the staging ring through
// the reassembler), so handlers run on it with that lock held; a handler may
// call ClosePort (the lock is recursive) or send (the send lock is separate).
// Lock order: open/close lock before send lock; TxBlock never takes the
// open/close lock. The port must not be destroyed from a handler.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "port/cport.hpp"
#include "port/reassembler.hpp"

namespace Ulmara {

class CSerialPort : public CPort {
 public:
  static constexpr uint32_t kMaxBlock = 66000;
  static constexpr uint32_t kWriteTimeoutMs = 10000;

  explicit CSerialPort(void* pTag, CReassembler::tTickSource tick = nullptr);
  ~CSerialPort() override;

  /// COM port number n: /dev/ttyS<n-1> (COM1 = ttyS0); COM 0 has no device.
  void SetCommunicationParameter(uint8_t port);
  /// A device path opened as it stands (takes precedence over the number when non-empty).
  void SetDevicePath(const std::string& path);

  uint8_t Connect(int32_t* error) override;
  uint8_t ClosePort() override;
  uint8_t IsOpen() override;
  uint8_t TxBlock(const uint8_t* data, uint32_t length) override;

 private:
  void RxThread();

  std::atomic<uint8_t> stop_{0};
  std::atomic<int> fd_{-1};
  uint8_t comPort_ = 0;
  std::string devicePath_;
  std::recursive_mutex openCloseLock_;
  std::recursive_mutex sendLock_;
  std::thread thread_;
  CReassembler reassembler_;
  uint16_t ringRead_ = 0;
  uint16_t ringWrite_ = 0;
  uint8_t ring_[66000];
};

}  // namespace Ulmara
