// Headless chromium driven over the DevTools protocol on a pipe
// (--remote-debugging-pipe: NUL-separated JSON on descriptors 3 and 4).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace ulmara_test {

class Browser {
 public:
  using Json = nlohmann::json;
  Browser() = default;
  ~Browser();
  Browser(const Browser&) = delete;
  Browser& operator=(const Browser&) = delete;

  /// False (with the reason) when chromium is missing or does not start.
  bool Start(std::string* error);
  /// A new tab at `url`, its console and errors recorded; true once it has loaded.
  bool Open(const std::string& url);
  /// The value of a JavaScript expression in the tab; a promise is awaited.
  Json Evaluate(const std::string& expression, std::chrono::milliseconds within = std::chrono::seconds(15));
  /// Lays the tab out as a window of this size, in CSS pixels.
  bool Resize(int width, int height);
  /// Writes a PNG of the tab.
  bool Screenshot(const std::string& path);
  /// Console errors, uncaught exceptions and failed loads seen so far.
  std::vector<std::string> Errors();

 private:
  Json Call(const std::string& method, Json params, bool inSession, std::chrono::milliseconds within);
  void Read();
  pid_t _pid = -1;
  int _to = -1, _from = -1;
  std::string _profile;
  std::thread _reader;
  std::mutex _lock;
  std::condition_variable _changed;
  int _nextId = 1;
  std::map<int, Json> _answers;
  std::vector<std::string> _errors;
  std::string _session;
  bool _loaded = false;
  bool _eof = false;
};

}  // namespace ulmara_test
