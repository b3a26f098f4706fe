// RunAndWait on posix_spawn (vfork and execve underneath: no copy of tqx's
// memory, and exec errors come back as the spawn's result).
#include "backend/cmd/tqx/spawn.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <string_view>

namespace tessary::tqx {

namespace {

constexpr int kSignalExitBase = 128;

bool HoldsNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// Ignores a signal for the lifetime of the object and restores it after.
class IgnoreSignal {
 public:
  explicit IgnoreSignal(int sig) : sig_(sig) {
    struct sigaction ign {};
    ign.sa_handler = SIG_IGN;
    sigemptyset(&ign.sa_mask);
    ok_ = sigaction(sig, &ign, &old_) == 0;
  }
  ~IgnoreSignal() {
    if (ok_) sigaction(sig_, &old_, nullptr);
  }
  IgnoreSignal(const IgnoreSignal&) = delete;
  IgnoreSignal& operator=(const IgnoreSignal&) = delete;

  // Whether the signal was at its default before.
  bool WasDefault() const { return ok_ && old_.sa_handler == SIG_DFL && !(old_.sa_flags & SA_SIGINFO); }

 private:
  int sig_;
  bool ok_ = false;
  struct sigaction old_ {};
};

class SpawnAttr {
 public:
  SpawnAttr() { ok_ = posix_spawnattr_init(&attr_) == 0; }
  ~SpawnAttr() {
    if (ok_) posix_spawnattr_destroy(&attr_);
  }
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;
  bool ok() const { return ok_; }
  posix_spawnattr_t* get() { return &attr_; }

 private:
  posix_spawnattr_t attr_;
  bool ok_;
};

}  // namespace

Result<int> RunAndWait(const std::string& path, const std::vector<std::string>& args,
                       const std::vector<std::string>& env) {
  // A NUL would silently cut a C string short and run something else.
  if (HoldsNul(path)) return Fail("start the runtime's python: its path holds a NUL byte");
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  envp.reserve(env.size() + 1);
  for (const auto& e : env) {
    if (HoldsNul(e)) return Fail("start " + path + ": an environment entry holds a NUL byte");
    envp.push_back(const_cast<char*>(e.c_str()));
  }
  envp.push_back(nullptr);

  // Ignored before the start, so an interrupt in between cannot end tqx
  // while the child lives on.
  IgnoreSignal keep_int(SIGINT), keep_quit(SIGQUIT);

  SpawnAttr attr;
  if (!attr.ok()) return Fail(SystemError{"start", path, ENOMEM}.ToError());
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  if (keep_int.WasDefault()) sigaddset(&defaults, SIGINT);
  if (keep_quit.WasDefault()) sigaddset(&defaults, SIGQUIT);
  sigset_t no_mask;
  sigemptyset(&no_mask);
  posix_spawnattr_setsigdefault(attr.get(), &defaults);
  posix_spawnattr_setsigmask(attr.get(), &no_mask);
  posix_spawnattr_setflags(attr.get(), POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  pid_t pid = 0;
  int rc = posix_spawn(&pid, path.c_str(), nullptr, attr.get(), argv.data(), envp.data());
  if (rc != 0) return Fail(SystemError{"start", path, rc}.ToError());

  int status = 0;
  for (;;) {
    pid_t got = ::waitpid(pid, &status, 0);
    if (got == pid) break;
    if (got < 0 && errno == EINTR) continue;
    return Fail(SystemError{"wait for", path, errno}.ToError());
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return kSignalExitBase + WTERMSIG(status);
  return Fail("wait for " + path + ": the child neither exited nor was killed");
}

}  // namespace tessary::tqx
