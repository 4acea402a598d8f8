// Every CRC-32/MPEG-2 form this processor runs must give the bit-by-bit value
// for any bytes, any length and any start; the first input byte picks the
// start (alignment) and where the buffer is cut to be fed in two pieces.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "port/crc32.hpp"

using namespace Ulmara;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t offset = data[0] & 63;
  // A copy at the chosen alignment, so that the sanitizer sees its exact end.
  std::vector<uint8_t> buffer(offset + size - 1);
  if (size > 1) std::memcpy(buffer.data() + offset, data + 1, size - 1);
  const uint8_t* p = buffer.data() + offset;
  const size_t n = size - 1;
  const uint32_t expected = Crc32Mpeg2Bitwise(p, n);
  if (Crc32Mpeg2(p, n) != expected) std::abort();
  const size_t cut = n * (data[0] >> 6) / 4;
  if (Crc32Mpeg2Update(Crc32Mpeg2(p, cut), p + cut, n - cut) != expected) std::abort();
  for (int k = CRCK_Table; k < CRCK_Count; ++k) {
    const auto kernel = static_cast<tCrc32Kernel>(k);
    if (!Crc32Mpeg2KernelAvailable(kernel)) continue;
    if (Crc32Mpeg2With(kernel, kCrc32Mpeg2Initial, p, n) != expected) std::abort();
  }
  return 0;
}
