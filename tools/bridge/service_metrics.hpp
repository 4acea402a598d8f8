// /metrics and /healthz on the HTTP address of the bridge and of the
// location workers, for the monitoring a plant already runs.
#pragma once

#include <functional>
#include <string_view>

#include "metrics.hpp"

namespace ulmara_cli {

class LiveLocator;
class LiveView;
class MqttClient;

/// The broker connection: state, connections, messages and the queue.
void WriteMqttMetrics(MetricsText& out, const MqttClient& mqtt);
/// Fixes published and rounds without one, labelled with the worker's name.
void WriteLocatorMetrics(MetricsText& out, const LiveLocator& locator, std::string_view worker);

/// Adds GET /metrics (what `metrics` writes) and GET /healthz (200 while
/// `health` says ok, else 503; the body says why) to `view`, before it starts.
void ServeMetrics(LiveView& view, std::function<void(MetricsText&)> metrics, std::function<Health()> health);

}  // namespace ulmara_cli
