// A count of the process's own resources (threads, descriptors) read again
// until it has come down to what a test expects: a joined thread may still be
// listed for a moment, as the system lets its joiner go before it removes the
// thread. There is no event to wait on; the bound only keeps a leak from
// hanging the test, and the caller compares what comes back.
#pragma once

#include <chrono>
#include <cstddef>
#include <thread>

namespace ulmara_test {

template <class Count>
size_t CountDownTo(size_t expected, Count count) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  size_t n = count();
  while (n > expected && std::chrono::steady_clock::now() < limit) {
    std::this_thread::yield();
    n = count();
  }
  return n;
}

}  // namespace ulmara_test
