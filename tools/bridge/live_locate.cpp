#include "live_locate.hpp"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "bridge.hpp"
#include "live_view.hpp"
#include "locate_json.hpp"
#include "output.hpp"
#include "text/records_json.hpp"

namespace ulmara_cli {

using namespace Ulmara;

namespace {

double Steady() { return SteadyNow(); }

constexpr auto kFlushPeriod = std::chrono::milliseconds(20);

}  // namespace

struct LiveLocator::Impl {
  struct TagState {
    double lastReceipt = 0;  // steady seconds of the tag's latest measurement
    RoundRate rate;          // of its fixes, by the times of their rounds
  };

  Impl(Site s, LocatorOptions o, MqttClient& m, std::string p, std::string src, LiveView* v)
      : locator(s, o), zones(s.zones), mqtt(m), prefix(std::move(p)), source(std::move(src)), view(v) {}

  Locator locator;
  ZoneTracker zones;
  MqttClient& mqtt;
  std::string prefix, source;
  LiveView* view;
  std::mutex lock;  // the Locator and the tags: fed from many threads
  std::unordered_map<std::string, TagState> tags;
  std::atomic<uint64_t> fixes{0}, failed{0};
  std::condition_variable stop;
  bool stopping = false;
  std::thread flusher;

  // Under `lock`, from Feed or Flush.
  void OnFix(const Fix& fix) {
    // A round that gave no position is counted, not published: the tags
    // topics carry positions.
    if (fix.status != FixStatus::Ok) {
      ++failed;
      return;
    }
    const double now = Steady();
    Json j = FixJson(locator.GetSite(), fix, UnixOfSteady(fix.t));
    const std::string tag = fix.tag.ToString();
    TagState& state = tags[tag];
    state.rate.Add(fix.t);
    j["source"] = source;
    j["metrics"] = {{"latency_ms", 1e3 * (now - state.lastReceipt)}, {"rate_hz", state.rate.Hz()}};
    const std::string text = Dump(j);
    mqtt.Publish({prefix + "/tags/" + tag + "/position", text, 0, false, "", ""});
    mqtt.Publish({prefix + "/tags", text, 0, false, "", ""});
    ++fixes;
    if (view) view->AddFix(j);
    PublishZones(fix, tag);
  }

  // Each enter and leave on PREFIX/zones/<zone>/events, and the zones the
  // tag is in, retained, on PREFIX/tags/<tag>/zone.
  void PublishZones(const Fix& fix, const std::string& tag) {
    const auto events = zones.Update(fix);
    if (events.empty()) return;
    double last = 0;
    for (const ZoneEvent& e : events) {
      last = UnixOfSteady(e.t);
      const std::string text = Dump(ZoneEventJson(locator.GetSite(), e, last));
      // A zone's name is the operator's: made topic-safe, as device names are.
      mqtt.Publish({prefix + "/zones/" + TopicSafe(zones.Zones()[e.zone].name) + "/events", text, 0, false, "", ""});
    }
    mqtt.Publish({prefix + "/tags/" + tag + "/zone", Dump(TagZonesJson(zones, fix.tag, last)), 1, true, "", ""});
  }
};

LiveLocator::LiveLocator(Site site, LocatorOptions options, MqttClient& mqtt, std::string prefix, std::string source,
                         LiveView* view)
    : impl_(std::make_unique<Impl>(std::move(site), options, mqtt, std::move(prefix), std::move(source), view)) {
  Impl& d = *impl_;
  d.locator.SetFixHandler([&d](const Fix& fix) { d.OnFix(fix); });
  // Rounds that miss an anchor close after their time-out.
  d.flusher = std::thread([&d] {
    std::unique_lock guard(d.lock);
    while (!d.stop.wait_for(guard, kFlushPeriod, [&] { return d.stopping; })) d.locator.Flush(Steady());
  });
}

LiveLocator::~LiveLocator() {
  {
    std::lock_guard guard(impl_->lock);
    impl_->stopping = true;
  }
  impl_->stop.notify_all();
  impl_->flusher.join();
}

void LiveLocator::Feed(const tRangingData& record) {
  Impl& d = *impl_;
  const double now = Steady();
  std::lock_guard guard(d.lock);
  // Only measurements of the site's anchors make a tag known: ids from devices are not trusted to be few.
  if (d.locator.GetSite().Find(tMAC64(record.rgubAnchorID)) < 0) return;
  if (d.view) d.view->Heard(tMAC64(record.rgubAnchorID).ToString());
  if (d.view)
    if (auto metres = RangingDistance(record))
      d.view->AddRange(tMAC64(record.rgubTagID).ToString(), tMAC64(record.rgubAnchorID).ToString(), *metres);
  d.tags[tMAC64(record.rgubTagID).ToString()].lastReceipt = now;
  d.locator.Feed(record, now);
}

uint64_t LiveLocator::Fixes() const { return impl_->fixes; }
uint64_t LiveLocator::Failed() const { return impl_->failed; }

}  // namespace ulmara_cli
