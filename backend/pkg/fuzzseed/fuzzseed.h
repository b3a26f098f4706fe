// Seed corpora for the fuzz targets, made by the targets themselves: run a
// target with TESSARY_FUZZ_SEEDS=DIR and its LLVMFuzzerInitialize writes its
// seeds there before fuzzing starts.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace tessary::fuzzseed {

inline void WriteIfAsked(const std::vector<std::string>& seeds) {
  const char* dir = std::getenv("TESSARY_FUZZ_SEEDS");
  if (dir == nullptr || *dir == '\0') return;
  for (size_t i = 0; i < seeds.size(); ++i) {
    std::string path = std::string(dir) + "/seed-" + std::to_string(i);
    if (FILE* f = std::fopen(path.c_str(), "wb")) {
      std::fwrite(seeds[i].data(), 1, seeds[i].size(), f);
      std::fclose(f);
    }
  }
}

}  // namespace tessary::fuzzseed
