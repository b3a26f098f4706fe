// The commands' environment: the first read at start, the lazy refresh when
// a read grows old or the runtime changed, and the hello that reports a
// changed environment on the open connection.
#include <google/protobuf/util/message_differencer.h>

#include "backend/cmd/tessary-node/node.h"

namespace tessary::node {

void Node::ReadFirstEnvironment(const Context& ctx) {
  std::string runtime_dir = runtime != nullptr ? runtime->Current() : std::string();
  env.store(ReadEnvironment(ctx, temp, runtime_dir, nullptr, options.env));
  env_read.Fire();
}

std::shared_ptr<const node::Environment> Node::CurrentEnvironment(const Context& ctx) {
  if (!env_read.Wait(ctx)) return nullptr;
  auto current = env.load();
  std::string runtime_dir = runtime != nullptr ? runtime->Current() : std::string();
  bool stale = current == nullptr || std::chrono::system_clock::now() - current->read_at > options.env_max_age ||
               current->runtime_dir != runtime_dir;
  bool idle = false;
  if (stale && env_reading.compare_exchange_strong(idle, true)) {
    std::lock_guard g(env_task_mu);
    if (env_task.joinable()) env_task.join();  // the last re-read, already past its end
    auto [task, cancel] = Context::WithCancel(Context::WithoutCancel(ctx));
    env_task_cancel = cancel;
    env_task = std::jthread([this, task = task, current] { RereadEnvironment(task, current); });
  }
  return current;
}

void Node::RereadEnvironment(const Context& ctx, std::shared_ptr<const node::Environment> previous) {
  struct Done {
    std::atomic<bool>& reading;
    ~Done() { reading.store(false); }
  } done{env_reading};
  std::string runtime_dir = runtime != nullptr ? runtime->Current() : std::string();
  auto fresh = ReadEnvironment(ctx, temp, runtime_dir, previous, options.env);
  env.store(fresh);
  if (ctx.Done()) return;
  if (previous != nullptr && google::protobuf::util::MessageDifferencer::Equals(previous->info, fresh->info)) return;
  if (link != nullptr) link->Rehello(ctx);
}

std::map<std::string, std::string> Node::ToolVariables(const std::vector<std::string>& vars) {
  return tools != nullptr ? tools->Env(vars) : std::map<std::string, std::string>();
}

void Node::StopEnvironment() {
  std::lock_guard g(env_task_mu);
  if (!env_task.joinable()) return;
  env_task_cancel();
  env_task.join();
}

}  // namespace tessary::node
