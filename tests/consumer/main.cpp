// Uses only the installed public headers and library.
#include <ulmara/errors.hpp>
#include <ulmara/ulmara.hpp>

#include <cstdio>

int main() {
  uint16_t h = 0, l = 0, s = 0;
  uint32_t b = 0;
  Ulmara::Ulmarion::GetLibraryVersion(h, l, s, b);
  Ulmara::Ulmarion node;
  // Never connected: every command answers TVLEC_NotInitialized.
  const Ulmara::tTVLErrorCode code = node.GetTime();
  // The raw layer's codes have their text forms without the Device header.
  const bool ok = code == Ulmara::TVLEC_NotInitialized && Ulmara::to_string(code) == "TVLEC_NotInitialized" &&
                  std::error_code(Ulmara::errc::timeout).category() == Ulmara::category() && h == 1 && b == 2;
  std::printf("ulmara %u.%u.%u build %u: %s\n", h, l, s, b, ok ? "ok" : "FAILED");
  return ok ? 0 : 1;
}
