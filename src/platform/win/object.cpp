#include "platform/win/object.hpp"

#include <map>
#include <new>

namespace Ulmara::platform::win {

// Runs in whichever thread drops the last reference. Each kind fills only some members, so each is
// compared with its own empty value; Close and CloseSerial leave that value behind so nothing is
// closed twice.
tObject::~tObject() {
  if (socket != INVALID_SOCKET) closesocket(socket);
  if (socketEvent != WSA_INVALID_EVENT) WSACloseEvent(socketEvent);
  if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
  if (readOverlapped.hEvent != nullptr) CloseHandle(readOverlapped.hEvent);
  if (writeOverlapped.hEvent != nullptr) CloseHandle(writeOverlapped.hEvent);
  if (event != nullptr) CloseHandle(event);
}

namespace {
struct tTable {
  std::mutex lock;
  std::map<intptr_t, std::shared_ptr<tObject>> objects;
  intptr_t next = 1;
};
tTable& Table() {
  // Never destroyed: static objects and threads still running at exit (a
  // Device's receive thread, the supervisor's) close their handles after the
  // static destructors have begun.
  static tTable* const table = new tTable;
  return *table;
}
}  // namespace

tHandle Register(std::shared_ptr<tObject> object) {
  tTable& t = Table();
  std::lock_guard<std::mutex> lock(t.lock);
  try {
    const intptr_t id = t.next++;
    t.objects.emplace(id, std::move(object));
    return tHandle::FromRaw(id);
  } catch (const std::bad_alloc&) {
    return {};
  }
}

std::shared_ptr<tObject> Find(tHandle h) {
  tTable& t = Table();
  std::lock_guard<std::mutex> lock(t.lock);
  const auto it = t.objects.find(h.Raw());
  return it != t.objects.end() ? it->second : nullptr;
}

std::shared_ptr<tObject> Remove(tHandle h) {
  tTable& t = Table();
  std::lock_guard<std::mutex> lock(t.lock);
  const auto it = t.objects.find(h.Raw());
  if (it == t.objects.end()) return nullptr;
  // Moved out before the erase, so the object outlives its entry and its destructor does not run
  // under the table's lock.
  std::shared_ptr<tObject> object = std::move(it->second);
  t.objects.erase(it);
  return object;
}

bool StartWinsock() {
  // Never cleaned up: sockets may be closed by destructors of static objects.
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return started;
}

std::error_code ErrorOf(DWORD value) { return std::error_code(static_cast<int>(value), std::system_category()); }

}  // namespace Ulmara::platform::win
