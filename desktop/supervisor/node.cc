// start_node and stop_node.
#include "desktop/supervisor/node.h"

#include <system_error>
#include <thread>

#include "backend/pkg/errors/strcat.h"
#include "backend/platform/process.h"
#include "desktop/shell/package.h"
#include "desktop/supervisor/credentials.h"
#include "desktop/supervisor/supervisor.h"

namespace tessary::desktop::supervisor {

// The failure of a second start in one run.
inline constexpr std::string_view kAlreadyStarted = "the node supervisor runs already";

Result<NodePaths> node_paths(framework::App& app, std::string_view site_origin, const NodeOptions& options) {
  NodePaths p;
  if (!options.program.empty()) {
    p.program = options.program;
  } else {
    auto self = tessary::platform::OwnExecutablePath();
    if (!self) return Fail(self.error());
    p.program = std::filesystem::path(*self).parent_path() / kNodeProgramName;
  }
  auto data = app.Folder(framework::UserFolder::kData);
  if (!data) return Fail(data.error());
  p.data_dir = *data / kNodeFolderName;
  p.account_file = p.data_dir / kAccountFileName;
  p.server_url = std::string(site_origin);
  auto package_cache = shell::PackageCacheDir(app);
  if (!package_cache) return Fail(package_cache.error());
  if (*package_cache) {
    p.cache_dir = **package_cache / kNodeFolderName;
  } else {
    auto cache = app.Folder(framework::UserFolder::kCache);
    if (!cache) return Fail(cache.error());
    p.cache_dir = *cache;
  }
  auto logs = shell::AppLogDir(app);
  if (!logs) return Fail(logs.error());
  p.log_path = *logs / kNodeLogName;
  p.start_kind = shell::PackageFamilyName(app) ? StartKind::kPackaged : StartKind::kSpawned;
  return p;
}

Status start_node(framework::App& app, std::string_view site_origin) { return start_node_with(app, site_origin, {}); }

Status start_node_with(framework::App& app, std::string_view site_origin, NodeOptions options) {
  // A write to a child that ended must fail, not end the program.
  tessary::platform::IgnoreBrokenPipes();
  auto paths = node_paths(app, site_origin, options);
  if (!paths) return Fail(paths.error());
  std::string account = read_account_file(paths->account_file);
  auto node = std::make_shared<Node>(std::move(*paths), std::move(account), std::move(options));
  if (app.TryState<Node>() || !app.Manage(node)) return Fail(std::string(kAlreadyStarted));

  for (auto body : {supervise_node, watch_proxy}) {
    node->threads.Enter();
    try {
      std::thread(body, app.Handle(), node).detach();
    } catch (const std::system_error& e) {
      node->threads.Leave();
      return Fail(StrCat("start a thread of the node supervisor: ", e.what()));
    }
  }
  return {};
}

void stop_node(framework::App& app) {
  auto node = app.TryState<Node>();
  if (!node) return;
  stop_node_child(*node);
}

}  // namespace tessary::desktop::supervisor
