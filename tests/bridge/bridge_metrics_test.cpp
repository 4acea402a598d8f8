// /metrics and /healthz of `ulmara bridge` and `ulmara locate --mqtt` as a
// plant's monitoring sees them: scraped by a real Prometheus, checked by
// promtool, the health check following the broker and the devices.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "broker.hpp"
#include "http.hpp"
#include "inbox.hpp"
#include "metrics.hpp"
#include "sim_server.hpp"
#include "square_site.hpp"

using namespace ulmara_cli;
using namespace ulmara_test;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

// Generous: only against a hang.
constexpr auto kBound = 60s;

/// Until `answer` holds for a GET of `path`, asked again every 50 ms; the last answer.
HttpAnswer PollUntil(int port, const std::string& path, const std::function<bool(const HttpAnswer&)>& answer) {
  const auto deadline = Clock::now() + kBound;
  HttpAnswer got;
  while (Clock::now() < deadline) {
    got = HttpGet(port, path);
    if (answer(got)) return got;
    std::this_thread::sleep_for(50ms);
  }
  // Not fatal: the caller still gets the last answer, or an empty one if none was fetched, and its
  // own checks then fail on that.
  ADD_FAILURE() << "no such answer from " << path << "; the last: " << got.status << " " << got.body;
  return got;
}

/// The port of "… on http://127.0.0.1:PORT/" in a line of the program's output.
int AnnouncedPort(Process& program, const std::string& words) {
  int port = 0;
  // The outcome of the wait is dropped on purpose: without such a line the port stays 0, which the
  // callers assert against.
  program.WaitUntil(
      [&](const std::vector<std::string>& lines) {
        for (const auto& line : lines)
          if (const size_t at = line.find(words + "http://127.0.0.1:"); at != std::string::npos)
            port = std::atoi(line.c_str() + at + words.size() + 17);
        return port > 0;
      },
      kBound);
  return port;
}

/// promtool's verdict on a scraped body: empty when clean.
std::string Promtool(const std::string& body) {
  const std::string file = MakeTempDir("ulmara-promtool") + "/metrics.txt";
  // The unnamed stream is destroyed at the end of this statement, so the file is written out and
  // closed before promtool reads it.
  std::ofstream(file) << body;
  Process promtool;
  // The shell is there for the redirection, since promtool reads the metrics from standard input.
  // Where promtool is not installed the shell still starts, and its non-zero exit is what gets
  // reported.
  if (!promtool.Start({"sh", "-c", "promtool check metrics < '" + file + "'"})) return "promtool did not start";
  const int exit = promtool.Wait(kBound);
  if (exit == 0) return "";
  std::string why = "promtool exit " + std::to_string(exit) + ":";
  for (const auto& line : promtool.Lines()) why += "\n" + line;
  return why;
}

// Percent-encodes a PromQL query for use in a URL: {job="x"} becomes %7Bjob%3D%22x%22%7D. The loop
// takes unsigned char because isalnum is undefined for negative values.
std::string Encoded(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '_' || c == '-' || c == '.') {
      out += static_cast<char>(c);
    } else {
      // Room for the percent sign, two hex digits and the terminating zero.
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
  return out;
}

// Gives each test its own directory, site file, broker and simulated device. The bridge is started
// by the test itself, through StartBridge, because its command line needs the broker's URL and the
// simulator's port. A fatal failure in SetUp keeps the test body from running.
class BridgeMetricsTest : public testing::Test {
 protected:
  void SetUp() override {
    dir = MakeTempDir("ulmara-metrics");
    site = dir + "/site.json";
    std::ofstream(site) << SquareSite();
    ASSERT_TRUE(broker.Start());
    StartSim(0);
  }
  // Port 0 lets the system choose. A test that restarts the device passes simPort instead, so that
  // it comes back where the running bridge looks for it.
  void StartSim(uint16_t port) {
    Ulmara::sim::SimConfig config;
    config.port = port;
    config.rangingHz = 20;
    std::string error;
    ASSERT_TRUE(Ulmara::sim::ParseSiteOption("--site", site.c_str(), config.site, error)) << error;
    ASSERT_TRUE(sim.Start(config, &error)) << error;
    simPort = sim.Port();
  }
  /// The bridge without a site: its HTTP address serves only metrics, health and status.
  int StartBridge() {
    // HTTP port 0 avoids clashes between tests running side by side; the real port is read back
    // from the output. A bridge that does not start gives 0, the same as one that announces no
    // port.
    if (!bridge.Start({ULMARA_TOOL, "bridge", "--mqtt", broker.Url(), "--id", "b1",
                       "tcp://127.0.0.1:" + std::to_string(simPort), "--http", "127.0.0.1:0"}))
      return 0;
    return AnnouncedPort(bridge, "metrics and health on ");
  }

  // Members are destroyed in reverse order: the bridge's process object goes first, then the
  // simulator, then the broker.
  std::string dir, site;
  Broker broker;
  Ulmara::sim::SimServer sim;
  uint16_t simPort = 0;
  Process bridge;
};

TEST_F(BridgeMetricsTest, PrometheusScrapesTheEventAndFixCountersGrowingAndPromtoolFindsNothing) {
  const int bridgePort = StartBridge();
  ASSERT_GT(bridgePort, 0);
  Process worker;
  ASSERT_TRUE(worker.Start({ULMARA_TOOL, "locate", "--mqtt", broker.Url(), "--site", site, "--http", "127.0.0.1:0"}));
  const int workerPort = AnnouncedPort(worker, "live view on ");
  ASSERT_GT(workerPort, 0);

  // Both bodies as the format wants them, once the counters are running.
  const HttpAnswer scraped = PollUntil(bridgePort, "/metrics", [](const HttpAnswer& a) {
    // The device label is matched only up to its port, which differs from run to run. The bucket
    // is matched without its value, as this test makes no calls.
    return a.body.find("ulmara_bridge_events_total{device=\"127.0.0.1_") != std::string::npos &&
           a.body.find("ulmara_bridge_call_duration_seconds_bucket{le=\"+Inf\"}") != std::string::npos;
  });
  EXPECT_NE(scraped.head.find("Content-Type: text/plain; version=0.0.4; charset=utf-8"), std::string::npos)
      << scraped.head;
  EXPECT_EQ(Promtool(scraped.body), "");
  const HttpAnswer workerScraped = PollUntil(workerPort, "/metrics", [](const HttpAnswer& a) {
    return a.body.find("ulmara_locate_fixes_total{worker=\"locate/0of1\"}") != std::string::npos;
  });
  EXPECT_EQ(Promtool(workerScraped.body), "");

  const std::string data = dir + "/tsdb";
  // Prometheus gets a port picked beforehand, because the queries below must know where to reach
  // it.
  const int prometheusPort = FreePort();
  // A one-second scrape shows growth well within the bound. Both programs are targets of one job,
  // so their series differ by the instance label.
  std::ofstream(dir + "/prometheus.yml") << "global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
                                            "scrape_configs:\n  - job_name: ulmara\n    static_configs:\n"
                                            "      - targets: ['127.0.0.1:"
                                         << bridgePort << "', '127.0.0.1:" << workerPort << "']\n";
  Process prometheus;
  ASSERT_TRUE(prometheus.Start({"prometheus", "--config.file=" + dir + "/prometheus.yml",
                                "--web.listen-address=127.0.0.1:" + std::to_string(prometheusPort),
                                "--storage.tsdb.path=" + data}));
  ASSERT_TRUE(prometheus.WaitFor("Server is ready to receive web requests", kBound))
      << testing::PrintToString(prometheus.Lines());

  // A counter as Prometheus stores it: the value of the query's one series.
  auto value = [&](const std::string& query) -> std::optional<double> {
    const HttpAnswer a = HttpGet(prometheusPort, "/api/v1/query?query=" + Encoded(query));
    const json j = json::parse(a.body, nullptr, false);
    // The order matters: value() throws on anything but an object, so is_object is tested before
    // it. Parsing without exceptions leaves a discarded value for a body that is not JSON.
    if (a.status != 200 || !j.is_object() || j.value("status", "") != "success") return std::nullopt;
    const auto& result = j["data"]["result"];
    // No series yet and several series both count as no value, so a query has to carry enough
    // labels to select exactly one.
    if (!result.is_array() || result.size() != 1) return std::nullopt;
    // Prometheus gives a sample as [time, "value"], the value being a string.
    return std::stod(result[0]["value"][1].get<std::string>());
  };
  // True once a later value exceeds the first one seen. Polling is faster than scraping, so the
  // same number comes back several times: 12, 12, 12, 32 succeeds at 32. Queries without a value
  // before the first scrape are passed over.
  auto growing = [&](const std::string& query) {
    const auto deadline = Clock::now() + kBound;
    std::optional<double> first;
    while (Clock::now() < deadline) {
      const auto now = value(query);
      if (now && !first) first = now;
      if (now && first && *now > *first) return true;
      std::this_thread::sleep_for(100ms);
    }
    ADD_FAILURE() << query << " did not grow; first " << (first ? *first : -1);
    return false;
  };
  EXPECT_TRUE(growing("ulmara_bridge_events_total{job=\"ulmara\",kind=\"ranging\"}"));
  EXPECT_TRUE(growing("ulmara_locate_fixes_total{worker=\"locate/0of1\"}"));
  // Without labels this also shows that just one device series exists; a missing value would
  // compare unequal to 1.0.
  EXPECT_EQ(value("ulmara_bridge_device_up"), 1.0);
  EXPECT_EQ(value("ulmara_mqtt_connected{instance=\"127.0.0.1:" + std::to_string(bridgePort) + "\"}"), 1.0);

  // Prometheus is stopped before its targets, and its exit code is not judged; the worker and the
  // bridge must both exit with 0.
  prometheus.Signal(SIGTERM);
  prometheus.Wait(kBound);
  worker.Signal(SIGTERM);
  EXPECT_EQ(worker.Wait(kBound), 0);
  bridge.Signal(SIGTERM);
  EXPECT_EQ(bridge.Wait(kBound), 0);
}

TEST_F(BridgeMetricsTest, HealthzFollowsTheBrokerAndTheDevices) {
  const int port = StartBridge();
  ASSERT_GT(port, 0);
  // Waits for status and text together, since a change of state takes a while to show.
  auto health = [&](int status, const std::string& why) {
    const HttpAnswer a = PollUntil(port, "/healthz", [&](const HttpAnswer& got) {
      return got.status == status && got.body.find(why) != std::string::npos;
    });
    EXPECT_EQ(a.status, status) << a.body;
  };
  health(200, "ok: broker connected; 1 of 1 devices up");
  // The device's status beside it; without a site there is no page.
  const json status = json::parse(HttpGet(port, "/status").body, nullptr, false);
  EXPECT_EQ(status["devices"]["127.0.0.1_" + std::to_string(simPort)]["state"], "online") << status.dump();
  EXPECT_EQ(status["broker"], "connected");
  EXPECT_EQ(HttpGet(port, "/").status, 404);
  EXPECT_EQ(HttpGet(port, "/events").status, 404);

  // A call answered by the device is counted, and timed in the histogram.
  {
    // Declared before the client, so it outlives the client that fills it.
    Inbox inbox;
    MqttClient client{FastClient(broker.port())};
    ASSERT_TRUE(SubscribeAndProbe(client, inbox, "ulmara/#", "ulmara/probe"));
    const std::string device = "ulmara/devices/127.0.0.1_" + std::to_string(simPort);
    // The status comes after the bridge's subscriptions on its connection: calls are heard from then on.
    ASSERT_FALSE(inbox.WaitFor(device + "/status", "online", kBound).empty());
    client.Publish({device + "/call/GetSerialNumber", "{}", 1, false, "", ""});
    EXPECT_FALSE(inbox.WaitFor(device + "/result/GetSerialNumber", "{", kBound).empty());
    // Polled, because the result may reach this client before the call shows in the metrics.
    const HttpAnswer counted = PollUntil(port, "/metrics", [](const HttpAnswer& a) {
      // The line breaks on both sides pin the whole line: a count of 10 or a labelled sample would
      // not match.
      return a.body.find("\nulmara_bridge_call_duration_seconds_count 1\n") != std::string::npos;
    });
    EXPECT_NE(counted.body.find("\nulmara_bridge_calls_total 1\n"), std::string::npos) << counted.body;
    EXPECT_NE(counted.body.find("ulmara_bridge_calls_rejected_total{reason=\"malformed\"} 0\n"), std::string::npos);
    client.Stop(0ms);
  }

  sim.Stop();
  health(503, "unhealthy: broker connected; no device up");
  // The same port again, as the bridge's target was fixed at its start.
  StartSim(simPort);
  health(200, "ok: broker connected; 1 of 1 devices up");
  broker.Kill();
  health(503, "unhealthy: broker not connected");
  // The metrics must still be served while the broker is away.
  const HttpAnswer metrics = HttpGet(port, "/metrics");
  EXPECT_NE(metrics.body.find("\nulmara_mqtt_connected 0\n"), std::string::npos) << metrics.body;
  ASSERT_TRUE(broker.Start());
  health(200, "ok: broker connected");
  const HttpAnswer again = HttpGet(port, "/metrics");
  // Two connections: the one at the start and the one after the broker's restart.
  EXPECT_NE(again.body.find("\nulmara_mqtt_connections_total 2\n"), std::string::npos) << again.body;
  // Also two, for the start and the simulator's restart. A third would mean that the broker's
  // outage had cost the device its connection.
  EXPECT_NE(again.body.find("ulmara_bridge_device_connections_total{device=\"127.0.0.1_" + std::to_string(simPort) +
                            "\"} 2\n"),
            std::string::npos)
      << again.body;

  bridge.Signal(SIGTERM);
  EXPECT_EQ(bridge.Wait(kBound), 0);
}

// What a scrape body holds that no device name can bring in: escapes and a histogram.
TEST(MetricsText, EscapesLabelsAndHelpAndKeepsTheHistogramCumulative) {
  MetricsText out;
  out.Family("x_total", "counter", "a \\ help\nin two lines");
  // The label value holds all three characters that need escaping: quote, backslash and line
  // break. The empty label must be written out too.
  out.Sample("x_total", {{"name", "quote \" back \\ line\n"}, {"kind", ""}}, uint64_t{7});
  out.Gauge("y", "a gauge", 0.5);
  LatencyHistogram latency;
  // Bounds are inclusive and counts cumulative: 0.0005 and 0.001 fall under le="0.001" (2), 0.003
  // makes it 3 at 0.005 and still 3 at 0.1, 0.2 makes it 4 at 0.25, and 99.0 exceeds the bound of
  // 10, so it shows up in +Inf (5). The sum is 99.2045.
  for (double seconds : {0.0005, 0.001, 0.003, 0.2, 99.0}) latency.Observe(seconds);
  latency.Write(out, "z_seconds", "latency");
  const std::string& text = out.Text();
  EXPECT_NE(text.find("# HELP x_total a \\\\ help\\nin two lines\n# TYPE x_total counter\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find("x_total{name=\"quote \\\" back \\\\ line\\n\",kind=\"\"} 7\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\ny 0.5\n"), std::string::npos) << text;
  for (const char* line :
       {"z_seconds_bucket{le=\"0.001\"} 2\n", "z_seconds_bucket{le=\"0.005\"} 3\n", "z_seconds_bucket{le=\"0.1\"} 3\n",
        "z_seconds_bucket{le=\"0.25\"} 4\n", "z_seconds_bucket{le=\"10\"} 4\n", "z_seconds_bucket{le=\"+Inf\"} 5\n",
        "z_seconds_count 5\n", "z_seconds_sum 99.2045\n"})
    EXPECT_NE(text.find(line), std::string::npos) << line << " in\n" << text;
  // A second opinion on the format, independent of the strings expected above.
  EXPECT_EQ(Promtool(text), "");
}

}  // namespace
