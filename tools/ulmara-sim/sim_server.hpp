// SimServer: one or more simulated devices behind their front ends — a TCP
// listener each, optionally a pseudo-terminal each, and optionally one UDP
// discovery responder that answers for all of them.
//
//   Ulmara::sim::SimServer sim;
//   Ulmara::sim::SimConfig cfg;  // 127.0.0.1, port 0 = a free port
//   cfg.port = 0;
//   if (!sim.Start(cfg, &error)) ...
//   connect to 127.0.0.1:sim.Port() ... sim.Stop();
//
// Threads: Start and Stop from one owner thread. One accept thread serves all
// devices; each device runs an event thread, each client a reader and a
// writer thread, the responder one thread. Stop joins them all. A thread the
// system refuses closes that client's connection (or fails Start), never the
// process.
//
// Bounds: at most `maxClients` TCP clients per device (a further one takes
// the place of the client that has gone longest without sending a whole
// frame, which is closed), at most about `maxQueuedBytes` queued for all
// clients together, and discovery answers rate-limited per sender and per
// device overall.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "device_model.hpp"
#include "faults.hpp"
#include "session.hpp"
#include "site_scene.hpp"
#include "threads.hpp"

namespace Ulmara::sim {

struct SimConfig {
  std::string host = "127.0.0.1";
  uint16_t port = 4010;  // device i listens on port + i; 0: each device on a free port of its own
  unsigned devices = 1;
  bool pty = false;
  /// "ADDRESS" or "ADDRESS:PORT" (port 4010 when absent); empty: no responder. The
  /// responder answers what is sent to ADDRESS and broadcasts arriving on its
  /// interface; 0.0.0.0 answers on every interface.
  std::string discovery;
  /// Discovery requests each device answers per second from all senders together (as many at once).
  unsigned discoveryPerSecond = 50;
  // Event rates in events per second; 0 = as fast as the clients take them; absent = off.
  std::optional<double> rangingHz, uwbHz, bbHz;
  uint8_t checksumType = 0;  // of every frame the devices send
  FaultPlan faults;
  SiteScene site;  // anchors, noise and truth of the ranging scene; default: the built-in scene
  /// TCP clients per device at once; when all places are taken, a new client
  /// takes the place of the one that has gone longest without a whole frame.
  unsigned maxClients = 16;
  /// Answers and events waiting for all clients together.
  size_t maxQueuedBytes = 64u << 20;
  /// Receives one line per notable happening (a blink request); may be empty.
  std::function<void(const std::string&)> log;
  /// The devices' clocks and the discovery rate limit run on it; steady_clock when empty.
  MonotonicClock clock;
  /// Makes every thread of the server; std::thread when empty.
  ThreadStarter threadStarter;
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
  /// Clients connected over TCP right now. A client is counted from shortly
  /// after its connection (it may be answered before) until shortly after it
  /// ends: wait for a count with WaitForClients.
  size_t Clients(unsigned device = 0) const;
  /// Waits until exactly `count` clients are counted; false when `limit` passed first.
  bool WaitForClients(size_t count, std::chrono::milliseconds limit, unsigned device = 0) const;
  /// Bytes queued for all clients and not yet written.
  QueueBudget& Queue() { return *budget_; }

 private:
  struct Host;
  struct Responder;
  void AcceptLoop();

  std::unique_ptr<QueueBudget> budget_;
  std::vector<std::unique_ptr<Host>> hosts_;
  std::unique_ptr<Responder> responder_;
  std::atomic<bool> acceptStop_{false};
  std::thread acceptThread_;
};

}  // namespace Ulmara::sim
