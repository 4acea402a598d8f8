// The live view: an HTTP server with one self-contained page (the site's
// anchors to scale, tags with trails and sigma ellipses, a table of tags and
// a sparkline of the selected tag's distances), fed by Server-Sent Events.
//
// Fixes and ranges are gathered as they come and pushed to every page ten
// times a second: per tag its latest fix and per tag and anchor its latest
// distance, with the anchors heard since the last push and every device's
// state (the page marks what went quiet, and says "live" only while data flows). A page that reads slowly loses old batches, never stalls the
// caller: Add* only take a short lock.
//
//   GET /        the page (no file is fetched from anywhere else)
//   GET /events  text/event-stream: "site" once, then "batch" events
//   GET /state   the site and the latest fix of every tag, as JSON
//   GET /floorplan  the site's floor plan image, when one was given (read
//                once at start: no request names a file)
// and whatever paths its owner adds (the bridge: /metrics, /healthz and
// /status). Without the page (no site) only the added paths answer.
//
// One thread serves every connection from one poll loop, so open event
// streams cost a socket each, not a thread: a request head must be complete
// within 10 s, a reader that takes nothing for 30 s is dropped, and beyond
// 256 connections new ones get "503 Service Unavailable". Every answer closes
// its connection. The page has no authentication.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

namespace ulmara_cli {

class LiveView {
 public:
  using Json = nlohmann::ordered_json;
  /// Connections served at once; one more is answered 503 and closed.
  static constexpr size_t kMaxConnections = 256;
  LiveView();
  ~LiveView();
  LiveView(const LiveView&) = delete;
  LiveView& operator=(const LiveView&) = delete;

  /// An answer of an added path.
  struct Reply {
    std::string status = "200 OK";
    std::string contentType = "text/plain; charset=utf-8";
    std::string body;
  };
  /// Answers GET `path` with what `answer` gives, on the server's thread.
  /// Before Start.
  void Route(std::string path, std::function<Reply()> answer);
  /// Without the page, its event stream and its state (before Start): only routes answer.
  void WithoutPage();

  /// "HOST:PORT", "[V6]:PORT" or ":PORT" (every interface); port 0 picks a free one.
  bool Start(const std::string& address, std::string* error);
  /// The port listened on, after Start.
  int Port() const;
  /// The address listened on, after Start: "http://127.0.0.1:8080/", or
  /// "http://0.0.0.0:8080/ (every interface)".
  const std::string& Url() const;
  void Stop();

  /// {"anchors":[{"id":…,"x":…,"y":…,"z":…}, …], "zones":[{"name", "polygon", "z"}, …]}: sent to every page.
  void SetSite(Json site);
  /// A fix as published on the tags topics ("tag", "x", "y", "sigma", "cov", "anchors", "residual_m", …).
  void AddFix(const Json& fix);
  /// A distance in metres measured between a tag and an anchor (the anchor is heard).
  void AddRange(const std::string& tag, const std::string& anchor, double metres);
  /// Any measurement of this anchor came in: the page marks anchors not heard for a while.
  void Heard(const std::string& anchor);
  /// A device's state as its status topic says it ("online" or "offline", and why).
  void SetDevice(const std::string& name, bool online, const std::string& reason);

  /// The largest floor plan image taken.
  static constexpr size_t kMaxFloorplanBytes = 16u << 20;
  /**
   * The image drawn under the map, served on /floorplan; before Start.
   * @param image the file's bytes: PNG, JPEG or SVG, told by `name`'s ending and checked against the bytes
   * @param name the file's name, for its type and the messages
   * @param origin site coordinates (x, y), m, of the image's lower-left corner
   * @param metresPerPixel the image's scale
   * @param error why the image is refused
   */
  bool SetFloorplan(std::string image, const std::string& name, std::array<double, 2> origin, double metresPerPixel,
                    std::string* error);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace ulmara_cli
