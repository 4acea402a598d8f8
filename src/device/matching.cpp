// Matching of answers to calls: the queue of each key, sending, answers,
// time limits and late answers. Which thread runs what and which locks it
// holds: impl.hpp.
#include <algorithm>
#include <chrono>

#include "device/impl.hpp"
#include "device/matching.hpp"

namespace Ulmara {

using device::Call;
using device::Clock;
using device::KeyQueue;

// ---- Matching ----

void Device::Impl::ExpireNow() {
  std::vector<Call*> done, send;
  {
    std::lock_guard lock(mutex_);
    ExpireDue(Clock::now(), done, send);
  }
  for (Call* c : done) c->Complete();
  for (Call* c : send) SendLoop(c);
}

void Device::Impl::Enqueue(Call* c) {
  std::error_code refused;
  Call* send = nullptr;
  {
    std::lock_guard lock(mutex_);
    if (closed_) {
      refused = make_error_code(errc::closed);
    } else if (state_ != DeviceState::Connected) {
      refused = make_error_code(errc::not_connected);
    } else {
      KeyQueue* q = nullptr;
      try {
        q = &QueueOf(device::MakeKey(c->answerId, c->relay ? &*c->relay : nullptr));
      } catch (...) {
        refused = make_error_code(errc::no_memory);
      }
      if (q != nullptr) {
        const Clock::time_point now = Clock::now();
        c->deadline = now + c->timeout.value_or(options_.callTimeout);
        c->queue = q;
        if (q->tail != nullptr)
          q->tail->next = c;
        else
          q->head = c;
        q->tail = c;
        c->nextAll = allHead_;
        if (allHead_ != nullptr) allHead_->prevAll = c;
        allHead_ = c;
        if (c->custom) customOutstanding_.fetch_add(1, std::memory_order_relaxed);
        if (c->deadline < nextWake_) {
          nextWake_ = c->deadline;
          WakeAt(nextWake_);
        }
        send = Next(*q);
      }
    }
    if (refused) c->SetError(refused);
  }
  if (refused) {
    c->Complete();
    return;
  }
  if (send != nullptr) SendLoop(send);
}

KeyQueue& Device::Impl::QueueOf(const device::Key& key) {
  auto it = keys_.find(key);
  if (it != keys_.end()) return it->second;
  // Relay triples and custom answer ids are many: without this, every one
  // ever used would keep its entry for the life of the Device. No call points
  // to an empty queue, and a queue waiting out a late answer is not idle.
  if (keys_.size() >= keysSweepAt_) {
    std::erase_if(keys_, [](const auto& entry) { return entry.second.head == nullptr && !entry.second.stale; });
    keysSweepAt_ = std::max(kKeysKeptIdle, 2 * keys_.size());
  }
  return keys_[key];
}

Call* Device::Impl::Next(KeyQueue& q) {
  Call* head = q.head;
  if (head == nullptr || head->phase != Call::Queued || q.owed > 0) return nullptr;
  head->phase = Call::Sending;
  return head;
}

void Device::Impl::Unlink(Call* c) {
  KeyQueue& q = *c->queue;
  Call* before = nullptr;
  for (Call* p = q.head; p != nullptr && p != c; p = p->next) before = p;
  (before != nullptr ? before->next : q.head) = c->next;
  if (q.tail == c) q.tail = before;
  c->next = nullptr;
  if (c->prevAll != nullptr)
    c->prevAll->nextAll = c->nextAll;
  else
    allHead_ = c->nextAll;
  if (c->nextAll != nullptr) c->nextAll->prevAll = c->prevAll;
  c->prevAll = c->nextAll = nullptr;
  if (c->custom) customOutstanding_.fetch_sub(1, std::memory_order_relaxed);
}

std::error_code Device::Impl::SendError(tTVLErrorCode rc, Clock::duration took, Clock::time_point deadline) const {
  switch (rc) {
    case TVLEC_NotInitialized:
      return make_error_code(errc::not_connected);
    case TVLEC_WrongParameters:
      return make_error_code(errc::wrong_parameters);
    case TVLEC_NoMemory:
      return make_error_code(errc::no_memory);
    default:
      // A send that ran into its limit or the call's closed the port: the call timed out.
      if (Clock::now() >= deadline ||
          (config_.udwSendTimeoutMs != 0 && took >= std::chrono::milliseconds(config_.udwSendTimeoutMs) * 9 / 10))
        return make_error_code(errc::timeout);
      return make_error_code(errc::not_sent);
  }
}

void Device::Impl::OweLateAnswer(KeyQueue& q, Clock::time_point now) {
  ++q.owed;
  q.graceUntil = now + options_.lateAnswerGrace;
  if (!q.stale) {
    q.stale = true;
    stale_.push_back(&q);
  }
}

void Device::Impl::SendLoop(Call* c) {
  while (c != nullptr) {
    const Clock::time_point started = Clock::now();
    tTVLErrorCode rc;
    {
      // The call's limit covers its send: a peer that stops reading cannot hold it longer.
      const CSendDeadline within(c->deadline);
      rc = c->Send(ulmarion_);
    }
    Call* done = nullptr;
    Call* next = nullptr;
    {
      std::lock_guard lock(mutex_);
      if (c->phase == Call::Done) {
        done = c;  // answered, failed or cancelled while it was being sent
        if (rc != TVLEC_NoError && (c->answeredInSend || c->lostInSend)) {
          const std::error_code ec = SendError(rc, Clock::now() - started, c->deadline);
          if (ec == errc::timeout) timeouts_.fetch_add(1, std::memory_order_relaxed);
          if (c->answeredInSend || ec == errc::timeout) c->SetError(ec);
        }
      } else if (rc == TVLEC_NoError && !c->expired) {
        c->phase = Call::OnWire;
      } else {
        KeyQueue& q = *c->queue;
        Unlink(c);
        if (rc == TVLEC_NoError) {
          // Out on the wire, but its time is up: its answer may still come.
          c->SetError(make_error_code(errc::timeout));
          timeouts_.fetch_add(1, std::memory_order_relaxed);
          if (options_.lateAnswerGrace.count() > 0) {
            OweLateAnswer(q, Clock::now());
            if (q.graceUntil < nextWake_) {
              nextWake_ = q.graceUntil;
              WakeAt(nextWake_);
            }
          }
        } else {
          const std::error_code ec = SendError(rc, Clock::now() - started, c->deadline);
          if (ec == errc::timeout) timeouts_.fetch_add(1, std::memory_order_relaxed);
          c->SetError(ec);
        }
        done = c;
        next = Next(q);
      }
    }
    if (done != nullptr) done->Complete();
    c = next;
  }
}

Call* Device::Impl::Answer(Call* head, void* answer) {
  Unlink(head);
  head->SetAnswer(answer);
  if (head->phase != Call::Sending) return head;
  head->phase = Call::Done;  // its sender completes it
  head->answeredInSend = true;
  return nullptr;
}

bool Device::Impl::OnAnswer(uint16_t id, const std::optional<tRelay>& relay, void* answer) {
  if (swallow_) {
    swallow_ = false;
    return true;
  }
  Call* done = nullptr;
  Call* next = nullptr;
  bool matched = false;
  {
    std::lock_guard lock(mutex_);
    auto it = keys_.find(device::MakeKey(id, relay ? &*relay : nullptr));
    if (it != keys_.end()) {
      KeyQueue& q = it->second;
      Call* head = q.head;
      if (head != nullptr && !head->custom && (head->phase == Call::OnWire || head->phase == Call::Sending)) {
        done = Answer(head, answer);
        matched = true;
      } else if (q.owed > 0) {
        --q.owed;  // the late answer of a call that timed out
      }
      next = Next(q);
    }
  }
  if (matched)
    matched_.fetch_add(1, std::memory_order_relaxed);
  else
    unmatched_.fetch_add(1, std::memory_order_relaxed);
  if (next != nullptr) SendLoop(next);
  if (done != nullptr) done->Complete();
  return matched;
}

void Device::Impl::FailAll(std::error_code ec, std::vector<Call*>& done) {
  while (allHead_ != nullptr) {
    Call* c = allHead_;
    const bool sending = c->phase == Call::Sending;
    Unlink(c);
    c->SetError(ec);
    c->phase = Call::Done;
    if (sending && ec == errc::connection_lost) c->lostInSend = true;
    if (!sending) done.push_back(c);
  }
  for (KeyQueue* q : stale_) {
    q->owed = 0;
    q->stale = false;
  }
  stale_.clear();
  nextWake_ = Clock::time_point::max();
}

void Device::Impl::ExpireDue(Clock::time_point now, std::vector<Call*>& done, std::vector<Call*>& send) {
  Clock::time_point earliest = Clock::time_point::max();
  for (Call* c = allHead_; c != nullptr;) {
    Call* following = c->nextAll;
    if (c->deadline > now) {
      earliest = std::min(earliest, c->deadline);
    } else if (c->phase == Call::Sending) {
      c->expired = true;  // its sender finishes it
    } else {
      KeyQueue& q = *c->queue;
      const bool wasHead = q.head == c;
      if (c->phase == Call::OnWire && options_.lateAnswerGrace.count() > 0) OweLateAnswer(q, now);
      Unlink(c);
      c->SetError(make_error_code(errc::timeout));
      timeouts_.fetch_add(1, std::memory_order_relaxed);
      done.push_back(c);
      if (wasHead)
        if (Call* n = Next(q)) send.push_back(n);
    }
    c = following;
  }
  for (size_t i = 0; i < stale_.size();) {
    KeyQueue* q = stale_[i];
    if (q->owed > 0 && q->graceUntil > now) {
      earliest = std::min(earliest, q->graceUntil);
      ++i;
      continue;
    }
    q->owed = 0;  // the late answers did not come within the grace
    q->stale = false;
    stale_[i] = stale_.back();
    stale_.pop_back();
    if (Call* n = Next(*q)) send.push_back(n);
  }
  nextWake_ = earliest;
}

}  // namespace Ulmara
