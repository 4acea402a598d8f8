// Filling a generator's template: each marker stands in it once.
#pragma once

#include <string>
#include <string_view>

namespace gen {

/// Puts `with` where `marker` stands in `text`; false when it stands nowhere.
inline bool ReplaceMarker(std::string& text, std::string_view marker, const std::string& with) {
  const size_t at = text.find(marker);
  if (at == std::string::npos) return false;
  text.replace(at, marker.size(), with);
  return true;
}

}  // namespace gen
