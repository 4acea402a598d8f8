// A flood of discovery answers reaching one search: N distinct answers, each
// heard twice (two interfaces), kept once each.
//   FoundNodes/N    the search's list: copies kept in place, hash index
//   LinearScan/N    the baseline: the same copies, each answer compared with
//                   every kept one (how the list worked before the index)
// Both copy each new answer with its host name; the time is per flood.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <vector>

#include "discovery/search_node.hpp"

namespace {

using namespace Ulmara;

struct tAnswers {
  std::vector<std::array<char, 16>> names;
  std::vector<Native::tFoundNode> records;
};

// 2 N answers: every distinct one twice, the repeat N answers later.
tAnswers Flood(int n) {
  tAnswers a;
  a.names.resize(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    std::snprintf(a.names[static_cast<size_t>(i)].data(), 16, "dev%d", i);
    Native::tFoundNode r{};
    const uint8_t ip[4] = {10, 5, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)};
    std::memcpy(r.rgubIPAddress, ip, 4);
    std::memcpy(r.rgubMACAddress + 2, ip, 4);
    r.pcHostname = a.names[static_cast<size_t>(i)].data();
    r.udwFirmwareVersionHighLowSub = 0x010203;
    r.enConnectable = C_Yes;
    a.records.push_back(r);
  }
  for (int i = 0; i < n; ++i) a.records.push_back(a.records[static_cast<size_t>(i)]);
  return a;
}

bool Same(const Native::tFoundNode& a, const Native::tFoundNode& b) {
  const auto text = [](const char* s, const char* t) { return s == nullptr || t == nullptr ? s == t : !std::strcmp(s, t); };
  return !std::memcmp(a.rgubIPAddress, b.rgubIPAddress, 4) && !std::memcmp(a.rgubSubnetMask, b.rgubSubnetMask, 4) &&
         !std::memcmp(a.rgubGateway, b.rgubGateway, 4) && !std::memcmp(a.rgubMACAddress, b.rgubMACAddress, 6) &&
         text(a.pcHostname, b.pcHostname) && a.udwFirmwareVersionHighLowSub == b.udwFirmwareVersionHighLowSub &&
         a.udwFirmwareVersionBuild == b.udwFirmwareVersionBuild && a.bDHCP == b.bDHCP &&
         a.enConnectable == b.enConnectable;
}

void FoundNodes(benchmark::State& state) {
  const tAnswers flood = Flood(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    auto search = std::make_unique<CSearchNode>();  // clients made, never opened
    state.ResumeTiming();
    for (const Native::tFoundNode& r : flood.records) search->AddNodeToNodeList(r);
    benchmark::DoNotOptimize(search->FoundNodeCount());
    state.PauseTiming();
    search.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(flood.records.size()));
}

void LinearScan(benchmark::State& state) {
  const tAnswers flood = Flood(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    std::deque<CFoundNode> kept;
    for (const Native::tFoundNode& r : flood.records) {
      const bool listed = std::any_of(kept.begin(), kept.end(), [&](CFoundNode& k) { return Same(k.Record(), r); });
      if (!listed) kept.emplace_back(r);
    }
    benchmark::DoNotOptimize(kept.size());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(flood.records.size()));
}

BENCHMARK(FoundNodes)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(LinearScan)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

}  // namespace
