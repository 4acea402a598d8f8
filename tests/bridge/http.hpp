// A plain HTTP/1.1 client for the live view's tests: one request per
// connection, as the view answers, over loopback.
#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace ulmara_test {

struct HttpAnswer {
  int status = 0;  // 0: no answer (the connection failed or timed out)
  std::string head;
  std::string body;
};

/// GET `path` from 127.0.0.1:port; gives up after `within`.
HttpAnswer HttpGet(int port, const std::string& path, std::chrono::milliseconds within = std::chrono::seconds(10));
/// Reads GET /events from 127.0.0.1:port until an event named `name` whose
/// data `accept` takes; that data, or empty when none came within `within`.
std::string NextEventData(int port, const std::string& name, const std::function<bool(const std::string&)>& accept,
                          std::chrono::milliseconds within = std::chrono::seconds(10));
/// A connected loopback socket, or -1.
int ConnectLoopback(int port);

}  // namespace ulmara_test
