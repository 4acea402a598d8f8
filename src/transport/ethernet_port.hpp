// CEthernetPort: the transport that talks to a device over TCP.
//
// Threads and locks: those of the skeleton (transport/skeleton.hpp). Result
// and event handlers run on the receive thread with no lock held; the
// port-closed notice runs on the thread that closed the port (receive thread
// after the peer closed or a read failed, the sending thread after a failed
// send, the connecting thread after a failed connect, the destroying
// thread), with no lock of the transport held.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "transport/skeleton.hpp"

namespace Ulmara {

class CEthernetPort final : public CTransportBase {
 public:
  static constexpr uint16_t kDefaultPort = 4010;
  static constexpr uint32_t kKeepAliveMs = 2000;

  /// Constructs the port closed and starts its receive thread. The tick
  /// source is for tests of the gap rule; null takes the platform tick.
  explicit CEthernetPort(CReassembler::tTickSource tick = nullptr);
  ~CEthernetPort() override;

  /// Parses host and port from the address text ("host", "host:port",
  /// "[v6]:port", bare IPv6); a non-zero port overrides the text's. Sets keep-alive.
  void SetCommunicationParameter(const char* address, uint16_t port);
  /// Bounds Connect's wait for the peer; 0 waits as long as the system does.
  void SetConnectTimeout(uint32_t ms) { connectTimeoutMs_ = ms; }

  /// 0 open (also when it was open), 255 failed; *error gets 0, the system's
  /// error of the failing step, the resolver's code, or the reason the
  /// receive thread could not be made. A timeout gives "timed out".
  uint8_t Connect(int32_t* error) override;
  /// 0 sent, also for length 0; 255 when closed, when the send failed or ran
  /// past the send timeout (both close the port).
  uint8_t TxBlock(const uint8_t* data, uint32_t length) override;

  /// What SetCommunicationParameter stored (for tests).
  const char* HostText() const { return host_.c_str(); }
  const char* PortText() const { return portText_.c_str(); }
  uint16_t PortNumber() const { return portNumber_; }

 private:
  /// Reads start this small and grow when one comes back full: to kStreamRead,
  /// then four times larger after each full one up to kMaxRead, for a stream
  /// the receiver trails (every read costs a call into the system and an
  /// acknowledgement to the peer, whatever it takes). The read buffer is
  /// whole pages from the system, taken at the first read: they are resident
  /// only once bytes arrive, and the receive thread allocates nothing from
  /// the heap, so an idle port gives it no heap of its own.
  static constexpr uint32_t kMinRead = 2048;
  static constexpr uint32_t kStreamRead = 64 * 1024;
  static constexpr uint32_t kMaxRead = 1024 * 1024;

  bool OnReady(const tCurrent& c, bool hangup) override;
  /// One read of the open handle `c`: false when it is no longer open (or a
  /// stop was asked). On Linux it blocks until data, the peer's close, a
  /// close or a stop; elsewhere it takes what is there.
  bool Read(const tCurrent& c, uint8_t* into, uint32_t size, platform::tIoResult& r);
  std::error_code Release(platform::tHandle h) override;
  void Interrupt(platform::tHandle h) override;
  void InterruptReceive(platform::tHandle h) override;
  /// Sizes the read buffer for what arrives: the largest after a full read,
  /// given back after a run of small ones.
  void Resize(uint32_t lastRead);

  uint32_t keepAliveMs_ = 0;
  uint32_t connectTimeoutMs_ = 0;
  std::string host_;
  std::string portText_;
  uint16_t portNumber_ = 0;
  // Receive thread only.
  CFrameBuffer read_;
  uint32_t readSize_ = 0;
  uint32_t smallReads_ = 0;
};

}  // namespace Ulmara
