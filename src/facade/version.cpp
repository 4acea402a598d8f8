#include "facade/version.hpp"

#include <cstddef>

namespace Ulmara {

// ULMARA_VERSION_TEXT comes from the build, which makes the project version of
// the same text.
const char* const kVersionText = ULMARA_VERSION_TEXT;

namespace {
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

/// An unsigned decimal as "%u" reads it: leading blanks skipped, digits up to
/// the first non-digit, wrapping modulo 2^32. No digits read as 0.
uint32_t ReadNumber(const char* p) {
  while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
  uint32_t value = 0;
  for (; *p >= '0' && *p <= '9'; ++p) value = value * 10u + static_cast<uint32_t>(*p - '0');
  return value;
}

uint32_t ReadKey(const char* pcText, const char* key) {
  const char* p = VER_FindSection(pcText, key);
  return p != nullptr ? ReadNumber(p) : 0;
}
}  // namespace

const char* VER_FindSection(const char* pcText, const char* pcSectionName) {
  size_t n = 0;
  while (pcSectionName[n] != '\0') ++n;
  if (n == 0) return nullptr;
  size_t matched = 0;
  for (const char* p = pcText; *p != '\0';) {
    if (Lower(*p) == pcSectionName[matched]) {
      ++p;
      if (++matched == n) return p;
    } else if (matched > 0) {
      matched = 0;  // compare the same character again, from the key's start
    } else {
      ++p;
    }
  }
  return nullptr;
}

const char* VER_GetSectionPointer(const char* pcSectionName) { return VER_FindSection(kVersionText, pcSectionName); }

void VER_ReadVersion(const char* pcText, uint16_t* puwHVersion, uint16_t* puwLVersion, uint16_t* puwSubVersion,
                     uint32_t* pudwBuild) {
  if (puwHVersion != nullptr) *puwHVersion = static_cast<uint16_t>(ReadKey(pcText, "ver_hver:"));
  if (puwLVersion != nullptr) *puwLVersion = static_cast<uint16_t>(ReadKey(pcText, "ver_lver:"));
  if (puwSubVersion != nullptr) *puwSubVersion = static_cast<uint16_t>(ReadKey(pcText, "ver_sver:"));
  if (pudwBuild != nullptr) *pudwBuild = ReadKey(pcText, "ver_build:");
}

void VER_GetSWVersionAndName(uint16_t* puwHVersion, uint16_t* puwLVersion, uint16_t* puwSubVersion,
                             uint32_t* pudwBuild) {
  VER_ReadVersion(kVersionText, puwHVersion, puwLVersion, puwSubVersion, pudwBuild);
}

}  // namespace Ulmara
