// The desktop program's state of its node child, shared by the supervisor's
// two threads, the desktop channel requests, the device credentials and the
// `computer_` commands: the node's paths, the slot of the running child, the
// requests that wait for an answer, the signed-in account, the credential
// cache, the last proxy sent and the stopping flag.
//
// start_node (node.h) creates the one Node of a run and keeps it as managed
// application state; it lives until the program ends. Fixed after creation:
// the server URL and the paths (no lock). Every other field has a lock of
// its own (Locked<T>) or is atomic, and each lock guards that one field. No
// code holds two of these locks at once, except the proxy watcher: the
// last-proxy lock first, then the child-slot lock; nothing takes the
// last-proxy lock while it holds the child-slot lock, and the pending
// table's lock is never held while a line is written to the child.
//
// Every line written to a published child is written whole, with one
// write-all call, under the child-slot lock (write_line), so lines of
// concurrent writers never interleave.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/pkg/errors/errors.h"
#include "backend/platform/process.h"
#include "desktop/framework/core/json.h"
#include "desktop/framework/core/pool.h"
#include "desktop/framework/core/scheduler.h"
#include "desktop/platform/credential_store.h"

namespace tessary::desktop::supervisor {

// The log target of everything the supervisor logs.
inline constexpr std::string_view kLogTarget = "app_lib::node";
// Logs an error record with the supervisor's target. Never logs a secret:
// callers pass texts of failures, never tokens or the credential map.
void log_error(std::string_view message);

// One field and the lock that guards it.
template <class T>
class Locked {
 public:
  Locked() = default;
  explicit Locked(T value) : value_(std::move(value)) {}
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

  // Runs `f` on the value under the lock and gives what it returns.
  template <class F>
  decltype(auto) With(F&& f) {
    std::lock_guard g(mu_);
    return std::forward<F>(f)(value_);
  }
  T Get() const {
    std::lock_guard g(mu_);
    return value_;
  }
  void Set(T value) {
    std::lock_guard g(mu_);
    value_ = std::move(value);
  }
  T Take() {
    std::lock_guard g(mu_);
    return std::exchange(value_, T());
  }

 private:
  mutable std::mutex mu_;  // guards value_
  T value_ = {};
};

// How a node child was started: the ordinary way, or (when the program runs
// as a package) broken away from the package's process tree. Linux has no
// package containers, so both starts take the one spawn path; the kind only
// records which branch chose it.
enum class StartKind { kSpawned, kPackaged };

// The process of a node child.
struct NodeProcess {
  StartKind kind = StartKind::kSpawned;
  tessary::platform::Process process;
};

// Waits until the process ends; its result is ignored by every caller.
void wait_node_child(const NodeProcess& process);

// The running child as the child slot holds it. `stdin_writer` is the write
// end of the child's standard input: no buffering of its own, every line
// written with one write-all call; dropping it ends the node (it stops when
// its input ends). A NodeChild is dropped only after its process has been
// waited for (end_child, supervisor.h), so dropping one never ends a process
// by force; one still in the slot when the Node goes (a program that never
// called stop_node) is killed and reaped by its Process.
struct NodeChild {
  NodeProcess process;
  tessary::platform::Fd stdin_writer;
};

// The answer the node gave a request: its `result` (null when it had none),
// or its `error` as it came (normally an error object; any JSON value,
// null included), or an error object the desktop made (node_request.h).
using NodeReply = std::expected<framework::Json, framework::Json>;

// Device tokens by account id; the secret of the credential entry. The map
// keeps its keys in ascending byte order, as the secret is written.
using DeviceCredentials = std::map<std::string, std::string, std::less<>>;

// The credential store of the run: set up on the first operation on the
// entry (or the first check that pairing makes), once; a set-up that fails
// stays failed for the rest of the run, and every operation then fails with
// that failure.
class Keychain {
 public:
  using Opener = std::function<Result<std::unique_ptr<platform::CredentialStore>>()>;
  explicit Keychain(Opener open) : open_(std::move(open)) {}
  Result<platform::CredentialStore*> Store();

 private:
  Opener open_;
  std::once_flag once_;
  std::unique_ptr<platform::CredentialStore> store_;
  std::optional<Error> failure_;
};

// Durations, limits and the seams tests use. The defaults are the program's.
struct NodeOptions {
  // Pause after a child ended or failed to start, before the next start.
  framework::Scheduler::Duration restart_delay = std::chrono::seconds(3);
  // How often the proxy watcher looks at the system proxy.
  framework::Scheduler::Duration proxy_interval = std::chrono::seconds(15);
  // How long a child whose input was closed may take to end before it is
  // killed (stop_node, and the supervisor after a child's output ended).
  std::chrono::milliseconds stop_deadline{5000};
  // node.log is moved to old.log before a start once it is larger than this.
  uint64_t log_rotate_above = 0x3FFFFF;
  // The buffer of the reader of the child's output (lines may be longer).
  size_t read_buffer_bytes = 8192;
  // The node program; empty: "tessary-node" beside our own executable.
  std::filesystem::path program = {};
  // The proxy text for a URL; empty: the system's (system_proxy_for_url).
  std::function<std::string(std::string_view url)> proxy_for_url = {};
  // Opens the credential store; empty: the Secret Service.
  Keychain::Opener open_keychain = {};
  // NAME=value entries added to the environment the child inherits.
  std::vector<std::string> child_environment = {};
};

// Where the node's files are; fixed for the run.
struct NodePaths {
  // The site origin: the node's --server, the proxy lookup's URL, the
  // credential entry's user.
  std::string server_url = {};
  std::filesystem::path program = {};
  std::filesystem::path data_dir = {};   // --data
  std::filesystem::path cache_dir = {};  // --cache
  std::filesystem::path log_path = {};   // node.log, the child's standard error
  std::filesystem::path account_file = {};
  StartKind start_kind = StartKind::kSpawned;
};

// Counts the supervisor's threads, so a test can wait until they are gone.
class ThreadCount {
 public:
  void Enter();
  void Leave();
  // True once at most `n` threads are left; false when more still run
  // after `patience`.
  bool WaitForAtMost(int n, std::chrono::milliseconds patience);
  bool WaitForNone(std::chrono::milliseconds patience) { return WaitForAtMost(0, patience); }

 private:
  std::mutex mu_;  // guards count_
  std::condition_variable cv_;
  int count_ = 0;
};

class Node {
 public:
  Node(NodePaths paths, std::string signed_in_account, NodeOptions options = {});
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  const NodePaths paths;
  const NodeOptions options;

  // The running child; empty while none runs. Only the supervisor puts a
  // child in; the supervisor and stop_node take it out.
  Locked<std::optional<NodeChild>> child;
  // Requests waiting for their answer, by id (node_request.h).
  Locked<std::map<uint64_t, framework::OneShotSender<NodeReply>>> pending;
  // The last request id taken; ids start at 1 and are never reused in a run.
  std::atomic<uint64_t> request_counter{0};
  // The signed-in account, empty when none (credentials.h).
  Locked<std::string> signed_in_account;
  // The credential map as last read from or written to the store.
  Locked<std::optional<DeviceCredentials>> credential_cache;
  // The text of the last failure to keep a new device token.
  Locked<std::optional<std::string>> keychain_failure;
  // The proxy text the running child was last told.
  Locked<std::string> last_proxy;
  // Set once by stop_node, never cleared.
  std::atomic<bool> stopping{false};

  Keychain keychain;
  ThreadCount threads;

  // Writes the whole line to the running child under the child-slot lock;
  // fails when no child runs or the write fails.
  Status write_line(std::string_view line);
  // The pid of the running child, for tests; nothing while none runs.
  std::optional<int> child_pid();
};

// The text of a write to an empty child slot.
inline constexpr std::string_view kNoChildText = "no node child runs";

}  // namespace tessary::desktop::supervisor
