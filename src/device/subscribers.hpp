// Device's event subscribers: a subscriber's state, the hub of one event
// (an immutable list behind an atomic pointer, delivered without a lock) and
// the raw callbacks for answers that match no call.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "facade/slots.hpp"
#include "ulmara/device.hpp"
#include "ulmara/ulmara.hpp"

namespace Ulmara {

// A subscriber's state: whether it still wants events, and how many
// deliveries counted in `running` are inside its callback (or about to look
// at `active`): those nested deeper than a thread's DeliveryMark holds. The
// others publish themselves in their thread's mark instead. Reset clears
// `active`, then waits for both kinds of delivery on other threads.
struct Subscription::Entry {
  std::atomic<bool> active{true};
  std::atomic<uint32_t> running{0};
  virtual ~Entry() = default;
};

namespace device {

template <class Fn>
struct TypedEntry final : Subscription::Entry {
  explicit TypedEntry(Fn f) : fn(std::move(f)) {}
  const Fn fn;
};

/// A delivery running a subscriber's callback on this thread: the thread's
/// chain of them tells Reset which counted deliveries are its own caller's.
struct Running {
  explicit Running(const Subscription::Entry* e);
  ~Running();
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;
  const Subscription::Entry* const entry;
  Running* const previous;
};

/// The subscribers whose callbacks one thread is delivering, one per level of
/// nesting (a callback whose work delivers another event), for Reset to wait
/// on. Only its thread writes it, with plain stores: a delivery stores the
/// subscriber here and then reads `active`, and Reset clears `active` and
/// then runs a barrier on every thread of the process before it reads the
/// marks (platform::ProcessBarrier), so that either the delivery sees the
/// subscriber reset or Reset sees the delivery, without a locked instruction
/// or fence per event. Where the system has no such barrier, `fence` is set
/// and each delivery announces itself with an exchange, a full barrier. Marks are never freed: a thread's mark
/// goes back to the list when the thread ends, for the next thread to claim.
/// A mark has a cache line of its own: the thread's next allocations (the
/// kept record's arrays, read per event) do not share the line a delivery
/// stores to and Reset reads from other threads.
struct alignas(64) DeliveryMark {
  static constexpr uint32_t kDepth = 4;
  std::atomic<const Subscription::Entry*> entry[kDepth] = {};
  uint32_t depth = 0;  // the owning thread's alone
  bool fence = true;
  std::atomic<bool> owned{true};
  DeliveryMark* next = nullptr;

  void Announce(uint32_t level, const Subscription::Entry* e) noexcept { Announce(entry[level], fence, e); }
  static void Announce(std::atomic<const Subscription::Entry*>& slot, bool fence, const Subscription::Entry* e) noexcept {
    if (fence) {
      slot.exchange(e, std::memory_order_seq_cst);  // ordered before the load of `active`
    } else {
      slot.store(e, std::memory_order_release);
      std::atomic_signal_fence(std::memory_order_seq_cst);
    }
  }
};

inline constinit thread_local DeliveryMark* tl_mark = nullptr;
/// This thread's mark, claimed on its first delivery; null once the thread
/// is ending (its deliveries are then counted in the entries).
DeliveryMark* ClaimMark() noexcept;
inline DeliveryMark* ThisThreadMark() noexcept {
  DeliveryMark* m = tl_mark;
  return m != nullptr ? m : ClaimMark();
}

/// Subscribers of one event: an immutable list behind an atomic pointer,
/// replaced whole when one subscribes. A delivery loads the list with one
/// atomic load and takes no lock; the list it loaded lives until it ends,
/// because a replaced list goes to the Ulmarion's slot readers (the same
/// reclaiming as its callback slots) and is destroyed only once no delivery
/// counted there runs.
template <class Fn>
class Hub {
  // The entries' pointers lie right behind the list in its one allocation,
  // so that a delivery reaches a subscriber in two loads from the list
  // pointer (list, entry) and no vector in between.
  struct List final : tSlotReaders::tRetired {
    std::vector<std::shared_ptr<TypedEntry<Fn>>> owners;  // keeps the entries alive
    size_t count = 0;

    TypedEntry<Fn>* const* Entries() const noexcept { return reinterpret_cast<TypedEntry<Fn>* const*>(this + 1); }
    /// Throws std::bad_alloc.
    static List* Make(std::vector<std::shared_ptr<TypedEntry<Fn>>> owners) {
      static_assert(sizeof(List) % alignof(TypedEntry<Fn>*) == 0);
      void* memory = ::operator new(sizeof(List) + owners.size() * sizeof(TypedEntry<Fn>*));
      List* list = ::new (memory) List;
      list->owners = std::move(owners);
      list->count = list->owners.size();
      auto** entries = reinterpret_cast<TypedEntry<Fn>**>(list + 1);
      for (size_t i = 0; i < list->count; ++i) ::new (&entries[i]) TypedEntry<Fn>*(list->owners[i].get());
      return list;
    }
    static void operator delete(void* p) noexcept { ::operator delete(p); }

   private:
    List() = default;
  };

 public:
  Hub() = default;
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;
  ~Hub() { delete list_.load(std::memory_order_relaxed); }

  /// Reset subscribers leave the list here; throws std::bad_alloc.
  Subscription Add(tSlotReaders& readers, Fn fn) {
    if (!fn) return Subscription();
    auto entry = std::make_shared<TypedEntry<Fn>>(std::move(fn));
    std::lock_guard guard(m_);  // one writer at a time; deliveries never take it
    std::vector<std::shared_ptr<TypedEntry<Fn>>> owners;
    if (const List* old = list_.load(std::memory_order_relaxed)) {
      owners.reserve(old->count + 1);
      for (const auto& e : old->owners)
        if (e->active.load(std::memory_order_relaxed)) owners.push_back(e);
    }
    owners.push_back(entry);
    List* next = List::Make(std::move(owners));
    if (List* old = list_.exchange(next, std::memory_order_seq_cst)) readers.Retire(old);
    return Subscription(entry);
  }

  /// From a thread already counted in `readers` for the whole call (the
  /// Ulmarion's adapters on the receive thread).
  template <class... A>
  void EmitCounted(const A&... a) {
    const List* list = list_.load(std::memory_order_acquire);
    if (list == nullptr) return;
    DeliveryMark* mark = ThisThreadMark();
    if (mark == nullptr || mark->depth >= DeliveryMark::kDepth) {
      DeliverAllCounted(*list, a...);
      return;
    }
    const uint32_t level = mark->depth++;
    struct Leave {
      DeliveryMark& mark;
      const uint32_t level;
      ~Leave() {
        mark.entry[level].store(nullptr, std::memory_order_release);  // a Reset waiting for it sees it
        mark.depth = level;
      }
    } leave{*mark, level};
    TypedEntry<Fn>* const* entries = list->Entries();
    for (size_t i = 0, n = list->count; i < n; ++i) {
      TypedEntry<Fn>& entry = *entries[i];
      // A reset subscriber costs one load until the next Add drops it.
      if (!entry.active.load(std::memory_order_relaxed)) continue;
      mark->Announce(level, &entry);
      if (!entry.active.load(std::memory_order_seq_cst)) continue;
      Run(entry, a...);
    }
  }

  /// Deliveries of a run of events on one thread (the ranging events of one
  /// block), from a thread counted in `readers` for the whole run: what
  /// EmitCounted does once per event to claim its level of the thread's mark
  /// is done once for the run. Each event still loads the list, so that a
  /// subscriber added or reset between two events takes the events behind it,
  /// and announces each subscriber in the mark as EmitCounted does. A callback
  /// that delivers an event itself (nesting) does so one level deeper.
  class Batch {
   public:
    explicit Batch(Hub& hub) noexcept : source_(hub.list_), mark_(ThisThreadMark()) {
      if (mark_ == nullptr || mark_->depth >= DeliveryMark::kDepth) {
        mark_ = nullptr;  // every event counted in the entries, as EmitCounted does then
        return;
      }
      level_ = mark_->depth++;
      slot_ = &mark_->entry[level_];
      fence_ = mark_->fence;
    }
    ~Batch() {
      if (mark_ != nullptr) mark_->depth = level_;
    }
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;

    template <class... A>
    void Emit(const A&... a) {
      // The list is loaded per event but read again only when it changed:
      // the entries of the last one are at hand, so the load of a
      // subscriber's `active` waits for no chain of loads behind the list.
      const List* list = source_.load(std::memory_order_acquire);
      if (list != list_) [[unlikely]] {
        list_ = list;
        entries_ = list != nullptr ? list->Entries() : nullptr;
        count_ = list != nullptr ? list->count : 0;
      }
      if (count_ == 0) return;
      if (mark_ == nullptr) [[unlikely]] {
        DeliverAllCounted(*list_, a...);
        return;
      }
      for (size_t i = 0; i < count_; ++i) {
        TypedEntry<Fn>& entry = *entries_[i];
        // A reset subscriber costs one load until the next Add drops it.
        if (!entry.active.load(std::memory_order_relaxed)) continue;
        DeliveryMark::Announce(*slot_, fence_, &entry);
        if (!entry.active.load(std::memory_order_seq_cst)) continue;
        Run(entry, a...);
      }
      slot_->store(nullptr, std::memory_order_release);  // a Reset waiting for it sees it
    }

   private:
    const std::atomic<List*>& source_;
    // The list the last event was delivered with: it lives until the run
    // ends, as the thread is counted in the readers it is retired to.
    const List* list_ = nullptr;
    TypedEntry<Fn>* const* entries_ = nullptr;
    size_t count_ = 0;
    DeliveryMark* mark_;
    std::atomic<const Subscription::Entry*>* slot_ = nullptr;
    uint32_t level_ = 0;
    bool fence_ = true;
  };

  /// From any thread.
  template <class... A>
  void Emit(tSlotReaders& readers, const A&... a) {
    tSlotReadGuard reading(readers);
    EmitCounted(a...);
  }

 private:
  template <class... A>
  static void Run(TypedEntry<Fn>& e, const A&... a) {
    try {
      e.fn(a...);
    } catch (...) {
      // A subscriber's exception stops at the library boundary.
    }
  }
  // Deep nesting or no mark: rare, kept out of the delivery's own code.
  template <class... A>
  [[gnu::noinline]] static void DeliverAllCounted(const List& list, const A&... a) {
    TypedEntry<Fn>* const* entries = list.Entries();
    for (size_t i = 0; i < list.count; ++i) DeliverCounted(*entries[i], a...);
  }
  template <class... A>
  static void DeliverCounted(TypedEntry<Fn>& e, const A&... a) {
    if (!e.active.load(std::memory_order_relaxed)) return;
    e.running.fetch_add(1, std::memory_order_seq_cst);
    if (e.active.load(std::memory_order_seq_cst)) {
      const Running mark(&e);
      Run(e, a...);
    }
    e.running.fetch_sub(1, std::memory_order_seq_cst);  // a Reset waiting for this delivery sees it
  }

  std::mutex m_;
  std::atomic<List*> list_{nullptr};
};

/// One Ulmarion-shaped callback for answers that match no call: loaded on
/// the receive thread inside the Ulmarion's adapters, retired like the hubs' lists.
template <class Fn>
class RawSlot {
 public:
  /// Only inside the Ulmarion's adapters (counted in its readers).
  const Fn* Load() const noexcept { return slot_.Load(); }
  void Store(tSlotReaders& readers, Fn fn) { slot_.Store(readers, std::move(fn)); }

 private:
  tCallbackSlot<Fn> slot_;
};

struct RawSlots {
#define ULMARA_SLOT(Slot, RespId, Decoder, MinLen, Rsp) RawSlot<tDelegateResultHandler##Slot> Slot;
#include "ulmara/commands.def"
  RawSlot<tDelegateResultHandlerCustomCommand> CustomCommand;
};

/// The raw callbacks of one Device, made at the first raw setter: a slot per
/// command is most of an idle Device's own memory, and most Devices set none.
/// Once made they stay until the Device goes.
class LazyRawSlots {
 public:
  LazyRawSlots() = default;
  LazyRawSlots(const LazyRawSlots&) = delete;
  LazyRawSlots& operator=(const LazyRawSlots&) = delete;
  ~LazyRawSlots() { delete slots_.load(std::memory_order_relaxed); }

  /// The callback of `slot`, or null (none set, or no raw callback at all).
  /// Only inside the Ulmarion's adapters, like RawSlot::Load.
  template <class Fn>
  const Fn* Load(RawSlot<Fn> RawSlots::*slot) const noexcept {
    const RawSlots* s = slots_.load(std::memory_order_acquire);
    return s != nullptr ? (s->*slot).Load() : nullptr;
  }
  /// The slots, made when there are none (throws std::bad_alloc); setters
  /// on two threads at once get the same ones.
  RawSlots& Get() {
    RawSlots* s = slots_.load(std::memory_order_acquire);
    if (s != nullptr) return *s;
    auto made = std::make_unique<RawSlots>();
    if (slots_.compare_exchange_strong(s, made.get(), std::memory_order_acq_rel, std::memory_order_acquire))
      return *made.release();
    return *s;  // another setter made them first
  }

 private:
  std::atomic<RawSlots*> slots_{nullptr};
};

}  // namespace device

}  // namespace Ulmara
