#include "bridge.hpp"


#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <ctime>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "host_text.hpp"
#include "input_file.hpp"
#include "output.hpp"
#include "text/records_json.hpp"
#include "session.hpp"
#include "text/suggest.hpp"
#include "target.hpp"

namespace ulmara_cli {

using namespace Ulmara;

std::vector<DeviceEntry> LoadDevices(const std::string& path) {
  InputFile in(path, input_kinds::kDevices);
  std::vector<DeviceEntry> devices;
  std::string line;
  while (in.ReadLine(line)) {
    const size_t number = in.LineNumber();
    if (const size_t hash = line.find('#'); hash != std::string::npos) line.erase(hash);
    std::istringstream words(line);
    DeviceEntry entry;
    if (!(words >> entry.target)) continue;
    words >> entry.name;
    std::string extra;
    if (words >> extra)
      throw UsageError(path + ":" + std::to_string(number) + ": expected TARGET [NAME], found more");
    try {
      ParseTarget(entry.target);
    } catch (const UsageError& e) {
      throw UsageError(path + ":" + std::to_string(number) + ": " + e.what());
    }
    entry.name = TopicSafe(entry.name.empty() ? entry.target : entry.name);
    devices.push_back(std::move(entry));
  }
  return devices;
}

std::string TopicSafe(std::string_view text) {
  // Wildcards and separators in a device name would change what a topic means.
  if (text.starts_with("tcp://")) text.remove_prefix(6);
  if (text.starts_with("serial://")) text.remove_prefix(9);
  std::string safe;
  for (char c : text) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '-' || c == '_';
    safe.push_back(ok ? c : '_');
  }
  while (!safe.empty() && safe.front() == '_') safe.erase(safe.begin());
  return safe.empty() ? "device" : safe;
}

uint64_t StableHash(std::string_view text) {
  uint64_t hash = 14695981039346656037ull;
  for (unsigned char c : text) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  return hash;
}

std::pair<unsigned, unsigned> ParseShard(std::string_view text) {
  const size_t slash = text.find('/');
  auto number = [&](std::string_view digits, unsigned& out) {
    if (digits.empty() || digits.size() > 6 || digits.find_first_not_of("0123456789") != std::string_view::npos)
      return false;
    out = static_cast<unsigned>(std::stoul(std::string(digits)));
    return true;
  };
  unsigned k = 0, n = 0;
  if (slash == std::string_view::npos || !number(text.substr(0, slash), k) || !number(text.substr(slash + 1), n) ||
      n == 0 || k >= n)
    throw UsageError("bad shard \"" + std::string(text) + "\" (expected K/N with 0 <= K < N)");
  return {k, n};
}

std::string Rfc3339Now() { return Rfc3339(std::chrono::system_clock::now()); }

std::vector<std::string> AllowedCalls(std::string_view list) {
  std::vector<std::string> allowed;
  auto take = [&](std::string_view word) {
    bool known = false;
    for (const auto& entry : Commands()) {
      const bool inGroup = std::find(entry.groups.begin(), entry.groups.end(), word) != entry.groups.end();
      if (word == "all" || word == entry.name || inGroup) {
        allowed.emplace_back(entry.name);
        known = true;
      }
    }
    if (known) return;
    std::vector<std::string_view> names = {"all"};
    for (const auto& entry : Commands()) {
      names.push_back(entry.name);
      for (auto group : entry.groups)
        if (std::find(names.begin(), names.end(), group) == names.end()) names.push_back(group);
    }
    throw UsageError("--allow-calls: \"" + Excerpt(word) + "\" is no command and no group" +
                     DidYouMean(word, names) + " (groups: read, led, all)");
  };
  take("read");
  while (!list.empty()) {
    const size_t comma = list.find(',');
    const std::string_view word = list.substr(0, comma);
    if (!word.empty()) take(word);
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
  }
  return allowed;
}

std::string RefusedResponseTopic(std::string_view topic, std::string_view prefix) {
  if (topic.find_first_of("+#") != std::string_view::npos) return "it holds a wildcard";
  // The bridge's own topics (devices, bridges, tags) are not a requester's to
  // publish to with the bridge's rights: the whole tree is kept out.
  if (topic == prefix || (topic.size() > prefix.size() && topic.starts_with(prefix) && topic[prefix.size()] == '/'))
    return "it lies in the bridge's own tree " + std::string(prefix) + "/";
  return "";
}

namespace {

std::string DefaultBridgeId() {
  return TopicSafe(HostName() + "-" + std::to_string(ProcessId()));
}

// Texts from devices may hold any bytes: invalid UTF-8 is replaced, as on the tool's output.
std::string Dumped(const Json& j) { return Dump(j); }

double SteadySeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// A JSON value of a request as the text `ulmara call` would take for it.
bool ArgumentText(const Json& value, std::string& text) {
  if (value.is_string()) {
    text = value.get<std::string>();
    return true;
  }
  if (value.is_number_integer()) {
    text = value.dump();
    return true;
  }
  if (value.is_array()) {  // an address table
    text.clear();
    for (const auto& item : value) {
      if (!item.is_string()) return false;
      text += (text.empty() ? "" : ",") + item.get<std::string>();
    }
    return true;
  }
  return false;
}

}  // namespace

struct Bridge::Impl {
  struct Device {
    DeviceEntry entry;
    std::unique_ptr<DeviceLink> link;
    std::string topic;  // PREFIX/devices/<name>
    std::string rangingTopic, uwbTopic, bbTopic;  // made once, not per event
    std::mutex lock;    // the status below
    bool online = false;
    std::string reason = "not connected yet";
    std::atomic<uint64_t> seqRanging{0}, seqUwb{0}, seqBb{0};
  };

  Impl(MqttClient& client, BridgeOptions settings) : mqtt(client), options(std::move(settings)) {}

  MqttClient& mqtt;
  BridgeOptions options;
  std::vector<std::unique_ptr<Device>> devices;
  std::map<std::string, Device*, std::less<>> byName;
  RangingHook rangingHook;
  StatusHook statusHook;

  std::atomic<uint64_t> events{0}, calls{0}, badCalls{0}, refused{0};
  std::set<std::string, std::less<>> allowed;  // commands carried; set before the client starts
  std::mutex lock;
  std::condition_variable changed;
  bool stopping = false;
  std::thread statsThread;

  std::string BridgeTopic() const { return options.prefix + "/bridges/" + options.id; }

  Json StatusOf(Device& d) {
    std::lock_guard guard(d.lock);
    return {{"state", d.online ? "online" : "offline"}, {"reason", d.reason}, {"bridge", options.id},
            {"target", d.entry.target}, {"ts", Rfc3339Now()}};
  }

  void PublishStatus(Device& d) { mqtt.Publish({d.topic + "/status", Dumped(StatusOf(d)), 1, true, "", ""}); }

  void PublishEvent(const std::string& topic, std::atomic<uint64_t>& seq, const Json& event) {
    Json stamped = {{"ts", Rfc3339Now()}, {"seq", ++seq}};
    stamped.update(event);
    mqtt.Publish(topic, Dumped(stamped), options.qos, false);
    ++events;
  }

  // The same for ranging data, the bulk of the traffic, written into this
  // thread's buffer: no allocation per event once it has grown.
  void PublishRanging(Device& d, const tRangingData& r) {
    thread_local std::string payload;
    payload.assign("{\"ts\":\"");
    char text[40];
    payload.append(text, Rfc3339Into(text, std::chrono::system_clock::now()));
    payload += "\",\"seq\":";
    payload.append(text, std::to_chars(text, text + sizeof text, ++d.seqRanging).ptr);
    payload += ',';
    AppendRangingDataMembers(payload, r);
    payload += '}';
    mqtt.Publish(d.rangingTopic, payload, options.qos, false);
    ++events;
  }

  // After every connection: the broker may have lost what was retained.
  void Connected() {
    mqtt.Publish({BridgeTopic() + "/status",
                  Dumped({{"state", "online"}, {"bridge", options.id}, {"devices", devices.size()}, {"ts", Rfc3339Now()}}),
                  1, true, "", ""});
    for (auto& d : devices) PublishStatus(*d);
  }

  // The MQTT 5 response topic, or (none given, or one refused) the device's result topic.
  void Answer(const MqttMessage& request, Device& d, const std::string& command, const Json& answer,
              bool toResponseTopic = true) {
    MqttMessage reply;
    reply.correlationData = request.correlationData;
    if (toResponseTopic && !request.responseTopic.empty())
      reply.topic = request.responseTopic;
    else
      reply.topic = d.topic + "/result/" + Excerpt(command);
    reply.payload = Dumped(answer);
    reply.qos = 1;
    mqtt.Publish(std::move(reply));
  }

  // PREFIX/devices/<name>/call/<Command>, on the MQTT client's thread: it
  // only checks and queues; the answer comes from the device's link.
  void Request(const MqttMessage& message) {
    const std::string head = options.prefix + "/devices/";
    if (!message.topic.starts_with(head)) return;
    const std::string rest = message.topic.substr(head.size());
    const size_t call = rest.find("/call/");
    if (call == std::string::npos) return;
    const auto found = byName.find(std::string_view(rest).substr(0, call));
    if (found == byName.end()) return;
    Device& d = *found->second;
    const std::string command = rest.substr(call + 6);
    ++calls;
    auto refuse = [&](const std::string& why) {
      ++badCalls;
      Answer(message, d, command, CallError(why, kExitUsage));
    };
    // Refused, the requester is told where it would look without a response
    // topic: the device's own result topic, which the bridge publishes to anyway.
    if (const std::string why = RefusedResponseTopic(message.responseTopic, options.prefix); !why.empty()) {
      ++badCalls;
      return Answer(message, d, command,
                    CallError("response topic \"" + Excerpt(message.responseTopic) + "\" refused: " + why +
                                  " (give a topic outside " + options.prefix + "/ without + or #)",
                              kExitUsage),
                    false);
    }
    // A retained request would run again at every subscription.
    if (message.retain) return refuse("retained requests are not carried out");
    const CommandEntry* entry = FindCommand(command);
    if (entry == nullptr) return refuse("unknown command " + Excerpt(command));
    if (!allowed.contains(entry->name)) {
      ++refused;
      return Answer(message, d, command,
                    CallError(command + " is not carried over MQTT: this bridge carries the calls that only read a "
                                        "device and those named by --allow-calls (start it with --allow-calls " +
                                  command + ", a group of it, or all)",
                              kExitUsage));
    }
    const Json body = message.payload.empty() ? Json::object() : Json::parse(message.payload, nullptr, false);
    if (body.is_discarded() || !body.is_object())
      return refuse("the request body must be a JSON object of named arguments");
    Args args;
    std::optional<tRelay> relay;
    double timeout = options.callTimeout;
    for (const auto& [name, value] : body.items()) {
      if (name == "relay") {
        if (!value.is_string()) return refuse("relay must be \"SRC,RELAY,DST\"");
        try {
          relay = ParseRelay(value.get<std::string>());
        } catch (const UsageError& e) {
          return refuse(e.what());
        }
        continue;
      }
      if (name == "timeout") {
        if (!value.is_number() || !(value.get<double>() > 0) || value.get<double>() > 600)
          return refuse("timeout must be a number of seconds, above 0 and at most 600");
        timeout = value.get<double>();
        continue;
      }
      bool known = false;
      for (const auto& field : entry->arguments) known = known || field.name == name;
      if (!known) return refuse("unknown argument " + Excerpt(name) + " for " + command);
      std::string text;
      if (!ArgumentText(value, text))
        return refuse("bad value for " + name + ": expected a string, an integer or a list of strings");
      args.emplace(name, std::move(text));
    }
    // Checked before the link queues it: a malformed call is never sent.
    DeviceSender send;
    try {
      send = entry->parseForDevice(args);
    } catch (const UsageError& e) {
      return refuse(e.what());
    }
    d.link->Call(entry->name, std::move(send), relay, timeout,
                 [this, request = message, &d, command](Json answer) { Answer(request, d, command, answer); });
  }

  void PublishStats() {
    mqtt.Publish({BridgeTopic() + "/stats", Dumped(StatsJson()), 0, false, "", ""});
  }

  Json StatsJson() {
    const MqttStatistics s = mqtt.Statistics();
    unsigned online = 0;
    for (auto& d : devices) {
      std::lock_guard guard(d->lock);
      online += d->online ? 1 : 0;
    }
    return {{"bridge", options.id},   {"ts", Rfc3339Now()},     {"devices", devices.size()},
            {"online", online},       {"events", events.load()}, {"calls", calls.load()},
            {"badCalls", badCalls.load()}, {"refused", refused.load()}, {"queued", s.queued},
            {"published", s.published},
            {"confirmed", s.confirmed}, {"dropped", s.dropped},  {"lost", s.lost},
            {"backlog", s.backlog},   {"connects", s.connects}};
  }
};

Bridge::Bridge(MqttClient& mqtt, BridgeOptions options, std::vector<DeviceEntry> devices)
    : impl_(std::make_shared<Impl>(mqtt, std::move(options))) {
  Impl& b = *impl_;
  if (b.options.id.empty()) b.options.id = DefaultBridgeId();
  for (auto& name : AllowedCalls(b.options.allowCalls)) b.allowed.insert(std::move(name));
  for (auto& entry : devices) {
    if (b.byName.count(entry.name)) throw UsageError("two devices are named " + entry.name);
    auto d = std::make_unique<Impl::Device>();
    d->topic = b.options.prefix + "/devices/" + entry.name;
    d->rangingTopic = d->topic + "/ranging";
    d->uwbTopic = d->topic + "/uwb";
    d->bbTopic = d->topic + "/bb";
    d->link = MakeDeviceLink(entry.target, b.options.link, b.options.callQueue);
    d->entry = std::move(entry);
    b.byName.emplace(d->entry.name, d.get());
    b.devices.push_back(std::move(d));
  }
}

Bridge::~Bridge() { Stop(); }

MqttMessage Bridge::Will(const BridgeOptions& options) {
  BridgeOptions o = options;
  if (o.id.empty()) o.id = DefaultBridgeId();
  return {o.prefix + "/bridges/" + o.id + "/status",
          Dumped({{"state", "offline"}, {"reason", "the bridge went away"}, {"bridge", o.id}}), 1, true, "", ""};
}

void Bridge::Attach() {
  Impl& b = *impl_;
  b.mqtt.OnConnect([&b](bool) { b.Connected(); });
  b.mqtt.OnMessage([&b](const MqttMessage& m) { b.Request(m); });
  for (auto& d : b.devices) b.mqtt.Subscribe(d->topic + "/call/+", 1);
}

void Bridge::Start() {
  Impl& b = *impl_;
  for (auto& dp : b.devices) {
    Impl::Device& d = *dp;
    LinkHandlers h;
    h.state = [&b, &d](bool online, const std::string& reason) {
      {
        std::lock_guard guard(d.lock);
        d.online = online;
        d.reason = reason;
      }
      b.PublishStatus(d);
      if (b.statusHook) b.statusHook(d.entry.name, online, reason);
    };
    h.ranging = [&b, &d](const tRangingData& r) {
      if (b.rangingHook) b.rangingHook(d.entry.name, r, SteadySeconds());
      b.PublishRanging(d, r);
    };
    h.uwb = [&b, &d](tTVLResultFlag flag, const std::vector<uint8_t>& raw, const tSnifferDataUWB& record) {
      b.PublishEvent(d.uwbTopic, d.seqUwb, SnifferDataUWBJson(flag, raw, record, false));
    };
    h.bb = [&b, &d](tTVLResultFlag flag, const std::vector<uint8_t>& raw) {
      b.PublishEvent(d.bbTopic, d.seqBb, SnifferDataBBJson(flag, raw));
    };
    d.link->Start(std::move(h));
  }
  b.statsThread = std::thread([&b] {
    std::unique_lock guard(b.lock);
    while (!b.changed.wait_for(guard, b.options.statsPeriod, [&] { return b.stopping; })) {
      guard.unlock();
      b.PublishStats();
      guard.lock();
    }
  });
}

void Bridge::Stop() {
  Impl& b = *impl_;
  {
    std::lock_guard guard(b.lock);
    if (b.stopping) return;
    b.stopping = true;
  }
  b.changed.notify_all();
  if (b.statsThread.joinable()) b.statsThread.join();
  for (auto& d : b.devices) d->link->Stop();
  for (auto& d : b.devices) {
    {
      std::lock_guard guard(d->lock);
      d->online = false;
      d->reason = "the bridge stopped";
    }
    b.PublishStatus(*d);
  }
  b.PublishStats();
  b.mqtt.Publish({b.BridgeTopic() + "/status",
                  Dumped({{"state", "offline"}, {"reason", "the bridge stopped"}, {"bridge", b.options.id},
                          {"ts", Rfc3339Now()}}),
                  1, true, "", ""});
}

void Bridge::OnRanging(RangingHook hook) { impl_->rangingHook = std::move(hook); }
void Bridge::OnStatus(StatusHook hook) { impl_->statusHook = std::move(hook); }

Json Bridge::Stats() const { return impl_->StatsJson(); }

const BridgeOptions& Bridge::Options() const { return impl_->options; }

}  // namespace ulmara_cli
