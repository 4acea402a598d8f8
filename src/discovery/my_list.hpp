// CMyList: a first-in-first-out list with its own lock. Whatever the elements
// own (a client held by unique_ptr) is released with the element; plain
// pointers are never followed.
//
// Threads: any; every operation takes the list's own lock, so a caller may
// hold its own lock around it (that lock first, then the list's). FindFirst
// and ForEach call their visitor under the list's lock: the visitor must not
// touch the list.
#pragma once

#include <cstdint>
#include <list>
#include <mutex>
#include <new>
#include <optional>
#include <utility>

namespace Ulmara {

template <typename T>
class CMyList {
 public:
  CMyList() = default;
  CMyList(const CMyList&) = delete;
  CMyList& operator=(const CMyList&) = delete;

  /// Appends one element: false when no memory was left for it (the element
  /// is then released).
  bool AddTail(T data) noexcept {
    std::lock_guard<std::mutex> lock(lock_);
    try {
      items_.push_back(std::move(data));
    } catch (const std::bad_alloc&) {
      return false;
    }
    return true;
  }

  /// Removes the first element and hands it over; nothing when the list is empty.
  std::optional<T> RemoveHead() {
    std::lock_guard<std::mutex> lock(lock_);
    if (items_.empty()) return std::nullopt;
    std::optional<T> head(std::move(items_.front()));
    items_.pop_front();
    return head;
  }

  /// Releases every element.
  void ClearList() {
    std::lock_guard<std::mutex> lock(lock_);
    items_.clear();
  }

  /// The number of elements; it stops at 4294967295 and never wraps.
  uint32_t GetCount() {
    std::lock_guard<std::mutex> lock(lock_);
    return items_.size() < UINT32_MAX ? static_cast<uint32_t>(items_.size()) : UINT32_MAX;
  }

  /// The first element, head to tail, for which the visitor answers true, or
  /// null. The element stays in place until it is removed.
  template <typename F>
  T* FindFirst(F visitor) {
    std::lock_guard<std::mutex> lock(lock_);
    for (T& item : items_)
      if (visitor(item)) return &item;
    return nullptr;
  }

  /// Visits every element, head to tail.
  template <typename F>
  void ForEach(F visitor) {
    std::lock_guard<std::mutex> lock(lock_);
    for (T& item : items_) visitor(item);
  }

 private:
  std::mutex lock_;
  std::list<T> items_;
};

}  // namespace Ulmara
