/*
 * Turns a file of KEY = VALUE lines into bridge options. A constant table ties a key to its
 * command-line option and to a setter that checks the text and stores it. ApplyBridgeConfig looks
 * up the key of a line, runs its setter on a throwaway options object, then again on the caller's
 * object unless the command line already gave that option. A failed check travels up as a
 * UsageError and gains the file, line and key on the way.
 */
#include "bridge_config.hpp"

#include <array>
#include <charconv>
#include <cstdio>
#include <map>

#include "bridge.hpp"
#include "input_file.hpp"
#include "mqtt_client.hpp"
#include "target.hpp"
#include "text/fields.hpp"
#include "text/suggest.hpp"
#include "ulmara/locate.hpp"

namespace ulmara_cli {

namespace {

// Each setter checks its value as the command line would and throws
// UsageError with the reason; the caller adds the file and the line.
using Setter = void (*)(BridgeCommandOptions&, const std::string&);

std::string Plain(double number) {
  // Ten significant digits keep the largest bounds used here readable: 100000000 prints as such,
  // where plain %g would give 1e+08.
  char text[32];
  std::snprintf(text, sizeof text, "%.10g", number);
  return text;
}

double Number(const std::string& value, double low, double high) {
  double number = 0;
  const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), number);
  // from_chars takes no leading blank or plus sign, and the end test refuses leftovers such as the
  // s in 5s. It does parse nan, for which both comparisons are false, so the range tests are
  // negated to refuse it.
  if (error != std::errc() || end != value.data() + value.size() || !(number >= low) || !(number <= high))
    throw UsageError("\"" + Excerpt(value) + "\" is not a number from " + Plain(low) + " to " + Plain(high));
  return number;
}

double Seconds(const std::string& value) {
  const double seconds = Number(value, 0, 10000000);
  // Number lets 0 through because its range includes the low bound; this line shuts it out.
  if (!(seconds > 0)) throw UsageError("\"" + Excerpt(value) + "\" is not a number of seconds above 0");
  return seconds;
}

double Sigma(const std::string& value) {
  const double sigma = Number(value, 0, 1000000);
  if (!(sigma > 0)) throw UsageError("\"" + Excerpt(value) + "\" is not a number above 0");
  return sigma;
}

// Exact, lower-case words only: True or on is refused rather than read as false.
bool Boolean(const std::string& value) {
  if (value == "true" || value == "yes" || value == "1") return true;
  if (value == "false" || value == "no" || value == "0") return false;
  throw UsageError("\"" + Excerpt(value) + "\" is not true or false");
}

// One row of the table. For target the option is the word TARGETS, the name under which the given
// callback is asked about targets.
struct Key {
  std::string_view name;
  std::string_view option;  // the command line's, which wins
  Setter set;
};

// The file names are taken as they stand: they are opened, and refused with
// their reason, where the command line's are.
constexpr Key kKeys[] = {
    {"mqtt", "--mqtt",
     [](BridgeCommandOptions& o, const std::string& v) {
       std::string error;
       if (!ParseMqttUrl(v, &error)) throw UsageError(error);
       o.mqtt.url = v;
     }},
    {"credentials", "--credentials", [](BridgeCommandOptions& o, const std::string& v) { o.mqtt.credentials = v; }},
    {"cafile", "--cafile", [](BridgeCommandOptions& o, const std::string& v) { o.mqtt.caFile = v; }},
    {"capath", "--capath", [](BridgeCommandOptions& o, const std::string& v) { o.mqtt.caPath = v; }},
    {"cert", "--cert", [](BridgeCommandOptions& o, const std::string& v) { o.mqtt.certFile = v; }},
    {"key", "--key", [](BridgeCommandOptions& o, const std::string& v) { o.mqtt.keyFile = v; }},
    {"client-id", "--client-id", [](BridgeCommandOptions& o, const std::string& v) { o.mqtt.clientId = v; }},
    {"mqtt311", "--mqtt311", [](BridgeCommandOptions& o, const std::string& v) { o.mqtt.v311 = Boolean(v); }},
    {"queue", "--queue",
     [](BridgeCommandOptions& o, const std::string& v) {
       const double n = Number(v, 1, 100000000);
       // Number also accepts fractions and exponents: 1e3 is 1000 and passes, 2.5 becomes 2 when
       // cast and no longer matches. The range check comes first, so the cast cannot overflow.
       if (n != static_cast<double>(static_cast<size_t>(n))) throw UsageError("\"" + Excerpt(v) + "\" is not a whole number");
       o.mqtt.queue = static_cast<size_t>(n);
     }},
    {"target", "TARGETS",
     [](BridgeCommandOptions& o, const std::string& v) {
       // Called only to refuse a bad target; its result is dropped and the text is kept. Repeated
       // lines append in file order.
       ParseTarget(v);
       o.targets.push_back(v);
     }},
    {"devices", "--devices", [](BridgeCommandOptions& o, const std::string& v) { o.devicesFile = v; }},
    {"shard", "--shard",
     [](BridgeCommandOptions& o, const std::string& v) {
       ParseShard(v);
       o.shard = v;
     }},
    {"prefix", "--prefix",
     [](BridgeCommandOptions& o, const std::string& v) { o.prefix = TopicPrefix(v); }},
    {"qos", "--qos",
     [](BridgeCommandOptions& o, const std::string& v) {
       if (v != "0" && v != "1") throw UsageError("\"" + Excerpt(v) + "\" is not 0 or 1");
       o.qos = v[0] - '0';
     }},
    {"id", "--id", [](BridgeCommandOptions& o, const std::string& v) { o.id = v; }},
    {"call-timeout", "--call-timeout",
     [](BridgeCommandOptions& o, const std::string& v) { o.callTimeout = Seconds(v); }},
    {"allow-calls", "--allow-calls",
     [](BridgeCommandOptions& o, const std::string& v) {
       AllowedCalls(v);
       o.allowCalls = v;
     }},
    {"stats", "--stats", [](BridgeCommandOptions& o, const std::string& v) { o.statsSeconds = Seconds(v); }},
    {"site", "--site", [](BridgeCommandOptions& o, const std::string& v) { o.site = v; }},
    {"filter", "--filter",
     [](BridgeCommandOptions& o, const std::string& v) {
       if (v != "none" && v != "kalman" && v != "measurements")
         throw UsageError("\"" + Excerpt(v) + "\" is not none, kalman or measurements");
       o.filter.filter = v;
     }},
    {"smooth-rounds", "--smooth-rounds",
     [](BridgeCommandOptions& o, const std::string& v) {
       const double n = Number(v, 0, Ulmara::LocatorOptions::kMaxSmoothRounds);
       if (n != static_cast<double>(static_cast<unsigned>(n))) throw UsageError("\"" + Excerpt(v) + "\" is not a whole number");
       o.filter.smoothRounds = static_cast<unsigned>(n);
     }},
    {"range-sigma", "--range-sigma",
     [](BridgeCommandOptions& o, const std::string& v) { o.sigmas.range = Sigma(v); }},
    {"tdoa-sigma", "--tdoa-sigma", [](BridgeCommandOptions& o, const std::string& v) { o.sigmas.tdoa = Sigma(v); }},
    {"phase-sigma", "--phase-sigma",
     [](BridgeCommandOptions& o, const std::string& v) { o.sigmas.phase = Sigma(v); }},
    {"http", "--http", [](BridgeCommandOptions& o, const std::string& v) { o.http = v; }},
};

// Built at compile time from the table, so the names cannot drift from the keys the reader
// accepts. Static storage keeps the span from BridgeConfigKeys valid for the whole run.
constexpr auto kNames = [] {
  std::array<std::string_view, std::size(kKeys)> names{};
  for (size_t i = 0; i < names.size(); ++i) names[i] = kKeys[i].name;
  return names;
}();

}  // namespace

std::span<const std::string_view> BridgeConfigKeys() { return kNames; }

// Lines take effect one by one, so when a later line throws, options already holds the values of
// the earlier ones.
void ApplyBridgeConfig(const std::string& path, BridgeCommandOptions& options,
                       const std::function<bool(std::string_view option)>& given) {
  InputFile file(path, input_kinds::kBridgeConfig);
  // Keyed by the name in kKeys, not by the view handed to the callback, so the keys stay valid
  // between lines.
  std::map<std::string_view, size_t> seen;  // key: its line
  // Asked once, before a line is applied, so that targets added from the file cannot change the
  // answer for the next target line.
  const bool targetsGiven = given("TARGETS");
  ReadConfigLines(file, [&](size_t number, std::string_view key, std::string_view value, bool assignment) {
    const std::string where = path + ":" + std::to_string(number) + ": ";
    if (!assignment) throw UsageError(where + "expected KEY = VALUE, found \"" + Excerpt(value) + "\"");
    const Key* found = nullptr;
    for (const Key& k : kKeys)
      if (k.name == key) found = &k;
    if (found == nullptr)
      throw UsageError(where + "unknown key \"" + Excerpt(key) + "\"" +
                       DidYouMean(key, kNames));
    if (found->name != "target") {
      if (const auto first = seen.find(found->name); first != seen.end())
        throw UsageError(where + std::string(key) + " is given twice (first on line " +
                         std::to_string(first->second) + ")");
      seen.emplace(found->name, number);
    }
    if (value.empty()) throw UsageError(where + std::string(key) + " has no value");
    try {
      // Checked even where the command line wins: a bad file fails at once,
      // not on the day the option is dropped from the command line.
      BridgeCommandOptions scratch;
      found->set(scratch, std::string(value));
      // Targets from the command line replace the file's as a group; the two lists are not merged.
      if (found->name == "target" ? !targetsGiven : !given(found->option)) found->set(options, std::string(value));
    } catch (const UsageError& e) {
      throw UsageError(where + std::string(key) + ": " + e.what());
    }
    return true;
  });
}

}  // namespace ulmara_cli
