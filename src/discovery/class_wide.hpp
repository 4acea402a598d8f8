// The class-wide discovery search and blink sender, shared by every Ulmarion.
// Threads: any application thread; each pointer is changed only under its own
// lock, the search lock first and, after its release, the blink lock.
#pragma once

namespace Ulmara::discovery {

/// Ends a running search and releases the blink sender; safe when neither exists.
/// Must not be called from a found-node callback (it joins that thread).
void ReleaseClassWide();

}  // namespace Ulmara::discovery
