// SimServer: one or more simulated devices behind their front ends — a TCP
// listener each (consecutive ports), optionally a pseudo-terminal each, and
// optionally one UDP discovery responder that answers for all of them.
//
//   Ulmara::sim::SimServer sim;
//   Ulmara::sim::SimConfig cfg;  // 127.0.0.1, port 0 = a free port
//   cfg.port = 0;
//   if (!sim.Start(cfg, &error)) ...
//   connect to 127.0.0.1:sim.Port() ... sim.Stop();
//
// Threads: Start and Stop from one owner thread. Each device runs an accept
// thread and an event thread, each client a reader and a writer thread, the
// responder one thread. Stop joins them all.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "device_model.hpp"
#include "faults.hpp"
#include "site_scene.hpp"

namespace Ulmara::sim {

struct SimConfig {
  std::string host = "127.0.0.1";
  uint16_t port = 4010;  // device i listens on port + i; 0 picks free consecutive ports
  unsigned devices = 1;
  bool pty = false;
  std::string discovery;  // "ADDRESS" or "ADDRESS:PORT" (port 4010 when absent); empty: no responder
  // Event rates in events per second; 0 = as fast as the clients take them; absent = off.
  std::optional<double> rangingHz, uwbHz, bbHz;
  uint8_t checksumType = 0;  // of every frame the devices send
  FaultPlan faults;
  SiteScene site;  // anchors, noise and truth of the ranging scene; default: the built-in scene
  /// Receives one line per notable happening (a blink request); may be empty.
  std::function<void(const std::string&)> log;
};

class SimServer {
 public:
  SimServer();
  ~SimServer();
  SimServer(const SimServer&) = delete;
  SimServer& operator=(const SimServer&) = delete;

  /// Opens every front end and starts the devices; false with a message when any cannot be opened.
  bool Start(const SimConfig& config, std::string* error = nullptr);
  void Stop();

  unsigned Devices() const;
  uint16_t Port(unsigned device = 0) const;
  /// Path of the device's pseudo-terminal, empty without --pty.
  std::string PtyPath(unsigned device = 0) const;
  /// Port of the discovery responder, 0 without one.
  uint16_t DiscoveryPort() const;
  DeviceModel& Device(unsigned device = 0);
  /// Clients connected over TCP right now.
  size_t Clients(unsigned device = 0) const;

 private:
  struct Host;
  struct Responder;
  void AcceptLoop();

  std::vector<std::unique_ptr<Host>> hosts_;
  std::unique_ptr<Responder> responder_;
  std::atomic<bool> acceptStop_{false};
  std::thread acceptThread_;
};

}  // namespace Ulmara::sim
