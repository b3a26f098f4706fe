// Plain over 10 MiB of terminal output as build tools and installers write
// it: log lines, colour, carriage-return progress bars with block
// characters, erase-line sequences and window titles. The memcpy of the same
// bytes in the same run is the reference the ratio is taken against.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <string>

#include "backend/pkg/termtext/termtext.h"

namespace {

std::string TerminalOutput(size_t size) {
  std::mt19937 rng(7);
  std::string out;
  out.reserve(size + 4096);
  const char* words[] = {"Compiling", "Downloading", "Resolving", "Linking", "crate", "package", "done",
                         "src/main.rs", "v1.2.3", "\xE2\x9C\x93", "warning:", "error[E0308]:", "\xE6\x9E\x84\xE5\xBB\xBA"};
  int step = 0;
  while (out.size() < size) {
    switch (step++ % 4) {
      case 0:  // ordinary log lines, some coloured
        for (int l = 0; l < 8; ++l) {
          if (rng() % 3 == 0) out += "\x1b[1;32m";
          for (int w = 0; w < 10; ++w) {
            out += words[rng() % std::size(words)];
            out += ' ';
          }
          if (rng() % 3 == 0) out += "\x1b[0m";
          out += '\n';
        }
        break;
      case 1: {  // a progress bar redrawn in place with block characters
        for (int pct = 0; pct <= 100; pct += 2) {
          out += "\r\x1b[K";
          out += std::to_string(pct) + "%|";
          for (int k = 0; k < 40; ++k) out += k < pct * 40 / 100 ? "\xE2\x96\x88" : " ";
          out += "| " + std::to_string(pct * 37) + "/3700 [00:0" + std::to_string(pct % 10) + "<00:10, 12.3MB/s]";
        }
        out += '\n';
        break;
      }
      case 2:  // an npm-style spinner with window titles and ASCII bars
        for (int k = 0; k < 30; ++k) {
          out += "\x1b]0;npm install step " + std::to_string(k) + "\x07";
          out += "\r[";
          out.append(static_cast<size_t>(k), '#');
          out.append(static_cast<size_t>(30 - k), '.');
          out += "] \\|/-"[k % 4];
          out += " fetchMetadata: sill resolveWithNewModule\x1b[0K";
        }
        out += "\r\x1b[2K\n";
        break;
      case 3:  // backspace-driven counters
        out += "Receiving objects:    ";
        for (int k = 0; k < 50; ++k) out += "\b\b\b" + std::to_string(10 + k) + "%";
        out += ", done.\n";
        break;
    }
  }
  out.resize(size);
  return out;
}

const std::string& Input() {
  static const std::string s = TerminalOutput(10 << 20);
  return s;
}

void BM_Plain(benchmark::State& state) {
  const std::string& in = Input();
  for (auto _ : state) {
    std::string out = tessary::termtext::Plain(in);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}
BENCHMARK(BM_Plain)->Unit(benchmark::kMillisecond);

// Plain of output that needs no replay: one scan, and the text is moved back.
void BM_PlainUntouched(benchmark::State& state) {
  std::string in = Input();
  for (char& c : in)
    if (c == '\r' || c == '\b' || c == '\x1b' || c == '\x07') c = ' ';
  for (auto _ : state) {
    in = tessary::termtext::Plain(std::move(in));
    benchmark::DoNotOptimize(in.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}
BENCHMARK(BM_PlainUntouched)->Unit(benchmark::kMillisecond);

void BM_MemcpyReference(benchmark::State& state) {
  const std::string& in = Input();
  std::string out(in.size(), '\0');
  for (auto _ : state) {
    std::memcpy(out.data(), in.data(), in.size());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}
BENCHMARK(BM_MemcpyReference)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
