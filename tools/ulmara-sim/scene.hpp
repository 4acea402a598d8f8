// A small scene of tags moving among four anchors, from which the device's
// events are made: ranging data in the three message formats (times of
// flight and arrival consistent with the distances), sniffed UWB frames (the
// blinks and ranging messages of each tag's exchange with the anchors) and
// sniffed backbone frames. Each Append call adds one whole event frame.
//
// With a site (SiteScene), the anchors are the site's and each ranging call
// makes a whole round of every tag instead (site_scene.hpp).
//
// Threads: one Scene belongs to one event thread.
#pragma once

#include <array>
#include <cstdint>
#include <random>
#include <vector>

#include "device_model.hpp"
#include "site_scene.hpp"

namespace Ulmara::sim {

class Scene {
 public:
  static constexpr unsigned kAnchors = 4;
  static constexpr unsigned kTags = 3;
  /// One DW1000 time unit: 1 / (128 * 499.2 MHz), about 15.65 ps.
  static constexpr double kTimeUnit = 1.0 / (128.0 * 499.2e6);
  static constexpr double kSpeedOfLight = 299702547.0;  // in air, m/s
  /// Distance between the two radios of an anchor, in millimetres.
  static constexpr uint16_t kRadioSpacingMm = 45;

  struct Point {
    double x, y, z;
  };

  explicit Scene(const DeviceIdentity& device, const SiteScene& site = {});

  /// Event 0xD000; formats 0, 1 and 2 in turn. `t` is scene time in seconds.
  void AppendRanging(std::vector<uint8_t>& out, double t, uint8_t checksumType);
  /// Event 0xD100: the next frame of a tag's blink and ranging exchange.
  void AppendSnifferUWB(std::vector<uint8_t>& out, double t, uint8_t checksumType);
  /// Event 0xD101: a status frame of a backbone node to its gateway.
  void AppendSnifferBB(std::vector<uint8_t>& out, double t, uint8_t checksumType);

  const std::array<tMAC64, kAnchors>& Anchors() const { return anchors_; }
  const std::array<tMAC64, kTags>& Tags() const { return tags_; }
  static Point AnchorPosition(unsigned anchor);
  static Point TagPosition(unsigned tag, double t);
  static double Distance(unsigned tag, unsigned anchor, double t);
  /// Time of flight in DW1000 time units.
  static uint32_t TimeOfFlight(double metres);
  /// Where a tag walks among the site's anchors, at 1.5 m/s (site mode).
  Point SiteTagPosition(unsigned tag, double t) const;
  /// Spacing of an anchor's two radios in site mode: under half the carrier's wavelength.
  uint16_t SiteRadioSpacingMm() const;

 private:
  std::array<tMAC64, kAnchors> anchors_;
  std::array<tMAC64, kTags> tags_;
  tMAC64 gateway_;
  uint64_t rangingCount_ = 0;
  uint64_t uwbCount_ = 0;
  uint64_t bbCount_ = 0;
  std::array<uint32_t, kTags> rangingId_{};
  uint8_t sequence_ = 0;
  uint8_t bbSequence_ = 0;
  uint64_t wallBase_ = 0;  // Unix time in milliseconds when the scene started

  void AppendSiteRound(std::vector<uint8_t>& out, double t, uint8_t checksumType);
  SiteScene site_;
  bool writesTruth_ = false;
  double wallSeconds_ = 0;  // Unix time in seconds when the scene started
  std::mt19937_64 rng_;
};

}  // namespace Ulmara::sim
