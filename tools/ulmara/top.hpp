// The live table of top and demo: every tag-anchor pair a device reports,
// filled from ranging events on the receive thread and drawn on the main one.
// Given a site, the board also locates each tag and shows its last position.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "ulmara/locate.hpp"
#include "ulmara/records.hpp"

namespace ulmara_cli {

class RangingBoard {
 public:
  using Clock = std::chrono::steady_clock;
  /// From now on every record also feeds a Locator over this site; `onFix`
  /// (may be empty) gets every fix with a position, under the board's lock.
  void Locate(Ulmara::Site site, const Ulmara::LocatorOptions& options = {},
              std::function<void(const Ulmara::Fix&)> onFix = {});
  void Add(const Ulmara::tRangingData& record, Clock::time_point at);
  /// A header line, then one line per pair, tags in order; with a site, a
  /// position column holds each tag's last fix.
  std::vector<std::string> Lines();
  /// The same table as one JSON object: {"event":"Top","pairs":[...]}.
  nlohmann::ordered_json Table();
  uint64_t Total();
  size_t Pairs();

 private:
  struct Pair {
    /// Rounds per second: a round reports each of its formats, one event apiece.
    double Rate() const;
    double Sigma() const;
    uint64_t events = 0;
    uint64_t rounds = 0;     // distinct ranging ids in a row
    uint32_t rangingId = 0;  // of the latest round
    Clock::time_point first, last;  // the first event of the first and of the latest round
    uint32_t format = 0;
    // Distances (format 0) by Welford's running mean and variance.
    uint64_t distances = 0;
    double lastMetres = 0, mean = 0, m2 = 0;
    std::optional<int16_t> power;
  };
  struct Position {
    std::array<double, 3> at{}, sigma{};
    uint32_t rangingId = 0;
    const char* method = "";
  };
  static std::string PositionCell(const Position& p);
  static nlohmann::ordered_json PositionJson(const Position& p);
  /// Closes the rounds the time-out has ended (the lock held).
  void FlushRounds();
  std::mutex _lock;
  // Fed and flushed only under _lock: a Locator is not locked itself.
  std::unique_ptr<Ulmara::Locator> _locator;
  std::map<std::string, Position> _positions;  // by tag, filled by the fix handler inside Feed and Flush
  std::map<std::pair<std::string, std::string>, Pair> _pairs;
  uint64_t _total = 0;
};

}  // namespace ulmara_cli
