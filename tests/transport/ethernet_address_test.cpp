/*
 * Runs a table of address texts through a port object's parameter setter and reads back the host,
 * the port number and the port's text form, without connecting.
 */
#include <gtest/gtest.h>

#include <string>

#include "transport/ethernet_port.hpp"

namespace Ulmara {
namespace {

struct AddressCase {
  std::string text;
  // Zero leaves the port to the text; any other value wins, so 5000 beats ":4011".
  uint16_t argument;
  std::string host;
  uint16_t port;
};

// With a port behind it, a host of 254 characters is kept and one of 255 becomes empty, though
// 4011 still counts; without one, 300 characters are cut to 255.
const std::string k254(254, 'h');
const std::string k255(255, 'h');
const std::string k300(300, 'h');

TEST(EthernetAddress, ParsesEveryForm) {
  // A port text of 0, above 65535 or without leading digits yields 4010, while " 4011x" still
  // gives 4011.
  const AddressCase cases[] = {
      {"10.0.0.7", 0, "10.0.0.7", 4010},
      {"10.0.0.7", 5000, "10.0.0.7", 5000},
      {"10.0.0.7:4011", 0, "10.0.0.7", 4011},
      {"10.0.0.7:4011", 5000, "10.0.0.7", 5000},
      {"10.0.0.7:0", 0, "10.0.0.7", 4010},
      {"10.0.0.7:70000", 0, "10.0.0.7", 4010},
      {"10.0.0.7:99999999999999999999", 0, "10.0.0.7", 4010},
      {"10.0.0.7:abc", 0, "10.0.0.7", 4010},
      {"10.0.0.7:-4011", 0, "10.0.0.7", 4010},
      {"10.0.0.7: 4011x", 0, "10.0.0.7", 4011},
      {"10.0.0.7:65535", 0, "10.0.0.7", 65535},
      {"10.0.0.7:", 0, "10.0.0.7", 4010},
      {"[fe80::1]:4011", 0, "fe80::1", 4011},
      {"[fe80::1]", 0, "fe80::1", 4010},
      {"[fe80::1]:4011", 6000, "fe80::1", 6000},
      {"[::1]:abc", 0, "::1", 4010},
      {"fe80::1", 0, "fe80::1", 4010},
      {"fe80::1", 5000, "fe80::1", 5000},
      {"", 0, "", 4010},
      {"[" + k254 + "]:4011", 0, k254, 4011},
      {"[" + k255 + "]:4011", 0, "", 4011},
      {k254 + ":4011", 0, k254, 4011},
      {k255 + ":4011", 0, "", 4011},
      {k300, 0, k255, 4010},
  };
  for (const AddressCase& c : cases) {
    // A fresh object per case keeps earlier results out.
    CEthernetPort port(nullptr);
    port.SetCommunicationParameter(c.text.c_str(), c.argument);
    EXPECT_EQ(port.HostText(), c.host) << c.text << " / " << c.argument;
    EXPECT_EQ(port.PortNumber(), c.port) << c.text << " / " << c.argument;
    EXPECT_EQ(port.PortText(), std::to_string(c.port)) << c.text;
  }
}

}  // namespace
}  // namespace Ulmara
