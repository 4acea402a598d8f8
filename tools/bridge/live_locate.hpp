// Fixes from live ranging data, published on the tags topics:
//   PREFIX/tags/<tag>/position  every fix of that tag
//   PREFIX/tags                 every fix of every tag
// each as `ulmara locate --json` prints it (positions only: rounds that gave
// none are counted), with "cov" (x-x, x-y, y-y of the
// covariance, m^2), "source" (who solved it) and "metrics": latency_ms from
// the receipt of the round's last measurement to publication, rate_hz the
// tag's fixes per second over its recent rounds; and the site's zones:
//   PREFIX/zones/<zone>/events  each enter and leave, as locate --json prints it
//   PREFIX/tags/<tag>/zone      retained: the zones the tag is in
// Times go out as Unix seconds ("t") and RFC 3339 ("ts"); rounds are timed
// on the steady clock inside.
//
// Feed() may be called from any thread (device receive threads, the MQTT
// client's thread); a thread of its own closes the rounds that time out.
#pragma once

#include <memory>
#include <string>

#include "mqtt_client.hpp"
#include "ulmara/locate.hpp"

namespace ulmara_cli {

class LiveView;

class LiveLocator {
 public:
  /// `view` may be null; it gets every fix and every two-way range.
  LiveLocator(Ulmara::Site site, Ulmara::LocatorOptions options, MqttClient& mqtt, std::string prefix,
              std::string source, LiveView* view);
  ~LiveLocator();
  LiveLocator(const LiveLocator&) = delete;
  LiveLocator& operator=(const LiveLocator&) = delete;

  /// A measurement received now.
  void Feed(const Ulmara::tRangingData& record);
  /// Fixes published, and rounds that gave no position (not published).
  uint64_t Fixes() const;
  uint64_t Failed() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace ulmara_cli
