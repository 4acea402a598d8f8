// The class-wide discovery search and blink sender, shared by every Ulmarion.
// Threads: any application thread; each pointer is changed only under its own
// lock, the search lock first and, after its release, the blink lock.
#pragma once

#include <chrono>
#include <cstdint>

namespace Ulmara::discovery {

/// Ends a running search and releases the blink sender; safe when neither exists.
/// Must not be called from a found-node callback (it joins that thread).
void ReleaseClassWide();

/// Whether a search is running (started and not stopped or released).
bool SearchRunning();

/// Distinct nodes held by the running search (0 without one). The search gives
/// no other sign of the answers it collects while it has no found-node handler.
uint32_t FoundNodeCount();

/// Waits until the running search holds at least `n` distinct nodes: false
/// when there is no search or `timeout` passed first. Holds the class-wide
/// search lock while it waits.
bool WaitFoundNodes(uint32_t n, std::chrono::milliseconds timeout);

}  // namespace Ulmara::discovery
