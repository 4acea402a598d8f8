#include "platform/serial.hpp"

#include <cstring>
#include <new>

#include "platform/win/object.hpp"

namespace Ulmara::platform {

using win::tKind;
using win::tObject;

namespace {

constexpr size_t kWriteChunk = 4096;

std::error_code Configure(HANDLE file) {
  DCB dcb{};
  dcb.DCBlength = sizeof dcb;
  if (!GetCommState(file, &dcb)) return LastError();
  dcb.BaudRate = CBR_115200;
  dcb.ByteSize = 8;
  dcb.Parity = NOPARITY;
  dcb.StopBits = ONESTOPBIT;
  dcb.fBinary = TRUE;
  dcb.fParity = FALSE;
  dcb.fOutxCtsFlow = FALSE;
  dcb.fOutxDsrFlow = FALSE;
  dcb.fDsrSensitivity = FALSE;
  dcb.fOutX = FALSE;
  dcb.fInX = FALSE;
  dcb.fNull = FALSE;
  dcb.fAbortOnError = FALSE;
  dcb.fDtrControl = DTR_CONTROL_ENABLE;
  dcb.fRtsControl = RTS_CONTROL_ENABLE;
  if (!SetCommState(file, &dcb)) return LastError();
  // No total limit: a read waits without time limit for its first byte and
  // ends at the first pause after it. Writes have no limit here either; the
  // caller sets its own.
  COMMTIMEOUTS timeouts{};
  timeouts.ReadIntervalTimeout = 1;
  if (!SetCommTimeouts(file, &timeouts)) return LastError();
  PurgeComm(file, PURGE_RXCLEAR | PURGE_TXCLEAR);
  return {};
}

// Takes the outcome of a finished read. Serial lock held.
void FinishRead(tObject& o) {
  DWORD n = 0;
  if (GetOverlappedResult(o.file, &o.readOverlapped, &n, FALSE)) {
    o.readHave = n;
    o.readTaken = 0;
    // A read without total limit that ends empty: the line is gone.
    if (n == 0) o.readError = ERROR_HANDLE_EOF;
  } else {
    const DWORD e = GetLastError();
    if (e == ERROR_IO_INCOMPLETE) return;
    o.readError = e;
  }
  o.readPending = false;
}

// Starts a read into the object's buffer. Serial lock held.
void StartRead(tObject& o) {
  ResetEvent(o.readOverlapped.hEvent);
  o.readPending = true;
  if (ReadFile(o.file, o.readBuffer, sizeof o.readBuffer, nullptr, &o.readOverlapped) ||
      GetLastError() == ERROR_IO_PENDING) {
    FinishRead(o);  // it may have finished at once
    return;
  }
  o.readPending = false;
  o.readError = GetLastError();
}

bool HasOutcome(const tObject& o) { return o.readTaken < o.readHave || o.readError != 0; }

}  // namespace

namespace win {

HANDLE ReadableEvent(tObject& o, bool& ready, bool& hangup) {
  if (o.kind == tKind::Socket) return o.socketEvent;
  if (o.kind != tKind::Serial) return nullptr;
  std::lock_guard<std::mutex> lock(o.serialLock);
  if (o.closed) {
    ready = hangup = true;
    return nullptr;
  }
  if (!o.readPending && !HasOutcome(o)) StartRead(o);
  if (HasOutcome(o)) {
    ready = true;
    return nullptr;
  }
  return o.readOverlapped.hEvent;
}

}  // namespace win

std::string SerialDevicePath(uint8_t ubComPort) {
  if (ubComPort == 0) return {};
  // The device namespace reaches COM10 and above too, which a bare name does not.
  return "\\\\.\\COM" + std::to_string(static_cast<unsigned>(ubComPort));
}

std::error_code OpenSerial(const char* path, tHandle& out) {
  std::shared_ptr<tObject> o;
  try {
    o = std::make_shared<tObject>(tKind::Serial);
    o->writeBuffer.reset(new uint8_t[kWriteChunk]);
    o->writeRoom = kWriteChunk;
  } catch (const std::bad_alloc&) {
    return win::ErrorOf(ERROR_NOT_ENOUGH_MEMORY);
  }
  // No sharing: a COM port has one holder at a time.
  o->file = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
  if (o->file == INVALID_HANDLE_VALUE) return LastError();
  o->readOverlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  o->writeOverlapped.hEvent = CreateEventW(nullptr, TRUE, TRUE, nullptr);
  if (o->readOverlapped.hEvent == nullptr || o->writeOverlapped.hEvent == nullptr) return LastError();
  if (const std::error_code ec = Configure(o->file)) return ec;
  out = win::Register(std::move(o));
  return out.Valid() ? std::error_code{} : win::ErrorOf(ERROR_NOT_ENOUGH_MEMORY);
}

std::error_code CloseSerial(tHandle h) {
  const std::shared_ptr<tObject> o = win::Remove(h);
  if (!o || o->kind != tKind::Serial) return win::ErrorOf(ERROR_INVALID_HANDLE);
  std::lock_guard<std::mutex> lock(o->serialLock);
  o->closed = true;
  // The reads and writes in flight end before their buffers may go; the
  // device is free for the next opener once this returns.
  CancelIoEx(o->file, nullptr);
  DWORD n = 0;
  if (o->readPending) GetOverlappedResult(o->file, &o->readOverlapped, &n, TRUE);
  if (o->writePending) GetOverlappedResult(o->file, &o->writeOverlapped, &n, TRUE);
  o->readPending = o->writePending = false;
  SetEvent(o->readOverlapped.hEvent);  // a wait still on it ends
  const BOOL ok = CloseHandle(o->file);
  o->file = INVALID_HANDLE_VALUE;
  return ok ? std::error_code{} : LastError();
}

tIoResult ReadSerial(tHandle h, uint8_t* buffer, size_t size) {
  const std::shared_ptr<tObject> o = win::Find(h);
  if (!o || o->kind != tKind::Serial) return tIoResult{0, win::ErrorOf(ERROR_INVALID_HANDLE)};
  std::lock_guard<std::mutex> lock(o->serialLock);
  if (o->closed) return tIoResult{0, win::ErrorOf(ERROR_INVALID_HANDLE)};
  if (o->readPending) FinishRead(*o);
  if (!o->readPending && !HasOutcome(*o)) StartRead(*o);
  if (o->readTaken < o->readHave) {
    const size_t n = std::min(size, o->readHave - o->readTaken);
    std::memcpy(buffer, o->readBuffer + o->readTaken, n);
    o->readTaken += n;
    return tIoResult{n, {}};
  }
  if (o->readError != 0) {
    const DWORD e = o->readError;
    o->readError = 0;
    // A line reported at its end reads as an end of file, as elsewhere.
    if (e == ERROR_HANDLE_EOF) return tIoResult{0, {}};
    return tIoResult{0, win::ErrorOf(e)};
  }
  return tIoResult{0, win::ErrorOf(ERROR_IO_PENDING)};
}

tIoResult WriteSerial(tHandle h, const uint8_t* data, size_t length) {
  const std::shared_ptr<tObject> o = win::Find(h);
  if (!o || o->kind != tKind::Serial) return tIoResult{0, win::ErrorOf(ERROR_INVALID_HANDLE)};
  std::lock_guard<std::mutex> lock(o->serialLock);
  if (o->closed) return tIoResult{0, win::ErrorOf(ERROR_INVALID_HANDLE)};
  if (o->writePending) {
    DWORD n = 0;
    if (!GetOverlappedResult(o->file, &o->writeOverlapped, &n, FALSE)) {
      const DWORD e = GetLastError();
      if (e == ERROR_IO_INCOMPLETE) return tIoResult{0, win::ErrorOf(ERROR_IO_PENDING)};
      o->writeError = e;
    }
    o->writePending = false;
  }
  if (o->writeError != 0) {
    const DWORD e = o->writeError;
    o->writeError = 0;
    return tIoResult{0, win::ErrorOf(e)};
  }
  // The bytes are the line's once the write is under way, as a terminal's
  // output buffer takes them elsewhere; the next write waits for this one.
  const size_t n = std::min(length, o->writeRoom);
  std::memcpy(o->writeBuffer.get(), data, n);
  ResetEvent(o->writeOverlapped.hEvent);
  if (WriteFile(o->file, o->writeBuffer.get(), static_cast<DWORD>(n), nullptr, &o->writeOverlapped) ||
      GetLastError() == ERROR_IO_PENDING) {
    o->writePending = true;
    return tIoResult{n, {}};
  }
  const std::error_code ec = LastError();
  SetEvent(o->writeOverlapped.hEvent);
  return tIoResult{0, ec};
}

bool IsLineLoss(const std::error_code& ec) {
  if (ec.category() != std::system_category()) return false;
  switch (ec.value()) {
    case ERROR_DEVICE_NOT_CONNECTED:
    case ERROR_DEVICE_REMOVED:
    case ERROR_GEN_FAILURE:
    case ERROR_BAD_COMMAND:
    case ERROR_ACCESS_DENIED:
    case ERROR_OPERATION_ABORTED:
    case ERROR_BROKEN_PIPE:
    case ERROR_INVALID_HANDLE:
      return true;
    default:
      return false;
  }
}

}  // namespace Ulmara::platform
