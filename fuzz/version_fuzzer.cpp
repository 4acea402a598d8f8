// The version reader over any text and any key. A key found must end right
// where the returned position is, inside the text, and match it
// case-insensitively on the text's side; a number read behind a key must be
// the digits found there. The library's own text must always read 1, 0, 0, 2.
//
// Input: key and text, separated by the first zero byte (no zero byte: the
// whole input is the text, searched with every key of the version).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "facade/version.hpp"

using namespace Ulmara;

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

void CheckFound(const std::string& text, const std::string& key, const char* found) {
  if (found == nullptr) {
    // Not found: then the key does not start the text either (the simplest match).
    if (key.empty() || text.size() < key.size()) return;
    bool starts = true;
    for (size_t i = 0; i < key.size(); ++i) starts = starts && Lower(text[i]) == key[i];
    Check(!starts);
    return;
  }
  Check(!key.empty());
  const char* begin = text.c_str();
  Check(found >= begin + key.size() && found <= begin + text.size());
  const char* keyStart = found - key.size();
  for (size_t i = 0; i < key.size(); ++i) Check(Lower(keyStart[i]) == key[i]);
}

// The number "%u" reads behind a key, modulo 2^32; none found gives 0.
uint32_t Expected(const std::string& text, const char* key) {
  const char* p = VER_FindSection(text.c_str(), key);
  if (p == nullptr) return 0;
  while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
  uint32_t v = 0;
  for (; *p >= '0' && *p <= '9'; ++p) v = v * 10u + static_cast<uint32_t>(*p - '0');
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* chars = reinterpret_cast<const char*>(data);
  const void* zero = std::memchr(data, 0, size);
  std::string key;
  std::string text;
  if (zero != nullptr) {
    const size_t keyLength = static_cast<size_t>(static_cast<const uint8_t*>(zero) - data);
    key.assign(chars, keyLength);
    text.assign(chars + keyLength + 1, strnlen(chars + keyLength + 1, size - keyLength - 1));
    CheckFound(text, key, VER_FindSection(text.c_str(), key.c_str()));
  } else {
    text.assign(chars, size);
  }
  for (const char* k : {"ver_hver:", "ver_lver:", "ver_sver:", "ver_build:"}) {
    CheckFound(text, k, VER_FindSection(text.c_str(), k));
  }

  uint16_t h = 0xAAAA, l = 0xAAAA, s = 0xAAAA;
  uint32_t b = 0xAAAAAAAA;
  VER_ReadVersion(text.c_str(), &h, &l, &s, &b);
  Check(h == static_cast<uint16_t>(Expected(text, "ver_hver:")));
  Check(l == static_cast<uint16_t>(Expected(text, "ver_lver:")));
  Check(s == static_cast<uint16_t>(Expected(text, "ver_sver:")));
  Check(b == Expected(text, "ver_build:"));
  VER_ReadVersion(text.c_str(), nullptr, nullptr, nullptr, nullptr);  // absent outputs are skipped

  VER_GetSWVersionAndName(&h, &l, &s, &b);
  Check(h == 1 && l == 0 && s == 0 && b == 2);
  return 0;
}
