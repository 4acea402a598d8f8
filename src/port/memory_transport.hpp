// CMemoryTransport: an in-memory transport for tests, fuzzers and benchmarks.
// TxBlock records every frame written; Feed pushes received bytes through the
// same reassembler as a real transport, on the calling thread.
#pragma once

#include <cstdint>
#include <vector>

#include "port/reassembler.hpp"
#include "port/transport.hpp"

namespace Ulmara {

class CMemoryTransport final : public CTransport {
 public:
  explicit CMemoryTransport(CReassembler::tTickSource tick = nullptr) : reassembler_(tick) {}

  uint8_t Connect(int32_t* error) override {
    if (error != nullptr) *error = 0;
    open_ = true;
    return 0;
  }
  uint8_t ClosePort() override {
    if (open_) {
      open_ = false;
      RaisePortClosed();
    }
    return 0;
  }
  uint8_t IsOpen() override { return open_ ? 255 : 0; }
  uint8_t TxBlock(const uint8_t* data, uint32_t length) override {
    if (!open_ || failSends_) return 255;
    sent.emplace_back(data, data + length);
    return 0;
  }

  /// Received bytes, as one block (the TCP discipline of the gap rule).
  void Feed(const uint8_t* data, uint32_t length) {
    if (ITransportEvents* e = Events()) {
      reassembler_.RxBlock(data, length, *e);
      e->RxPause();
    }
  }

  void SetFailSends(bool fail) { failSends_ = fail; }
  CReassembler& Reassembler() { return reassembler_; }

  /// Every frame written by TxBlock, in order.
  std::vector<std::vector<uint8_t>> sent;

 private:
  CReassembler reassembler_;
  bool open_ = true;
  bool failSends_ = false;
};

}  // namespace Ulmara
