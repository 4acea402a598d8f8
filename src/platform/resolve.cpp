// Name resolution and its error texts: the same resolver calls on every system.
#include <new>

#include "platform/address_list.hpp"

namespace Ulmara::platform {

#if defined(_WIN32)
bool StartNetwork() { return win::StartWinsock(); }
#else
bool StartNetwork() { return true; }
#endif

// A failed allocation leaves list_ null instead of throwing; Empty then returns true and Resolve
// reports EAI_MEMORY.
tAddressList::tAddressList() : list_(new (std::nothrow) tList) {}
tAddressList::~tAddressList() {
  if (list_ != nullptr && list_->info != nullptr) freeaddrinfo(list_->info);
  delete list_;
}
bool tAddressList::Empty() const { return list_ == nullptr || list_->info == nullptr; }

std::error_code Resolve(const char* host, const char* port, tAddressList& out) {
  if (out.list_ == nullptr) return std::error_code(EAI_MEMORY, resolver_category());
  if (!StartNetwork()) return std::error_code(EAI_FAIL, resolver_category());
  // A reused list gives up its earlier result here, since getaddrinfo would overwrite the only
  // pointer to it. Failures after this point therefore leave the list empty, not holding old
  // addresses.
  if (out.list_->info != nullptr) {
    freeaddrinfo(out.list_->info);
    out.list_->info = nullptr;
  }
  // An empty host names no device; Windows would answer with the addresses
  // of the local machine.
  if (host == nullptr || *host == '\0') return std::error_code(EAI_NONAME, resolver_category());
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type, the resolver may list the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  const int rc = getaddrinfo(host, port, &hints, &out.list_->info);
  if (rc != 0) {
    // Null keeps the destructor and the next Resolve from freeing whatever a failed call left in
    // the pointer.
    out.list_->info = nullptr;
    return std::error_code(rc, resolver_category());
  }
  if (out.list_->info == nullptr) return std::error_code(EAI_NONAME, resolver_category());
  return {};
}

namespace {
class ResolverCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "resolver"; }
  std::string message(int value) const override { return gai_strerror(value); }
};
}  // namespace

const std::error_category& resolver_category() {
  // Error categories compare by address, so every resolver code must refer to this one instance.
  static const ResolverCategory category;
  return category;
}

}  // namespace Ulmara::platform
