// Metrics in the Prometheus text exposition format 0.0.4, written when a
// scraper asks: the hot paths only bump relaxed atomics (counters they keep
// anyway), and this reads them. Names are ours and fixed; label values may
// come from devices and files, and are escaped.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace ulmara_cli {

class MetricsText {
 public:
  static constexpr const char* kContentType = "text/plain; version=0.0.4; charset=utf-8";
  using Labels = std::initializer_list<std::pair<std::string_view, std::string_view>>;

  /// "# HELP" and "# TYPE" (counter, gauge, histogram): once per name, before its samples.
  void Family(std::string_view name, std::string_view type, std::string_view help);
  void Sample(std::string_view name, Labels labels, double value);
  void Sample(std::string_view name, Labels labels, uint64_t value);
  /// A family of one sample without labels.
  void Counter(std::string_view name, std::string_view help, uint64_t value);
  void Gauge(std::string_view name, std::string_view help, double value);
  const std::string& Text() const { return text_; }

 private:
  void Head(std::string_view name, Labels labels, std::string_view extraName = {}, std::string_view extraValue = {});
  friend class LatencyHistogram;
  std::string text_;
};

/// Seconds in fixed buckets, each a relaxed atomic: Observe takes no lock
/// and allocates nothing.
class LatencyHistogram {
 public:
  static constexpr std::array<double, 13> kBounds = {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1,
                                                     0.25,  0.5,    1,     2.5,  5,     10};
  void Observe(double seconds);
  /// NAME_bucket{le=…}, NAME_sum and NAME_count, with their family head.
  void Write(MetricsText& out, std::string_view name, std::string_view help) const;

 private:
  std::array<std::atomic<uint64_t>, kBounds.size() + 1> buckets_{};  // not cumulative; the last is above every bound
  std::atomic<uint64_t> sumNanos_{0};
};

/// The answer of a health check: ok, or why not, in a line.
struct Health {
  bool ok = false;
  std::string why;
};

}  // namespace ulmara_cli
