/*
 * Turns a fault given as text into entries of a FaultPlan. ParseFault splits the text at its
 * colons, picks a branch by the first part and the number of parts, and leaves the rest to
 * ParseNumber, ParseCommand and ParseFlag. The plan changes only once the whole text has parsed,
 * so a refused fault leaves it as it was. Calls on the same plan add up.
 */
#include "faults.hpp"

#include <charconv>
#include <vector>

#include "sim_kinds.hpp"
#include "ulmara/detail/enum_names.hpp"

namespace Ulmara::sim {

// from_chars takes no 0x prefix, so it is cut off here and only switches the base: 0x1F gives 31.
// A bare 0x stays decimal and fails at the x. On failure value keeps what it held.
bool ParseNumber(std::string_view text, uint64_t max, uint64_t& value) {
  int base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text.remove_prefix(2);
    base = 16;
  }
  if (text.empty()) return false;
  uint64_t v = 0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v, base);
  if (ec != std::errc{} || ptr != text.data() + text.size() || v > max) return false;
  value = v;
  return true;
}

namespace {

std::vector<std::string_view> Split(std::string_view text) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    const size_t colon = text.find(':', start);
    // After the last colon the count runs past the end and substr clips it to the rest. An empty
    // text still yields one empty part, so p[0] exists for ParseFault.
    parts.push_back(text.substr(start, colon - start));
    if (colon == std::string_view::npos) return parts;
    start = colon + 1;
  }
}

bool ParseFlag(std::string_view text, uint8_t& flag) {
  for (const auto& named : detail::EnumNames<tTVLResultFlag>::kTable)
    if (text == named.name) {
      flag = static_cast<uint8_t>(named.value);
      return true;
    }
  uint64_t v = 0;
  if (!ParseNumber(text, 0xFF, v)) return false;
  flag = static_cast<uint8_t>(v);
  return true;
}

bool ParseCommand(std::string_view text, uint16_t& id) {
  if (const CommandRow* c = FindCommand(text)) {
    id = c->id;
    return true;
  }
  uint64_t v = 0;
  if (!ParseNumber(text, 0xFFFF, v)) return false;
  id = static_cast<uint16_t>(v);
  return true;
}

}  // namespace

bool ParseFault(std::string_view text, FaultPlan& plan, std::string& error) {
  const std::vector<std::string_view> p = Split(text);
  const std::string_view kind = p[0];
  uint64_t a = 0, b = 0;
  uint16_t id = 0;
  uint8_t flag = 0;
  auto bad = [&] {
    error = "bad fault '" + std::string(text) + "'";
    return false;
  };
  if (kind == "close" && p.size() == 2 && ParseNumber(p[1], UINT32_MAX, a) && a > 0) {
    plan.closeAfterFrames = static_cast<uint32_t>(a);
  } else if (kind == "garbage" && p.size() == 2 && ParseNumber(p[1], UINT32_MAX, a) && a > 0) {
    plan.garbageEvery = static_cast<uint32_t>(a);
  } else if (kind == "stall" && p.size() == 3 && ParseNumber(p[1], UINT32_MAX, a) && a > 0 &&
             ParseNumber(p[2], 600000, b)) {
    plan.stallEvery = static_cast<uint32_t>(a);
    plan.stallMs = static_cast<uint32_t>(b);
  } else if (kind == "error" && p.size() == 3 && ParseCommand(p[1], id) && ParseFlag(p[2], flag)) {
    plan.errorFlags[id] = flag;
  } else if (kind == "short" && p.size() == 2 && ParseCommand(p[1], id)) {
    plan.shortAnswers.insert(id);
  } else if (kind == "deaf" && p.size() == 2 && ParseNumber(p[1], UINT32_MAX, a)) {
    // Zero is accepted here because deaf itself switches the fault on; the other frame counts mean
    // never when 0 and so refuse it.
    plan.deaf = true;
    plan.deafAfterFrames = static_cast<uint32_t>(a);
  } else {
    return bad();
  }
  return true;
}

}  // namespace Ulmara::sim
