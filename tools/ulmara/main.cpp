// ulmara: find devices, call any command, watch events, update firmware.
#include <CLI/CLI.hpp>

#include <algorithm>
#include <sstream>

#include "host_text.hpp"
#include "input_file.hpp"
#include "output.hpp"
#include "reference.hpp"
#include "run.hpp"
#include "session.hpp"
#include "target.hpp"

using namespace ulmara_cli;

namespace {

bool IsSubcommand(CLI::App& app, std::string_view name) {
  for (const auto* sub : app.get_subcommands({}))
    if (sub->get_name() == name) return true;
  return false;
}

/// Why a subcommand of the reference is missing from this build.
std::string BuiltWithout(std::string_view name) {
  if (name == "demo") return "this ulmara was built without the device simulator: demo is not available";
  return "this ulmara was built without the MQTT bridge (libmosquitto): " + std::string(name) +
         " is not available";
}

CLI::App* Add(CLI::App& app, std::string_view name) {
  return app.add_subcommand(std::string(name), std::string(Summary(name)));
}

// CLI11's own positive-number check prints the largest double as its bound.
// The upper bound keeps deadlines computed from these numbers representable.
constexpr double kMaxNumber = 1e7;
const CLI::Validator kPositive(
    [](std::string& text) {
      double value = 0;
      return CLI::detail::lexical_cast(text, value) && value > 0 && value <= kMaxNumber
                 ? std::string()
                 : "must be a number greater than 0 and at most 10000000";
    },
    "POSITIVE");

const std::map<std::string, Timestamps> kTimestampForms = {
    {"iso", Timestamps::kIso}, {"epoch", Timestamps::kEpoch}, {"delta", Timestamps::kDelta}, {"none", Timestamps::kNone}};

/// Each line of a parser message, prefixed like every other message.
void ReportParseError(const std::string& text, int code) {
  std::istringstream lines(text);
  std::string first;
  for (std::string line; std::getline(lines, line);)
    if (!line.empty()) {
      if (first.empty()) first = line;
      else Complain(line);
    }
  ReportError(first + " (see: ulmara --help)", code);
}
#ifdef ULMARA_HAVE_BRIDGE
// The broker options every MQTT subcommand shares. There is no password
// option: a command line is visible to every user of the machine.
void AddMqttOptions(CLI::App* command, MqttCommonOptions& mqtt, bool required = true) {
  command->add_option("--mqtt", mqtt.url, "The broker: mqtt://HOST[:PORT] or mqtts://HOST[:PORT]")->required(required);
  command->add_option("--credentials", mqtt.credentials,
                      "A file holding the user name, then the password (default: ULMARA_MQTT_USER and "
                      "ULMARA_MQTT_PASSWORD from the environment)");
  command->add_option("--cafile", mqtt.caFile, "TLS: the certificate authorities to trust (PEM)");
  command->add_option("--capath", mqtt.caPath, "TLS: a directory of trusted certificates");
  command->add_option("--cert", mqtt.certFile, "TLS: this client's certificate (PEM)");
  command->add_option("--key", mqtt.keyFile, "TLS: this client's private key (PEM)");
  command->add_option("--client-id", mqtt.clientId, "MQTT client id (default: the broker picks one)");
  command->add_flag("--mqtt311", mqtt.v311, "Speak MQTT 3.1.1 instead of asking for MQTT 5");
  command->add_option("--queue", mqtt.queue, "Messages held while the broker is away (default 100000)")
      ->check(CLI::Range(1, 100000000));
}
#endif

}  // namespace

int main(int argc, char** argv) {
  PrepareConsole();
  // From here on every argument is UTF-8, as the console output is.
  Utf8Arguments arguments(argc, argv);
  argc = arguments.Count();
  argv = arguments.Values();
  // Named here: CLI11 would take argv[0], a whole path (Z:\...\ulmara.exe under Wine).
  CLI::App app{"ulmara: configure, test and monitor the devices of an ultra-wideband locating system", "ulmara"};
  // Options are --name on every system: an argument such as /dev/ttyUSB0 or
  // /path/image.bin stays an argument on Windows too.
  app.allow_windows_style_options(false);
  app.require_subcommand(1);
  app.fallthrough();  // the options below may also follow the subcommand
  app.set_version_flag("--version", VersionLine());
  bool json = false;
  int quiet = 0, verbose = 0;
  std::string target;
  app.add_flag("-j,--json", json, "One JSON object per line, errors as {\"error\":...,\"exit\":N}");
  app.add_flag("-q,--quiet", quiet, "Only results and errors");
  app.add_flag("-v,--verbose", verbose, "Also each connection step and every bad frame; twice: every frame in hex");
  app.add_option("-t,--target", target, std::string(kTargetForms) + " (else ULMARA_TARGET, else the config file)");

  CallOptions call;
  auto* callCommand = Add(app, "call");
  callCommand->add_option("WORDS", call.words,
                          "[TARGET] COMMAND NAME=VALUE ... (see: ulmara commands NAME). " +
                              std::string(kCallTargetRule));
  callCommand->add_option("--relay", call.relay, "SRC,RELAY,DST: send through a relay device");
  callCommand->add_option("--timeout", call.timeout, "Seconds to wait for each answer")->capture_default_str()
      ->check(kPositive);
  callCommand->add_option("--batch", call.batch, "Run one command per line of FILE (- for stdin)");
  callCommand->add_flag("--keep-going", call.keepGoing, "In a batch, go on after a failing line");

  ListenOptions listen;
  uint64_t listenCount = 0;
  double listenSeconds = 0;
  auto* listenCommand = Add(app, "listen");
  listenCommand->add_option("TARGET", listen.target, std::string(kTargetForms));
  listenCommand->add_flag("--ranging", listen.ranging, "Ranging data");
  listenCommand->add_flag("--uwb", listen.uwb, "Sniffed UWB frames");
  listenCommand->add_flag("--bb", listen.bb, "Sniffed backbone frames");
  auto* countOption =
      listenCommand->add_option("-c,--count", listenCount, "Stop after this many events")->check(kPositive);
  auto* secondsOption =
      listenCommand->add_option("--seconds", listenSeconds, "Stop after this time")->check(kPositive);
  listenCommand->add_option("--pcap", listen.pcap, "Write the shown UWB frames to this pcap file (- for stdout)");
  listenCommand->add_flag("--reconnect", listen.reconnect, "Keep listening across lost connections, reconnecting");
  listenCommand->add_flag("--full", listen.full, "JSON: every nested record of a sniffed frame, not only its own");
  listenCommand->add_option("--timestamps", listen.timestamps, "Host time of each event in text: iso, epoch, delta, none")
      ->transform(CLI::CheckedTransformer(kTimestampForms, CLI::ignore_case));

  TopOptions top;
  double topSeconds = 0;
  auto* topCommand = Add(app, "top");
  topCommand->add_option("TARGET", top.target, std::string(kTargetForms));
  auto* topSecondsOption = topCommand->add_option("--seconds", topSeconds, "Stop after this time")->check(kPositive);
  topCommand->add_option("--site", top.site, "A site.json: locate each tag and show its position");

  DumpOptions dump;
  auto* dumpCommand = Add(app, "dump");
  dumpCommand->add_option("TARGET", dump.target, std::string(kTargetForms));
  dumpCommand->add_option("--timeout", dump.timeout, "Seconds to wait for each answer")->check(kPositive);

  ApplyOptions apply;
  auto* applyCommand = Add(app, "apply");
  applyCommand->add_option("WORDS", apply.words, "[TARGET] FILE (- for stdin)")->required();
  applyCommand->add_flag("--dry-run", apply.dryRun, "Only report what would change");
  applyCommand->add_option("--timeout", apply.timeout, "Seconds to wait for each answer")->check(kPositive);

  FirmwareOptions firmware;
  auto* firmwareCommand = Add(app, "firmware");
  firmwareCommand->add_option("WORDS", firmware.words, "[TARGET] IMAGE")->required();
  firmwareCommand->add_option("--relay", firmware.relay, "SRC,RELAY,DST: update through a relay device");
  firmwareCommand->add_option("--timeout", firmware.timeout, "Seconds to wait for each answer")->capture_default_str()
      ->check(kPositive);
  firmwareCommand->add_flag("--reboot", firmware.reboot, "Reboot after flashing and wait for the device to come back");
  firmwareCommand->add_flag("--verify", firmware.verify,
                            "Compare GetInfo's firmware version before and after (reboots)");
  firmwareCommand->add_option("--reboot-timeout", firmware.rebootTimeout, "Seconds to wait for the device after the reboot")
      ->capture_default_str()->check(kPositive);

  double discoverSeconds = 3;
  auto* discover = Add(app, "discover");
  discover->add_option("--seconds", discoverSeconds, "How long to listen for answers")->capture_default_str()
      ->check(kPositive);

  std::string blinkMac;
  unsigned blinkCount = 3;
  auto* blink = Add(app, "blink");
  blink->add_option("MAC", blinkMac, "6 bytes in hex, e.g. 00:11:22:33:44:55")->required();
  blink->add_option("-c,--count", blinkCount, "How many times (0 to 255)")->capture_default_str()->check(CLI::Range(0, 255));

#ifdef ULMARA_HAVE_DEMO
  double demoSeconds = 10;
  auto* demo = Add(app, "demo");
  demo->add_option("--seconds", demoSeconds, "How long to show the table")->capture_default_str()->check(kPositive);
#endif

  std::string commandName, commandFormat;
  auto* commands = Add(app, "commands");
  commands->add_option("NAME", commandName, "One command");
  commands->add_option("--format", commandFormat, "man or markdown: the whole reference in that form");

  auto* version = Add(app, "version");

  std::string shell;
  auto* completion = Add(app, "completion");
  completion->add_option("SHELL", shell, "bash, zsh or fish")->required();

  // JSON errors are wanted even when the parser fails before it set the flag.
  for (int i = 1; i < argc; ++i)
    if (std::string_view(argv[i]) == "--json" || std::string_view(argv[i]) == "-j") SetJsonOutput(true);

  LocateOptions locate;
  uint64_t locateCount = 0;
  double locateSeconds = 0;
  auto* locateCommand = Add(app, "locate");
  locateCommand->add_option("TARGET", locate.target, std::string(kTargetForms));
  locateCommand->add_option("--replay", locate.replay, "A recording of `ulmara listen --json` instead of a device");
  locateCommand->add_option("--site", locate.site, "The site.json with the anchors")->required();
  locateCommand->add_option("--filter", locate.filter, "kalman: smooth each tag's track")
      ->capture_default_str()->check(CLI::IsMember({"none", "kalman"}));
  auto* locateCountOption = locateCommand->add_option("-c,--count", locateCount, "Stop after this many fixes")->check(kPositive);
  auto* locateSecondsOption = locateCommand->add_option("--seconds", locateSeconds, "Stop after this time")->check(kPositive);
#ifdef ULMARA_HAVE_BRIDGE
  AddMqttOptions(locateCommand, locate.mqtt, false);
  locateCommand->add_option("--prefix", locate.prefix, "With --mqtt: first level of every topic")->capture_default_str();
  locateCommand->add_option("--shard", locate.shard, "With --mqtt: K/N, only the tags whose id hashes to shard K of N");
  locateCommand->add_option("--http", locate.http, "With --mqtt: serve the live view on HOST:PORT (or :PORT)");

  ViewOptions view;
  auto* viewCommand = Add(app, "view");
  AddMqttOptions(viewCommand, view.mqtt);
  viewCommand->add_option("--site", view.site, "The site.json with the anchors")->required();
  viewCommand->add_option("--prefix", view.prefix, "First level of every topic")->capture_default_str();
  viewCommand->add_option("--http", view.http, "Serve the page on HOST:PORT (or :PORT for every interface)")
      ->capture_default_str();

  BridgeCommandOptions bridgeOptions;
  auto* bridgeCommand = Add(app, "bridge");
  AddMqttOptions(bridgeCommand, bridgeOptions.mqtt);
  bridgeCommand->add_option("TARGETS", bridgeOptions.targets, "Devices: " + std::string(kTargetForms));
  bridgeCommand->add_option("--devices", bridgeOptions.devicesFile, "A file of devices, one \"TARGET [NAME]\" a line");
  bridgeCommand->add_option("--shard", bridgeOptions.shard, "K/N: only the devices whose name hashes to shard K of N");
  bridgeCommand->add_option("--prefix", bridgeOptions.prefix, "First level of every topic")->capture_default_str();
  bridgeCommand->add_option("--qos", bridgeOptions.qos, "QoS of the events (0 or 1)")->capture_default_str()
      ->check(CLI::Range(0, 1));
  bridgeCommand->add_option("--id", bridgeOptions.id, "This bridge's name in its topics (default: host-pid)");
  bridgeCommand->add_option("--call-timeout", bridgeOptions.callTimeout, "Seconds a call waits for its answer")
      ->capture_default_str()->check(kPositive);
  bridgeCommand->add_option("--allow-calls", bridgeOptions.allowCalls,
                            "Calls carried beyond those that only read: commands and groups (led, all), comma-separated");
  bridgeCommand->add_option("--stats", bridgeOptions.statsSeconds, "Seconds between statistics messages (default 5)")
      ->check(kPositive);
  bridgeCommand->add_option("--site", bridgeOptions.site, "The site.json: publish the fixes of every tag");
  bridgeCommand->add_option("--http", bridgeOptions.http, "Serve the live view on HOST:PORT (or :PORT); needs --site");
#else
  // Taken so that locate --mqtt says why it cannot run.
  locateCommand->add_option("--mqtt", locate.mqtt.url, "Not in this build (built without the MQTT bridge)");
#endif

  // CLI11 would only say that a subcommand is required.
  if (argc > 1 && argv[1][0] != '-' && !IsSubcommand(app, argv[1])) {
    std::vector<std::string> names;
    for (const auto& sub : Subcommands()) names.push_back(std::string(sub.name));
    if (std::find(names.begin(), names.end(), argv[1]) != names.end()) {
      ReportError(BuiltWithout(argv[1]), kExitUsage);
      return kExitUsage;
    }
    ReportError(std::string("unknown subcommand ") + argv[1] + DidYouMean(argv[1], names) + " (see: ulmara --help)",
                kExitUsage);
    return kExitUsage;
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::Success& done) {
    return app.exit(done);  // help and --version: printed, success
  } catch (const CLI::ParseError& error) {
    ReportParseError(error.what(), kExitUsage);
    return kExitUsage;
  }
  SetJsonOutput(json);
  SetVerbosity(verbose > 0 ? std::min(verbose, 2) : quiet > 0 ? -1 : 0);
  CatchStopSignals();
  call.target = target;
  if (listen.target.empty()) listen.target = target;
  if (top.target.empty()) top.target = target;
  if (dump.target.empty()) dump.target = target;
  if (locate.target.empty()) locate.target = target;
  apply.target = target;
  firmware.target = target;

  try {
#ifdef ULMARA_HAVE_DEMO
    if (*demo) return RunDemo(demoSeconds);
#endif
    if (*discover) return RunDiscover(discoverSeconds);
    if (*blink) return RunBlink(blinkMac, blinkCount);
    if (*version) return RunVersion();
    if (*commands) return RunCommands(commandName, commandFormat);
    if (*completion) return RunCompletion(shell);
    if (*callCommand) return RunCall(call);
    if (*listenCommand) {
      if (*countOption) listen.count = listenCount;
      if (*secondsOption) listen.seconds = listenSeconds;
      return RunListen(listen);
    }
    if (*topCommand) {
      if (*topSecondsOption) top.seconds = topSeconds;
      return RunTop(top);
    }
    if (*dumpCommand) return RunDump(dump);
    if (*applyCommand) return RunApply(apply);
    if (*firmwareCommand) return RunFirmware(firmware);
    if (*locateCommand) {
      if (*locateCountOption) locate.count = locateCount;
      if (*locateSecondsOption) locate.seconds = locateSeconds;
      return RunLocate(locate);
    }
#ifdef ULMARA_HAVE_BRIDGE
    if (*bridgeCommand) return RunBridge(bridgeOptions);
    if (*viewCommand) return RunView(view);
#endif
  } catch (const UsageError& error) {
    ReportError(error.what(), kExitUsage);
    return kExitUsage;
  } catch (const InputError& error) {
    ReportError(error.what(), kExitUsage);
    return kExitUsage;
  } catch (const Failure& failure) {
    ReportError(failure.message, failure.code);
    return failure.code;
  }
  return kExitUsage;
}
