// The facade's cost on the ranging event path: the same frame, fed through
// the same in-memory port, once to a plain native handler and once through
// the facade's adapter to an application callback. The reassembler's clock is
// a constant, so neither side measures clock reads; the difference is the
// facade's adapter: loading the callback and filling the public record.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "facade/state.hpp"
#include "commands/memory_port.hpp"

using namespace Ulmara;

namespace {

/// A format-0 ranging event with battery voltage and firmware version.
std::vector<uint8_t> RangingFrame() {
  std::vector<uint8_t> body = {0x00, 0xD0, 0, 0, 0, 0};
  for (int i = 0; i < 16; ++i) body.push_back(static_cast<uint8_t>(i + 1));
  for (int i = 0; i < 18; ++i) body.push_back(static_cast<uint8_t>(0x40 + i));
  std::vector<uint8_t> frame(3 + body.size());
  frame[1] = static_cast<uint8_t>(frame.size());  // flags 0, length low, length high 0
  std::copy(body.begin(), body.end(), frame.begin() + 3);
  return frame;
}

uint64_t g_sink = 0;

uint32_t FixedTick() { return 0; }

void NativeHandler(Native::tRangingData* r, void*, void*) { g_sink += r->udwTimeOfFlight + r->rgubAnchorID[0]; }

void BM_RangingNativeHandler(benchmark::State& state) {
  const std::vector<uint8_t> frame = RangingFrame();
  CMemoryPort port(nullptr, &FixedTick);
  port.SetEventHandlerRangingData(&NativeHandler);
  g_sink = 0;
  for (auto _ : state) port.Feed(frame);
  if (g_sink == 0) state.SkipWithError("the handler was never reached");
  benchmark::DoNotOptimize(g_sink);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RangingNativeHandler);

void BM_RangingThroughFacade(benchmark::State& state) {
  const std::vector<uint8_t> frame = RangingFrame();
  Ulmarion rtls;
  rtls.SetEventHandlerRangingData(
      [](Ulmarion*, const tRangingData& r) { g_sink += r.udwTimeOfFlight + r.rgubAnchorID[0]; });
  Ulmarion::tState& s = Ulmarion::tState::Of(rtls);
  auto owned = std::make_unique<CMemoryPort>(&s, &FixedTick);
  CMemoryPort& port = *owned;
  s.Publish(std::move(owned));
  g_sink = 0;
  for (auto _ : state) port.Feed(frame);
  if (g_sink == 0) state.SkipWithError("the handler was never reached");
  benchmark::DoNotOptimize(g_sink);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RangingThroughFacade);

}  // namespace
