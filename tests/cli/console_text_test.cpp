// Device texts are single-byte; the Windows console is set to UTF-8, so the
// tool reads them in Windows-1252 there, and reads what it is given (UTF-8)
// back into that code page. Each byte must come out as its character, never
// as a C1 control or bytes that are not UTF-8, and each character of the code
// page must go in as its byte.
#include <gtest/gtest.h>

#include "text/fields.hpp"
#include "text/values.hpp"

namespace ulmara_cli {
namespace {

// Device bytes and the UTF-8 they read as: the table holds both ways.
const std::pair<std::string, std::string> kBothWays[] = {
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

TEST(ConsoleText, Windows1252BytesBecomeTheirCharactersInUtf8) {
  for (const auto& [bytes, utf8] : kBothWays) EXPECT_EQ(Windows1252ToUtf8(bytes), utf8) << bytes;
}

TEST(ConsoleText, Utf8BecomesWindows1252BytesAndACharacterWithoutOneIsRefused) {
  for (const auto& [bytes, utf8] : kBothWays) EXPECT_EQ(Utf8ToWindows1252(utf8), bytes) << utf8;
  const std::pair<std::string, std::string> passed[] = {
      {"Caf\xE9!", "Caf\xE9!"},          // a Latin-1 byte: starts no sequence
      {"\xC3", "\xC3"},                  // a sequence cut short at the end
      {"\xC3(", "\xC3("},                // a lead byte without its continuation
      {"\xC0\xA9", "\xC0\xA9"},          // overlong form of U+00A9, not the copyright sign
      {"\xED\xA0\x80", "\xED\xA0\x80"},  // a surrogate
      {"\xF8\x88\x80\x80", "\xF8\x88\x80\x80"},
  };
  for (const auto& [utf8, bytes] : passed) EXPECT_EQ(Utf8ToWindows1252(utf8), bytes) << utf8;
  for (const std::string refused : {"\xCE\xA9", "x\xE2\x82\xAD", "\xC2\x81", "\xC2\x9B", "\xF0\x9F\x98\x80"})
    EXPECT_EQ(Utf8ToWindows1252(refused), std::nullopt) << refused;  // omega, kip sign, C1 controls, emoji
}

TEST(ConsoleText, EveryByteRoundTripsAloneAndInOneText) {
  std::string all;
  for (int byte = 0; byte <= 0xFF; ++byte) {
    const std::string text(1, static_cast<char>(byte));
    EXPECT_EQ(Utf8ToWindows1252(Windows1252ToUtf8(text)), text) << "byte " << byte;
    all += text;
  }
  EXPECT_EQ(Utf8ToWindows1252(Windows1252ToUtf8(all)), all);
  // And the other way for every character the code page has.
  const std::string utf8 = Windows1252ToUtf8(all);
  EXPECT_EQ(Windows1252ToUtf8(*Utf8ToWindows1252(utf8)), utf8);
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

TEST(ConsoleText, ATextArgumentIsTheDevicesBytes) {
  using Text = Field<Ulmara::kinds::Text>;
#if defined(_WIN32)
  EXPECT_EQ(Text::Parse("sSerialNumber", "Caf\xC3\xA9 \xE2\x82\xAC"), "Caf\xE9 \x80");
  try {
    Text::Parse("sSerialNumber", "\xCE\xA9-1");
    ADD_FAILURE() << "omega has no Windows-1252 byte";
  } catch (const UsageError& error) {
    EXPECT_STREQ(error.what(), "bad value for sSerialNumber: \"\xCE\xA9-1\" (expected text of Windows-1252 characters)");
  }
#else
  for (const std::string text : {"Caf\xC3\xA9", "\xCE\xA9", "\x9B\xFF"}) EXPECT_EQ(Text::Parse("sSerialNumber", text), text);
#endif
}

}  // namespace
}  // namespace ulmara_cli
