// The live view: an HTTP server with one self-contained page (the site's
// anchors to scale, tags with trails and sigma ellipses, a table of tags and
// a sparkline of the selected tag's distances), fed by Server-Sent Events.
//
// Fixes and ranges are gathered as they come and pushed to every page ten
// times a second: per tag its latest fix and per tag and anchor its latest
// distance. A page that reads slowly loses old batches, never stalls the
// caller: Add* only take a short lock.
//
//   GET /        the page (no file is fetched from anywhere else)
//   GET /events  text/event-stream: "site" once, then "batch" events
//   GET /state   the site and the latest fix of every tag, as JSON
#pragma once

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

namespace ulmara_cli {

class LiveView {
 public:
  using Json = nlohmann::ordered_json;
  LiveView();
  ~LiveView();
  LiveView(const LiveView&) = delete;
  LiveView& operator=(const LiveView&) = delete;

  /// "HOST:PORT", "[V6]:PORT" or ":PORT" (every interface); port 0 picks a free one.
  bool Start(const std::string& address, std::string* error);
  /// The port listened on, after Start.
  int Port() const;
  void Stop();

  /// {"anchors":[{"id":…,"x":…,"y":…,"z":…}, …]}: sent to every page.
  void SetSite(Json site);
  /// A fix as published on the tags topics ("tag", "x", "y", "sigma", "cov", "anchors", "residual_m", …).
  void AddFix(const Json& fix);
  /// A distance in metres measured between a tag and an anchor.
  void AddRange(const std::string& tag, const std::string& anchor, double metres);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace ulmara_cli
