/*
 * Carries events and calls between ranging devices and an MQTT broker. Each device has a link
 * whose handlers publish its events and its retained status under PREFIX/devices/NAME. Requests on
 * the call topics are checked on the MQTT client's thread and queued on the link, which later
 * hands back the answer to publish. Attach registers the client's callbacks and subscriptions,
 * Start opens the links and the statistics thread, and Stop ends both before the offline status
 * goes out. Update swaps devices while the bridge runs, and devicesLock keeps it apart from the
 * requests. The helpers at the top check what comes from the command line, the device file and
 * requesters.
 */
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
#include "service_metrics.hpp"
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
    // The comment is cut before the words are split, so a line that holds just a comment counts as
    // blank and is skipped below.
    if (const size_t hash = line.find('#'); hash != std::string::npos) line.erase(hash);
    std::istringstream words(line);
    DeviceEntry entry;
    if (!(words >> entry.target)) continue;
    words >> entry.name;
    std::string extra;
    if (words >> extra)
      throw UsageError(path + ":" + std::to_string(number) + ": expected TARGET [NAME], found more");
    try {
      // Called for its check alone, the result is dropped: a bad target is reported with file and
      // line number now, not later when the link is made.
      ParseTarget(entry.target);
    } catch (const UsageError& e) {
      throw UsageError(path + ":" + std::to_string(number) + ": " + e.what());
    }
    // Without a name the target serves as one. Either way it goes through TopicSafe, as it becomes
    // one level of the MQTT topics.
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
    // Works byte by byte, so a two-byte UTF-8 letter becomes two underscores.
    safe.push_back(ok ? c : '_');
  }
  while (!safe.empty() && safe.front() == '_') safe.erase(safe.begin());
  // A text made of nothing but replaced characters is empty by now, and an empty name would leave
  // an empty topic level.
  return safe.empty() ? "device" : safe;
}

// 64-bit FNV-1a. Unlike std::hash, whose values may differ between library implementations, it
// gives the same value for the same bytes everywhere.
uint64_t StableHash(std::string_view text) {
  uint64_t hash = 14695981039346656037ull;
  // Read as unsigned char: a plain char may be signed, and bytes above 127 would then be
  // sign-extended and change the hash.
  for (unsigned char c : text) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  return hash;
}

// Reads "K/N" with K counted from 0: "2/8" gives {2, 8}, while "8/8", "1/0" and "/4" are refused.
std::pair<unsigned, unsigned> ParseShard(std::string_view text) {
  const size_t slash = text.find('/');
  auto number = [&](std::string_view digits, unsigned& out) {
    // At most six digits, so the value stays below 1000000 and neither stoul nor the cast can
    // overflow. Signs and spaces are refused here too, which stoul alone would accept.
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

// Expands a comma-separated list of command names and groups into command names. A command reached
// twice, say by its group and by its name, appears twice; the constructor's set merges them.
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
    // No entry matched, so the word is an error. The rest collects every valid word, each group
    // once, for the suggestion in the message.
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
  // The read group is granted first, whatever the list says, so an empty list still allows it.
  take("read");
  while (!list.empty()) {
    const size_t comma = list.find(',');
    const std::string_view word = list.substr(0, comma);
    // Empty words are passed over, so "led," and "led,,read" are accepted.
    if (!word.empty()) take(word);
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
  }
  return allowed;
}

// Returns the reason for a refusal, or an empty string when the topic may be used. An MQTT topic
// to publish to must not hold the wildcards + and #.
std::string RefusedResponseTopic(std::string_view topic, std::string_view prefix) {
  if (topic.find_first_of("+#") != std::string_view::npos) return "it holds a wildcard";
  // The bridge's own topics (devices, bridges, tags) are not a requester's to
  // publish to with the bridge's rights: the whole tree is kept out.
  if (topic == prefix || (topic.size() > prefix.size() && topic.starts_with(prefix) && topic[prefix.size()] == '/'))
    return "it lies in the bridge's own tree " + std::string(prefix) + "/";
  return "";
}

namespace {

// Host name and process id: the same for every call in one process, so Will and the constructor
// arrive at the same status topic when no id is given.
std::string DefaultBridgeId() {
  return TopicSafe(HostName() + "-" + std::to_string(ProcessId()));
}

// Texts from devices may hold any bytes: invalid UTF-8 is replaced, as on the tool's output.
std::string Dumped(const Json& j) { return Dump(j); }

// Seconds on the steady clock, for differences between events. The zero point is arbitrary and
// unrelated to the ts members, which are wall-clock time.
double SteadySeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// A JSON value of a request as the text `ulmara call` would take for it.
bool ArgumentText(const Json& value, std::string& text) {
  if (value.is_string()) {
    text = value.get<std::string>();
    return true;
  }
  // Integers only: 1.5, true, null and objects fall through to the false at the end, and the
  // caller refuses the request.
  if (value.is_number_integer()) {
    text = value.dump();
    return true;
  }
  if (value.is_array()) {  // an address table
    text.clear();
    for (const auto& item : value) {
      if (!item.is_string()) return false;
      // Joined with commas, so ["a", "b"] becomes "a,b".
      text += (text.empty() ? "" : ",") + item.get<std::string>();
    }
    return true;
  }
  return false;
}

}  // namespace

// The state behind the public class. Where devicesLock and a device's own lock are both needed,
// devicesLock is taken first; keep that order, or two threads can deadlock.
struct Bridge::Impl {
  struct Device {
    DeviceEntry entry;
    std::unique_ptr<DeviceLink> link;
    std::string topic;  // PREFIX/devices/<name>
    std::string rangingTopic, uwbTopic, bbTopic;  // made once, not per event
    std::mutex lock;    // the status below
    bool online = false;
    // Tells the first report apart from a repeat: a device starts as offline, so a first failed
    // connection would otherwise look like no change.
    bool reported = false;  // the state hook was told of the state above
    std::string reason = "not connected yet";
    std::atomic<uint64_t> seqRanging{0}, seqUwb{0}, seqBb{0};  // also the events of each kind, for the metrics
    std::atomic<uint64_t> connections{0};
  };

  Impl(MqttClient& client, BridgeOptions settings) : mqtt(client), options(std::move(settings)) {}

  MqttClient& mqtt;
  BridgeOptions options;
  // The two change only under devicesLock (Update), which every reader on
  // another thread (the MQTT client's, the stats thread) takes.
  std::mutex devicesLock;
  std::vector<std::unique_ptr<Device>> devices;
  // Points into devices. The entries stay valid when the vector grows, because it holds
  // unique_ptrs and the Device objects themselves do not move.
  std::map<std::string, Device*, std::less<>> byName;
  // Tells Update whether a device it adds has to be started there, or will be started by Start.
  bool started = false;
  RangingHook rangingHook;
  StateHook stateHook;
  std::function<void()> connectedHook;
  StatusHook statusHook;

  // badCalls counts malformed requests and refused those whose command is not allowed. A request
  // adds to at most one of them, so the two metrics do not overlap.
  std::atomic<uint64_t> events{0}, calls{0}, badCalls{0}, refused{0};
  LatencyHistogram callLatency;                // from a request's arrival to its answer from the device
  std::set<std::string, std::less<>> allowed;  // commands carried; set before the client starts
  // Guards stopping, and with changed wakes the statistics thread. It does not cover the devices.
  std::mutex lock;
  std::condition_variable changed;
  bool stopping = false;
  std::thread statsThread;

  std::string BridgeTopic() const { return options.prefix + "/bridges/" + options.id; }

  // Takes the device's lock, which is not recursive, so neither this nor PublishStatus may be
  // called with that lock held.
  Json StatusOf(Device& d) {
    std::lock_guard guard(d.lock);
    return {{"state", d.online ? "online" : "offline"}, {"reason", d.reason}, {"bridge", options.id},
            {"target", d.entry.target}, {"ts", Rfc3339Now()}};
  }

  // Retained, so a client that subscribes later learns the device's last state at once.
  void PublishStatus(Device& d) { mqtt.Publish({d.topic + "/status", Dumped(StatusOf(d)), 1, true, "", ""}); }

  void PublishEvent(const std::string& topic, std::atomic<uint64_t>& seq, const Json& event) {
    // Numbers start at 1 and run per device and kind of event, so a subscriber can tell a gap in
    // one stream from a quiet spell.
    Json stamped = {{"ts", Rfc3339Now()}, {"seq", ++seq}};
    stamped.update(event);
    mqtt.Publish(topic, Dumped(stamped), options.qos, false);
    ++events;
  }

  // The same for ranging data, the bulk of the traffic, written into this
  // thread's buffer: no allocation per event once it has grown.
  void PublishRanging(Device& d, const tRangingData& r) {
    thread_local std::string payload;
    // assign and the appends below reuse the capacity left by the last event. The buffer belongs
    // to the thread, so links on different threads need no lock for it.
    payload.assign("{\"ts\":\"");
    // Used twice, for the time and then for the number, which has at most 20 digits. Each is
    // appended before the buffer is written again.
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
    // Keeps Update from changing the list during the walk. PublishStatus takes each device's own
    // lock inside it.
    std::lock_guard guard(devicesLock);
    PublishBridgeOnline();
    for (auto& d : devices) PublishStatus(*d);
  }

  // devicesLock held.
  void PublishBridgeOnline() {
    mqtt.Publish({BridgeTopic() + "/status",
                  Dumped({{"state", "online"}, {"bridge", options.id}, {"devices", devices.size()}, {"ts", Rfc3339Now()}}),
                  1, true, "", ""});
  }

  // Builds a device with its topics and its link but does not start the link; that is
  // StartDevice's part.
  std::unique_ptr<Device> MakeDevice(DeviceEntry entry) {
    auto d = std::make_unique<Device>();
    d->topic = options.prefix + "/devices/" + entry.name;
    d->rangingTopic = d->topic + "/ranging";
    d->uwbTopic = d->topic + "/uwb";
    d->bbTopic = d->topic + "/bb";
    d->link = MakeDeviceLink(entry.target, options.link, options.callQueue);
    // Moved last, since the topics and the link above are made from the entry's name and target.
    d->entry = std::move(entry);
    return d;
  }

  void StartDevice(Device& d);
  Changes Update(std::vector<DeviceEntry> entries);

  // The MQTT 5 response topic, or (none given, or one refused) the device's result topic.
  void Answer(const MqttMessage& request, Device& d, const std::string& command, const Json& answer,
              bool toResponseTopic = true) {
    MqttMessage reply;
    // Passed back unchanged, so a requester with several calls open can match each answer to its
    // request.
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
    // With the prefix "ulmara", the topic "ulmara/devices/desk/call/X" leaves "desk/call/X": the
    // name is the 4 characters before "/call/", and the command starts 6 further on, at index 10.
    const std::string rest = message.topic.substr(head.size());
    const size_t call = rest.find("/call/");
    if (call == std::string::npos) return;
    // Held to the end: a device being removed waits until its call is queued.
    std::lock_guard devicesGuard(devicesLock);
    const auto found = byName.find(std::string_view(rest).substr(0, call));
    // Nothing is answered or counted for a name the bridge does not have: there is no device whose
    // result topic could be used.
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
      // Counted here and not through refuse, because refuse would answer on the very response
      // topic that is being turned down.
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
    // The last argument turns exceptions off: malformed JSON gives a discarded value, tested next.
    // An empty payload means a call without arguments.
    const Json body = message.payload.empty() ? Json::object() : Json::parse(message.payload, nullptr, false);
    if (body.is_discarded() || !body.is_object())
      return refuse("the request body must be a JSON object of named arguments");
    Args args;
    std::optional<tRelay> relay;
    double timeout = options.callTimeout;
    for (const auto& [name, value] : body.items()) {
      // relay and timeout steer the call itself and are not arguments of the command, so both are
      // taken out before the names are checked.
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
        // Written as a negated comparison, so that a NaN would be refused as well. 0 is refused
        // and 600 is accepted.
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
    // The answer comes after this method has returned, so the callback keeps its own copy of the
    // request for the topic and the correlation data. It refers to the device by reference, hence
    // Stop on a link before its Device is destroyed.
    d.link->Call(entry->name, std::move(send), relay, timeout,
                 [this, request = message, &d, command, asked = std::chrono::steady_clock::now()](Json answer) {
                   callLatency.Observe(std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count());
                   Answer(request, d, command, answer);
                 });
  }

  void PublishStats() {
    mqtt.Publish({BridgeTopic() + "/stats", Dumped(StatsJson()), 0, false, "", ""});
  }

  // Takes devicesLock and then each device's lock, so a caller must hold neither. The counters are
  // read one after another and need not belong to the same instant.
  Json StatsJson() {
    const MqttStatistics s = mqtt.Statistics();
    unsigned online = 0;
    size_t count = 0;
    {
      std::lock_guard devicesGuard(devicesLock);
      count = devices.size();
      for (auto& d : devices) {
        std::lock_guard guard(d->lock);
        online += d->online ? 1 : 0;
      }
    }
    return {{"bridge", options.id},   {"ts", Rfc3339Now()},     {"devices", count},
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
  // Settled before anything is published, since the id is part of the bridge's topics and of each
  // status.
  if (b.options.id.empty()) b.options.id = DefaultBridgeId();
  for (auto& name : AllowedCalls(b.options.allowCalls)) b.allowed.insert(std::move(name));
  for (auto& entry : devices) {
    // Names decide the topics and the key in byName, so two devices with one name could not be
    // told apart. This also catches names that became equal in TopicSafe.
    if (b.byName.count(entry.name)) throw UsageError("two devices are named " + entry.name);
    auto d = b.MakeDevice(std::move(entry));
    // The entry has been moved into the device by now, so the name is read from there.
    b.byName.emplace(d->entry.name, d.get());
    b.devices.push_back(std::move(d));
  }
}

Bridge::~Bridge() { Stop(); }

// The message the broker publishes by itself if the connection is lost. It needs only the options,
// so it can be made before a Bridge exists. It goes to the same retained topic as the online
// status and replaces it. Its text is fixed in advance, so it holds no time.
MqttMessage Bridge::Will(const BridgeOptions& options) {
  BridgeOptions o = options;
  if (o.id.empty()) o.id = DefaultBridgeId();
  return {o.prefix + "/bridges/" + o.id + "/status",
          Dumped({{"state", "offline"}, {"reason", "the bridge went away"}, {"bridge", o.id}}), 1, true, "", ""};
}

void Bridge::Attach() {
  Impl& b = *impl_;
  // The hook is looked up when a connection is made, not here, so it may be set after Attach as
  // long as the client has not connected yet.
  b.mqtt.OnConnect([&b](bool) {
    if (b.connectedHook) b.connectedHook();
    b.Connected();
  });
  b.mqtt.OnMessage([&b](const MqttMessage& m) { b.Request(m); });
  // One subscription per device covers all its commands through the + wildcard. Update does the
  // same for devices added later.
  for (auto& d : b.devices) b.mqtt.Subscribe(d->topic + "/call/+", 1);
}

// Wires a link's events to the broker and the hooks. The handlers hold a reference to the device,
// so it must outlive its running link.
void Bridge::Impl::StartDevice(Device& d) {
  LinkHandlers h;
  h.state = [this, &d](bool isOnline, const std::string& why) {
    bool report = false;
    {
      std::lock_guard guard(d.lock);
      // A retry that fails as the last one did is no news for the log.
      report = !d.reported || d.online != isOnline;
      // Only a change from offline to online counts, so a repeated online report does not raise
      // the number of connections.
      if (isOnline && !d.online) d.connections.fetch_add(1, std::memory_order_relaxed);
      d.reported = true;
      d.online = isOnline;
      d.reason = why;
    }
    // Outside the block, as StatusOf takes the same lock. It is published even when report is
    // false, because the reason may have changed though the state has not.
    PublishStatus(d);
    if (report && stateHook) stateHook(d.entry.name, isOnline, why);
    if (statusHook) statusHook(d.entry.name, isOnline, why);
  };
  h.ranging = [this, &d](const tRangingData& r) {
    if (rangingHook) rangingHook(d.entry.name, r, SteadySeconds());
    PublishRanging(d, r);
  };
  h.uwb = [this, &d](tTVLResultFlag flag, const std::vector<uint8_t>& raw, const tSnifferDataUWB& record) {
    PublishEvent(d.uwbTopic, d.seqUwb, SnifferDataUWBJson(flag, raw, record, false));
  };
  h.bb = [this, &d](tTVLResultFlag flag, const std::vector<uint8_t>& raw) {
    PublishEvent(d.bbTopic, d.seqBb, SnifferDataBBJson(flag, raw));
  };
  d.link->Start(std::move(h));
}

// Compares name and target together. Going from a=t1, b=t2 to a=t1, b=t3 leaves a connected and
// lists b both as removed and as added.
Bridge::Changes Bridge::Impl::Update(std::vector<DeviceEntry> entries) {
  std::set<std::string, std::less<>> names;
  for (const auto& entry : entries)
    if (!names.insert(entry.name).second) throw UsageError("two devices are named " + entry.name);
  Changes changes;
  std::vector<std::unique_ptr<Device>> gone, added;
  {
    std::lock_guard guard(devicesLock);
    // A device whose name stays but whose target changed is a new device.
    auto kept = [&](const Device& d) {
      return std::any_of(entries.begin(), entries.end(),
                         [&](const DeviceEntry& e) { return e.name == d.entry.name && e.target == d.entry.target; });
    };
    // The new ones first: a link that cannot be made leaves everything as it was.
    for (auto& entry : entries) {
      const bool known = std::any_of(devices.begin(), devices.end(), [&](const std::unique_ptr<Device>& d) {
        return d->entry.name == entry.name && d->entry.target == entry.target;
      });
      // Only unknown entries are moved from. The entries of devices that stay remain whole, and
      // kept still compares against them below.
      if (!known) added.push_back(MakeDevice(std::move(entry)));
    }
    for (auto& d : devices) {
      if (kept(*d)) continue;
      changes.removed.push_back(d->entry.name);
      byName.erase(d->entry.name);
      // Leaves a null pointer in the vector, so the loop can go on undisturbed. The erase after it
      // removes those and keeps the order of the rest.
      gone.push_back(std::move(d));
    }
    std::erase(devices, nullptr);
  }
  // Closed outside the lock: a closing link's last answers are still published.
  for (auto& d : gone) {
    d->link->Stop();
    {
      std::lock_guard guard(d->lock);
      d->online = false;
      d->reason = "removed from the bridge's devices";
    }
    // Sent before the added devices start: a device whose target changed has the same status topic
    // as its successor, and this offline message would otherwise overwrite the new state.
    PublishStatus(*d);
  }
  for (auto& d : added) {
    mqtt.Subscribe(d->topic + "/call/+", 1);
    if (started) StartDevice(*d);
    changes.added.push_back(d->entry.name);
  }
  std::lock_guard guard(devicesLock);
  for (auto& d : added) {
    // The raw pointer is taken before the move. Moving the unique_ptr does not move the Device, so
    // both the pointer and the handlers' references stay good.
    byName.emplace(d->entry.name, d.get());
    devices.push_back(std::move(d));
  }
  // The bridge's status carries the number of devices, so it is sent again when the list changed.
  // The lock that PublishBridgeOnline needs is still held.
  if (!changes.added.empty() || !changes.removed.empty()) PublishBridgeOnline();
  return changes;
}

void Bridge::Start() {
  Impl& b = *impl_;
  {
    std::lock_guard guard(b.devicesLock);
    b.started = true;
    for (auto& d : b.devices) b.StartDevice(*d);
  }
  b.statsThread = std::thread([&b] {
    std::unique_lock guard(b.lock);
    // wait_for gives the value of the predicate: false when the period has run out, so statistics
    // are published, and true once stopping is set, which ends the loop without waiting for the
    // period.
    while (!b.changed.wait_for(guard, b.options.statsPeriod, [&] { return b.stopping; })) {
      // Released while publishing, so Stop can set the flag without waiting for the broker client.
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
    // Makes a later call return at once, as when the destructor runs after an explicit Stop.
    if (b.stopping) return;
    b.stopping = true;
  }
  b.changed.notify_all();
  // Not joinable if Start was never called. The lock is free by now, which the thread needs to
  // leave its wait.
  if (b.statsThread.joinable()) b.statsThread.join();
  {
    std::lock_guard devicesGuard(b.devicesLock);
    // All links are stopped before the first status is written, so what a link reports while it
    // closes does not replace the reason set below.
    for (auto& d : b.devices) d->link->Stop();
    for (auto& d : b.devices) {
      {
        std::lock_guard guard(d->lock);
        d->online = false;
        d->reason = "the bridge stopped";
      }
      b.PublishStatus(*d);
    }
  }
  // After the loop above, so these last figures show no device online and include calls that ended
  // while the links closed.
  b.PublishStats();
  // A client that disconnects in the normal way has its will discarded by the broker, so the
  // offline status must be published here.
  b.mqtt.Publish({b.BridgeTopic() + "/status",
                  Dumped({{"state", "offline"}, {"reason", "the bridge stopped"}, {"bridge", b.options.id},
                          {"ts", Rfc3339Now()}}),
                  1, true, "", ""});
}

// The hooks are plain members read without a lock on other threads, so set them before the client
// connects and before Start.
void Bridge::OnRanging(RangingHook hook) { impl_->rangingHook = std::move(hook); }
void Bridge::OnStatus(StatusHook hook) { impl_->statusHook = std::move(hook); }

void Bridge::OnDeviceState(StateHook hook) { impl_->stateHook = std::move(hook); }

void Bridge::OnBrokerConnected(std::function<void()> hook) { impl_->connectedHook = std::move(hook); }

Bridge::Changes Bridge::Update(std::vector<DeviceEntry> devices) { return impl_->Update(std::move(devices)); }

Json Bridge::Stats() const { return impl_->StatsJson(); }

const BridgeOptions& Bridge::Options() const { return impl_->options; }

// What the bridge's HTTP address serves beside the live view.

void Bridge::WriteMetrics(MetricsText& out) const {
  const Impl& b = *impl_;
  // The Prometheus text format wants all samples of a family together under its header, hence a
  // separate walk over the devices for each family.
  out.Family("ulmara_bridge_events_total", "counter", "Events received from a device and queued for the broker");
  for (const auto& d : b.devices) {
    const std::string_view device = d->entry.name;
    out.Sample("ulmara_bridge_events_total", {{"device", device}, {"kind", "ranging"}},
               d->seqRanging.load(std::memory_order_relaxed));
    out.Sample("ulmara_bridge_events_total", {{"device", device}, {"kind", "uwb"}},
               d->seqUwb.load(std::memory_order_relaxed));
    out.Sample("ulmara_bridge_events_total", {{"device", device}, {"kind", "bb"}},
               d->seqBb.load(std::memory_order_relaxed));
  }
  out.Family("ulmara_bridge_device_up", "gauge", "1 while the device is connected");
  for (const auto& d : b.devices) {
    // online is a plain bool under the device's lock, unlike the atomic counters, which are read
    // without one.
    std::lock_guard guard(d->lock);
    out.Sample("ulmara_bridge_device_up", {{"device", d->entry.name}}, d->online ? 1.0 : 0.0);
  }
  out.Family("ulmara_bridge_device_connections_total", "counter",
             "Connections made to the device (the first and every reconnection)");
  for (const auto& d : b.devices)
    out.Sample("ulmara_bridge_device_connections_total", {{"device", d->entry.name}},
               d->connections.load(std::memory_order_relaxed));
  out.Counter("ulmara_bridge_calls_total", "Requests received on the call topics",
              b.calls.load(std::memory_order_relaxed));
  out.Family("ulmara_bridge_calls_rejected_total", "counter",
             "Requests answered with an error without reaching the device");
  out.Sample("ulmara_bridge_calls_rejected_total", {{"reason", "malformed"}},
             b.badCalls.load(std::memory_order_relaxed));
  out.Sample("ulmara_bridge_calls_rejected_total", {{"reason", "not_allowed"}},
             b.refused.load(std::memory_order_relaxed));
  b.callLatency.Write(out, "ulmara_bridge_call_duration_seconds",
                      "Time from a request's arrival to the device's answer (or its time-out)");
  WriteMqttMetrics(out, b.mqtt);
}

// Healthy means the broker is connected and at least one device is up: "1 of 5 devices up" passes,
// and a bridge without devices does not.
Health Bridge::Healthz() const {
  const Impl& b = *impl_;
  size_t up = 0;
  for (const auto& d : b.devices) {
    std::lock_guard guard(d->lock);
    up += d->online ? 1 : 0;
  }
  const std::string devices = std::to_string(up) + " of " + std::to_string(b.devices.size()) + " devices up";
  if (!b.mqtt.Connected()) return {false, "broker not connected; " + devices};
  if (up == 0) return {false, "broker connected; no device up (" + devices + ")"};
  return {true, "broker connected; " + devices};
}

// StatusOf and StatsJson take the locks they need themselves, so this must not be called with
// devicesLock or a device's lock held.
Json Bridge::DeviceStatus() const {
  Impl& b = *impl_;
  Json devices = Json::object();
  for (auto& d : b.devices) devices[d->entry.name] = b.StatusOf(*d);
  return {{"bridge", b.options.id},
          {"broker", b.mqtt.Connected() ? "connected" : "not connected"},
          {"devices", std::move(devices)},
          {"stats", b.StatsJson()}};
}

}  // namespace ulmara_cli
