/*
 * Starts a headless chromium, sends it DevTools commands and collects what its pages report. Call
 * writes a JSON message with a fresh id and sleeps until the reader thread files the answer under
 * that id; events go to _loaded and _errors instead. _lock guards this shared state and _changed
 * announces new input. Start must succeed before Open, and Open must come before the methods that
 * work on a tab, because it sets the session they address.
 */
#include "browser.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "broker.hpp"

extern char** environ;

namespace ulmara_test {

namespace {

constexpr const char* kChromium = "/usr/bin/chromium";

// A pipe whose ends lie above 4, so that dup2 onto 3 and 4 always copies.
bool HighPipe(int ends[2]) {
  int raw[2];
  if (pipe(raw) != 0) return false;
  // The duplicates lie at 10 or higher, so placing one pipe end on 3 cannot overwrite an end meant
  // for 4. They are close-on-exec, so chromium keeps just the copies on 3 and 4.
  for (int i = 0; i < 2; ++i) {
    ends[i] = fcntl(raw[i], F_DUPFD_CLOEXEC, 10);
    close(raw[i]);
  }
  return ends[0] >= 0 && ends[1] >= 0;
}

// Each character adds 6 bits, and a byte leaves whenever 8 are ready. "TQ==" gives 19 and 16, so
// buffer is 1232 with 12 bits; 1232 >> 4 is 77, the letter M. Padding and line breaks have no
// value and are skipped, and leftover bits are dropped.
std::string Base64Decode(const std::string& text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  int bits = 0, buffer = 0;
  for (char c : text) {
    const int v = value(c);
    if (v < 0) continue;
    buffer = buffer << 6 | v;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((buffer >> bits) & 0xff));
    }
  }
  return out;
}

}  // namespace

Browser::~Browser() {
  if (_pid > 0) {
    // Browser.close ends it politely; a kill is the fallback.
    if (_to >= 0) {
      // The id lies far above those Call hands out from 1, and nobody waits for its answer.
      const std::string close = R"({"id":999999,"method":"Browser.close"})";
      [[maybe_unused]] ssize_t n = write(_to, close.c_str(), close.size() + 1);
    }
    {
      std::unique_lock guard(_lock);
      if (!_changed.wait_for(guard, std::chrono::seconds(5), [&] { return _eof; })) kill(_pid, SIGKILL);
    }
    int status = 0;
    waitpid(_pid, &status, 0);
  }
  if (_to >= 0) close(_to);
  if (_reader.joinable()) _reader.join();
}

bool Browser::Start(std::string* error) {
  if (access(kChromium, X_OK) != 0) {
    *error = std::string(kChromium) + " is not installed";
    return false;
  }
  _profile = MakeTempDir("ulmara-chromium");
  int in[2], out[2];
  if (!HighPipe(in) || !HighPipe(out)) {
    *error = "pipe";
    return false;
  }
  std::vector<std::string> args = {kChromium,
                                   "--headless",
                                   "--disable-gpu",
                                   "--disable-quic",
                                   "--no-first-run",
                                   "--disable-background-networking",
                                   "--disable-component-update",
                                   "--disable-sync",
                                   "--user-data-dir=" + _profile,
                                   "--remote-debugging-pipe",
                                   "--window-size=1280,800"};
  if (geteuid() == 0) args.push_back("--no-sandbox");  // chromium's sandbox refuses to run as root
  args.push_back("about:blank");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // chromium reads commands on 3 and writes answers and events on 4.
  posix_spawn_file_actions_adddup2(&actions, in[0], 3);
  posix_spawn_file_actions_adddup2(&actions, out[1], 4);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  const std::string log = _profile + "/chromium.log";
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  const int rc = posix_spawn(&_pid, kChromium, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The child's ends are closed here so that Read sees the end of the pipe when chromium exits.
  close(in[0]);
  close(out[1]);
  if (rc != 0) {
    _pid = -1;
    *error = "cannot start chromium";
    return false;
  }
  _to = in[1];
  _from = out[0];
  _reader = std::thread([this] { Read(); });
  // A first call proves that chromium answers. Its exception becomes a false return; the process
  // stays with this object, and the destructor ends it.
  try {
    Call("Browser.getVersion", Json::object(), false, std::chrono::seconds(30));
  } catch (const std::exception& e) {
    *error = std::string("chromium does not answer: ") + e.what() + " (log: " + log + ")";
    return false;
  }
  return true;
}

void Browser::Read() {
  std::string partial;
  char buffer[65536];
  for (;;) {
    const ssize_t n = read(_from, buffer, sizeof buffer);
    if (n <= 0) break;
    partial.append(buffer, static_cast<size_t>(n));
    size_t start = 0, end;
    std::lock_guard guard(_lock);
    // NUL ends each message; an incomplete one stays in partial until more bytes come.
    while ((end = partial.find('\0', start)) != std::string::npos) {
      // The last argument makes the parser return a discarded value instead of throwing; an
      // exception leaving this thread would terminate the whole test program.
      Json message = Json::parse(partial.begin() + static_cast<long>(start), partial.begin() + static_cast<long>(end),
                                 nullptr, false);
      start = end + 1;
      if (message.is_discarded()) continue;
      if (message.contains("id") && message["id"].is_number_integer()) {
        const int id = message["id"].get<int>();
        _answers[id] = std::move(message);
        continue;
      }
      const std::string method = message.value("method", "");
      const Json& params = message.contains("params") ? message["params"] : Json::object();
      if (method == "Page.loadEventFired") {
        _loaded = true;
      } else if (method == "Runtime.exceptionThrown") {
        _errors.push_back("exception: " + params.dump());
      } else if (method == "Runtime.consoleAPICalled" && params.value("type", "") == "error") {
        _errors.push_back("console.error: " + params.dump());
      } else if (method == "Log.entryAdded" && params.contains("entry") &&
                 params["entry"].value("level", "") == "error") {
        _errors.push_back("log: " + params["entry"].dump());
      }
    }
    partial.erase(0, start);
    _changed.notify_all();
  }
  close(_from);
  std::lock_guard guard(_lock);
  // Callers still waiting for an answer wake up on this and throw.
  _eof = true;
  _changed.notify_all();
}

// Blocks until the answer with the same id arrives and returns its result. It throws on a failed
// write, on a timeout, when the pipe has ended and when chromium answers with an error. The lock
// is not held while writing, so the reader can go on filing messages.
Browser::Json Browser::Call(const std::string& method, Json params, bool inSession, std::chrono::milliseconds within) {
  int id;
  Json message;
  {
    std::lock_guard guard(_lock);
    id = _nextId++;
    message = {{"id", id}, {"method", method}, {"params", std::move(params)}};
    if (inSession) message["sessionId"] = _session;
  }
  const std::string text = message.dump();
  // One byte more than the text is sent: the string's own NUL ends the message.
  if (write(_to, text.c_str(), text.size() + 1) != static_cast<ssize_t>(text.size() + 1))
    throw std::runtime_error("cannot write to chromium");
  std::unique_lock guard(_lock);
  if (!_changed.wait_for(guard, within, [&] { return _answers.count(id) != 0 || _eof; }) || _eof)
    throw std::runtime_error(method + ": no answer");
  Json answer = std::move(_answers[id]);
  _answers.erase(id);
  if (answer.contains("error")) throw std::runtime_error(method + ": " + answer["error"].dump());
  return answer["result"];
}

bool Browser::Open(const std::string& url) {
  // The tab starts blank so that the domains are enabled before the real page runs; errors from
  // its first scripts are then recorded too.
  const Json target = Call("Target.createTarget", {{"url", "about:blank"}}, false, std::chrono::seconds(15));
  const Json attached = Call("Target.attachToTarget", {{"targetId", target["targetId"]}, {"flatten", true}}, false,
                             std::chrono::seconds(15));
  {
    std::lock_guard guard(_lock);
    _session = attached["sessionId"].get<std::string>();
    // Cleared before navigating, so a load event that arrives before the wait below is not lost.
    _loaded = false;
  }
  for (const char* domain : {"Runtime.enable", "Log.enable", "Page.enable"})
    Call(domain, Json::object(), true, std::chrono::seconds(15));
  Call("Page.navigate", {{"url", url}}, true, std::chrono::seconds(15));
  std::unique_lock guard(_lock);
  return _changed.wait_for(guard, std::chrono::seconds(15), [&] { return _loaded; });
}

Browser::Json Browser::Evaluate(const std::string& expression, std::chrono::milliseconds within) {
  // Call waits 5 s longer than the script may run, which leaves chromium time to report a script
  // that was stopped: 20 s against 15 s by default.
  const Json result = Call("Runtime.evaluate",
                           {{"expression", expression}, {"awaitPromise", true}, {"returnByValue", true},
                            {"timeout", within.count()}},
                           true, within + std::chrono::seconds(5));
  if (result.contains("exceptionDetails")) throw std::runtime_error("evaluate: " + result["exceptionDetails"].dump());
  // An expression that yields undefined has no value in the answer and gives null.
  return result["result"].value("value", Json());
}

bool Browser::Resize(int width, int height) {
  // A scale factor of 1 makes one CSS pixel one pixel of the screenshot.
  const Json done = Call("Emulation.setDeviceMetricsOverride",
                         {{"width", width}, {"height", height}, {"deviceScaleFactor", 1}, {"mobile", false}}, true,
                         std::chrono::seconds(15));
  return !done.contains("error");
}

bool Browser::Screenshot(const std::string& path) {
  const Json shot = Call("Page.captureScreenshot", {{"format", "png"}}, true, std::chrono::seconds(15));
  std::ofstream out(path, std::ios::binary);
  out << Base64Decode(shot.value("data", ""));
  return static_cast<bool>(out);
}

std::vector<std::string> Browser::Errors() {
  // The caller gets a copy, since the reader may add errors at any time.
  std::lock_guard guard(_lock);
  return _errors;
}

}  // namespace ulmara_test
