// The node state: its locks, the credential store of the run, the log.
#include "desktop/supervisor/node_state.h"

#include "backend/platform/io.h"
#include "desktop/shell/logging.h"

namespace tessary::desktop::supervisor {

void log_error(std::string_view message) { shell::LoggerFor(kLogTarget)->error("{}", message); }

void wait_node_child(const NodeProcess& process) { (void)process.process.Wait(Context::Background()); }

Result<platform::CredentialStore*> Keychain::Store() {
  std::call_once(once_, [&] {
    auto opened = open_ ? open_() : platform::OpenSecretServiceStore();
    if (opened) store_ = std::move(*opened);
    else failure_ = opened.error();
  });
  if (failure_) return Fail(*failure_);
  return store_.get();
}

void ThreadCount::Enter() {
  std::lock_guard g(mu_);
  ++count_;
}

void ThreadCount::Leave() {
  {
    std::lock_guard g(mu_);
    --count_;
  }
  cv_.notify_all();
}

bool ThreadCount::WaitForAtMost(int n, std::chrono::milliseconds patience) {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, patience, [&] { return count_ <= n; });
}

Node::Node(NodePaths paths_in, std::string account, NodeOptions options_in)
    : paths(std::move(paths_in)),
      options(std::move(options_in)),
      signed_in_account(std::move(account)),
      keychain(options.open_keychain) {}

Status Node::write_line(std::string_view line) {
  return child.With([&](std::optional<NodeChild>& c) -> Status {
    if (!c) return Fail(std::string(kNoChildText));
    return tessary::platform::WriteAll(c->stdin_writer.get(), line);
  });
}

std::optional<int> Node::child_pid() {
  return child.With([](std::optional<NodeChild>& c) -> std::optional<int> {
    if (!c) return std::nullopt;
    return c->process.process.Pid();
  });
}

}  // namespace tessary::desktop::supervisor
