// The compute node: its configuration, the record that holds every part of
// it, and Run, which builds the parts in a fixed order, serves the desktop
// channel until the input ends and then stops what it started.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "backend/cmd/tessary-node/control.h"
#include "backend/cmd/tessary-node/commands/env.h"
#include "backend/cmd/tessary-node/commands/proc.h"
#include "backend/cmd/tessary-node/files/fs.h"
#include "backend/cmd/tessary-node/grants/grants.h"
#include "backend/cmd/tessary-node/services.h"
#include "backend/cmd/tessary-node/tools/tools.h"
#include "backend/cmd/tessary-node/account/pairing.h"
#include "backend/internal/protocol/desktopchannel/line_reader.h"
#include "backend/pkg/httpclient/httpclient.h"
#include "backend/pkg/context/context.h"
#include "backend/pkg/errors/errors.h"
#include "backend/pkg/log/log.h"
#include "backend/pkg/sync/sync.h"
#include "backend/internal/protocol/worksyncwire/handler.h"

namespace tessary::node {

// The node's version: the project's version in CMake.
inline constexpr std::string_view kVersion = TESSARY_VERSION;

struct Config {
  std::string server;    // the cloud site's origin
  std::string data_dir;   // state folder
  std::string cache_dir;  // runtime, packages, skills, bin
  std::string tasks_dir;  // root of the tasks folders; may be empty
  std::string version;
};

// Durations the node waits for; tests shrink them.
struct Options {
  std::chrono::milliseconds housekeeping_every{60'000};
  // The commands' environment is read again once it is this old.
  std::chrono::milliseconds env_max_age{300'000};
  EnvOptions env;
};

class Node;

// How Run makes the parts that tests replace; DefaultFactories makes the
// real ones. The other parts (the grant roots, the account side, the tools,
// the method table) Run makes itself.
struct Factories {
  // Empties and arms the crash log; reports the last run's crash on the
  // thread it returns (not joinable when there is nothing to report).
  std::function<std::jthread(const Context&, const Config&, httpclient::Client& api)> start_crash_log;
  // The node's temp root as a computer path, empty when unusable.
  std::function<std::string()> open_temp;
  // The file layer over the grant roots, with its upload journal in the
  // data folder.
  std::function<Part<Files, FileOps>(Grants&, const Config&)> files;
  // The runtime in {cache}/runtime, fetched through the download client.
  std::function<std::unique_ptr<RuntimeManager>(const std::string& cache_dir, std::function<void()> publish,
                                                std::function<bool()> enabled, const httpclient::Client& downloads)>
      runtime;
  // The gate serves until the context ends.
  std::function<Result<std::unique_ptr<Gate>>(const Context&, RuntimeManager&, CloudRunFunc run)> gate;
  // The command table with its logs in `dir`.
  std::function<Result<Part<Procs, CommandTable>>(Grants&, CommandEnvironment&, const std::string& dir)> procs;
  std::function<std::unique_ptr<Link>(Node&)> link;
};

Factories DefaultFactories();

// The whole node. It is the account side's host (the account lines reach
// the link, the commands, the shared folders and the runtime through it)
// and the command table's environment.
class Node : public AccountHost, public CommandEnvironment {
 public:
  Node(Config cfg, std::string os, std::string temp, Control& control, Store& store)
      : cfg(std::move(cfg)), os(std::move(os)), temp(std::move(temp)), control(control), store(store) {}
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;
  ~Node() override { StopEnvironment(); }

  // The desktop channel (node_control.cc).
  tessary::Status ServeControl(const Context& ctx, desktopchannel::LineReader& lines);
  void ServeLine(const Context& ctx, std::string_view line);
  Result<std::optional<nlohmann::ordered_json>> Answer(const Context& ctx, const desktopchannel::Request& req);
  Result<desktopchannel::Status> Command(const Context& ctx, const desktopchannel::Request& req);
  desktopchannel::Status DesktopStatus();
  void Publish() override;

  // Saves the shared folders, applies them, reports them to the cloud and
  // publishes (node_host.cc).
  tessary::Status SetFolders(const Context& ctx, std::vector<std::string> folders);
  // SetFolders without the entries equal (byte for byte) to one of `paths`.
  tessary::Status RevokeFolders(const Context& ctx, const std::vector<std::string>& paths);

  // Every tick asks the file layer to abort idle uploads; returns when the
  // context ends.
  void Housekeeping(const Context& ctx);

  // The commands' environment (node_env.cc). CurrentEnvironment waits for the
  // first read and gives the current one at once, starting a re-read in
  // the background when it is stale; null when the context ends first.
  std::shared_ptr<const node::Environment> CurrentEnvironment(const Context& ctx);
  void ReadFirstEnvironment(const Context& ctx);
  void RereadEnvironment(const Context& ctx, std::shared_ptr<const node::Environment> previous);
  // Stops a re-read in progress and waits for it.
  void StopEnvironment();

  // CommandEnvironment: the current read, and the tools' variables.
  std::shared_ptr<const Environment> Current(const Context& ctx) override { return CurrentEnvironment(ctx); }
  std::map<std::string, std::string> ToolVariables(const std::vector<std::string>& vars) override;

  // AccountHost (node_host.cc).
  bool LinkStarted() override;
  void StopLink() override;
  void StartLink(const Context& ctx) override;
  void WakeLink() override;
  void ClosePeer() override;
  void StopCommands() override;
  void ShareFolders(std::vector<std::string> folders) override;
  void SetTasksRoot(std::string root) override;
  void AskPrivacy(std::vector<std::string> folders) override;
  void KickRuntime() override;
  tessary::Status ClearSkills() override;
  void SendCredential(const std::string& account, const std::string& token) override;

  const Config cfg;
  const std::string os;
  const std::string temp;
  Options options;
  Control& control;
  Store& store;
  Accounts* accounts = nullptr;
  Grants* grants = nullptr;
  Files* files = nullptr;
  Procs* procs = nullptr;
  Tools* tools = nullptr;
  RuntimeManager* runtime = nullptr;
  Gate* gate = nullptr;
  Link* link = nullptr;
  sync::OnceSignal env_read;
  std::atomic<std::shared_ptr<const node::Environment>> env;
  std::atomic<bool> env_reading{false};
  std::mutex env_task_mu;
  CancelFunc env_task_cancel;
  std::jthread env_task;
  // The method table's dispatcher, the peer's handler.
  worksyncwire::Handler handle;
  std::shared_ptr<const log::Logger> logger = log::Logger::Discard();
};

// Makes a folder and its missing parents, each with mode 0700.
tessary::Status MakeOwnFolders(const std::string& path);

// Builds the node, serves the desktop channel on `in` and writes its lines
// to `out` until the input ends. No error when the input ended; else the
// error that stopped it.
tessary::Status Run(const Context& ctx, int in, int out, const Config& cfg, Factories parts = DefaultFactories(),
                    Options options = {});

}  // namespace tessary::node
