// The location engine from Python: ulmara.Site (the anchors of a site.json),
// ulmara.Locator fed with ranging events, and the fixes it makes.
#include <pybind11/stl.h>

#include <fstream>
#include <sstream>

#include "convert.hpp"
#include "records.hpp"
#include "ulmara/locate.hpp"

namespace ulmara_py {

using namespace Ulmara;

namespace {

// where goes in front of the parser's message: load passes the path and a colon, parse passes
// nothing. A Site is returned only when the whole parse succeeded.
Site ParseSite(const std::string& text, const std::string& where) {
  Site site;
  std::string error;
  if (!Site::Parse(text, site, &error)) throw py::value_error(where + error);
  return site;
}

/// A Locator and the fixes its handler collects during one call.
struct PyLocator {
  // The handler captures this, so a PyLocator must stay at the address where it was built and must
  // not be copied or moved.
  PyLocator(std::shared_ptr<const Site> s, LocatorOptions options) : site(std::move(s)), locator(*site, options) {
    locator.SetFixHandler([this](const Fix& fix) { fixes.push_back(fix); });
  }

  // Declared before locator, which is built from *site: members are initialized in this order and
  // destroyed in reverse, so the site is there for the locator's whole life.
  std::shared_ptr<const Site> site;
  Locator locator;
  // Filled by the handler and emptied by Wrap at the end of each feed or flush call.
  std::vector<Fix> fixes;
};

// A fix names its anchors by index into site.anchors, so it has to be read with the site it was
// made from. With indices 0 and 2 the list holds the ids of the first and third anchor. The count
// is capped at kMaxAnchors and an index beyond the site is left out, so the list can be shorter
// than anchorCount.
py::list AnchorsOf(const Site& site, const Fix& fix) {
  py::list anchors;
  for (unsigned i = 0; i < fix.anchorCount && i < Fix::kMaxAnchors; ++i)
    if (fix.anchors[i] < site.anchors.size()) anchors.append(site.anchors[fix.anchors[i]].id);
  return anchors;
}

// The fix as a dict, also used for the repr. Some keys differ from the property names of Fix:
// residual_m for residual and dims for dimensions. The position is filled in whatever the status,
// so a reader has to look at status first.
py::dict FixDict(const Site& site, const Fix& fix) {
  py::dict d;
  d["t"] = fix.t;
  d["tag"] = fix.tag.ToString();
  d["rangingId"] = fix.rangingId;
  d["status"] = ToString(fix.status);
  d["method"] = ToString(fix.method);
  d["x"] = fix.position[0];
  d["y"] = fix.position[1];
  d["z"] = fix.position[2];
  d["sigma"] = py::make_tuple(fix.sigma[0], fix.sigma[1], fix.sigma[2]);
  py::list anchors;
  // The ids become plain strings here, like the tag above, while the anchors property of Fix
  // returns the address objects.
  for (py::handle a : AnchorsOf(site, fix)) anchors.append(py::str(a));
  d["anchors"] = anchors;
  d["gdop"] = fix.gdop;
  d["residual_m"] = fix.residualM;
  d["dims"] = fix.dimensions;
  d["filtered"] = fix.filtered;
  return d;
}

// Shares ownership of the site, so anchors can still be resolved after the Locator and the
// caller's Site are gone.
struct PyFix {
  Fix fix;
  std::shared_ptr<const Site> site;
};

/// The fixes of the rounds the last call closed.
py::list Wrap(PyLocator& self) {
  py::list list;
  // The exchange leaves an empty vector behind, so each fix is returned once. A call that closed
  // no round gives an empty list.
  for (const Fix& fix : std::exchange(self.fixes, {})) list.append(PyFix{fix, self.site});
  return list;
}

}  // namespace

void AddLocate(py::module_& m) {
  py::class_<SiteAnchor>(m, "SiteAnchor", "An anchor of a site: its address and position in metres.")
      .def_readonly("id", &SiteAnchor::id)
      .def_readonly("x", &SiteAnchor::x)
      .def_readonly("y", &SiteAnchor::y)
      .def_readonly("z", &SiteAnchor::z)
      .def_readonly("rangeBias", &SiteAnchor::rangeBias)
      .def_readonly("bearing", &SiteAnchor::bearing);

  py::class_<Site, std::shared_ptr<Site>>(m, "Site", "Where the anchors are: the content of a site.json.")
      .def_static(
          "load",
          [](const std::string& path) {
            std::ifstream in(path);
            if (!in) {
              PyErr_SetFromErrnoWithFilename(PyExc_OSError, path.c_str());
              throw py::error_already_set();
            }
            std::stringstream text;
            text << in.rdbuf();
            return std::make_shared<Site>(ParseSite(text.str(), path + ": "));
          },
          py::arg("path"),
          "load(path: str) -> Site\n\nReads a site.json; ValueError names the field that is wrong "
          "('anchors[2].x: expected a number').")
      .def_static(
          "parse", [](const std::string& text) { return std::make_shared<Site>(ParseSite(text, "")); },
          py::arg("text"), "parse(text: str) -> Site\n\nThe same from the text of a site.json.")
      .def_readonly("anchors", &Site::anchors)
      .def_readonly("tagHeight", &Site::tagHeight)
      .def_readonly("carrierHz", &Site::carrierHz);

  py::class_<PyFix>(m, "Fix", "A position of a tag from one ranging round.")
      .def_property_readonly("ok", [](const PyFix& f) { return f.fix.status == FixStatus::Ok; })
      .def_property_readonly("status", [](const PyFix& f) { return ToString(f.fix.status); },
                             "'ok', or why there is no position ('too few measurements', ...)")
      .def_property_readonly("tag", [](const PyFix& f) { return f.fix.tag; })
      .def_property_readonly("t", [](const PyFix& f) { return f.fix.t; })
      .def_property_readonly("rangingId", [](const PyFix& f) { return f.fix.rangingId; })
      .def_property_readonly("x", [](const PyFix& f) { return f.fix.position[0]; })
      .def_property_readonly("y", [](const PyFix& f) { return f.fix.position[1]; })
      .def_property_readonly("z", [](const PyFix& f) { return f.fix.position[2]; })
      .def_property_readonly("sigma", [](const PyFix& f) { return py::make_tuple(f.fix.sigma[0], f.fix.sigma[1], f.fix.sigma[2]); },
                             "per-axis standard deviation, metres")
      .def_property_readonly("covariance", [](const PyFix& f) { return f.fix.covariance; }, "3x3 row-major, m^2")
      .def_property_readonly("anchors", [](const PyFix& f) { return AnchorsOf(*f.site, f.fix); },
                             "the addresses of the anchors used")
      .def_property_readonly("gdop", [](const PyFix& f) { return f.fix.gdop; })
      .def_property_readonly("residual", [](const PyFix& f) { return f.fix.residualM; }, "residual RMS, metres")
      .def_property_readonly("method", [](const PyFix& f) { return ToString(f.fix.method); })
      .def_property_readonly("dimensions", [](const PyFix& f) { return f.fix.dimensions; })
      .def_property_readonly("filtered", [](const PyFix& f) { return f.fix.filtered; })
      .def("dict", [](const PyFix& f) { return FixDict(*f.site, f.fix); })
      .def("__repr__", [](const PyFix& f) { return "<ulmara.Fix " + std::string(py::str(FixDict(*f.site, f.fix))) + ">"; });

  py::class_<PyLocator>(m, "Locator",
                        "Turns ranging events into fixes: feed() each RangingData, take the fixes it returns.")
      .def(py::init([](std::shared_ptr<Site> site, bool kalman, double range_sigma, double arrival_sigma,
                       double phase_sigma, double round_timeout, const std::string& filter, unsigned smooth_rounds) {
             LocatorOptions options;
             options.kalman = kalman;
             options.rangeSigma = range_sigma;
             options.arrivalSigma = arrival_sigma;
             options.phaseSigma = phase_sigma;
             options.roundTimeout = round_timeout;
             // filter says what the Kalman filter takes: without kalman=True a
             // filter or smoothing asked for would silently not run.
             if (filter == "measurements")
               options.filter = LocatorOptions::Filter::Measurements;
             else if (filter != "fixes")
               throw py::value_error("filter must be \"fixes\" or \"measurements\", not \"" + filter + "\"");
             if (filter == "measurements" && !kalman)
               throw py::value_error("filter=\"measurements\" is what the Kalman filter takes: give kalman=True too");
             if (smooth_rounds > LocatorOptions::kMaxSmoothRounds)
               throw py::value_error("smooth_rounds must be from 0 to " + std::to_string(LocatorOptions::kMaxSmoothRounds));
             if (smooth_rounds != 0 && options.filter != LocatorOptions::Filter::Measurements)
               throw py::value_error("smooth_rounds needs kalman=True and filter=\"measurements\"");
             options.smoothRounds = smooth_rounds;
             return std::make_unique<PyLocator>(std::move(site), options);
           }),
           py::arg("site"), py::kw_only(), py::arg("kalman") = false, py::arg("range_sigma") = 0.10,
           py::arg("arrival_sigma") = 0.10, py::arg("phase_sigma") = 0.05, py::arg("round_timeout") = 0.05,
           py::arg("filter") = "fixes", py::arg("smooth_rounds") = 0u,
           "Locator(site: Site, *, kalman: bool = False, range_sigma: float = 0.1, arrival_sigma: float = 0.1, "
           "phase_sigma: float = 0.05, round_timeout: float = 0.05, filter: str = 'fixes', smooth_rounds: int = 0) "
           "-> Locator\n\n"
           "kalman=True tracks each tag with a Kalman filter, of its fixes (filter='fixes') or of each range, "
           "arrival and angle as it comes (filter='measurements': one or two anchors still update it); with the "
           "latter, smooth_rounds=N (0 to 8) reports each fix N rounds late, smoothed over them, with its own "
           "round's time.")
      .def(
          "feed",
          [](PyLocator& self, const RangingEvent& event, py::object t) {
            const double at = t.is_none() ? std::chrono::duration<double>(event.at.time_since_epoch()).count()
                                          : t.cast<double>();
            self.locator.Feed(event.data, at);
            return Wrap(self);
          },
          py::arg("event"), py::arg("t") = py::none(),
          "feed(self, event: RangingData, t: float | None = None) -> list[Fix]\n\n"
          "One measurement, received at t seconds (default: its time of arrival); the fixes of the rounds it "
          "closed.")
      .def(
          "flush",
          [](PyLocator& self, double now) {
            self.locator.Flush(now);
            return Wrap(self);
          },
          py::arg("now"), "flush(self, now: float) -> list[Fix]\n\nCloses the rounds older than round_timeout.")
      .def(
          "flush_all",
          [](PyLocator& self) {
            self.locator.FlushAll();
            return Wrap(self);
          },
          "flush_all(self) -> list[Fix]\n\nCloses every open round.")
      .def_property_readonly("site", [](const PyLocator& self) { return std::const_pointer_cast<Site>(self.site); });
}

}  // namespace ulmara_py
