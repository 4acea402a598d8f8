// The lock-free callback slots: a callback behind an atomic pointer, loaded
// by deliveries without a lock, and the count of deliveries in progress that
// keeps a replaced callback alive until none can still be running it. Used by
// the Ulmarion's callback slots and by Device's event subscribers.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <utility>

namespace Ulmara {

/// The deliveries in progress on one object's callback slots, and the
/// callbacks replaced while any was. A replaced callback is destroyed once no
/// delivery that could have loaded it is still running (at the end of the
/// last such delivery, or by the setter when none runs). Nothing ever waits
/// for a delivery to end, so a callback may replace itself.
///
/// Deliveries come one at a time from the port's receive thread, so the first
/// delivery in takes `busy_` (one atomic exchange, and a plain store to leave);
/// any delivery that finds it taken (the port-closed event on another thread,
/// or an event fed into the object from inside a callback) counts itself in
/// `others_` instead. Either way a reader is visible to the setter before it
/// loads a slot, which is all that reclaiming needs.
class tSlotReaders {
 public:
  /// A replaced callback, destroyed later.
  struct tRetired {
    virtual ~tRetired() = default;
    tRetired* pNext = nullptr;
  };

  tSlotReaders() = default;
  tSlotReaders(const tSlotReaders&) = delete;
  tSlotReaders& operator=(const tSlotReaders&) = delete;
  ~tSlotReaders() { Destroy(retired_); }

  /// True when this delivery holds `busy_`; pass it back to Leave.
  bool Enter() noexcept {
    if (!busy_.exchange(true, std::memory_order_seq_cst)) return true;
    others_.fetch_add(1, std::memory_order_seq_cst);
    return false;
  }
  void Leave(bool owner) noexcept {
    if (owner) {
      busy_.store(false, std::memory_order_release);
    } else if (others_.fetch_sub(1, std::memory_order_seq_cst) != 1) {
      return;
    }
    // A retirement this misses is reclaimed at the next delivery or setter.
    if (pending_.load(std::memory_order_relaxed)) Reclaim();
  }
  /// Takes a callback that no slot points at any more.
  void Retire(tRetired* old) noexcept {
    {
      std::lock_guard guard(lock_);
      old->pNext = retired_;
      retired_ = old;
      pending_.store(true, std::memory_order_relaxed);
    }
    Reclaim();
  }

 private:
  /// Destroys every retired callback when no delivery runs. A delivery that
  /// starts after a callback left its slot cannot load it, so "none running
  /// now" is enough, for everything retired before now.
  void Reclaim() noexcept {
    tRetired* list = nullptr;
    {
      std::lock_guard guard(lock_);
      if (busy_.load(std::memory_order_seq_cst) || others_.load(std::memory_order_seq_cst) != 0) return;
      list = retired_;
      retired_ = nullptr;
      pending_.store(false, std::memory_order_relaxed);
    }
    Destroy(list);  // outside the lock: a callback's captures may call setters
  }
  static void Destroy(tRetired* list) noexcept {
    while (list != nullptr) delete std::exchange(list, list->pNext);
  }

  std::atomic<bool> busy_{false};
  std::atomic<uint32_t> others_{0};
  std::atomic<bool> pending_{false};
  std::mutex lock_;  // guards retired_; never taken on a delivery that finds nothing retired
  tRetired* retired_ = nullptr;
};

/// Marks one delivery in progress for its whole scope.
class tSlotReadGuard {
 public:
  explicit tSlotReadGuard(tSlotReaders& readers) noexcept : readers_(readers), owner_(readers.Enter()) {}
  ~tSlotReadGuard() { readers_.Leave(owner_); }
  tSlotReadGuard(const tSlotReadGuard&) = delete;
  tSlotReadGuard& operator=(const tSlotReadGuard&) = delete;

 private:
  tSlotReaders& readers_;
  const bool owner_;
};

/// One application callback: an atomic pointer to an immutable block, so that
/// a receive thread loads it with one atomic load, while the application
/// replaces it whole from any thread.
template <class Fn>
class tCallbackSlot {
  struct tBlock final : tSlotReaders::tRetired {
    tBlock(Fn f, bool owned) : fn(std::move(f)), bOwned(owned) {}
    const Fn fn;
    const bool bOwned;  // made by Store: the slot retires it; a tShared is never retired
  };

 public:
  /// A callback that many slots share (the same one for every object of a
  /// kind, finding its object from its arguments) and that outlives all of
  /// them: a slot holds it without a copy and never retires or destroys it.
  class tShared {
   public:
    explicit tShared(Fn fn) : block_(std::move(fn), false) {}
    tShared(const tShared&) = delete;
    tShared& operator=(const tShared&) = delete;

   private:
    friend tCallbackSlot;
    tBlock block_;
  };

  tCallbackSlot() = default;
  tCallbackSlot(const tCallbackSlot&) = delete;
  tCallbackSlot& operator=(const tCallbackSlot&) = delete;
  ~tCallbackSlot() { Drop(block_.load(std::memory_order_relaxed)); }

  /// The callback, or null. Only inside a tSlotReadGuard on the same readers
  /// that Store retires into: the callback lives until the guard ends.
  const Fn* Load() const noexcept {
    const tBlock* block = block_.load(std::memory_order_seq_cst);
    return block != nullptr ? &block->fn : nullptr;
  }
  void Store(tSlotReaders& readers, Fn fn) { Replace(readers, fn ? new tBlock(std::move(fn), true) : nullptr); }
  /// Costs no allocation; `shared` must outlive every delivery through this slot.
  void StoreShared(tSlotReaders& readers, const tShared& shared) noexcept {
    // Never written through: the block is const to every reader, and never destroyed here.
    Replace(readers, const_cast<tBlock*>(&shared.block_));
  }

 private:
  void Replace(tSlotReaders& readers, tBlock* next) noexcept {
    tBlock* old = block_.exchange(next, std::memory_order_seq_cst);
    if (old != nullptr && old->bOwned) readers.Retire(old);
  }
  static void Drop(tBlock* block) noexcept {
    if (block != nullptr && block->bOwned) delete block;
  }

  std::atomic<tBlock*> block_{nullptr};
};

}  // namespace Ulmara
