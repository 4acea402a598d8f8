// A bounded queue of pointers that any thread may push to and pop from
// without a lock (D. Vyukov's bounded MPMC queue): each cell carries a
// sequence number that says whose turn it is, so a push and a pop meet only
// on the cell they share. Capacity may be any size; positions only grow.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>

namespace ulmara_cli {

template <class T>
class BoundedQueue {
 public:
  explicit BoundedQueue(size_t capacity) : _capacity(capacity == 0 ? 1 : capacity), _cells(new Cell[_capacity]) {
    for (size_t i = 0; i < _capacity; ++i) _cells[i].sequence.store(i, std::memory_order_relaxed);
  }
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  size_t Capacity() const { return _capacity; }

  /// False when full.
  bool TryPush(T* value) {
    uint64_t position = _tail.load(std::memory_order_relaxed);
    for (;;) {
      Cell& cell = _cells[position % _capacity];
      const uint64_t sequence = cell.sequence.load(std::memory_order_acquire);
      const int64_t lap = static_cast<int64_t>(sequence - position);
      if (lap == 0) {
        // seq_cst: a consumer that says it sleeps and then finds the queue
        // empty cannot miss this push (see Publish and the network thread).
        if (_tail.compare_exchange_weak(position, position + 1, std::memory_order_seq_cst,
                                        std::memory_order_relaxed)) {
          cell.value = value;
          cell.sequence.store(position + 1, std::memory_order_release);
          return true;
        }
      } else if (lap < 0) {
        return false;  // the cell still holds last lap's value: full
      } else {
        position = _tail.load(std::memory_order_relaxed);
      }
    }
  }

  /// Nothing when empty (or when the oldest push has taken its place but not
  /// yet written its value: it is about to be there).
  T* TryPop() {
    uint64_t position = _head.load(std::memory_order_relaxed);
    for (;;) {
      Cell& cell = _cells[position % _capacity];
      const uint64_t sequence = cell.sequence.load(std::memory_order_acquire);
      const int64_t lap = static_cast<int64_t>(sequence - (position + 1));
      if (lap == 0) {
        // seq_cst: what the popping thread did before (counting the message
        // elsewhere) is seen by whoever sees it gone (Size).
        if (_head.compare_exchange_weak(position, position + 1, std::memory_order_seq_cst,
                                        std::memory_order_relaxed)) {
          T* value = cell.value;
          cell.sequence.store(position + _capacity, std::memory_order_release);
          return value;
        }
      } else if (lap < 0) {
        return nullptr;
      } else {
        position = _head.load(std::memory_order_relaxed);
      }
    }
  }

  /// Taken places not yet popped (pushes in progress included): a count for
  /// statistics, and the consumer's check before it sleeps.
  size_t Size() const {
    const uint64_t tail = _tail.load(std::memory_order_seq_cst);
    const uint64_t head = _head.load(std::memory_order_seq_cst);
    return tail > head ? static_cast<size_t>(tail - head) : 0;
  }

 private:
  struct Cell {
    std::atomic<uint64_t> sequence{0};
    T* value = nullptr;
  };
  // Pushers and poppers on lines of their own.
  static constexpr size_t kLine = 64;
  const size_t _capacity;
  std::unique_ptr<Cell[]> _cells;
  alignas(kLine) std::atomic<uint64_t> _tail{0};
  alignas(kLine) std::atomic<uint64_t> _head{0};
};

}  // namespace ulmara_cli
