/*
 * Speaks just enough HTTP over a plain loopback socket to fetch a page or wait for one server-sent
 * event. Both requests connect afresh, work against a fixed deadline and close their socket before
 * returning. Network failures are not thrown: HttpGet returns its answer unfilled, and
 * NextEventData returns an empty string.
 */
#include "http.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

namespace ulmara_test {

// The caller owns the returned descriptor; -1 means no connection.
int ConnectLoopback(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

HttpAnswer HttpGet(int port, const std::string& path, std::chrono::milliseconds within) {
  HttpAnswer answer;
  const auto deadline = std::chrono::steady_clock::now() + within;
  const int fd = ConnectLoopback(port);
  if (fd < 0) return answer;
  // "Connection: close" asks the server to end the connection, which is how the loop below knows
  // that the answer is whole.
  const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    close(fd);
    return answer;
  }
  std::string all;
  for (;;) {
    // Recomputed each round, so an answer arriving in small pieces cannot stretch the deadline.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) {
      close(fd);
      return answer;  // no whole answer in time
    }
    char buffer[16384];
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n < 0) {
      close(fd);
      return answer;
    }
    if (n == 0) break;  // every answer ends its connection
    all.append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  const size_t end = all.find("\r\n\r\n");
  // The status follows the nine characters of "HTTP/1.1 ": in "HTTP/1.1 200 OK" it takes positions
  // 9 to 11, so at least 12 characters are needed.
  if (end == std::string::npos || all.size() < 12) return answer;
  answer.head = all.substr(0, end);
  answer.body = all.substr(end + 4);
  answer.status = std::atoi(all.substr(9, 3).c_str());
  return answer;
}

std::string NextEventData(int port, const std::string& name, const std::function<bool(const std::string&)>& accept,
                          std::chrono::milliseconds within) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  const int fd = ConnectLoopback(port);
  if (fd < 0) return "";
  const std::string request = "GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\n\r\n";
  std::string found;
  if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    // An event matches only when its data line directly follows its event line.
    const std::string head = "event: " + name + "\ndata: ";
    std::string got;
    while (found.empty()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{fd, POLLIN, 0};
      if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buffer[16384];
      const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      got.append(buffer, static_cast<size_t>(n));
      // Whole events only: each ends with an empty line.
      for (size_t end; found.empty() && (end = got.find("\n\n")) != std::string::npos; got.erase(0, end + 2)) {
        const size_t at = got.find(head);
        if (at != std::string::npos && at < end && accept(got.substr(at + head.size(), end - at - head.size())))
          found = got.substr(at + head.size(), end - at - head.size());
      }
    }
  }
  close(fd);
  return found;
}

}  // namespace ulmara_test
