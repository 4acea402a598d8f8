// CSerialPort: the CPort that talks to a device over a serial line at
// 115200 baud 8N1, raw, no flow control, DTR and RTS raised, opened
// exclusively.
//
// Threads: one receive thread from construction to destruction. While the
// port is open it waits in poll for at most 5 ms (without a lock: polling a
// stale descriptor has no side effect), then holds the open/close lock for
// the rest of the pass (read into the staging ring, gap rule, drain through
// the reassembler), so handlers run on it with that lock held; a handler may
// call ClosePort (the lock is recursive) or send (the send lock is separate).
// While closed it sleeps until the port opens or the object is destroyed.
// Lock order: open/close lock before send lock; TxBlock never takes the
// open/close lock. The descriptor lock is innermost, held only across one
// non-blocking write or the close, so a write never reaches a reused number.
// The port must not be destroyed from a handler.
#pragma once

#include <atomic>
#include <condition_variable>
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
  static constexpr uint32_t kRingSize = 66000;
  static constexpr uint32_t kReadSize = 4096;
  static constexpr int kPollMs = 5;
  static constexpr uint32_t kClosedSleepMs = 100;

  void RxThread();
  /// One pass of the open loop; `fd` is the descriptor polled, `readable`
  /// whether poll reported anything. Open/close lock held. Answers false
  /// when the device gave neither bytes nor "nothing yet".
  bool PassLocked(int fd, bool readable);
  /// Closes the device and raises the port-closed event. Open/close lock held.
  uint8_t CloseLocked();
  /// Sleeps up to `ms`, waking early on stop (and on open when `untilOpen`).
  void Pause(uint32_t ms, bool untilOpen);

  std::atomic<uint8_t> stop_{0};
  std::atomic<int> fd_{-1};
  uint8_t comPort_ = 0;
  std::string devicePath_;
  std::recursive_mutex openCloseLock_;
  std::recursive_mutex sendLock_;
  std::mutex fdLock_;
  std::mutex wakeLock_;
  std::condition_variable wake_;
  std::thread thread_;
  CReassembler reassembler_;
  uint32_t ringRead_ = 0;
  uint32_t ringWrite_ = 0;
  uint8_t ring_[kRingSize];
};

}  // namespace Ulmara
