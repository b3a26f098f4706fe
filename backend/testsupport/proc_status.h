// What /proc/{pid}/status says of a process's memory and threads, for the
// tests and benchmarks that hold the node to its bounds.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace tessary::testsupport {

struct ProcStatus {
  int64_t rss = 0;   // bytes resident now
  int64_t peak = 0;  // the most resident so far (VmHWM)
  int threads = 0;
};

// None once the process is gone.
inline std::optional<ProcStatus> ReadProcStatus(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  if (!in) return std::nullopt;
  ProcStatus s;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string key;
    int64_t value = 0;
    words >> key >> value;
    if (key == "VmRSS:") s.rss = value * 1024;
    if (key == "VmHWM:") s.peak = value * 1024;
    if (key == "Threads:") s.threads = static_cast<int>(value);
  }
  return s;
}

}  // namespace tessary::testsupport
