// The commands' environment: the first read at start, the lazy refresh when
// a read grows old or the runtime changed, and the hello that reports a
// changed environment on the open connection.
#include <google/protobuf/util/message_differencer.h>

#include "backend/cmd/tessary-node/node.h"

namespace tessary::node {

void Node::readFirstEnvironment(const Context& ctx) {
  std::string runtimeDir = runtime != nullptr ? runtime->current() : std::string();
  env.store(readEnvironment(ctx, temp, runtimeDir, nullptr, options.env));
  envRead.Fire();
}

std::shared_ptr<const node::environment> Node::environment(const Context& ctx) {
  if (!envRead.Wait(ctx)) return nullptr;
  auto current = env.load();
  std::string runtimeDir = runtime != nullptr ? runtime->current() : std::string();
  bool stale = current == nullptr || std::chrono::system_clock::now() - current->readAt > options.envMaxAge ||
               current->runtimeDir != runtimeDir;
  bool idle = false;
  if (stale && envReading.compare_exchange_strong(idle, true)) {
    std::lock_guard g(envTaskMu);
    if (envTask.joinable()) envTask.join();  // the last re-read, already past its end
    auto [task, cancel] = Context::WithCancel(Context::WithoutCancel(ctx));
    envTaskCancel = cancel;
    envTask = std::jthread([this, task = task, current] { rereadEnvironment(task, current); });
  }
  return current;
}

void Node::rereadEnvironment(const Context& ctx, std::shared_ptr<const node::environment> previous) {
  struct Done {
    std::atomic<bool>& reading;
    ~Done() { reading.store(false); }
  } done{envReading};
  std::string runtimeDir = runtime != nullptr ? runtime->current() : std::string();
  auto fresh = readEnvironment(ctx, temp, runtimeDir, previous, options.env);
  env.store(fresh);
  if (ctx.Done()) return;
  if (previous != nullptr && google::protobuf::util::MessageDifferencer::Equals(previous->info, fresh->info)) return;
  if (link != nullptr) link->rehello(ctx);
}

void Node::stopEnvironment() {
  std::lock_guard g(envTaskMu);
  if (!envTask.joinable()) return;
  envTaskCancel();
  envTask.join();
}

}  // namespace tessary::node
