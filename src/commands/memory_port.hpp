// CMemoryPort: a CPort over the in-memory transport, for tests, fuzzers and
// benchmarks. Feed pushes received bytes through the same reassembler, frame
// check and dispatcher as a real transport, on the calling thread. Not part
// of the installed library.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "commands/cport.hpp"
#include "port/memory_transport.hpp"

namespace Ulmara {

class CMemoryPort : public CPort {
 public:
  explicit CMemoryPort(void* pTag = nullptr, CReassembler::tTickSource tick = nullptr)
      : CPort(std::make_unique<CMemoryTransport>(tick), pTag) {}

  /// Received bytes, as one block (the TCP discipline of the gap rule).
  void Feed(const uint8_t* data, uint32_t length) { memory_.Feed(data, length); }
  void Feed(const std::vector<uint8_t>& bytes) { Feed(bytes.data(), static_cast<uint32_t>(bytes.size())); }

  void SetFailSends(bool fail) { memory_.SetFailSends(fail); }
  CReassembler& Reassembler() { return memory_.Reassembler(); }

 private:
  CMemoryTransport& memory_ = static_cast<CMemoryTransport&>(Transport());

 public:
  /// Every frame written by TxBlock, in order.
  std::vector<std::vector<uint8_t>>& sent = memory_.sent;
};

}  // namespace Ulmara
