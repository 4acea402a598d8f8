// The site most system tests run the simulator in: four anchors at the
// corners of a 20 m square, 2.5 m up, tags 1 m above the floor.
#pragma once

#include <string>

namespace ulmara_test {

/// The site.json of the square; `more` is spliced in after tagHeight (", "
/// first), for zones or a floor plan.
inline std::string SquareSite(const std::string& more = "") {
  return R"({"anchors":[
  {"id":"1000A0004D4C5500","x":0,"y":0,"z":2.5},
  {"id":"1000A0004D4C5501","x":20,"y":0,"z":2.5},
  {"id":"1000A0004D4C5502","x":20,"y":20,"z":2.5},
  {"id":"1000A0004D4C5503","x":0,"y":20,"z":2.5}],
  "tagHeight":1.0)" +
         more + "}";
}

/// The half of the square east of x = 10 m, as a zone named "east".
inline const char* const kEastZone = R"(, "zones":[{"name":"east","polygon":[[10,-5],[25,-5],[25,25],[10,25]]}])";

}  // namespace ulmara_test
