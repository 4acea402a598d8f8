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
#include "subcommand.hpp"
#include "target.hpp"

using namespace ulmara_cli;

namespace {

bool IsSubcommand(CLI::App& app, std::string_view name) {
  // An empty filter makes CLI11 return every registered subcommand. The form without an argument
  // returns only those already parsed, and there are none yet when main asks.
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

/// CLI11's usage line with a subcommand's own synopsis in place of its
/// positional arguments: the one the manual page prints.
class Formatter : public CLI::Formatter {
 public:
  std::string make_usage(const CLI::App* app, std::string name) const override {
    const Subcommand* sub = app->get_parent() != nullptr ? FindSubcommand(app->get_name()) : nullptr;
    if (sub == nullptr) return CLI::Formatter::make_usage(app, std::move(name));
    return get_label("Usage") + ": " + name + " [" + get_label("OPTIONS") + "]" +
           (sub->synopsis.empty() ? "" : " " + std::string(sub->synopsis)) + "\n";
  }
};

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

  GlobalOptions global;
  app.formatter(std::make_shared<Formatter>());
  std::vector<std::pair<const CLI::App*, Handler>> handlers;
  for (const Subcommand* sub : Subcommands()) {
    if (sub->declare == nullptr) continue;  // not in this build
    CLI::App* command = app.add_subcommand(std::string(sub->name), std::string(sub->summary));
    handlers.emplace_back(command, sub->declare(*command, global));
  }

  // JSON errors are wanted even when the parser fails before it set the flag.
  for (int i = 1; i < argc; ++i)
    if (std::string_view(argv[i]) == "--json" || std::string_view(argv[i]) == "-j") SetJsonOutput(true);

  // CLI11 would only say that a subcommand is required.
  if (argc > 1 && argv[1][0] != '-' && !IsSubcommand(app, argv[1])) {
    std::vector<std::string> names;
    for (const Subcommand* sub : Subcommands()) names.push_back(std::string(sub->name));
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
  global.target = target;

  try {
    for (const auto& [command, handler] : handlers)
      if (command->parsed()) return handler();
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
