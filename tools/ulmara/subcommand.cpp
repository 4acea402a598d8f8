#include "subcommand.hpp"

#include <CLI/CLI.hpp>

#include "run.hpp"

namespace ulmara_cli {

namespace {

// Named here, not collected by static constructors: an object file that only
// registers itself can be left out of a link, and the order is the help's.
constexpr const Subcommand* kSubcommands[] = {
    &kCallSubcommand,     &kListenSubcommand,   &kTopSubcommand,      &kLocateSubcommand,    &kDumpSubcommand,
    &kApplySubcommand,    &kFirmwareSubcommand, &kBridgeSubcommand,   &kViewSubcommand,      &kDiscoverSubcommand,
    &kBlinkSubcommand,    &kDemoSubcommand,     &kCommandsSubcommand, &kVersionSubcommand,   &kCompletionSubcommand,
};

// The upper bound keeps deadlines computed from these numbers representable.
constexpr double kMaxNumber = 1e7;

}  // namespace

std::span<const Subcommand* const> Subcommands() { return kSubcommands; }

const Subcommand* FindSubcommand(std::string_view name) {
  for (const Subcommand* sub : kSubcommands)
    if (sub->name == name) return sub;
  return nullptr;
}

const CLI::Validator& Positive() {
  static const CLI::Validator positive(
      [](std::string& text) {
        double value = 0;
        return CLI::detail::lexical_cast(text, value) && value > 0 && value <= kMaxNumber
                   ? std::string()
                   : "must be a number greater than 0 and at most 10000000";
      },
      "POSITIVE");
  return positive;
}

void StopAfter::Declare(CLI::App& command, const std::string& counted) {
  countOption = command.add_option("-c,--count", count, "Stop after this many " + counted)->check(Positive());
  secondsOption = command.add_option("--seconds", seconds, "Stop after this time")->check(Positive());
}

void StopAfter::Apply(std::optional<uint64_t>& givenCount, std::optional<double>& givenSeconds) const {
  if (*countOption) givenCount = count;
  if (*secondsOption) givenSeconds = seconds;
}

#ifdef ULMARA_HAVE_BRIDGE
// There is no password option: a command line is visible to every user of the machine.
void AddMqttOptions(CLI::App& command, MqttCommonOptions& mqtt, bool required) {
  command.add_option("--mqtt", mqtt.url, "The broker: mqtt://HOST[:PORT] or mqtts://HOST[:PORT]")->required(required);
  command.add_option("--credentials", mqtt.credentials,
                     "A file holding the user name, then the password (default: ULMARA_MQTT_USER and "
                     "ULMARA_MQTT_PASSWORD from the environment)");
  command.add_option("--cafile", mqtt.caFile, "TLS: the certificate authorities to trust (PEM)");
  command.add_option("--capath", mqtt.caPath, "TLS: a directory of trusted certificates");
  command.add_option("--cert", mqtt.certFile, "TLS: this client's certificate (PEM)");
  command.add_option("--key", mqtt.keyFile, "TLS: this client's private key (PEM)");
  command.add_option("--client-id", mqtt.clientId, "MQTT client id (default: the broker picks one)");
  command.add_flag("--mqtt311", mqtt.v311, "Speak MQTT 3.1.1 instead of asking for MQTT 5");
  command.add_option("--queue", mqtt.queue, "Messages held while the broker is away (default 100000)")
      ->check(CLI::Range(1, 100000000));
}
#endif

}  // namespace ulmara_cli
