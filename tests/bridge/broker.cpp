/*
 * Runs child programs and TCP servers for tests and lets a test wait on what they do. A Process
 * spawns a child with one pipe for stdout and stderr; a reader thread splits it into lines under
 * _lock and wakes waiting callers through _changed. A Broker writes a mosquitto configuration,
 * runs it through a Process and may change port when the start fails. A Relay copies bytes between
 * its clients and a loopback port, with one acceptor thread and two threads per connection, which
 * Cut stops and Restore begins anew.
 */
#include "broker.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "test_socket.hpp"

extern char** environ;

namespace ulmara_test {

// The port is released before returning, so another process may take it before the caller binds
// it; Broker::Start retries for that reason.
int FreePort() {
  uint16_t port = 0;
  const net::tSocket s = net::BoundLoopback(port);
  if (s == net::kNoSocket) throw std::runtime_error("no free port");
  net::CloseSocket(s);
  return port;
}

std::string MakeTempDir(const std::string& stem) {
  const char* base = getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/" + stem + "-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
  return pattern;
}

Process::~Process() {
  if (_pid > 0) {
    Signal(SIGKILL);
    Wait(std::chrono::seconds(5));
  }
  if (_reader.joinable()) _reader.join();
}

bool Process::Start(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  // An earlier reader must finish first, or it could set _eof or add old lines after the reset
  // below.
  if (_reader.joinable()) _reader.join();
  {
    std::lock_guard guard(_lock);
    _lines.clear();
    _eof = false;
  }
  int out[2];
  // Close-on-exec keeps these descriptors out of other children; the copies that dup2 makes on
  // stdout and stderr stay open in this one.
  if (pipe2(out, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDERR_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  std::vector<std::string> storage = argv;
  std::vector<char*> args;
  for (auto& a : storage) args.push_back(a.data());
  args.push_back(nullptr);
  std::vector<std::string> envStorage;
  for (char** e = environ; *e; ++e) envStorage.emplace_back(*e);
  for (const auto& e : env) envStorage.push_back(e);
  // Pointers are taken only once envStorage is full, since a growing vector may move its strings.
  std::vector<char*> envp;
  for (auto& e : envStorage) envp.push_back(e.data());
  envp.push_back(nullptr);
  const int rc = posix_spawnp(&_pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop its write end, or read would never report the end of the output.
  close(out[1]);
  if (rc != 0) {
    close(out[0]);
    _pid = -1;
    return false;
  }
  _reader = std::thread([this, fd = out[0]] { Read(fd); });
  return true;
}

void Process::Read(int fd) {
  std::string partial;
  char buffer[8192];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    partial.append(buffer, static_cast<size_t>(n));
    size_t start = 0, end;
    // The lock is taken after read returns, so a silent child does not block Lines or WaitUntil. A
    // chunk "ab\ncd" yields the line "ab" and leaves "cd" in partial for the next chunk.
    std::lock_guard guard(_lock);
    while ((end = partial.find('\n', start)) != std::string::npos) {
      _lines.push_back(partial.substr(start, end - start));
      start = end + 1;
    }
    partial.erase(0, start);
    _changed.notify_all();
  }
  close(fd);
  std::lock_guard guard(_lock);
  if (!partial.empty()) _lines.push_back(partial);
  _eof = true;
  _changed.notify_all();
}

// The predicate runs with _lock held, so it must not call Lines. It runs once more after the wait
// and has to give the same answer for the same lines.
bool Process::WaitUntil(const std::function<bool(const std::vector<std::string>&)>& predicate,
                        Clock::duration within) {
  std::unique_lock guard(_lock);
  // Output that has ended brings no more lines: no use waiting on.
  _changed.wait_for(guard, within, [&] { return predicate(_lines) || _eof; });
  return predicate(_lines);
}

bool Process::WaitFor(const std::string& text, Clock::duration within) {
  // Lines already stored are searched too. seen stops on the matching line instead of passing it:
  // with a match at index 3 it stays 3, so the last check in WaitUntil finds it again.
  size_t seen = 0;
  return WaitUntil(
      [&](const std::vector<std::string>& lines) {
        for (; seen < lines.size(); ++seen)
          if (lines[seen].find(text) != std::string::npos) return true;
        return false;
      },
      within);
}

std::vector<std::string> Process::Lines() {
  std::lock_guard guard(_lock);
  return _lines;
}

void Process::Signal(int sig) {
  if (_pid > 0) kill(_pid, sig);
}

int Process::Wait(Clock::duration within) {
  if (_pid <= 0) return _exit;
  // The output pipe closes when the child ends: wait for that, then reap it.
  bool ended = false;
  {
    std::unique_lock guard(_lock);
    ended = _changed.wait_for(guard, within, [&] { return _eof; });
  }
  if (!ended) kill(_pid, SIGKILL);
  int status = 0;
  waitpid(_pid, &status, 0);
  _pid = -1;
  // A child ended by SIGKILL (9) gives 137; one that exits with 2 gives 2.
  _exit = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  if (_reader.joinable()) _reader.join();
  return _exit;
}

Broker::Broker(int port)
    : _port(port == 0 ? FreePort() : port), _movable(port == 0), _dir(MakeTempDir("ulmara-broker")) {
  std::ofstream conf(_dir + "/mosquitto.conf");
  // The listener must be the first line, as Start replaces just that one when it changes port. The
  // log has to go to stderr, where Start looks for " running".
  conf << Listener() << "allow_anonymous true\n"
       << "persistence false\n"
       << "log_dest stderr\n"
       << "log_type error\nlog_type warning\nlog_type notice\nlog_type information\n"
       << "max_queued_messages 0\n"
       << "set_tcp_nodelay true\n";
}

Broker::~Broker() { Stop(); }

void Broker::Configure(const std::string& lines) { std::ofstream(_dir + "/mosquitto.conf", std::ios::app) << lines; }

std::string Broker::Listener() const { return "listener " + std::to_string(_port) + " 127.0.0.1\n"; }

bool Broker::Start() {
  // Five attempts at most, 0 to 4. Wait is reached only while the port may still change; it kills
  // a broker that is still up after five seconds. An exit code of 0 ends the retries.
  for (int attempt = 0;; ++attempt) {
    if (!_process.Start({"mosquitto", "-c", _dir + "/mosquitto.conf"})) return false;
    // mosquitto says "running" once its listeners are open.
    if (_process.WaitFor(" running", std::chrono::seconds(10))) {
      _movable = false;
      return true;
    }
    // A port free a moment ago may be taken before mosquitto binds it (other
    // tests start servers too). Until the port is handed out, the broker may
    // move to another one.
    if (!_movable || _told || attempt == 4 || _process.Wait(std::chrono::seconds(5)) == 0) return false;
    const std::string path = _dir + "/mosquitto.conf";
    // Everything after the listener line is kept, so lines added by Configure survive the move.
    std::string rest;
    {
      std::ifstream in(path);
      std::getline(in, rest);  // the listener line
      rest.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    _port = FreePort();
    std::ofstream(path) << Listener() << rest;
  }
}

void Broker::Kill() {
  _process.Signal(SIGKILL);
  _process.Wait(std::chrono::seconds(5));
}

void Broker::Stop() {
  if (!_process.Running()) return;
  _process.Signal(SIGTERM);
  _process.Wait(std::chrono::seconds(5));
}

}  // namespace ulmara_test

#include <poll.h>

namespace ulmara_test {

Relay::Relay(int targetPort) : _target(targetPort), _port(FreePort()) { Restore(); }

Relay::~Relay() {
  Cut();
  for (auto& t : _threads)
    if (t.joinable()) t.join();
}

void Relay::Listen() {
  _listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  // Restore binds the same port while old connections may still be in TIME_WAIT; without this
  // option bind could fail.
  setsockopt(_listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(_port));
  if (bind(_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(_listener, 16) != 0)
    throw std::runtime_error("relay cannot listen");
}

void Relay::Restore() {
  Listen();
  if (pipe2(_wake, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  _acceptor = std::thread([this] { Accept(); });
}

void Relay::Accept() {
  for (;;) {
    pollfd fds[2] = {{_listener, POLLIN, 0}, {_wake[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) continue;
    // Checked before the listener, so Cut stops the thread even when clients are queued.
    if (fds[1].revents) return;
    const int client = accept4(_listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    {
      std::lock_guard guard(_lock);
      ++_accepted;
    }
    _changed.notify_all();
    const int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(_target));
    if (connect(server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      close(client);
      close(server);
      continue;
    }
    std::lock_guard guard(_lock);
    _sockets.push_back(client);
    _sockets.push_back(server);
    // One thread per direction; each ends when its read fails (Cut shuts the sockets down).
    auto pump = [](int from, int to) {
      char buffer[16384];
      for (;;) {
        const ssize_t n = read(from, buffer, sizeof buffer);
        if (n <= 0) break;
        for (ssize_t done = 0; done < n;) {
          const ssize_t w = send(to, buffer + done, static_cast<size_t>(n - done), MSG_NOSIGNAL);
          if (w <= 0) return;
          done += w;
        }
      }
      // The opposite pump reads from this socket and so ends too. Closing is left to Cut, so the
      // descriptor number cannot be reused while a pump still holds it.
      shutdown(to, SHUT_RDWR);
    };
    _threads.emplace_back(pump, client, server);
    _threads.emplace_back(pump, server, client);
  }
}

bool Relay::WaitAccepted(size_t count, Clock::duration within) {
  std::unique_lock guard(_lock);
  // _accepted is not reset by Cut: after two connections, a caller expecting a reconnect waits for
  // 3.
  return _changed.wait_for(guard, within, [&] { return _accepted >= count; });
}

size_t Relay::Accepted() {
  std::lock_guard guard(_lock);
  return _accepted;
}

void Relay::Cut() {
  if (_listener < 0) return;
  const char byte = 0;
  [[maybe_unused]] ssize_t n = write(_wake[1], &byte, 1);
  // The acceptor is joined first, so no socket or thread is added while the lists are emptied.
  _acceptor.join();
  close(_listener);
  _listener = -1;
  close(_wake[0]);
  close(_wake[1]);
  std::lock_guard guard(_lock);
  // Shutting down wakes pumps blocked in read; they are then joined, and only after that are the
  // descriptors closed. Joining under _lock works because the pumps do not take it.
  for (int s : _sockets) shutdown(s, SHUT_RDWR);
  for (auto& t : _threads) t.join();
  _threads.clear();
  for (int s : _sockets) close(s);
  _sockets.clear();
}

}  // namespace ulmara_test
