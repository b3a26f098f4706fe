// The supervisor thread, the proxy watcher and the stop of a child.
#include "desktop/supervisor/supervisor.h"

#include <signal.h>

#include "backend/internal/protocol/desktopchannel/channel.h"
#include "backend/internal/protocol/desktopchannel/line_reader.h"
#include "backend/pkg/errors/strcat.h"
#include "backend/platform/io.h"
#include "backend/platform/root.h"
#include "desktop/platform/replace_file.h"
#include "desktop/supervisor/credentials.h"
#include "desktop/supervisor/node_request.h"
#include "desktop/supervisor/proxy.h"

namespace tessary::desktop::supervisor {
namespace {

namespace dc = desktopchannel;

// Marks a thread of the supervisor for as long as it runs.
class ThreadMark {
 public:
  explicit ThreadMark(ThreadCount& count) : count_(count) {}
  ~ThreadMark() { count_.Leave(); }
  ThreadMark(const ThreadMark&) = delete;
  ThreadMark& operator=(const ThreadMark&) = delete;

 private:
  ThreadCount& count_;
};

std::string ProxyFor(const Node& node) {
  const std::string& url = node.paths.server_url;
  return node.options.proxy_for_url ? node.options.proxy_for_url(url) : system_proxy_for_url(url);
}

// A child with its start lines written, not yet published, and the read end
// of its output.
struct Started {
  NodeChild child;
  tessary::platform::Fd output;
};

// node.log in its folder (made when missing), moved to old.log first when it
// grew past the limit; a failed look or move leaves it as it is.
Result<tessary::platform::Fd> OpenNodeLog(const Node& node) {
  const std::filesystem::path folder = node.paths.log_path.parent_path();
  if (auto made = platform::MakeDirs(folder.string()); !made) return Fail(made.error());
  auto root = tessary::platform::Root::Open(folder.string());
  if (!root) return Fail(root.error());
  const std::string name = node.paths.log_path.filename().string();
  if (auto info = root->Stat(name); info && static_cast<uint64_t>(info->size) > node.options.log_rotate_above)
    (void)root->Rename(name, kOldLogName);
  auto log = root->OpenFile(name, tessary::platform::kOpenWrite | tessary::platform::kOpenCreate | tessary::platform::kOpenAppend, 0600);
  if (!log) return Fail(log.error());
  return std::move(log->fd);
}

Result<Started> StartChild(Node& node, const std::string& proxy, const std::string& account_line) {
  auto log = OpenNodeLog(node);
  if (!log) return Fail(log.error());
  auto input = tessary::platform::MakePipe();
  if (!input) return Fail(input.error());
  auto output = tessary::platform::MakePipe();
  if (!output) return Fail(output.error());

  const NodePaths& p = node.paths;
  std::vector<std::string> env = tessary::platform::CurrentEnvironment();
  env.insert(env.end(), node.options.child_environment.begin(), node.options.child_environment.end());
  auto process = tessary::platform::Spawn({
      .argv = {p.program.string(), "--server", p.server_url, "--data", p.data_dir.string(), "--cache",
               p.cache_dir.string()},
      .env = std::move(env),
      .stdin_fd = &input->read,
      .stdout_fd = &output->write,
      .stderr_fd = &*log,
  });
  if (!process) return Fail(process.error());
  // Only the child keeps its ends, so each side sees the other's end.
  input->read.reset();
  output->write.reset();
  log->reset();

  Started started{NodeChild{NodeProcess{p.start_kind, std::move(*process)}, std::move(input->write)},
                  std::move(output->read)};
  Status written = tessary::platform::WriteAll(started.child.stdin_writer.get(), proxy_message(proxy));
  if (written) {
    node.last_proxy.Set(proxy);
    written = tessary::platform::WriteAll(started.child.stdin_writer.get(), account_line);
  }
  if (!written) {
    // The node ends when its input closes; it is reaped either way.
    end_child(std::move(started.child), node.options.stop_deadline);
    return Fail(written.error());
  }
  return started;
}

void HandleLine(framework::App& app, Node& node, std::string_view text) {
  auto line = dc::DecodeOutputLine(text);
  if (!line) return;
  if (line->event == dc::kCredentialEvent) {
    const dc::Credential credential = dc::ReadCredential(line->data);
    keep_device_credential(node, credential.account, credential.token);
  } else if (line->event == dc::kStatusEvent) {
    app.EmitAll(kStatusEventName, line->data);
  } else {
    hand_over(node, std::move(*line));
  }
}

// One attempt: a child started, served until its output ends, and stopped.
void RunAttempt(framework::App& app, Node& node) {
  const std::string account_line = dc::RequestLine(0, dc::kMethodAccount, account_params(node, false));
  const std::string proxy = ProxyFor(node);
  auto started = StartChild(node, proxy, account_line);
  if (!started) {
    log_error(StrCat(kStartFailed, started.error().Text()));
    return;
  }

  node.child.Set(std::move(started->child));
  if (node.stopping.load()) {
    // stop_node ran while this child was starting and found the slot empty:
    // this child is stopped here instead of being left to the program's end.
    if (auto crossed = node.child.Take()) end_child(std::move(*crossed), node.options.stop_deadline);
  }

  {
    dc::LineReader reader(started->output.get(), {.buffer_bytes = node.options.read_buffer_bytes,
                                                  .max_line_bytes = 0,
                                                  .utf8_only = true});
    for (;;) {
      auto line = reader.Next();
      if (!line || !*line) break;  // a read failure (a line not UTF-8 among them) or the end
      HandleLine(app, node, **line);
    }
  }
  started->output.reset();
  drain_pending(node);

  // The slot keeps its lock while the child ends, so a writer (or stop_node)
  // that comes meanwhile finds it empty only once the child is gone; the
  // wait is bounded by the stop deadline, as the output may have failed
  // while the child still runs.
  node.child.With([&](std::optional<NodeChild>& slot) {
    if (!slot) return;
    NodeChild ending = std::move(*slot);
    slot.reset();
    end_child(std::move(ending), node.options.stop_deadline);
  });
}

}  // namespace

ChildEnd end_child(NodeChild child, std::chrono::milliseconds deadline) {
  child.stdin_writer.reset();
  const NodeProcess& process = child.process;
  if (process.process.WaitUntil(std::chrono::steady_clock::now() + deadline)) return ChildEnd::kEnded;
  (void)process.process.Signal(SIGKILL);
  wait_node_child(process);
  return ChildEnd::kKilled;
}

ChildEnd stop_node_child(Node& node) {
  node.stopping.exchange(true);
  auto child = node.child.Take();
  if (!child) return ChildEnd::kNone;
  return end_child(std::move(*child), node.options.stop_deadline);
}

void supervise_node(std::shared_ptr<framework::App> app, std::shared_ptr<Node> node) {
  ThreadMark mark(node->threads);
  for (;;) {
    if (node->stopping.load()) return;
    RunAttempt(*app, *node);
    if (!node->stopping.load()) app->EmitAll(kStatusEventName, stopped_status());
    // Taken also when stopping: the thread ends at most one delay after its
    // last child. A scheduler stopped at teardown ends it at once.
    if (!app->scheduler().SleepFor(node->options.restart_delay)) return;
  }
}

void watch_proxy(std::shared_ptr<framework::App> app, std::shared_ptr<Node> node) {
  ThreadMark mark(node->threads);
  for (;;) {
    if (node->stopping.load()) return;
    if (!app->scheduler().SleepFor(node->options.proxy_interval)) return;
    const std::string proxy = ProxyFor(*node);
    node->last_proxy.With([&](std::string& last) {
      if (proxy == last) return;
      // A failed write is tried again on the next pass; with no child the
      // next start sends the proxy computed then.
      node->child.With([&](std::optional<NodeChild>& child) {
        if (child && tessary::platform::WriteAll(child->stdin_writer.get(), proxy_message(proxy))) last = proxy;
      });
    });
  }
}

}  // namespace tessary::desktop::supervisor
