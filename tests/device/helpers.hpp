// Test helpers for Device: a simulator on a free loopback port and the
// address that reaches it, and recorders of state changes and log lines.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "peer.hpp"
#include "sim_server.hpp"
#include "ulmara/device.hpp"

namespace ulmara_test {

using namespace std::chrono_literals;
using Ulmara::Device;
using Ulmara::DeviceOptions;
using Ulmara::DeviceState;
using Ulmara::errc;
using Ulmara::Result;
namespace answers = Ulmara::answers;

inline std::string TcpAddress(uint16_t port) { return "tcp://127.0.0.1:" + std::to_string(port); }

/// A simulator with the given faults ("close:3", "deaf:1", ...), started on a free port.
struct Sim {
  explicit Sim(std::vector<std::string> faults = {}, Ulmara::sim::SimConfig config = {}) {
    config.port = 0;
    std::string error;
    for (const auto& f : faults) EXPECT_TRUE(Ulmara::sim::ParseFault(f, config.faults, error)) << error;
    started = server.Start(config, &error);
    EXPECT_TRUE(started) << error;
  }
  std::string Address() const { return TcpAddress(server.Port()); }
  const Ulmara::sim::DeviceIdentity& Identity() { return server.Device().Identity(); }

  Ulmara::sim::SimServer server;
  bool started = false;
};

/// Every state change a Device reports, in order.
struct States {
  explicit States(Ulmara::Device& d)
      : sub(d.OnState([this](Ulmara::DeviceState s, std::error_code why) { box.Put({s, why}); })) {}
  /// Takes reported states until `want` comes; false when it does not come in time.
  bool WaitFor(Ulmara::DeviceState want, std::error_code* why = nullptr) {
    while (auto next = box.Take()) {
      if (next->first == want) {
        if (why != nullptr) *why = next->second;
        return true;
      }
    }
    return false;
  }
  Mailbox<std::pair<Ulmara::DeviceState, std::error_code>> box;
  Ulmara::Subscription sub;
};

/// Every line a Device logs at `level` and up, from any of its threads,
/// until it goes (it takes its handler back: declare it after the Device).
class LogLines {
 public:
  LogLines(Device& device, Ulmara::LogLevel level) : device_(device), level_(level) {
    device.SetLogHandler(level, [this](Ulmara::LogLevel, std::string_view line) {
      std::lock_guard hold(lock_);
      lines_.emplace_back(line);
    });
  }
  ~LogLines() { device_.SetLogHandler(level_, nullptr); }
  LogLines(const LogLines&) = delete;
  LogLines& operator=(const LogLines&) = delete;
  std::vector<std::string> Lines() {
    std::lock_guard hold(lock_);
    return lines_;
  }

 private:
  Device& device_;
  Ulmara::LogLevel level_;
  std::mutex lock_;
  std::vector<std::string> lines_;
};

/// Opens the Device on the scripted peer: the peer's end of the connection, or null.
inline std::unique_ptr<Connection> OpenOnPeer(Device& device, ScriptedPeer& peer, const DeviceOptions& options) {
  std::unique_ptr<Connection> connection;
  std::thread accept([&] { connection = peer.Accept(); });
  const std::error_code ec = device.Open(TcpAddress(peer.Port()), options);
  accept.join();
  EXPECT_FALSE(ec) << ec.message();
  return ec ? nullptr : std::move(connection);
}

/// A relay triple whose destination address starts with the given byte.
inline Ulmara::tRelay RelayTo(uint8_t destination) {
  const Ulmara::tMAC64 source = Mac(0x01), relay = Mac(0x41), target = Mac(destination);
  return Ulmara::tRelay(&source, &relay, &target);
}

}  // namespace ulmara_test
