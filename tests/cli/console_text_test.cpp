// Device texts are single-byte; the Windows console is set to UTF-8, so the
// tool reads them in Windows-1252 there. Each byte must come out as its
// character, never as a C1 control or bytes that are not UTF-8.
#include <gtest/gtest.h>

#include "values.hpp"

namespace ulmara_cli {
namespace {

TEST(ConsoleText, Windows1252BytesBecomeTheirCharactersInUtf8) {
  const std::pair<std::string, std::string> cases[] = {
      {"host-7", "host-7"},                // ASCII as it is
      {"\x80", "\xE2\x82\xAC"},            // euro sign: three bytes
      {"\x8A", "\xC5\xA0"},                // S with caron, from the 0x80..0x9F block
      {"\x9B", "\xE2\x80\xBA"},            // single right angle quote, not the C1 control CSI
      {"\x9F", "\xC5\xB8"},                // Y with diaeresis, the block's last
      {"\xA0", "\xC2\xA0"},                // no-break space: from here on as Latin-1
      {"Caf\xE9 \xFF", "Caf\xC3\xA9 \xC3\xBF"},
      {"\x81\x8D\x8F\x90\x9D", "\x81\x8D\x8F\x90\x9D"},  // undefined in the code page: left as they came
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const auto& [bytes, utf8] : cases) EXPECT_EQ(Windows1252ToUtf8(bytes), utf8) << bytes;
}

// Every byte, as a line shows it: valid UTF-8 that EscapeControls lets pass,
// except the five undefined bytes, which it escapes.
TEST(ConsoleText, EveryHighByteIsAPrintableCharacterOrEscaped) {
  const std::string undefined = "\x81\x8D\x8F\x90\x9D";
  for (int byte = 0x80; byte <= 0xFF; ++byte) {
    const std::string text(1, static_cast<char>(byte));
    const std::string shown = EscapeControls(Windows1252ToUtf8(text));
    char escaped[8];
    std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
    if (undefined.find(text) != std::string::npos)
      EXPECT_EQ(shown, escaped);
    else
      EXPECT_EQ(shown, Windows1252ToUtf8(text)) << "byte " << byte;
  }
}

}  // namespace
}  // namespace ulmara_cli
