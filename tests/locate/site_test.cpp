// site.json: what it holds and how a bad one is refused.
#include <gtest/gtest.h>

#include "ulmara/locate.hpp"

namespace {

using Ulmara::Site;

// Ids are accepted in either letter case and printed in upper case: the second anchor is written
// 1000a0004d4c5503 and comes back as 1000A0004D4C5503. Numbers may use an exponent, so -1e1 reads
// as -10.
TEST(SiteFile, ParsesAnchorsWithTheirOptionalFields) {
  Site site;
  std::string error;
  ASSERT_TRUE(Site::Parse(R"({"anchors":[
      {"id":"1000A0004D4C5502","x":0,"y":0,"z":2.5},
      {"id":"1000a0004d4c5503","x":20.5,"y":-1e1,"z":3,"rangeBias":0.12,"bearing":135}],
    "tagHeight":1.0, "carrierHz":3.9936e9})",
                          site, &error))
      << error;
  ASSERT_EQ(site.anchors.size(), 2u);
  EXPECT_EQ(site.anchors[0].id.ToString(), "1000A0004D4C5502");
  EXPECT_EQ(site.anchors[1].id.ToString(), "1000A0004D4C5503");
  EXPECT_DOUBLE_EQ(site.anchors[1].y, -10);
  EXPECT_DOUBLE_EQ(site.anchors[1].rangeBias, 0.12);
  // The optional fields are tested for presence, so an anchor without a bearing stays distinct
  // from one whose bearing is 0.
  EXPECT_FALSE(site.anchors[0].bearing.has_value());
  EXPECT_DOUBLE_EQ(*site.anchors[1].bearing, 135);
  EXPECT_DOUBLE_EQ(*site.tagHeight, 1.0);
  EXPECT_DOUBLE_EQ(site.carrierHz, 3.9936e9);
  // Find gives the index into anchors, not the id or a pointer, and -1 when no anchor has the id.
  EXPECT_EQ(site.Find(site.anchors[1].id), 1);
  EXPECT_EQ(site.Find(Ulmara::tMAC64()), -1);

  // The site still holds tagHeight 1.0 from the first parse, so this shows that a successful parse
  // clears an optional field the new text leaves out.
  ASSERT_TRUE(Site::Parse(R"({"anchors":[{"id":"0000000000000001","x":1,"y":2,"z":3}]})", site, &error));
  EXPECT_FALSE(site.tagHeight.has_value());
}

TEST(SiteFile, MalformedFilesNameTheField) {
  // Each message is a fragment that the error must contain, led by the path of the field with
  // anchors counted from 0. A twin of the first anchor is therefore reported at anchors[1], the
  // later entry.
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
  };
  for (const auto& [text, message] : cases) {
    Site site;
    // No text in the table contains 42, so a value written before the error was found would show
    // up in the last check.
    site.carrierHz = 42;
    std::string error;
    EXPECT_FALSE(Site::Parse(text, site, &error)) << text;
    EXPECT_NE(error.find(message), std::string::npos) << text << " gave: " << error;
    EXPECT_EQ(site.carrierHz, 42) << "a failed parse leaves the site unchanged";
  }
}

}  // namespace
