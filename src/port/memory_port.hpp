// CMemoryPort: an in-memory transport for tests, fuzzers and benchmarks.
// TxBlock records every frame written; Feed pushes received bytes through the
// same reassembler, frame check and dispatcher as a real transport, on the
// calling thread. Not part of the installed library.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "port/cport.hpp"
#include "port/reassembler.hpp"

namespace Ulmara {

class CMemoryPort : public CPort {
 public:
  explicit CMemoryPort(void* pTag = nullptr, CReassembler::tTickSource tick = nullptr)
      : CPort(pTag), reassembler_(std::make_unique<CReassembler>(tick)) {}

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
  void Feed(const uint8_t* data, uint32_t length) { reassembler_->RxBlock(data, length, *this); }
  void Feed(const std::vector<uint8_t>& bytes) { Feed(bytes.data(), static_cast<uint32_t>(bytes.size())); }

  void SetFailSends(bool fail) { failSends_ = fail; }
  CReassembler& Reassembler() { return *reassembler_; }

  /// Every frame written by TxBlock, in order.
  std::vector<std::vector<uint8_t>> sent;

 private:
  std::unique_ptr<CReassembler> reassembler_;  // 66 KB: kept off the stack
  bool open_ = true;
  bool failSends_ = false;
};

}  // namespace Ulmara
