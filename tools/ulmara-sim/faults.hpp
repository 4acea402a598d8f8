// Fault modes of the simulated device, for tests of the library's survival.
//   close:N          close the connection instead of sending frame N + 1
//   garbage:N        before every Nth frame, send a frame-shaped block that
//                    fails the frame check (bad CRC or a reserved flag bit)
//   stall:N:MS       send every Nth frame in two halves, MS milliseconds apart
//   error:CMD:FLAG   answer command CMD with result flag FLAG (a TVLRF_ name or
//                    a number) and no data
//   short:CMD        answer command CMD one byte short
//   deaf:N           stop reading from the client after N request frames
// CMD is a command name of the table or a request id (decimal or 0x-hex).
// Frame counts include answers and events; the first frame is frame 1.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>

namespace Ulmara::sim {

struct FaultPlan {
  uint32_t closeAfterFrames = 0;  // 0: never
  uint32_t garbageEvery = 0;      // 0: never
  uint32_t stallEvery = 0;        // 0: never
  uint32_t stallMs = 0;
  bool deaf = false;
  uint32_t deafAfterFrames = 0;
  std::map<uint16_t, uint8_t> errorFlags;  // request id -> result flag
  std::set<uint16_t> shortAnswers;         // request ids

  /// True when frames must be sent one by one (a fault counts or cuts them).
  bool PerFrame() const { return closeAfterFrames != 0 || garbageEvery != 0 || stallEvery != 0; }
};

/// Adds one fault given as text to the plan; false with a message when the text is not understood.
bool ParseFault(std::string_view text, FaultPlan& plan, std::string& error);

/// A number in decimal or 0x-hex that fits `max`; false otherwise.
bool ParseNumber(std::string_view text, uint64_t max, uint64_t& value);

}  // namespace Ulmara::sim
