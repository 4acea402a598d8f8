/*
 * Builds metrics text by appending to one string, and turns a histogram of latencies into such
 * text on request. A sample is a name with its labels, a number and a line feed, and it follows
 * its family's heading. Nothing checks that order or a repeated heading, so it is up to the
 * caller. Observe touches only atomics and can run while another thread is in Write, but the text
 * has no lock.
 */
#include "metrics.hpp"

#include <charconv>
#include <cmath>

namespace ulmara_cli {

namespace {

// HELP texts escape backslash and line feed; label values also the double quote.
void Escaped(std::string& out, std::string_view text, bool quote) {
  for (char c : text) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '\n')
      out += "\\n";
    else if (c == '"' && quote)
      out += "\\\"";
    else
      out += c;
  }
}

void Number(std::string& out, double value) {
  if (std::isnan(value)) {
    out += "NaN";
  } else if (std::isinf(value)) {
    out += value > 0 ? "+Inf" : "-Inf";
  } else {
    // Without a precision to_chars gives the shortest digits that read back as the same double,
    // which fit in 32 characters.
    char text[32];
    out.append(text, std::to_chars(text, text + sizeof text, value).ptr);
  }
}

// Kept apart from the double overload so that counts above 2^53 stay exact; 20 digits at most.
void Number(std::string& out, uint64_t value) {
  char text[24];
  out.append(text, std::to_chars(text, text + sizeof text, value).ptr);
}

}  // namespace

void MetricsText::Family(std::string_view name, std::string_view type, std::string_view help) {
  text_ += "# HELP ";
  text_ += name;
  text_ += ' ';
  Escaped(text_, help, false);
  text_ += "\n# TYPE ";
  text_ += name;
  text_ += ' ';
  text_ += type;
  text_ += '\n';
}

void MetricsText::Head(std::string_view name, Labels labels, std::string_view extraName, std::string_view extraValue) {
  text_ += name;
  if (labels.size() == 0 && extraName.empty()) {
    text_ += ' ';
    return;
  }
  // The first label opens the brace and later ones get a comma, so the extra label fits with or
  // without others before it.
  char separator = '{';
  auto label = [&](std::string_view key, std::string_view value) {
    text_ += separator;
    text_ += key;
    text_ += "=\"";
    Escaped(text_, value, true);
    text_ += '"';
    separator = ',';
  };
  for (const auto& [key, value] : labels) label(key, value);
  if (!extraName.empty()) label(extraName, extraValue);
  text_ += "} ";
}

void MetricsText::Sample(std::string_view name, Labels labels, double value) {
  Head(name, labels);
  Number(text_, value);
  text_ += '\n';
}

void MetricsText::Sample(std::string_view name, Labels labels, uint64_t value) {
  Head(name, labels);
  Number(text_, value);
  text_ += '\n';
}

void MetricsText::Counter(std::string_view name, std::string_view help, uint64_t value) {
  Family(name, "counter", help);
  Sample(name, {}, value);
}

void MetricsText::Gauge(std::string_view name, std::string_view help, double value) {
  Family(name, "gauge", help);
  Sample(name, {}, value);
}

void LatencyHistogram::Observe(double seconds) {
  // A value equal to a bound stays in that bound's bucket: 0.0025 goes to index 1, 0.003 to index
  // 2, and 11 to the last.
  size_t bucket = 0;
  while (bucket < kBounds.size() && seconds > kBounds[bucket]) ++bucket;
  buckets_[bucket].fetch_add(1, std::memory_order_relaxed);
  // Negative values and NaN are counted in the first bucket but kept out of the sum, as they have
  // no valid unsigned conversion.
  if (seconds > 0) sumNanos_.fetch_add(static_cast<uint64_t>(seconds * 1e9), std::memory_order_relaxed);
}

void LatencyHistogram::Write(MetricsText& out, std::string_view name, std::string_view help) const {
  out.Family(name, "histogram", help);
  const std::string bucketName = std::string(name) + "_bucket";
  // Cumulative, and _count read from the same loads: the buckets and the
  // count of one scrape always agree.
  uint64_t total = 0;
  char bound[32];
  for (size_t i = 0; i < buckets_.size(); ++i) {
    // Bucket counts 2, 0, 3 are written as 2, 2, 5.
    total += buckets_[i].load(std::memory_order_relaxed);
    std::string_view le = "+Inf";
    if (i < kBounds.size()) le = std::string_view(bound, std::to_chars(bound, bound + sizeof bound, kBounds[i]).ptr);
    out.Head(bucketName, {}, "le", le);
    Number(out.text_, total);
    out.text_ += '\n';
  }
  // Loaded after the buckets, so the sum may include an observation that the count lacks.
  out.Sample(std::string(name) + "_sum", {}, static_cast<double>(sumNanos_.load(std::memory_order_relaxed)) / 1e9);
  out.Sample(std::string(name) + "_count", {}, total);
}

}  // namespace ulmara_cli
