// The real parts that Run makes through its factories.
#include <memory>

#include "backend/cmd/tessary-node/crash/crash.h"
#include "backend/cmd/tessary-node/files/fs.h"
#include "backend/cmd/tessary-node/files/write.h"
#include "backend/cmd/tessary-node/gate/gate.h"
#include "backend/cmd/tessary-node/grants/temp.h"
#include "backend/cmd/tessary-node/link.h"
#include "backend/cmd/tessary-node/node.h"
#include "backend/cmd/tessary-node/runtime/runtime.h"

namespace tessary::node {

Factories DefaultFactories() {
  Factories f;
  f.start_crash_log = [](const Context& ctx, const Config& cfg, httpclient::Client& api) {
    return WatchCrashes(ctx, CrashConfig{cfg.server, cfg.data_dir, cfg.version}, api);
  };
  f.open_temp = [] { return OpenTemp(); };
  f.files = [](Grants& roots, const Config& cfg) {
    return Part<Files, FileOps>::Real(std::make_unique<FileOps>(roots, Writes::Create(cfg.data_dir)));
  };
  f.runtime = [](const std::string& cache_dir, std::function<void()> publish, std::function<bool()> enabled,
                 const httpclient::Client& downloads) {
    return NewRuntime(cache_dir, std::move(publish), std::move(enabled), downloads);
  };
  f.gate = [](const Context& ctx, RuntimeManager& runtime, CloudRunFunc run) -> Result<std::unique_ptr<Gate>> {
    auto opened = OpenGate(ctx, std::move(run), runtime);
    if (!opened) return Fail(opened.error());
    return std::unique_ptr<Gate>(std::move(*opened));
  };
  f.procs = [](Grants& roots, CommandEnvironment& env,
               const std::string& dir) -> Result<Part<Procs, CommandTable>> {
    auto made = CommandTable::Create(dir, roots, env);
    if (!made) return Fail(made.error());
    return Part<Procs, CommandTable>::Real(std::move(*made));
  };
  f.link = [](Node& node) { return NewCloudLink(node); };
  return f;
}

}  // namespace tessary::node
