// Folder search over a real tree (/usr/include) beside ripgrep and grep -r
// on the same tree, each run as a whole process in the same benchmark run;
// our search runs in-process through the node's search code, on one thread
// (beside `rg -j1` and `grep -r`) and with its threads (beside `rg` with its
// own choice of threads; the argument is the thread count, 0 the default).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "backend/cmd/tessary-node/grants/grants.h"
#include "backend/cmd/tessary-node/search/search.h"
#include "backend/cmd/tessary-node/files/write.h"

namespace {

using namespace tessary;
const char* kTree = "/usr/include";

struct Fixture {
  node::Grants g{"", platform::Resolver::kAuto};
  std::unique_ptr<node::Writes> writes = node::Writes::Create("/tmp");
  std::unique_ptr<node::FileOps> files;
  Fixture() {
    g.Set({kTree});
    files = std::make_unique<node::FileOps>(g, *writes);
  }
};

Fixture& F() {
  static Fixture f;
  return f;
}

void Grep(benchmark::State& state, const char* pattern, bool literal, int threads) {
  node::pb::GrepRequest req;
  req.set_root(kTree);
  req.add_patterns(pattern);
  req.set_literal(literal);
  req.mutable_budget()->set_max_files(10'000'000);
  req.mutable_budget()->set_max_bytes(int64_t(1) << 40);
  req.mutable_budget()->set_timeout_ms(600'000);
  int64_t matches = 0;
  for (auto _ : state) {
    node::SearchOptions opts;
    opts.threads = threads;
    auto r = node::Grep(*F().files, Context(), req, opts);
    if (!r) state.SkipWithError(r.error().Text().c_str());
    matches = r ? r->matches_size() : 0;
  }
  state.counters["matches"] = static_cast<double>(matches);
}

void Tool(benchmark::State& state, const std::string& cmd) {
  for (auto _ : state)
    if (std::system((cmd + " >/dev/null 2>&1").c_str()) == -1) state.SkipWithError("system");
}

void BM_GrepLiteral(benchmark::State& s) { Grep(s, "EXIT_SUCCESS", true, 1); }
void BM_GrepRegex(benchmark::State& s) { Grep(s, "struct [a-z_]+_t \\{", false, 1); }
void BM_ParallelGrepLiteral(benchmark::State& s) { Grep(s, "EXIT_SUCCESS", true, static_cast<int>(s.range(0))); }
void BM_ParallelGrepRegex(benchmark::State& s) { Grep(s, "struct [a-z_]+_t \\{", false, static_cast<int>(s.range(0))); }
void BM_RgLiteral(benchmark::State& s) { Tool(s, std::string("rg -j1 -F --no-messages 'EXIT_SUCCESS' ") + kTree); }
void BM_RgRegex(benchmark::State& s) { Tool(s, std::string("rg -j1 --no-messages 'struct [a-z_]+_t \\{' ") + kTree); }
void BM_RgAllLiteral(benchmark::State& s) { Tool(s, std::string("rg -F --no-messages 'EXIT_SUCCESS' ") + kTree); }
void BM_RgAllRegex(benchmark::State& s) { Tool(s, std::string("rg --no-messages 'struct [a-z_]+_t \\{' ") + kTree); }
void BM_GrepRLiteral(benchmark::State& s) { Tool(s, std::string("grep -r -F 'EXIT_SUCCESS' ") + kTree); }

void BM_GlobHpp(benchmark::State& state) {
  node::pb::GlobRequest req;
  req.set_root(kTree);
  req.add_patterns("*.hpp");
  for (auto _ : state) {
    auto r = node::Glob(*F().files, Context(), req);
    if (!r) state.SkipWithError(r.error().Text().c_str());
  }
}
void BM_RgFilesHpp(benchmark::State& s) { Tool(s, std::string("rg --files -g '*.hpp' -j1 ") + kTree); }

// Reads the tree once so every contestant finds it in the page cache.
void BM_WarmCache(benchmark::State& s) { Tool(s, std::string("grep -r -q -F 'no such text here' ") + kTree); }

BENCHMARK(BM_WarmCache)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_GrepLiteral)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RgLiteral)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GrepRLiteral)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GrepRegex)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RgRegex)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ParallelGrepLiteral)->Arg(0)->Arg(8)->Arg(15)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RgAllLiteral)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ParallelGrepRegex)->Arg(0)->Arg(15)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RgAllRegex)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GlobHpp)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RgFilesHpp)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
