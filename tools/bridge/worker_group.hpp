// Location workers that share the tags among themselves with no coordinator:
// the broker's retained presence messages and last wills are the membership.
//
// Each worker of group NAME keeps a retained presence message on
// PREFIX/workers/NAME/<worker id> while it runs; its last will (and its clean
// goodbye) publish an empty retained message there, which clears it. Every
// worker subscribes to the group's presence topics and owns the tags whose
// rendezvous (highest-random-weight) choice among the live members is itself:
// every member computes the same owner for a tag from the same member set,
// adding a member moves to it only the tags it wins, and a member that goes
// away hands on only its own tags.
//
// A worker owns nothing until it has seen its own presence come back: the
// broker sends the retained presence of every member on subscription, before
// anything published after it, so by then the member set is complete.
//
// Not thread-safe: one thread (the MQTT client's) drives it.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace ulmara_cli {

/// The weight of `member` for `key`: the same on every host and in every run.
uint64_t RendezvousWeight(std::string_view member, std::string_view key);
/// The member of highest weight for `key` (ties: the smaller id); empty with no members.
std::string RendezvousOwner(const std::set<std::string>& members, std::string_view key);

class WorkerGroup {
 public:
  WorkerGroup(std::string prefix, std::string group, std::string self);

  /// Where this worker announces itself (retained), and its will (an empty retained payload).
  std::string PresenceTopic() const;
  /// The subscription that sees every member's presence.
  std::string PresencePattern() const;
  /// The retained announcement.
  static std::string PresencePayload();

  /// A new broker connection: membership unknown until our presence returns.
  void Reset();
  /// A message on the presence pattern; false when it is not a member's
  /// presence topic. Sets `changed` when the member set (or its completeness) changed.
  bool OnPresence(std::string_view topic, std::string_view payload, bool& changed);

  /// The member set is complete (our own presence came back).
  bool Synced() const { return synced_; }
  const std::set<std::string>& Members() const { return members_; }
  const std::string& Self() const { return self_; }
  const std::string& Name() const { return group_; }
  /// This worker fixes `tag`.
  bool Owns(std::string_view tag) const { return synced_ && RendezvousOwner(members_, tag) == self_; }

 private:
  std::string prefix_, group_, self_;
  std::set<std::string> members_;
  bool synced_ = false;
};

}  // namespace ulmara_cli
