// Discover and Blink: the shared search and blink sender of every Ulmarion,
// for applications on Device.
#include "ulmara/discover.hpp"

#include <memory>
#include <mutex>
#include <thread>

#include "ulmara/device.hpp"
#include "ulmara/ulmara.hpp"

namespace Ulmara {

namespace {

std::error_code CodeOf(tTVLErrorCode code) {
  switch (code) {
    case TVLEC_NoError: return {};
    case TVLEC_NoMemory: return make_error_code(errc::no_memory);
    case TVLEC_WrongParameters: return make_error_code(errc::wrong_parameters);
    default: return make_error_code(errc::not_sent);
  }
}

// The search and its found-node handler are shared: one Discover at a time.
std::mutex& DiscoverLock() {
  static std::mutex* const lock = new std::mutex;  // never destroyed: a Discover may run during exit
  return *lock;
}

}  // namespace

std::vector<tFoundNode> Discover(std::chrono::milliseconds wait, std::error_code& error) noexcept {
  error.clear();
  struct Found {
    std::mutex lock;
    std::vector<tFoundNode> nodes;
    bool failed = false;
  };
  try {
    auto found = std::make_shared<Found>();
    std::lock_guard one(DiscoverLock());
    // Answers of several interfaces come on their own receive threads, maybe at once.
    Ulmarion::SetResultHandlerFoundNode([found](const tFoundNode& node) {
      std::lock_guard hold(found->lock);
      try {
        found->nodes.push_back(node);
      } catch (...) {
        found->failed = true;
      }
    });
    const tTVLErrorCode started = Ulmarion::StartSearchNode();
    if (started == TVLEC_NoError && wait.count() > 0) std::this_thread::sleep_for(wait);
    // The search's receive threads are joined here: no handler runs after it.
    Ulmarion::StopSearchNode();
    Ulmarion::SetResultHandlerFoundNode({});
    error = CodeOf(started);
    std::lock_guard hold(found->lock);
    if (!error && found->failed) error = make_error_code(errc::no_memory);
    if (error) return {};
    return std::move(found->nodes);
  } catch (...) {
    // Only an allocation fails; the search is stopped unless it never began.
    Ulmarion::StopSearchNode();
    Ulmarion::SetResultHandlerFoundNode({});
    error = make_error_code(errc::no_memory);
    return {};
  }
}

std::vector<tFoundNode> Discover(std::chrono::milliseconds wait) noexcept {
  std::error_code ignored;
  return Discover(wait, ignored);
}

std::error_code Blink(std::span<const uint8_t> mac, uint8_t count) noexcept {
  return CodeOf(Ulmarion::BlinkNode(mac, count));
}

std::error_code Blink(const tFoundNode& node, uint8_t count) noexcept { return Blink(node.rgubMACAddress, count); }

}  // namespace Ulmara
