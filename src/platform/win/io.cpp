#include "platform/io.hpp"

#include <chrono>
#include <thread>

#include "platform/win/object.hpp"

namespace Ulmara::platform {

using win::tKind;
using win::tObject;

CWakeup::CWakeup() {
  auto object = std::make_shared<tObject>(tKind::Wakeup);
  object->event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (object->event != nullptr) handle_ = win::Register(std::move(object));
}

CWakeup::~CWakeup() { win::Remove(handle_); }

void CWakeup::Signal() {
  if (auto o = win::Find(handle_)) SetEvent(o->event);
}

void CWakeup::Drain() {
  if (auto o = win::Find(handle_)) ResetEvent(o->event);
}

namespace win {
// The event that tells `o` has something to read, after starting what makes
// it tell: a socket's event is armed at open; a serial line needs a read in
// flight (or bytes already waiting, then nullptr and `ready`).
HANDLE ReadableEvent(tObject& o, bool& ready, bool& hangup);
// After the event fired: what happened on the socket (data, close).
void SocketEvents(tObject& o, bool& hangup);
}  // namespace win

tReadiness WaitReadable(tHandle h, const CWakeup& wake, int timeoutMs) {
  tReadiness r;
  const std::shared_ptr<tObject> w = win::Find(wake.Handle());
  const std::shared_ptr<tObject> o = h.Valid() ? win::Find(h) : nullptr;
  if (!w) {
    r.ec = ResourceUnavailable();
    return r;
  }
  HANDLE events[2] = {w->event, nullptr};
  DWORD count = 1;
  if (o) {
    bool ready = false;
    events[1] = win::ReadableEvent(*o, ready, r.hangup);
    if (ready) {
      r.ready = true;
      return r;
    }
    if (events[1] != nullptr) count = 2;
  } else if (h.Valid()) {
    // Closed by another thread meanwhile: worth a read, which tells it.
    r.ready = r.hangup = true;
    return r;
  }
  const DWORD rc = WaitForMultipleObjects(count, events, FALSE, timeoutMs < 0 ? INFINITE : static_cast<DWORD>(timeoutMs));
  if (rc == WAIT_OBJECT_0) {
    r.woken = true;
  } else if (rc == WAIT_OBJECT_0 + 1) {
    r.ready = true;
    if (o->kind == tKind::Socket) win::SocketEvents(*o, r.hangup);
  } else if (rc == WAIT_TIMEOUT) {
    r.timedOut = true;
  } else {
    r.ec = LastError();
  }
  return r;
}

tReadiness WaitWritable(tHandle h, int timeoutMs) {
  tReadiness r;
  const std::shared_ptr<tObject> o = win::Find(h);
  if (!o) {
    r.ready = r.hangup = true;
    return r;
  }
  if (o->kind == tKind::Socket) {
    WSAPOLLFD p{o->socket, POLLWRNORM, 0};
    const int n = WSAPoll(&p, 1, timeoutMs);
    if (n < 0) {
      r.ec = LastError();
      return r;
    }
    r.timedOut = n == 0;
    r.hangup = (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
    r.ready = n > 0;
    return r;
  }
  if (o->kind != tKind::Serial) return r;
  HANDLE done = nullptr;
  {
    std::lock_guard<std::mutex> lock(o->serialLock);
    if (!o->writePending) {
      r.ready = true;
      return r;
    }
    done = o->writeOverlapped.hEvent;
  }
  const DWORD rc = WaitForSingleObject(done, timeoutMs < 0 ? INFINITE : static_cast<DWORD>(timeoutMs));
  r.ready = rc == WAIT_OBJECT_0;
  r.timedOut = rc == WAIT_TIMEOUT;
  if (rc == WAIT_FAILED) r.ec = LastError();
  return r;
}

std::error_code Close(tHandle h) {
  const std::shared_ptr<tObject> o = win::Remove(h);
  if (!o) return win::ErrorOf(ERROR_INVALID_HANDLE);
  if (o->kind != tKind::Socket) return {};
  // A call on another thread may still be using the socket: it is released
  // with the last user (the object's destructor), and shut down now so that
  // the peer sees the end at once and such a call returns. Closing it under
  // that call would free its number for the next socket opened, which the
  // call would then read or write.
  if (o.use_count() > 1) shutdown(o->socket, SD_BOTH);
  return {};
}

void SleepMs(uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

}  // namespace Ulmara::platform
