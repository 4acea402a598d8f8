// Replays committed fuzz inputs through a fuzz target's entry point, without
// libFuzzer: every file of every directory named on the command line, in name
// order. When the target has a custom mutator, each input is also mutated a
// few times and the results replayed, so the mutator runs under the same
// sanitizers as the rest of the suite. A crash or an abort fails the test; an
// empty corpus fails it too.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);
extern "C" __attribute__((weak)) size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t maxSize,
                                                                unsigned int seed);

namespace {
unsigned g_mutation = 0;
}

// Stands in for libFuzzer's own mutation: a deterministic byte change (or a
// growth by one byte), enough to give the custom mutator something to repair.
extern "C" size_t LLVMFuzzerMutate(uint8_t* data, size_t size, size_t maxSize) {
  ++g_mutation;
  if (size < maxSize && g_mutation % 3 == 0) data[size++] = static_cast<uint8_t>(g_mutation);
  if (size != 0) data[(g_mutation * 7919u) % size] ^= static_cast<uint8_t>(1u << (g_mutation % 8));
  return size;
}

int main(int argc, char** argv) {
  if (LLVMFuzzerInitialize != nullptr) LLVMFuzzerInitialize(&argc, &argv);
  std::vector<std::filesystem::path> files;
  for (int i = 1; i < argc; ++i) {
    std::error_code ec;
    if (std::filesystem::is_directory(argv[i], ec)) {
      for (const auto& entry : std::filesystem::directory_iterator(argv[i]))
        if (entry.is_regular_file()) files.push_back(entry.path());
    } else {
      files.emplace_back(argv[i]);
    }
  }
  std::sort(files.begin(), files.end());
  if (files.empty()) {
    std::fprintf(stderr, "no corpus files\n");
    return 1;
  }
  for (const auto& path : files) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "cannot read %s\n", path.string().c_str());
      return 1;
    }
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
    if (LLVMFuzzerCustomMutator != nullptr) {
      for (unsigned seed = 0; seed < 4; ++seed) {
        std::vector<uint8_t> mutated(bytes);
        mutated.resize(bytes.size() + 64);
        const size_t size = LLVMFuzzerCustomMutator(mutated.data(), bytes.size(), mutated.size(), seed);
        LLVMFuzzerTestOneInput(mutated.data(), size);
      }
    }
  }
  std::printf("%zu inputs replayed\n", files.size());
  return 0;
}
