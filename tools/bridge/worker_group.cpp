#include "worker_group.hpp"

#include <nlohmann/json.hpp>

namespace ulmara_cli {

namespace {

uint64_t Fnv1a(std::string_view text, uint64_t h = 14695981039346656037ull) {
  for (unsigned char c : text) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

// FNV-1a alone leaves nearby keys with nearby high bits: the finaliser of
// splitmix64 spreads every input bit over the whole word.
uint64_t Mix(uint64_t z) {
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

}  // namespace

uint64_t RendezvousWeight(std::string_view member, std::string_view key) {
  // The member's hash seeds the key's, so "ab"+"c" and "a"+"bc" differ.
  return Mix(Fnv1a(key, Mix(Fnv1a(member))));
}

std::string RendezvousOwner(const std::set<std::string>& members, std::string_view key) {
  const std::string* best = nullptr;
  uint64_t bestWeight = 0;
  for (const std::string& m : members) {  // in order: a tie keeps the smaller id
    const uint64_t w = RendezvousWeight(m, key);
    if (!best || w > bestWeight) best = &m, bestWeight = w;
  }
  return best ? *best : std::string();
}

WorkerGroup::WorkerGroup(std::string prefix, std::string group, std::string self)
    : prefix_(std::move(prefix)), group_(std::move(group)), self_(std::move(self)) {}

std::string WorkerGroup::PresenceTopic() const { return prefix_ + "/workers/" + group_ + "/" + self_; }
std::string WorkerGroup::PresencePattern() const { return prefix_ + "/workers/" + group_ + "/+"; }
std::string WorkerGroup::PresencePayload() { return R"({"state":"online"})"; }

void WorkerGroup::Reset() {
  members_.clear();
  synced_ = false;
}

bool WorkerGroup::OnPresence(std::string_view topic, std::string_view payload, bool& changed) {
  changed = false;
  const std::string head = prefix_ + "/workers/" + group_ + "/";
  if (topic.size() <= head.size() || topic.substr(0, head.size()) != head) return false;
  const std::string id(topic.substr(head.size()));
  if (id.find('/') != std::string::npos) return false;
  // Anything but an online presence (the empty will, "offline", garbage) is a member that is not there.
  const nlohmann::json j = nlohmann::json::parse(payload, nullptr, false);
  const bool online = j.is_object() && j.value("state", nlohmann::json()) == "online";
  if (online)
    changed = members_.insert(id).second;
  else
    changed = members_.erase(id) > 0;
  if (id == self_ && online && !synced_) synced_ = changed = true;
  return true;
}

}  // namespace ulmara_cli
