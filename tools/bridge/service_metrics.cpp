/*
 * Writes the state of the MQTT client and of a locator as metric families into a MetricsText, and
 * adds the routes that serve such text and a health report over HTTP. The two writers only read
 * their source, so they can be called from the callback handed to ServeMetrics, which fills a new
 * MetricsText each time the route runs and carries nothing over from one reply to the next.
 */
#include "service_metrics.hpp"

#include "live_locate.hpp"
#include "live_view.hpp"
#include "mqtt_client.hpp"

namespace ulmara_cli {

void WriteMqttMetrics(MetricsText& out, const MqttClient& mqtt) {
  // The counters come from one copy, so they all belong to the same call of Statistics(). The
  // connected gauge is asked for separately and can be a moment newer than they are.
  const MqttStatistics s = mqtt.Statistics();
  out.Gauge("ulmara_mqtt_connected", "1 while the broker connection is up", mqtt.Connected() ? 1 : 0);
  out.Counter("ulmara_mqtt_connections_total", "Connections made to the broker (the first and every reconnection)",
              s.connects);
  out.Counter("ulmara_mqtt_disconnections_total", "Broker connections that ended", s.disconnects);
  out.Counter("ulmara_mqtt_messages_queued_total", "Messages accepted for publication", s.queued);
  out.Counter("ulmara_mqtt_messages_published_total", "Messages handed to the broker connection", s.published);
  out.Counter("ulmara_mqtt_messages_confirmed_total", "Messages written (QoS 0) or acknowledged (QoS 1)", s.confirmed);
  out.Counter("ulmara_mqtt_messages_dropped_total", "Oldest messages dropped from a full queue", s.dropped);
  out.Counter("ulmara_mqtt_messages_lost_total", "QoS 0 messages in flight when the connection broke", s.lost);
  out.Counter("ulmara_mqtt_messages_received_total", "Messages received from the broker", s.received);
  out.Gauge("ulmara_mqtt_queue_depth", "Messages waiting to be sent", static_cast<double>(s.backlog));
}

void WriteLocatorMetrics(MetricsText& out, const LiveLocator& locator, std::string_view worker) {
  out.Family("ulmara_locate_fixes_total", "counter", "Fixes published on the tags topics");
  out.Sample("ulmara_locate_fixes_total", {{"worker", worker}}, locator.Fixes());
  out.Family("ulmara_locate_rounds_without_fix_total", "counter", "Ranging rounds that gave no position");
  out.Sample("ulmara_locate_rounds_without_fix_total", {{"worker", worker}}, locator.Failed());
}

void ServeMetrics(LiveView& view, std::function<void(MetricsText&)> metrics, std::function<Health()> health) {
  view.Route("/metrics", [metrics = std::move(metrics)] {
    MetricsText out;
    metrics(out);
    return LiveView::Reply{"200 OK", MetricsText::kContentType, out.Text()};
  });
  view.Route("/healthz", [health = std::move(health)] {
    // Asked once per reply, so that the status code and the reason in the body come from the same
    // answer.
    const Health h = health();
    return LiveView::Reply{h.ok ? "200 OK" : "503 Service Unavailable", "text/plain; charset=utf-8",
                           (h.ok ? "ok: " : "unhealthy: ") + h.why + "\n"};
  });
}

}  // namespace ulmara_cli
