// Member names of the public enumerations, as data: one table per type.
// The tool prints enumerations by name and accepts a name or a number.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "text/suggest.hpp"
#include "ulmara/detail/enum_names.hpp"
#include "ulmara/types.hpp"
#include "text/values.hpp"

namespace ulmara_cli {

using ::Ulmara::detail::EnumNames;

/// The member name, or the number when the value names no member (a device may send any byte).
template <class E>
std::string NameOf(E value) {
  for (const auto& entry : EnumNames<E>::kTable)
    if (entry.value == value) return std::string(entry.name);
  return std::to_string(static_cast<long long>(static_cast<std::underlying_type_t<E>>(value)));
}

/// A member name, or any number that fits the enumeration's underlying type.
template <class E>
std::optional<E> ParseEnum(std::string_view text) {
  for (const auto& entry : EnumNames<E>::kTable)
    if (entry.name == text) return entry.value;
  if (auto number = ParseInteger<std::underlying_type_t<E>>(text)) return static_cast<E>(*number);
  return std::nullopt;
}

/// "A, B, C": for messages and the command listing.
template <class E>
std::string MemberList() {
  std::string list;
  for (const auto& entry : EnumNames<E>::kTable) {
    if (!list.empty()) list += ", ";
    list += entry.name;
  }
  return list;
}

/// " (did you mean RR_Listener?)" for a near miss of a member name, else "".
template <class E>
std::string SuggestMember(std::string_view text) {
  std::vector<std::string_view> names;
  for (const auto& entry : EnumNames<E>::kTable) names.push_back(entry.name);
  return DidYouMean(text, names);
}

}  // namespace ulmara_cli
