// The simulator's site mode: anchors placed from a site.json, tags walking
// among them at 1.5 m/s, and each ranging event call a whole round of every
// tag with every anchor in the chosen formats, with Gaussian noise, positive
// non-line-of-sight bias and dropouts from one seeded random stream. The true
// position of every tag at every round can be written as JSON lines.
//
// Threads: the options are read-only once the server runs; a TruthFile is
// written by the first scene that claims it, under its own lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ulmara/locate.hpp"

namespace Ulmara::sim {

class TruthFile {
 public:
  /// Opens (truncates) `path`; check Ok().
  explicit TruthFile(const std::string& path);
  ~TruthFile();
  TruthFile(const TruthFile&) = delete;
  TruthFile& operator=(const TruthFile&) = delete;
  bool Ok() const { return file_ != nullptr; }
  /// True for the first caller only: that scene writes the truth.
  bool Claim() { return !claimed_.exchange(true); }
  void Write(double t, const tMAC64& tag, double x, double y, double z, uint32_t rangingId);

 private:
  std::FILE* file_ = nullptr;
  std::mutex mutex_;
  std::atomic<bool> claimed_{false};
};

struct SiteScene {
  std::optional<Site> site;  // absent: the built-in scene
  double noise = 0;          // m, on ranges and arrival distances
  double phaseNoise = 0;     // rad, on each radio's phase
  double nlosFraction = 0, nlosMin = 0, nlosMax = 0;
  double dropout = 0;
  uint64_t seed = 1;
  std::vector<uint32_t> formats = {0, 1, 2};
  std::shared_ptr<TruthFile> truth;
};

/// The usage lines of the options below.
extern const char* const kSiteUsage;
/// True when `arg` is one of --site, --noise, --phase-noise, --nlos,
/// --dropout, --seed, --formats, --truth.
bool IsSiteOption(std::string_view arg);
/// Parses one of them with its value; false with `error` set.
bool ParseSiteOption(std::string_view arg, const char* value, SiteScene& scene, std::string& error);
/// After all options: the others need --site.
bool CheckSiteOptions(const SiteScene& scene, std::string& error);

}  // namespace Ulmara::sim
