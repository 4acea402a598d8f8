// The live table of top and demo: every tag-anchor pair a device reports,
// filled from ranging events on the receive thread and drawn on the main one.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "ulmara/records.hpp"

namespace ulmara_cli {

class RangingBoard {
 public:
  using Clock = std::chrono::steady_clock;
  void Add(const Ulmara::tRangingData& record, Clock::time_point at);
  /// A header line, then one line per pair, tags in order.
  std::vector<std::string> Lines();
  /// The same table as one JSON object: {"event":"Top","pairs":[...]}.
  nlohmann::ordered_json Table();
  uint64_t Total();
  size_t Pairs();

 private:
  struct Pair {
    double Rate() const;
    double Sigma() const;
    uint64_t events = 0;
    Clock::time_point first, last;
    uint32_t format = 0;
    // Distances (format 0) by Welford's running mean and variance.
    uint64_t distances = 0;
    double lastMetres = 0, mean = 0, m2 = 0;
    std::optional<int16_t> power;
  };
  std::mutex _lock;
  std::map<std::pair<std::string, std::string>, Pair> _pairs;
  uint64_t _total = 0;
};

}  // namespace ulmara_cli
