// Starting the simulator's threads without ever aborting: the system may
// refuse a thread (a task limit, no memory), and std::thread reports that by
// throwing. Every thread of the simulator starts here, so that a refusal
// becomes a closed connection or a failed start instead of the end of the
// process, and tests can make the refusal happen at will.
#pragma once

#include <functional>
#include <new>
#include <system_error>
#include <thread>

namespace Ulmara::sim {

/// Makes a thread running `body`; may throw std::system_error like std::thread.
using ThreadStarter = std::function<std::thread(std::function<void()> body)>;

/// Starts `body` on `thread` through `starter` (std::thread when empty).
/// False, with `thread` left empty, when the thread could not be made.
inline bool StartThread(const ThreadStarter& starter, std::thread& thread, std::function<void()> body) {
  try {
    thread = starter ? starter(std::move(body)) : std::thread(std::move(body));
    return thread.joinable();
  } catch (const std::system_error&) {
  } catch (const std::bad_alloc&) {
  }
  return false;
}

}  // namespace Ulmara::sim
