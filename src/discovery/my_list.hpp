// CMyList: a first-in-first-out list of pointers with its own lock. The list
// never owns its data: whoever empties it frees what the elements point to.
//
// Threads: any; every operation takes the list's own lock, so a caller may
// hold its own lock around it (that lock first, then the list's). FindFirst
// calls its visitor under the list's lock: the visitor must not touch the list.
#pragma once

#include <cstdint>
#include <mutex>

#include "port/alloc.hpp"

namespace Ulmara {

template <typename T>
class CMyList {
 public:
  struct stListElement {
    T pData;
    stListElement* pPrevious;
    stListElement* pNext;
  };

  CMyList() = default;
  virtual ~CMyList() { ClearList(); }
  CMyList(const CMyList&) = delete;
  CMyList& operator=(const CMyList&) = delete;

  /// Appends one element: 0, or 255 when no element could be allocated.
  uint8_t AddTail(T data) {
    auto* element = static_cast<stListElement*>(Native::Allocate(sizeof(stListElement)));
    if (element == nullptr) return 255;
    std::lock_guard<std::mutex> lock(lock_);
    *element = stListElement{data, tail_, nullptr};
    if (tail_ != nullptr) tail_->pNext = element;
    else head_ = element;
    tail_ = element;
    if (count_ != UINT32_MAX) ++count_;  // saturates instead of wrapping
    return 0;
  }

  /// Removes the first element and stores its data through pElement: false when
  /// it did so, true when the list was empty or pElement is null.
  bool GetHeadElementAndRemoveHead(T* pElement) {
    if (pElement == nullptr) return true;
    stListElement* element;
    {
      std::lock_guard<std::mutex> lock(lock_);
      element = head_;
      if (element == nullptr) return true;
      head_ = element->pNext;
      if (head_ != nullptr) head_->pPrevious = nullptr;
      else tail_ = nullptr;
      if (count_ != 0 && count_ != UINT32_MAX) --count_;
    }
    *pElement = element->pData;
    Native::Release(element);
    return false;
  }

  /// Frees every element, not the data they point to.
  void ClearList() {
    std::lock_guard<std::mutex> lock(lock_);
    while (head_ != nullptr) {
      stListElement* next = head_->pNext;
      Native::Release(head_);
      head_ = next;
    }
    tail_ = nullptr;
    count_ = 0;
  }

  uint32_t GetCount() {
    std::lock_guard<std::mutex> lock(lock_);
    return count_;
  }

  /// Visits the data from head to tail until the visitor answers true; answers
  /// the data it stopped at, or a value-initialised T.
  template <typename F>
  T FindFirst(F visitor) {
    std::lock_guard<std::mutex> lock(lock_);
    for (stListElement* e = head_; e != nullptr; e = e->pNext)
      if (visitor(e->pData)) return e->pData;
    return T{};
  }

 private:
  stListElement* head_ = nullptr;
  stListElement* tail_ = nullptr;
  std::mutex lock_;
  uint32_t count_ = 0;
};

}  // namespace Ulmara
