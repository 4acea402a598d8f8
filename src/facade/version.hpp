// The library's version, read out of its one version text on every call.
// Pure functions over constant data: any thread, no locks.
#pragma once

#include <cstdint>

namespace Ulmara {

/// The version text as embedded in the library.
extern const char* const kVersionText;

/// The position just behind the first occurrence of pcSectionName (a lower-case
/// key) in pcText, compared case-insensitively on the text's side; null when
/// the key does not occur.
const char* VER_FindSection(const char* pcText, const char* pcSectionName);
/// VER_FindSection over the library's version text.
const char* VER_GetSectionPointer(const char* pcSectionName);
/// Reads the four numbers of pcText; an absent output is skipped, a missing key gives 0.
void VER_ReadVersion(const char* pcText, uint16_t* puwHVersion, uint16_t* puwLVersion, uint16_t* puwSubVersion,
                     uint32_t* pudwBuild);
/// VER_ReadVersion over the library's version text.
void VER_GetSWVersionAndName(uint16_t* puwHVersion, uint16_t* puwLVersion, uint16_t* puwSubVersion,
                             uint32_t* pudwBuild);

}  // namespace Ulmara
