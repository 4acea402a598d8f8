// "did you mean": the nearest known name to a mistyped one, by edit distance.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

namespace ulmara_cli {

/// Edits (insert, delete, replace, case ignored) that turn a into b.
inline size_t EditDistance(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (lower(a[i - 1]) == lower(b[j - 1]) ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

/// The closest candidate within a third of its length (at least 2 edits), or empty.
template <class Names>
std::string_view Nearest(std::string_view text, const Names& candidates) {
  std::string_view best;
  size_t bestDistance = SIZE_MAX;
  for (const auto& candidate : candidates) {
    const std::string_view name(candidate);
    const size_t distance = EditDistance(text, name);
    if (distance < bestDistance && distance <= std::max<size_t>(2, name.size() / 3)) {
      best = name;
      bestDistance = distance;
    }
  }
  return best;
}

/// " (did you mean X?)" or "".
template <class Names>
std::string DidYouMean(std::string_view text, const Names& candidates) {
  const std::string_view best = Nearest(text, candidates);
  return best.empty() ? std::string() : " (did you mean " + std::string(best) + "?)";
}

}  // namespace ulmara_cli
