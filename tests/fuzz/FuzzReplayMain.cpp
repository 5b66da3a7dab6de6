// Replays a fuzz target's seed corpus in an ordinary build (the CI run of
// each target): fuzz_replay TARGET PATH... sends every file under the
// folders or files named once through the target, in name order.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "fuzz/FuzzReplay.h"

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  const FuzzTarget* target = nullptr;
  for (size_t i = 0; i < kFuzzTargetCount && argc > 1; ++i)
    if (std::strcmp(kFuzzTargets[i].name, argv[1]) == 0) target = &kFuzzTargets[i];
  if (!target) {
    std::fprintf(stderr, "usage: %s TARGET PATH... (an unknown target was named)\n", argv[0]);
    return 2;
  }
  if (target->initialize) target->initialize(&argc, &argv);
  std::vector<fs::path> inputs;
  for (int i = 2; i < argc; ++i) {
    if (fs::is_directory(argv[i])) {
      for (const auto& entry : fs::recursive_directory_iterator(argv[i]))
        if (entry.is_regular_file()) inputs.push_back(entry.path());
    } else {
      inputs.emplace_back(argv[i]);
    }
  }
  std::sort(inputs.begin(), inputs.end());
  for (const auto& path : inputs) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "cannot read %s\n", path.c_str());
      return 1;
    }
    const std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::fprintf(stderr, "%s\n", path.c_str());
    target->input(data.data(), data.size());
  }
  std::printf("%zu inputs replayed\n", inputs.size());
  // An empty corpus is a mistake in the tree, not a pass.
  return inputs.empty() ? 1 : 0;
}
