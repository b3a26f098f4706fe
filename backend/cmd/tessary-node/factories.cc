// Which record Run makes for each part of the node: the real ones where
// they exist, the stand-ins of standins.h for the rest.
#include <memory>

#include "backend/cmd/tessary-node/crash/crash.h"
#include "backend/cmd/tessary-node/files/fs.h"
#include "backend/cmd/tessary-node/grants/grants.h"
#include "backend/cmd/tessary-node/link.h"
#include "backend/cmd/tessary-node/methods.h"
#include "backend/cmd/tessary-node/node.h"
#include "backend/cmd/tessary-node/runtime/runtime.h"
#include "backend/cmd/tessary-node/gate/gate.h"
#include "backend/cmd/tessary-node/tools/tools.h"
#include "backend/cmd/tessary-node/standins.h"
#include "backend/cmd/tessary-node/grants/temp.h"
#include "backend/cmd/tessary-node/files/write.h"

namespace tessary::node {

namespace {

// The file operations with the write journal they own.
class JournaledFiles final : public Files {
 public:
  JournaledFiles(Grants& roots, std::unique_ptr<Writes> writes) : writes_(std::move(writes)), ops_(roots, *writes_) {}
  Result<FileChunk> Read(const Context& ctx, const std::string& path, int64_t offset, int64_t length) override {
    return ops_.Read(ctx, path, offset, length);
  }
  tessary::Status Stat(const Context& ctx, const std::string& path) override { return ops_.Stat(ctx, path); }
  void Expire(std::chrono::system_clock::time_point now) override { ops_.Expire(now); }
  void AbortUploads() override { ops_.AbortUploads(); }
  FileOps& ops() { return ops_; }

 private:
  std::unique_ptr<Writes> writes_;
  FileOps ops_;
};

}  // namespace

Factories DefaultFactories() {
  Factories f;
  f.start_crash_log = [](const Context& ctx, const Config& cfg, httpclient::Client& api) {
    return WatchCrashes(ctx, CrashConfig{cfg.server, cfg.data_dir, cfg.version}, api);
  };
  f.open_temp = [] { return OpenTemp(); };
  f.grants = [](const std::string& temp) -> std::unique_ptr<Grants> { return std::make_unique<Grants>(temp); };
  f.files = [](Grants& g, const Config& cfg) -> std::unique_ptr<Files> {
    // The file layer resolves through the concrete grant roots; a test that
    // brings grants of its own gets no file access.
    auto* roots = dynamic_cast<Grants*>(&g);
    if (roots == nullptr) return NewNoFiles();
    return std::make_unique<JournaledFiles>(*roots, Writes::Create(cfg.data_dir));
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
  f.tools = [](const Config& cfg, Gate& gate, const httpclient::Client& downloads,
               std::shared_ptr<const log::Logger> logger) -> std::unique_ptr<Tools> {
    return Tools::Create(cfg.cache_dir, gate, downloads, std::move(logger));
  };
  f.procs = [](Node& node, const std::string& dir) -> Result<std::unique_ptr<Procs>> {
    auto* roots = dynamic_cast<Grants*>(node.grants);
    if (roots == nullptr) return NewNoProcs(dir);
    auto made = CommandTable::Create(
        dir, *roots, [&node](const Context& ctx) { return node.CurrentEnvironment(ctx); },
        [&node](const std::vector<std::string>& vars) { return node.tools->Env(vars); });
    if (!made) return Fail(made.error());
    return std::unique_ptr<Procs>(std::move(*made));
  };
  f.methods = [](Node& node) -> worksyncwire::Handler {
    MethodServices s;
    if (auto* files = dynamic_cast<JournaledFiles*>(node.files)) s.files = &files->ops();
    s.commands = dynamic_cast<CommandTable*>(node.procs);
    s.roots = dynamic_cast<Grants*>(node.grants);
    s.env = [&node](const Context& ctx) { return node.CurrentEnvironment(ctx); };
    s.revoke = [&node](const Context& ctx, const std::vector<std::string>& folders) {
      return node.RevokeFolders(ctx, folders);
    };
    auto table = std::make_shared<const Methods>(std::vector<MethodTable>{NodeMethods(s), ToolMethods(*node.tools)});
    return [table](const Context& ctx, std::string_view method, std::string_view payload) {
      return table->Handle(ctx, method, payload);
    };
  };
  f.link = [](Node& node) { return NewCloudLink(node); };
  return f;
}

}  // namespace tessary::node
