#include "transport/serial_port.hpp"

#include <new>

#include "platform/serial.hpp"

namespace Ulmara {

CSerialPort::CSerialPort(CReassembler::tTickSource tick) : CTransportBase(tick) { Start(); }

// Finish has to run here, while Release is still overridden: closing the handle calls it.
CSerialPort::~CSerialPort() { Finish(); }

void CSerialPort::SetCommunicationParameter(uint8_t port) {
  std::lock_guard<std::recursive_mutex> lk(openCloseLock_);
  comPort_ = port;
}

void CSerialPort::SetDevicePath(const std::string& path) {
  std::lock_guard<std::recursive_mutex> lk(openCloseLock_);
  try {
    devicePath_ = path;
  } catch (const std::bad_alloc&) {
    devicePath_.clear();  // out of memory: fall back to the COM number
  }
}

uint8_t CSerialPort::Connect(int32_t* error) {
  if (error != nullptr) *error = 0;
  if (IsOpen()) return 0;
  std::lock_guard<std::recursive_mutex> lk(openCloseLock_);
  // Asked again because another thread may have opened the port while this one waited for the
  // lock.
  if (IsOpen()) return 0;
  if (!Running()) {
    if (error != nullptr) *error = StartError().value();
    return 255;
  }
  std::string numbered;
  const char* path = devicePath_.c_str();
  if (devicePath_.empty()) {
    try {
      numbered = platform::SerialDevicePath(comPort_);
    } catch (const std::bad_alloc&) {
    }
    // Empty also after running out of memory, so both cases report no such device.
    if (numbered.empty()) {
      if (error != nullptr) *error = platform::NoSuchDevice().value();
      return 255;
    }
    path = numbered.c_str();
  }
  platform::tHandle h;
  if (const std::error_code ec = platform::OpenSerial(path, h)) {
    if (error != nullptr) *error = ec.value();
    return 255;
  }
  reassembler_.Clear();
  Publish(h);
  return 0;
}

uint8_t CSerialPort::TxBlock(const uint8_t* data, uint32_t length) {
  if (!IsOpen() || length == 0 || length > kMaxBlock) return 255;
  tCurrent c;
  tWriteEnd end = tWriteEnd::Done;
  bool lineLost = false;
  uint32_t limit = 0;  // the caller's limit: the send timeout, or what is left of the send deadline
  {
    std::unique_lock<CSendLock> sl(sendLock_, std::defer_lock);
    if (!LockForSend(sl)) return 255;
    c = Current();
    if (!c.handle.Valid()) return 255;
    if (!SendLimit(sendTimeoutMs_.load(), limit)) return 255;
    platform::tIoResult last;
    end = WriteWhole(c, data, length, limit != 0 ? limit : kWriteTimeoutMs,
                     [&last](platform::tHandle h, const uint8_t* d, size_t n) {
                       last = platform::WriteSerial(h, d, n);
                       return last;
                     });
    lineLost = end == tWriteEnd::Failed && platform::IsLineLoss(last.ec);
  }
  if (end == tWriteEnd::Done) return 0;
  // Only a send limit of the caller's own, or a line gone for good on a port
  // that closes then, ends the connection; otherwise the port stays open.
  if ((end == tWriteEnd::TimedOut && limit != 0) || (lineLost && closeOnLineLoss_.load())) CloseAfterFailure(c);
  return 255;
}

// Parking keeps the handle, so IsOpen still says open until ClosePort; the next Publish ends it.
bool CSerialPort::LineLost(const tCurrent& c) {
  if (!closeOnLineLoss_.load()) {
    Park();
    return false;
  }
  return CloseLocked(c.generation);
}

bool CSerialPort::OnReady(const tCurrent& c, bool hangup) {
  bool closed = false;
  {
    std::lock_guard<std::recursive_mutex> lk(openCloseLock_);
    platform::tIoResult r;
    if (!WithCurrent(c, [&] { r = platform::ReadSerial(c.handle, read_, kReadSize); })) return false;
    if (!r.ec && r.n > 0) {
      reassembler_.RxBlock(read_, static_cast<uint32_t>(r.n), Sink(), CReassembler::kSerialGapMs);
    } else if (r.ec && platform::IsRetry(r.ec) && !hangup) {
      return false;  // nothing yet
    } else {
      // End of file, a hang-up or a read error: the line is gone.
      closed = LineLost(c);
    }
  }
  if (closed) RaisePortClosed();
  return false;
}

std::error_code CSerialPort::Release(platform::tHandle h) { return platform::CloseSerial(h); }

}  // namespace Ulmara
