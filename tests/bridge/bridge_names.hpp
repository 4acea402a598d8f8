// What the tests of `ulmara bridge` against simulated devices on loopback
// share: the devices' targets, the names the bridge gives them in its topics,
// and payloads read without throwing.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

namespace ulmara_test {

/// The device's name in the bridge's topics.
inline std::string DeviceName(uint16_t port) { return "127.0.0.1_" + std::to_string(port); }
inline std::string Target(uint16_t port) { return "tcp://127.0.0.1:" + std::to_string(port); }
/// A payload as JSON; discarded (not an object) where it is not JSON.
inline nlohmann::json Parse(const std::string& text) { return nlohmann::json::parse(text, nullptr, false); }

}  // namespace ulmara_test
