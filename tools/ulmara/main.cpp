// ulmara: find devices, call any command, watch events, update firmware.
#include <CLI/CLI.hpp>

#include "output.hpp"
#include "run.hpp"
#include "session.hpp"

using namespace ulmara_cli;

namespace {

void AddJsonFlag(CLI::App* command, bool& json) {
  command->add_flag("--json", json, "One JSON object per line");
}

bool IsSubcommand(CLI::App& app, std::string_view name) {
  for (const auto* sub : app.get_subcommands({}))
    if (sub->get_name() == name) return true;
  return false;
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

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"ulmara: configure, test and monitor the devices of an ultra-wideband locating system"};
  app.require_subcommand(1);
  bool json = false;

#ifdef ULMARA_HAVE_DEMO
  double demoSeconds = 10;
  auto* demo = app.add_subcommand("demo", "Start a simulated device here and show its identity and ranging data");
  demo->add_option("--seconds", demoSeconds, "How long to show ranging data")->capture_default_str()->check(kPositive);
#endif

  double discoverSeconds = 3;
  auto* discover = app.add_subcommand("discover", "Search every local IPv4 network for devices");
  discover->add_option("--seconds", discoverSeconds, "How long to listen for answers")->capture_default_str()
      ->check(kPositive);
  AddJsonFlag(discover, json);

  std::string blinkMac;
  unsigned blinkCount = 3;
  auto* blink = app.add_subcommand("blink", "Ask the device with this Ethernet MAC to blink its LED");
  blink->add_option("MAC", blinkMac, "6 bytes in hex, e.g. 00:11:22:33:44:55")->required();
  blink->add_option("--count", blinkCount, "How many times (0 to 255)")->capture_default_str()->check(CLI::Range(0, 255));

  auto* version = app.add_subcommand("version", "Show the library's version");
  AddJsonFlag(version, json);

  auto* commands = app.add_subcommand("commands", "List every command with its arguments and results");
  AddJsonFlag(commands, json);

  CallOptions call;
  auto* callCommand = app.add_subcommand("call", "Send one command and show its answer");
  callCommand->add_option("TARGET", call.target, "tcp://HOST[:PORT], serial:///dev/PATH or com:N")->required();
  callCommand->add_option("COMMAND", call.command, "A command name (see: ulmara commands)")->required();
  callCommand->add_option("ARGUMENTS", call.assignments, "NAME=VALUE, one per argument of the command");
  callCommand->add_option("--relay", call.relay, "SRC,RELAY,DST: send through a relay device");
  callCommand->add_option("--timeout", call.timeout, "Seconds to wait for the answer")->capture_default_str()
      ->check(kPositive);
  AddJsonFlag(callCommand, json);

  ListenOptions listen;
  uint64_t listenCount = 0;
  double listenSeconds = 0;
  auto* listenCommand = app.add_subcommand("listen", "Show the events a device pushes");
  listenCommand->add_option("TARGET", listen.target, "tcp://HOST[:PORT], serial:///dev/PATH or com:N")->required();
  listenCommand->add_flag("--ranging", listen.ranging, "Ranging data");
  listenCommand->add_flag("--uwb", listen.uwb, "Sniffed UWB frames");
  listenCommand->add_flag("--bb", listen.bb, "Sniffed backbone frames");
  auto* countOption =
      listenCommand->add_option("--count", listenCount, "Stop after this many events")->check(kPositive);
  auto* secondsOption =
      listenCommand->add_option("--seconds", listenSeconds, "Stop after this time")->check(kPositive);
  listenCommand->add_option("--pcap", listen.pcap, "Write every sniffed UWB frame to this pcap file");
  AddJsonFlag(listenCommand, json);

  FirmwareOptions firmware;
  auto* firmwareCommand = app.add_subcommand("firmware", "Update a device's firmware");
  firmwareCommand->add_option("TARGET", firmware.target, "tcp://HOST[:PORT], serial:///dev/PATH or com:N")
      ->required();
  firmwareCommand->add_option("IMAGE", firmware.image, "The firmware image file")->required();
  firmwareCommand->add_option("--relay", firmware.relay, "SRC,RELAY,DST: update through a relay device");
  firmwareCommand->add_option("--timeout", firmware.timeout, "Seconds to wait for each answer")->capture_default_str()
      ->check(kPositive);

  // CLI11 would only say that a subcommand is required.
  if (argc > 1 && argv[1][0] != '-' && !IsSubcommand(app, argv[1])) {
    Complain(std::string("unknown subcommand ") + argv[1] + " (see: ulmara --help)");
    return kExitUsage;
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    // Help prints and succeeds; every other parse error is a usage error.
    return app.exit(error) == 0 ? kExitOk : kExitUsage;
  }
  SetJsonOutput(json);

  try {
#ifdef ULMARA_HAVE_DEMO
    if (*demo) return RunDemo(demoSeconds);
#endif
    if (*discover) return RunDiscover(discoverSeconds);
    if (*blink) return RunBlink(blinkMac, blinkCount);
    if (*version) return RunVersion();
    if (*commands) return RunCommands();
    if (*callCommand) return RunCall(call);
    if (*listenCommand) {
      if (*countOption) listen.count = listenCount;
      if (*secondsOption) listen.seconds = listenSeconds;
      return RunListen(listen);
    }
    if (*firmwareCommand) return RunFirmware(firmware);
  } catch (const UsageError& error) {
    Complain(error.what());
    return kExitUsage;
  } catch (const Failure& failure) {
    Complain(failure.message);
    return failure.code;
  }
  return kExitUsage;
}
