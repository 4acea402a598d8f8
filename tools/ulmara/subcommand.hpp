// One subcommand as every part of the tool sees it: the names and texts the
// help, the manual page and the completions print, and how it declares its
// options and the code it runs. Each run_*.cpp defines its own; subcommand.cpp
// lists them in the order of the help text.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace CLI {
class App;
class Option;
class Validator;
}  // namespace CLI

namespace ulmara_cli {

/// The options every subcommand may read once the command line is parsed.
struct GlobalOptions {
  std::string target;  // -t/--target, empty when not given
};

/// Runs the chosen subcommand; returns the exit code or throws as run.hpp says.
using Handler = std::function<int()>;

struct Subcommand {
  std::string_view name;
  std::string_view synopsis;  // after "ulmara NAME"
  std::string_view summary;
  /// Declares the options on the subcommand's parser and returns what runs
  /// when it is chosen (reading global only then). Null: this build of the
  /// tool lacks the subcommand, which the reference still describes.
  Handler (*declare)(CLI::App& command, const GlobalOptions& global);
};

// Defined by the run_*.cpp files.
extern const Subcommand kCallSubcommand, kListenSubcommand, kTopSubcommand, kLocateSubcommand, kDumpSubcommand,
    kApplySubcommand, kFirmwareSubcommand, kBridgeSubcommand, kViewSubcommand, kDiscoverSubcommand,
    kBlinkSubcommand, kDemoSubcommand, kCommandsSubcommand, kVersionSubcommand, kCompletionSubcommand;

/// Every subcommand, in the order of the help text, built into this tool or not.
std::span<const Subcommand* const> Subcommands();
/// The subcommand of that name, or null.
const Subcommand* FindSubcommand(std::string_view name);

/// A number greater than 0 and at most 10000000 (CLI11's own check prints the
/// largest double as its bound).
const CLI::Validator& Positive();

/// -c/--count and --seconds of a subcommand that stops on either: CLI11
/// fills these, and Apply hands on only what the command line gave.
struct StopAfter {
  uint64_t count = 0;
  double seconds = 0;
  CLI::Option* countOption = nullptr;
  CLI::Option* secondsOption = nullptr;

  /// `counted` names what -c counts in its help ("events").
  void Declare(CLI::App& command, const std::string& counted);
  void Apply(std::optional<uint64_t>& givenCount, std::optional<double>& givenSeconds) const;
  /// `options` completed: the count and time given, and the global target
  /// where the subcommand's own names none.
  template <class Options>
  Options& Onto(Options& options, const GlobalOptions& global) const {
    if (options.target.empty()) options.target = global.target;
    Apply(options.count, options.seconds);
    return options;
  }
};

}  // namespace ulmara_cli
