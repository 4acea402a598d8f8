// Real servers for the bridge tests: a mosquitto broker on a free loopback
// port, and spawned programs whose output lines can be awaited.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ulmara_test {

using Clock = std::chrono::steady_clock;

/// A loopback TCP port that was free a moment ago.
int FreePort();
/// A fresh directory under the test's temporary directory.
std::string MakeTempDir(const std::string& stem);

/// A child process; stdout and stderr are read by a thread and kept as lines.
class Process {
 public:
  Process() = default;
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  /// argv[0] is searched in PATH when it has no slash; `env` adds NAME=VALUE entries.
  bool Start(const std::vector<std::string>& argv, const std::vector<std::string>& env = {});
  /// Until a line (stdout or stderr) holds `text`; true when it came before the deadline.
  bool WaitFor(const std::string& text, Clock::duration within);
  /// Until `predicate` holds for the lines, or the deadline.
  bool WaitUntil(const std::function<bool(const std::vector<std::string>&)>& predicate, Clock::duration within);
  std::vector<std::string> Lines();
  void Signal(int sig);
  /// Waits for the end (kills it after `within`); the exit code, or 128 + signal.
  int Wait(Clock::duration within);
  bool Running() const { return _pid > 0; }
  pid_t pid() const { return _pid; }

 private:
  void Read(int fd);
  pid_t _pid = -1;
  int _exit = -1;
  std::thread _reader;
  std::mutex _lock;
  std::condition_variable _changed;
  std::vector<std::string> _lines;
  bool _eof = false;
};

/// mosquitto on 127.0.0.1 with anonymous access and no persistence.
class Broker {
 public:
  explicit Broker(int port = 0);
  ~Broker();
  /// More lines of mosquitto.conf (a bridge connection), before Start.
  void Configure(const std::string& lines);
  /// Starts (again, on the same port after Stop) and waits until it listens.
  bool Start();
  /// SIGKILL: the broker goes away without a word, as a crash would.
  void Kill();
  void Stop();
  int port() const {
    _told = true;
    return _port;
  }
  std::string Url() const { return "mqtt://127.0.0.1:" + std::to_string(port()); }

 private:
  std::string Listener() const;
  int _port;
  bool _movable;              // picked here and not yet listened on
  mutable bool _told = false;  // handed out: the broker must stay on it
  std::string _dir;
  Process _process;
};

}  // namespace ulmara_test

namespace ulmara_test {

/// A TCP relay in front of a server: Cut() ends every relayed connection and
/// refuses new ones, Restore() accepts again on the same port. It stands for
/// a network between a client and its broker that goes away and comes back.
class Relay {
 public:
  explicit Relay(int targetPort);
  ~Relay();
  int port() const { return _port; }
  void Cut();
  void Restore();
  /// Until `count` connections were accepted since the relay was made (also
  /// those it closed at once, its target being away); false at the deadline.
  bool WaitAccepted(size_t count, Clock::duration within);
  size_t Accepted();

 private:
  void Listen();
  void Accept();
  int _target;
  int _port;
  int _listener = -1;
  int _wake[2] = {-1, -1};
  std::mutex _lock;
  std::condition_variable _changed;
  size_t _accepted = 0;
  std::vector<int> _sockets;
  std::vector<std::thread> _threads;
  std::thread _acceptor;
};

}  // namespace ulmara_test
