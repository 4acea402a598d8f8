// What the bridge benchmarks share: times, percentiles, simulators' ports.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "broker.hpp"

namespace ulmara_bench {

inline double WallNow() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

/// Unix seconds of an RFC 3339 UTC stamp with a fraction ("ts" of an event).
inline double ParseStamp(const std::string& ts) {
  std::tm tm{};
  const char* rest = strptime(ts.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
  return rest ? static_cast<double>(timegm(&tm)) + std::strtod(rest, nullptr) : 0;
}

inline double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

/// The n targets a ulmara-sim process prints ("tcp HOST:PORT" lines).
inline std::vector<std::string> SimTargets(ulmara_test::Process& sim, unsigned n) {
  std::vector<std::string> targets;
  sim.WaitUntil(
      [&](const std::vector<std::string>& lines) {
        targets.clear();
        for (const auto& line : lines)
          if (line.starts_with("tcp ")) targets.push_back("tcp://" + line.substr(4));
        return targets.size() == n;
      },
      std::chrono::seconds(60));
  return targets;
}

}  // namespace ulmara_bench
