// ULMARA_BENCH_OWN_MAIN
// Discovery at scale: 250 simulated devices on one bridge answer a search
// from a host namespace. Prints whether each was reported exactly once, the
// time from StartSearchNode to the last callback, and the process's peak
// memory. Needs root (network namespaces made here and removed afterwards).
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "../tests/discovery/netns_lab.cpp"  // the namespace laboratory of the discovery tests
#include "discovery/class_wide.hpp"
#include "ulmara/ulmara.hpp"

using namespace Ulmara;

namespace {

long StatusKb(const char* key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::string(key).size()));
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  const int devices = argc > 1 ? std::stoi(argv[1]) : 250;
  if (const std::string why = lab::Unavailable(); !why.empty()) {
    std::printf("skipped: %s\n", why.c_str());
    return 0;
  }
  lab::Netns host("bh"), field("bd");
  const std::string h = host.Name(), d = field.Name();
  for (const std::string& step : {"-n " + h + " link add br0 type bridge", "-n " + h + " addr add 10.5.0.1/16 dev br0",
                                  "-n " + h + " link add dv type veth peer name eth0 netns " + d,
                                  "-n " + h + " link set dv master br0", "-n " + d + " addr add 10.5.0.2/16 dev eth0",
                                  "-n " + h + " link set br0 up", "-n " + h + " link set dv up",
                                  "-n " + d + " link set eth0 up"}) {
    if (!lab::Ip(step)) {
      std::printf("could not build the namespaces (%s)\n", step.c_str());
      return 1;
    }
  }

  // Every device its own socket and its own record (address 10.5.x.y, own name).
  std::vector<std::unique_ptr<lab::Responder>> responders;
  for (int i = 0; i < devices; ++i) {
    const std::vector<uint8_t> ip = {10, 5, static_cast<uint8_t>(1 + i / 250), static_cast<uint8_t>(1 + i % 250)};
    responders.push_back(std::make_unique<lab::Responder>(
        d, std::vector<lab::Reply>{{lab::AnswerFrame(0, lab::NodeData(ip, "dev" + std::to_string(i)))}}));
  }
  const long rssBefore = StatusKb("VmHWM:");

  std::mutex lock;
  std::condition_variable changed;
  std::multiset<std::string> names;
  std::chrono::steady_clock::time_point last;
  Ulmarion::SetResultHandlerFoundNode([&](const tFoundNode& node) {
    std::lock_guard<std::mutex> guard(lock);
    names.insert(node.pcHostname);
    last = std::chrono::steady_clock::now();
    changed.notify_all();
  });

  lab::Enter inside(h);
  const auto start = std::chrono::steady_clock::now();
  const tTVLErrorCode result = Ulmarion::StartSearchNode();
  {
    std::unique_lock<std::mutex> guard(lock);
    changed.wait_for(guard, std::chrono::seconds(10), [&] { return names.size() >= static_cast<size_t>(devices); });
    // Give duplicates a chance to show: every device has answered by now.
    for (auto& r : responders) r->WaitRequests(1);
  }
  const uint32_t listed = discovery::FoundNodeCount();
  Ulmarion::StopSearchNode();
  Ulmarion::SetResultHandlerFoundNode({});

  std::lock_guard<std::mutex> guard(lock);
  size_t distinct = std::set<std::string>(names.begin(), names.end()).size();
  std::printf("devices %d, StartSearchNode %d, callbacks %zu, distinct %zu, listed %u\n", devices,
              static_cast<int>(result), names.size(), distinct, listed);
  std::printf("time from StartSearchNode to last callback: %.2f ms\n",
              std::chrono::duration<double, std::milli>(last - start).count());
  std::printf("peak resident memory: %ld kB before the search, %ld kB after\n", rssBefore, StatusKb("VmHWM:"));
  return distinct == static_cast<size_t>(devices) && names.size() == distinct ? 0 : 1;
}
