// ulmara listen: the device's pushed events, until a count, a time or Ctrl-C.
#include <CLI/CLI.hpp>

#include <atomic>
#include <ctime>
#include <memory>

#include "output.hpp"
#include "pcap.hpp"
#include "text/records_json.hpp"
#include "run.hpp"
#include "subcommand.hpp"
#include "session.hpp"
#include "target.hpp"

namespace ulmara_cli {

using namespace Ulmara;

namespace {

using SystemClock = std::chrono::system_clock;

/// Stamps each event with the host's time of arrival.
class Stamper {
 public:
  explicit Stamper(Timestamps form) : _form(form) {}
  /// The event in its chosen form: "ts" first in JSON, a prefix in text.
  void Emit(Json object, const std::string& text) {
    // The clock is read once, so that the JSON stamp and the text prefix of an event agree. The
    // merge below lets a "ts" in the event itself replace the host's.
    const auto now = SystemClock::now();
    Json stamped = {{"ts", Rfc3339(now)}};
    stamped.update(object);
    Show(stamped, Prefix(now) + text);
  }

 private:
  std::string Prefix(SystemClock::time_point now) {
    char text[48];
    switch (_form) {
      case Timestamps::kIso: return Rfc3339(now) + " ";
      case Timestamps::kEpoch: {
        // Whole seconds and the remainder are printed apart, the remainder padded to six digits:
        // 1700000000000005 microseconds become "1700000000.000005".
        const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
        std::snprintf(text, sizeof text, "%lld.%06lld ", static_cast<long long>(micros / 1000000),
                      static_cast<long long>(micros % 1000000));
        return text;
      }
      case Timestamps::kDelta: {
        // Reading the last time and replacing it must be one step when callbacks overlap. The
        // delta runs from the previous event emitted, not from the start: the first shows
        // +0.000000, one a quarter of a second later +0.250000.
        std::lock_guard hold(_lock);
        const double delta = _last ? std::chrono::duration<double>(now - *_last).count() : 0.0;
        _last = now;
        std::snprintf(text, sizeof text, "+%.6f ", delta);
        return text;
      }
      case Timestamps::kNone: break;
    }
    return "";
  }

  Timestamps _form;
  std::mutex _lock;
  std::optional<SystemClock::time_point> _last;
};

}  // namespace

int RunListen(const ListenOptions& options) {
  const std::string target = ResolveTarget(options.target);
  // The result is dropped: the call stands here so that a target it rejects ends the run before
  // stdout is silenced or a capture file opened.
  ParseTarget(target);
  // No selection flag means every kind. With --uwb alone, all is false and neither ranging nor
  // backbone events are subscribed to.
  const bool all = !options.ranging && !options.uwb && !options.bb;
  const bool uwb = all || options.uwb;
  std::unique_ptr<PcapWriter> pcap;
  if (!options.pcap.empty()) {
    if (options.pcap == "-") {
      if (StdoutIsTerminal()) throw UsageError("--pcap - writes a binary capture: pipe it into a program or name a file");
      SilenceStdout();  // the capture owns stdout
    }
    pcap = std::make_unique<PcapWriter>(options.pcap);
  }

  // Shared between the callbacks and the waiting thread, hence atomic.
  std::atomic<bool> done{false}, closed{false}, connected{false};
  std::atomic<uint64_t> seen{0}, bad{0};
  Stamper stamper(options.timestamps);
  // The flag is set before the wake-up, so that the woken wait finds its condition true.
  auto finish = [&] {
    done = true;
    Wake();
  };
  // Called on the receive thread before an event is shown: false once the
  // count is reached, so that nothing more is printed while we shut down.
  auto admit = [&]() {
    if (done) return false;
    const uint64_t n = ++seen;
    // With a count of 3, the third event ends the run but is still shown. A fourth that passed the
    // test of done before it was set gets n = 4 and is refused here.
    if (options.count && n >= *options.count) {
      if (n > *options.count) return false;
      finish();
    }
    return true;
  };
  // A sniffed frame the device or the decoder flagged: counted, and named at -v.
  auto checkFlag = [&](const char* kind, tTVLResultFlag flag) {
    if (flag == TVLRF_NoError) return;
    ++bad;
    Trace(std::string("bad ") + kind + " frame: " + NameOf(flag));
  };

  // Declared last: destroyed first, so that no callback runs once the state they use is gone.
  Device device;
  std::vector<Subscription> subscriptions;
  subscriptions.push_back(device.OnState([&](DeviceState state, std::error_code why) {
    // States before the first Connected are swallowed, so a failed first attempt is not taken for
    // a lost connection.
    if (!connected) {
      connected = state == DeviceState::Connected;  // the first connection is Open's to report
      return;
    }
    if (done) return;
    if (!options.reconnect) {
      if (state != DeviceState::Disconnected) return;
      // Set before finish, so that the main thread sees it once the wait ends. PortClosed does not
      // pass through admit and so does not use up the count.
      closed = true;
      stamper.Emit(Json{{"event", "PortClosed"}}, "PortClosed");
      finish();
      return;
    }
    // Reconnecting: each step on stderr, and as an event line with --json.
    const std::string reason = why ? why.message() : "";
    Inform("listen: " + to_string(state) + (reason.empty() ? "" : ": " + reason));
    // Text mode already has the line on stderr; without this test it would also print a bare time
    // prefix.
    if (JsonOutput()) {
      Json event = {{"event", "State"}, {"state", to_string(state)}};
      if (!reason.empty()) event["reason"] = reason;
      stamper.Emit(event, "");
    }
  }));
  if (all || options.ranging)
    subscriptions.push_back(device.OnRangingData([&](const tRangingData& record) {
      if (admit()) stamper.Emit(RangingDataJson(record), RangingDataText(record));
    }));
  if (uwb)
    subscriptions.push_back(device.OnSnifferDataUWB(
        [&](tTVLResultFlag flag, const std::vector<uint8_t>& raw, const tSnifferDataUWB& record) {
          // Ahead of admit, so that a flagged frame is counted even when it is not shown.
          checkFlag("UWB", flag);
          if (!admit()) return;
          // The capture holds exactly the frames shown.
          if (pcap && !record.rgubIEEEFrame.empty()) pcap->Write(record.rgubIEEEFrame);
          stamper.Emit(SnifferDataUWBJson(flag, raw, record, options.full), SnifferDataUWBText(flag, record));
        }));
  if (all || options.bb)
    subscriptions.push_back(device.OnSnifferDataBB([&](tTVLResultFlag flag, const std::vector<uint8_t>& raw) {
      checkFlag("backbone", flag);
      if (admit()) stamper.Emit(SnifferDataBBJson(flag, raw), SnifferDataBBText(flag, raw));
    }));

  // Opened only after the subscriptions exist: the state callback must see the first Connected, or
  // it would swallow a later disconnection as part of connecting.
  Open(device, target, {kConnectTimeout, options.reconnect});
  // Counted from here, so the time spent connecting does not shorten --seconds.
  std::optional<Clock::time_point> deadline;
  if (options.seconds) deadline = DeadlineAfter(*options.seconds);
  // Frames that fail the frame check never become events: the Device counts them.
  uint64_t dropped = 0;
  auto checkDropped = [&] {
    // Treated as a running total, of which only the growth is traced: 5 and then 8 reports 3. The
    // comparison keeps quiet ticks silent and the unsigned subtraction from wrapping.
    const uint64_t now = device.Statistics().badFrames;
    if (now > dropped) Trace("listen: " + std::to_string(now - dropped) + " bad frames dropped by the frame check");
    dropped = now;
  };
  // Wakes at least every half second to look for dropped frames and a stop request, sooner if the
  // deadline is nearer: with 1.2 seconds the waits end at about 0.5, 1.0 and 1.2. Without a
  // deadline, max() leaves the half second to decide.
  while (!WaitUntil(std::min(deadline.value_or(Clock::time_point::max()), DeadlineAfter(0.5)), [&] { return done.load(); })) {
    checkDropped();
    if (StopRequested() || (deadline && Clock::now() >= *deadline)) break;
  }
  // Set before Close, so that a Disconnected raised by our own closing is not reported as the
  // device's.
  done = true;
  device.Close();
  subscriptions.clear();
  // Once more after closing, for frames dropped since the last tick; the summary uses this total.
  checkDropped();
  // seen also counts events that admit refused past the limit: a count of 10 with 11 seen reports
  // 10.
  const uint64_t shown = std::min<uint64_t>(seen, options.count.value_or(UINT64_MAX));
  Inform("listen: " + std::to_string(shown) + " events, " + std::to_string(bad.load()) +
         " flagged bad by the device or the decoder, " + std::to_string(dropped) + " bad frames dropped" +
         (pcap ? ", " + std::to_string(pcap->Written()) + " frames captured" : ""));
  // An interrupt decides the exit code even if the connection was lost too. Both come after the
  // summary, which is therefore printed either way.
  if (StopRequested()) return kExitInterrupted;
  if (closed) throw Failure{kExitConnection, "the device closed the connection"};
  return kExitOk;
}

namespace {

const std::map<std::string, Timestamps> kTimestampForms = {
    {"iso", Timestamps::kIso}, {"epoch", Timestamps::kEpoch}, {"delta", Timestamps::kDelta}, {"none", Timestamps::kNone}};

Handler DeclareListen(CLI::App& command, const GlobalOptions& global) {
  struct Given {
    ListenOptions listen;
    StopAfter stop;
  };
  // Parsing writes into this struct through references after the function returns; the handler's
  // copy of the pointer keeps it alive.
  auto given = std::make_shared<Given>();
  ListenOptions& listen = given->listen;
  command.add_option("TARGET", listen.target, std::string(kTargetForms));
  command.add_flag("--ranging", listen.ranging, "Ranging data");
  command.add_flag("--uwb", listen.uwb, "Sniffed UWB frames");
  command.add_flag("--bb", listen.bb, "Sniffed backbone frames");
  given->stop.Declare(command, "events");
  command.add_option("--pcap", listen.pcap, "Write the shown UWB frames to this pcap file (- for stdout)");
  command.add_flag("--reconnect", listen.reconnect, "Keep listening across lost connections, reconnecting");
  command.add_flag("--full", listen.full, "JSON: every nested record of a sniffed frame, not only its own");
  // The word becomes the enum value while parsing, whatever its case: EPOCH gives kEpoch. Input
  // that matches no entry fails there, before RunListen starts.
  command.add_option("--timestamps", listen.timestamps, "Host time of each event in text: iso, epoch, delta, none")
      ->transform(CLI::CheckedTransformer(kTimestampForms, CLI::ignore_case));
  // The stop options are merged only when the handler runs, after parsing has filled them. global
  // is held by reference and must outlive the handler.
  return [given, &global] { return RunListen(given->stop.Onto(given->listen, global)); };
}

}  // namespace

const Subcommand kListenSubcommand{
    "listen",
    "[TARGET] [--ranging] [--uwb] [--bb] [-c|--count N] [--seconds S] [--timestamps iso|epoch|delta|none] "
    "[--full] [--pcap FILE|-] [--reconnect]",
    "Show the events a device pushes", DeclareListen};

}  // namespace ulmara_cli
