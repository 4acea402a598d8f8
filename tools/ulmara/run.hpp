// The subcommands. Each returns the process exit code or throws UsageError
// (exit 1) or Failure (its code); main turns those into a message on stderr.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ulmara_cli {

struct CallOptions {
  std::string target;
  std::string command;
  std::vector<std::string> assignments;  // NAME=VALUE
  std::string relay;                     // empty: none
  double timeout = 5;
};
int RunCall(const CallOptions& options);

struct ListenOptions {
  std::string target;
  bool ranging = false;
  bool uwb = false;
  bool bb = false;  // none of the three: all of them
  std::optional<uint64_t> count;
  std::optional<double> seconds;
  std::string pcap;  // empty: no capture
};
int RunListen(const ListenOptions& options);

struct FirmwareOptions {
  std::string target;
  std::string image;
  std::string relay;
  double timeout = 5;
};
int RunFirmware(const FirmwareOptions& options);

int RunDiscover(double seconds);
int RunBlink(const std::string& mac, unsigned count);
int RunVersion();
int RunCommands();
int RunDemo(double seconds);

}  // namespace ulmara_cli
