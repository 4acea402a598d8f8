// What a tHandle stands for on Windows: a socket, a serial line or a wake-up
// event, each an object of its own kept in one process-wide table. A handle
// value is a number that is never reused, so a call on a handle another thread
// closed meanwhile finds nothing instead of someone else's object, and an
// object stays alive while a call that looked it up still uses it.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <winsock2.h>
#include <windows.h>

#include <cstdint>
#include <memory>
#include <mutex>

#include "platform/handle.hpp"

namespace Ulmara::platform::win {

enum class tKind { Socket, Serial, Wakeup };

struct tObject {
  explicit tObject(tKind k) : kind(k) {}
  ~tObject();
  tObject(const tObject&) = delete;
  tObject& operator=(const tObject&) = delete;

  const tKind kind;
  // Socket: the socket and the event it signals on data or close.
  SOCKET socket = INVALID_SOCKET;  // set before the object is shared, closed by the destructor
  WSAEVENT socketEvent = WSA_INVALID_EVENT;
  // Serial line: the file, one overlapped read and one overlapped write.
  HANDLE file = INVALID_HANDLE_VALUE;
  std::mutex serialLock;  // around everything below
  bool closed = false;
  OVERLAPPED readOverlapped{};
  bool readPending = false;
  uint8_t readBuffer[4096];
  size_t readHave = 0;  // bytes of a finished read not yet handed out
  size_t readTaken = 0;
  DWORD readError = 0;  // a finished read's error, reported once
  OVERLAPPED writeOverlapped{};
  bool writePending = false;
  std::unique_ptr<uint8_t[]> writeBuffer;
  size_t writeRoom = 0;
  DWORD writeError = 0;
  // Wake-up: an auto-reset event (signals do not queue beyond one).
  HANDLE event = nullptr;
};

/// Keeps the object; an invalid handle when the table had no room.
tHandle Register(std::shared_ptr<tObject> object);
/// The object of `h`, or nothing once it was closed.
std::shared_ptr<tObject> Find(tHandle h);
/// Takes the object out of the table: later finds see nothing.
std::shared_ptr<tObject> Remove(tHandle h);

/// Winsock started once for the process; false when it could not be.
bool StartWinsock();

std::error_code ErrorOf(DWORD value);

}  // namespace Ulmara::platform::win
