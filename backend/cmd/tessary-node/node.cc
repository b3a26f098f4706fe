// Run: the node's fixed start-up order, its tasks and its orderly end. The
// numbered comments in Run mark the steps of that order.
#include "backend/cmd/tessary-node/node.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <thread>
#include <vector>

#include "backend/cmd/tessary-node/methods.h"
#include "backend/cmd/tessary-node/osinfo.h"
#include "backend/pkg/log/log.h"
#include "backend/platform/io.h"

namespace tessary::node {

namespace {

constexpr mode_t kOwnFolderMode = 0700;

}  // namespace

tessary::Status MakeOwnFolders(const std::string& path) { return platform::MakeFolders(path, kOwnFolderMode); }

void Node::Housekeeping(const Context& ctx) {
  while (!ctx.WaitFor(options.housekeeping_every)) files->Expire(std::chrono::system_clock::now());
}

tessary::Status Run(const Context& ctx, int in, int out, const Config& cfg, Factories parts, Options options) {
  // 1. The state folder; nothing else has started yet.
  if (auto made = MakeOwnFolders(cfg.data_dir); !made) return made;
  // 2. The account store, nobody selected, and the one client of the
  // cloud API, whose proxy comes only from the proxy line.
  Store store(cfg.data_dir);
  httpclient::Options api_options;
  api_options.proxy = [] { return ProxyFor(); };
  api_options.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kApiTimeout);
  httpclient::Client api(api_options);
  // Downloads (runtime, skills) share a client of their own: the same
  // proxy, no limit for the whole exchange.
  httpclient::Client downloads(DownloadClientOptions());
  // 3. The crash log.
  // Its report is cut short when Run returns, so the process never waits
  // for it.
  auto [crashCtx, stopCrashReport] = Context::WithCancel(ctx);
  struct StopOnReturn {
    CancelFunc stop;
    ~StopOnReturn() { stop(); }
  };
  std::jthread crash_report = parts.start_crash_log(crashCtx, cfg, api);
  StopOnReturn crash_stopper{stopCrashReport};
  // 4. The desktop-channel writer.
  Control control(out);
  // 6. The temp root and the OS description.
  std::string temp = parts.open_temp();
  std::string os = OSVersion();
  // 5, 7. The node record (it holds env_read) and its account side.
  Node node(cfg, std::move(os), std::move(temp), control, store);
  node.options = options;
  node.logger = log::FromContext(ctx);
  Accounts accounts(AccountsConfig{cfg.server, cfg.tasks_dir, cfg.version}, store, api, node, node.logger);
  node.accounts = &accounts;
  // 8. Shared folders and the file layer.
  Grants grants(node.temp);
  node.grants = &grants;
  Part<Files, FileOps> files = parts.files(grants, cfg);
  node.files = files.face.get();
  // 9. The runtime manager.
  std::unique_ptr<RuntimeManager> runtime =
      parts.runtime(cfg.cache_dir, [&node] { node.Publish(); }, [&store] { return !store.get().runtime_off; },
                    downloads);
  node.runtime = runtime.get();
  // 10. The loopback gate.
  // Its run function reaches the cloud through whatever link is current.
  CloudRunFunc cloud_run = [&node](const Context& c,
                                  const computer::v1::CloudRunRequest& req) -> Result<computer::v1::CloudRunResponse> {
    computer::v1::CloudRunResponse reply;
    if (auto st = node.link->Call(c, "cloud.run", req, &reply); !st) return Fail(st.error());
    return reply;
  };
  auto gate = parts.gate(ctx, *runtime, cloud_run);
  if (!gate) return Fail(gate.error());
  node.gate = gate->get();
  // 11. The tools.
  std::unique_ptr<Tools> tools = Tools::Create(cfg.cache_dir, **gate, downloads, node.logger);
  node.tools = tools.get();
  // 12. The command table, and the cloud's methods over the real parts.
  auto procs = parts.procs(grants, node, cfg.data_dir + "/procs");
  if (!procs) return Fail(procs.error());
  node.procs = procs->face.get();
  MethodServices services;
  services.files = files.record;
  services.commands = procs->record;
  services.roots = &grants;
  services.env = &node;
  services.revoke = [&node](const Context& c, const std::vector<std::string>& folders) {
    return node.RevokeFolders(c, folders);
  };
  const Methods methods({NodeMethods(services), ToolMethods(*tools)});
  node.handle = methods.Handler();
  std::unique_ptr<Link> link = parts.link(node);
  node.link = link.get();
  // 13. The first environment read, in a task of its own.
  std::jthread env_reader([&node, ctx] { node.ReadFirstEnvironment(ctx); });

  // 14. Exactly one line before anything talks to the cloud: the desktop
  // program's first line is its proxy line.
  desktopchannel::LineReader lines(in, desktopchannel::kNodeInput);
  std::optional<Error> first_error;
  auto first = lines.Next();
  if (!first) {
    first_error = first.error();
  } else if (*first) {
    node.ServeLine(ctx, **first);
  }

  // 15-17. The derived context, the link loop and the three tasks.
  auto [running, cancel] = Context::WithCancel(ctx);
  link->Start(running);
  std::vector<std::jthread> tasks;
  tasks.emplace_back([&node, c = running] { node.Housekeeping(c); });
  tasks.emplace_back([&node, c = running] { node.procs->Watch(c); });
  tasks.emplace_back([&node, c = running] { node.runtime->Run(c); });

  // 18. The remaining lines, unless the first read already failed or ended.
  tessary::Status served;
  if (first_error) {
    served = Fail(*first_error);
  } else if (*first) {
    served = node.ServeControl(running, lines);
  }

  // 19. Stop what was started.
  cancel();
  link->Stop();
  node.StopEnvironment();
  tasks.clear();  // joined first: the watcher must not act on commands being stopped
  node.procs->StopAll();
  // 20.
  return served;
}

}  // namespace tessary::node
