// site.json: what it holds and how a bad one is refused.
#include <gtest/gtest.h>

#include "ulmara/locate.hpp"

namespace {

using Ulmara::Site;

// Feeds JSON texts to Site::Parse and checks either the filled Site or the error message that
// comes back. The accepting tests assert that the parse succeeded before they read any field, and
// print the error text if it did not. Optional members are checked both when given and when left
// out, and the sigmas are followed one step further into LocatorOptions. The refusing test runs a
// table of bad texts, each paired with a piece of the message it must produce, and also checks
// that the caller's Site keeps its earlier value.
TEST(SiteFile, ParsesAnchorsWithTheirOptionalFields) {
  Site site;
  std::string error;
  // The two anchors differ on purpose: the first has only the required members, the second adds
  // rangeBias and bearing, spells its id in lower case and writes y with an exponent.
  ASSERT_TRUE(Site::Parse(R"({"anchors":[
      {"id":"1000A0004D4C5502","x":0,"y":0,"z":2.5},
      {"id":"1000a0004d4c5503","x":20.5,"y":-1e1,"z":3,"rangeBias":0.12,"bearing":135}],
    "tagHeight":1.0, "carrierHz":3.9936e9})",
                          site, &error))
      << error;
  // ASSERT rather than EXPECT, because the lines below index both anchors and must not run on a
  // shorter vector.
  ASSERT_EQ(site.anchors.size(), 2u);
  EXPECT_EQ(site.anchors[0].id.ToString(), "1000A0004D4C5502");
  // The text gave 1000a0004d4c5503; ids are compared by value and print in upper case, so the case
  // used in the file is not kept.
  EXPECT_EQ(site.anchors[1].id.ToString(), "1000A0004D4C5503");
  EXPECT_DOUBLE_EQ(site.anchors[1].y, -10);
  EXPECT_DOUBLE_EQ(site.anchors[1].rangeBias, 0.12);
  // An omitted bearing stays an empty optional rather than becoming 0, so a caller can tell "not
  // given" from a bearing of 0.
  EXPECT_FALSE(site.anchors[0].bearing.has_value());
  EXPECT_DOUBLE_EQ(*site.anchors[1].bearing, 135);
  EXPECT_DOUBLE_EQ(*site.tagHeight, 1.0);
  EXPECT_DOUBLE_EQ(site.carrierHz, 3.9936e9);
  // Find returns the position in anchors, which follows the order of the file, or -1 for an id
  // that is not listed.
  EXPECT_EQ(site.Find(site.anchors[1].id), 1);
  EXPECT_EQ(site.Find(Ulmara::tMAC64()), -1);

  // Parses into the same Site on purpose. The first text set tagHeight to 1.0, so finding it empty
  // below shows that a successful parse replaces earlier contents instead of merging into them.
  ASSERT_TRUE(Site::Parse(R"({"anchors":[{"id":"0000000000000001","x":1,"y":2,"z":3}]})", site, &error));
  EXPECT_FALSE(site.tagHeight.has_value());
  EXPECT_FALSE(site.rangeSigma.has_value());
  EXPECT_TRUE(site.zones.empty());
}

TEST(SiteFile, ParsesSigmasAndZones) {
  Site site;
  std::string error;
  ASSERT_TRUE(Site::Parse(R"({"anchors":[{"id":"0000000000000001","x":1,"y":2,"z":3}],
      "rangeSigma":0.3, "tdoaSigma":0.2, "phaseSigma":0.08,
      "zones":[{"name":"dock","polygon":[[0,0],[4,0],[4,3]],"z":[0,2.5]},
               {"name":"aisle","polygon":[[5,0],[6,0],[6,9],[5,9]]}]})",
                          site, &error))
      << error;
  EXPECT_DOUBLE_EQ(*site.rangeSigma, 0.3);
  EXPECT_DOUBLE_EQ(*site.tdoaSigma, 0.2);
  EXPECT_DOUBLE_EQ(*site.phaseSigma, 0.08);
  ASSERT_EQ(site.zones.size(), 2u);
  EXPECT_EQ(site.zones[0].name, "dock");
  ASSERT_EQ(site.zones[0].polygon.size(), 3u);
  EXPECT_DOUBLE_EQ(site.zones[0].polygon[1][0], 4);
  // z holds the lower bound and then the upper one, so index 1 of [0,2.5] is the top of the zone,
  // 2.5.
  EXPECT_DOUBLE_EQ((*site.zones[0].z)[1], 2.5);
  // The aisle gives no z, which is kept as "no height range" and not as a range of zero height.
  EXPECT_FALSE(site.zones[1].z.has_value());
  EXPECT_FALSE(site.floorplan.has_value());
  // UseSite carries the site's sigmas over to the options. The names differ for one of them:
  // tdoaSigma, 0.2 here, arrives as arrivalSigma.
  Ulmara::LocatorOptions options;
  options.UseSite(site);
  EXPECT_DOUBLE_EQ(options.rangeSigma, 0.3);
  EXPECT_DOUBLE_EQ(options.arrivalSigma, 0.2);
  EXPECT_DOUBLE_EQ(options.phaseSigma, 0.08);
}

TEST(SiteFile, ParsesAFloorPlan) {
  Site site;
  std::string error;
  ASSERT_TRUE(Site::Parse(R"({"anchors":[{"id":"0000000000000001","x":1,"y":2,"z":3}],
      "floorplan":{"image":"plans/hall.svg","origin":[-1.5,2],"metresPerPixel":0.025}})",
                          site, &error))
      << error;
  ASSERT_TRUE(site.floorplan.has_value());
  EXPECT_EQ(site.floorplan->image, "plans/hall.svg");
  // The origin may be negative, unlike metresPerPixel, which must be above 0.
  EXPECT_DOUBLE_EQ(site.floorplan->origin[0], -1.5);
  EXPECT_DOUBLE_EQ(site.floorplan->origin[1], 2);
  EXPECT_DOUBLE_EQ(site.floorplan->metresPerPixel, 0.025);
}

TEST(SiteFile, MalformedFilesNameTheField) {
  // Each pair is a text and a fragment its error must contain. Fragments start with the path of
  // the offending member, with array indexes counted from 0: in [[0,0],[1,"0"],[0,1]] the string
  // is the second number of the second corner, hence zones[0].polygon[1][1]. Errors in the JSON
  // syntax itself have no member to name and give a line under "site" instead.
  const std::pair<const char*, const char*> cases[] = {
      {"", "site: line 1 column 1"},
      {"[1]", "site: expected an object"},
      {R"({"anchors":[{"id":"0000000000000001","x":1,"y":2,"z":3}],})", "site: line 1"},
      {R"({"anchor":[]})", "anchor: unknown member"},
      {R"({})", "anchors: missing"},
      {R"({"anchors":{}})", "anchors: expected an array"},
      {R"({"anchors":[]})", "anchors: no anchors"},
      {R"({"anchors":[{"id":"0000000000000001","x":1,"y":2}]})", "anchors[0].z: missing"},
      {R"({"anchors":[{"id":"0000000000000001","x":1,"y":"2","z":3}]})", "anchors[0].y: expected a number, found a string"},
      {R"({"anchors":[{"id":"00000000000001","x":1,"y":2,"z":3}]})", "anchors[0].id: expected 16 hexadecimal digits"},
      {R"({"anchors":[{"id":"000000000000000G","x":1,"y":2,"z":3}]})", "anchors[0].id: expected 16"},
      {R"({"anchors":[{"x":1,"y":2,"z":3}]})", "anchors[0].id: missing"},
      {R"({"anchors":[{"id":"0000000000000001","x":1,"y":2,"z":3},{"id":"0000000000000001","x":1,"y":2,"z":3}]})",
       "anchors[1].id: the anchor 0000000000000001 is listed twice"},
      {R"({"anchors":[{"id":"0000000000000001","x":1,"y":2,"z":3,"bearing":null}]})", "anchors[0].bearing: expected a number"},
      {R"({"anchors":[{"id":"0000000000000001","x":1,"y":2,"z":3,"bias":1}]})", "anchors[0].bias: unknown member"},
      {R"({"anchors":[{"id":"0000000000000001","x":1,"y":2,"z":3}],"tagHeight":true})", "tagHeight: expected a number"},
      {R"({"anchors":[{"id":"0000000000000001","x":1,"y":2,"z":3}],"carrierHz":0})", "carrierHz: must be above 0"},
      {R"({"anchors":[{"id":"0000000000000001","x":01,"y":2,"z":3}]})", "site: line 1"},
      {R"({"anchors":[{"id":"0000000000000001","x":1e999,"y":2,"z":3}]})", "number out of range"},
      {R"({"anchors":[{"id":"0000000000000001","x":1,"x":2,"y":2,"z":3}]})", "duplicate member \"x\""},
      {R"({"anchors":[{"id":"0000000000000001","x":1,"y":2,"z":3}],"rangeSigma":0})", "rangeSigma: must be above 0"},
      {R"({"anchors":[{"id":"0000000000000001","x":1,"y":2,"z":3}],"tdoaSigma":"0.1"})", "tdoaSigma: expected a number"},
      {R"({"anchors":[{"id":"0000000000000001","x":1,"y":2,"z":3}],"phaseSigma":-1})", "phaseSigma: must be above 0"},
      {R"({"anchors":[{"id":"0000000000000001","x":1,"y":2,"z":3}],"zones":{}})", "zones: expected an array"},
      {R"({"anchors":[{"id":"0000000000000001","x":1,"y":2,"z":3}],"zones":[3]})", "zones[0]: expected an object"},
      {R"({"anchors":[{"id":"0000000000000001","x":1,"y":2,"z":3}],"zones":[{"polygon":[[0,0],[1,0],[0,1]]}]})",
       "zones[0].name: missing"},
      {R"({"anchors":[{"id":"0000000000000001","x":1,"y":2,"z":3}],"zones":[{"name":"","polygon":[[0,0],[1,0],[0,1]]}]})",
       "zones[0].name: expected a name"},
      {R"({"anchors":[{"id":"0000000000000001","x":1,"y":2,"z":3}],"zones":[{"name":"a"}]})", "zones[0].polygon: missing"},
      {R"({"anchors":[{"id":"0000000000000001","x":1,"y":2,"z":3}],"zones":[{"name":"a","polygon":[[0,0],[1,0]]}]})",
       "zones[0].polygon: expected at least 3 corners"},
      {R"({"anchors":[{"id":"0000000000000001","x":1,"y":2,"z":3}],"zones":[{"name":"a","polygon":[[0,0],[1,0],[0]]}]})",
       "zones[0].polygon[2]: expected an array of two numbers"},
      {R"({"anchors":[{"id":"0000000000000001","x":1,"y":2,"z":3}],"zones":[{"name":"a","polygon":[[0,0],[1,"0"],[0,1]]}]})",
       "zones[0].polygon[1][1]: expected a number"},
      {R"({"anchors":[{"id":"0000000000000001","x":1,"y":2,"z":3}],"zones":[{"name":"a","polygon":[[0,0],[1,0],[0,1]],"z":[2,1]}]})",
       "zones[0].z: zmin above zmax"},
      {R"({"anchors":[{"id":"0000000000000001","x":1,"y":2,"z":3}],"zones":[{"name":"a","polygon":[[0,0],[1,0],[0,1]],"z":3}]})",
       "zones[0].z: expected an array of two numbers"},
      {R"({"anchors":[{"id":"0000000000000001","x":1,"y":2,"z":3}],"zones":[{"name":"a","polygon":[[0,0],[1,0],[0,1]],"height":3}]})",
       "zones[0].height: unknown member"},
      {R"({"anchors":[{"id":"0000000000000001","x":1,"y":2,"z":3}],"zones":[{"name":"a","polygon":[[0,0],[1,0],[0,1]]},
          {"name":"a","polygon":[[0,0],[1,0],[0,1]]}]})",
       "zones[1].name: the zone a is listed twice"},
      {R"({"anchors":[{"id":"0000000000000001","x":1,"y":2,"z":3}],"floorplan":"plan.png"})",
       "floorplan: expected an object"},
      {R"({"anchors":[{"id":"0000000000000001","x":1,"y":2,"z":3}],"floorplan":{"origin":[0,0],"metresPerPixel":0.1}})",
       "floorplan.image: missing"},
      {R"({"anchors":[{"id":"0000000000000001","x":1,"y":2,"z":3}],"floorplan":{"image":"","origin":[0,0],"metresPerPixel":0.1}})",
       "floorplan.image: expected a file name"},
      {R"({"anchors":[{"id":"0000000000000001","x":1,"y":2,"z":3}],"floorplan":{"image":"a.png","metresPerPixel":0.1}})",
       "floorplan.origin: missing"},
      {R"({"anchors":[{"id":"0000000000000001","x":1,"y":2,"z":3}],"floorplan":{"image":"a.png","origin":[0],"metresPerPixel":0.1}})",
       "floorplan.origin: expected an array of two numbers"},
      {R"({"anchors":[{"id":"0000000000000001","x":1,"y":2,"z":3}],"floorplan":{"image":"a.png","origin":[0,0]}})",
       "floorplan.metresPerPixel: missing"},
      {R"({"anchors":[{"id":"0000000000000001","x":1,"y":2,"z":3}],"floorplan":{"image":"a.png","origin":[0,0],"metresPerPixel":0}})",
       "floorplan.metresPerPixel: must be above 0"},
      {R"({"anchors":[{"id":"0000000000000001","x":1,"y":2,"z":3}],"floorplan":{"image":"a.png","origin":[0,0],"metresPerPixel":0.1,"scale":1}})",
       "floorplan.scale: unknown member"},
  };
  for (const auto& [text, message] : cases) {
    Site site;
    // A marker set before the parse; no text in the table contains 42. The carrierHz of 0 case
    // would overwrite it if Parse stored values before checking them.
    site.carrierHz = 42;
    std::string error;
    // EXPECT lets the loop go on after a failure, so one run reports all failing cases, each
    // identified by its text.
    EXPECT_FALSE(Site::Parse(text, site, &error)) << text;
    // A substring match, so a fragment may stop early: "anchors[0].id: expected 16" also accepts
    // the longer message about hexadecimal digits.
    EXPECT_NE(error.find(message), std::string::npos) << text << " gave: " << error;
    EXPECT_EQ(site.carrierHz, 42) << "a failed parse leaves the site unchanged";
  }
}

}  // namespace
