/*
 * Carries blocks as datagrams over a socket opened elsewhere: callers send on their own thread
 * through SendOrClose, while the receive thread takes one datagram per wake-up and hands it to the
 * reassembler.
 */
#include "transport/datagram_port.hpp"

namespace Ulmara {

CDatagramPort::CDatagramPort(CReassembler::tTickSource tick) : CTransportBase(tick) { Start(); }

// Finish has to run here, while this class still exists: the receive thread it stops calls OnReady
// and fills read_, and its close calls Release.
CDatagramPort::~CDatagramPort() { Finish(); }

uint8_t CDatagramPort::OpenPort(platform::tHandle socket) {
  if (!Running()) return 255;
  std::lock_guard<std::recursive_mutex> lk(openCloseLock_);
  if (!IsOpen()) Publish(socket);
  return 0;
}

uint8_t CDatagramPort::Connect(int32_t* error) {
  if (IsOpen()) {
    if (error != nullptr) *error = 0;
    return 0;
  }
  return 255;
}

uint8_t CDatagramPort::TxBlockEx(const uint8_t* data, uint32_t length, const platform::tIPv4Endpoint* to) {
  return SendOrClose(data, length, [to](platform::tHandle h, const uint8_t* d, size_t n) {
    return to != nullptr ? platform::SendTo(h, d, n, *to) : platform::Send(h, d, n);
  });
}

bool CDatagramPort::OnReady(const tCurrent& c, bool /*hangup*/) {
  platform::tIoResult r;
  if (!WithCurrent(c, [&] { r = platform::Receive(c.handle, read_, kReadSize); })) return false;
  if (!r.ec) {
    if (r.n > 0) reassembler_.RxDatagram(read_, static_cast<uint32_t>(r.n), Sink());
    return false;
  }
  if (platform::IsRetry(r.ec)) return false;
  // The generation in c keeps a late failure from closing a socket adopted since this read.
  CloseAfterFailure(c);
  return false;
}

std::error_code CDatagramPort::Release(platform::tHandle h) {
  platform::Close(h);
  return {};
}

}  // namespace Ulmara
