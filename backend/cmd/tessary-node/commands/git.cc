// git.exec: one git process in a job, its standard input fed while both
// outputs are drained in the same poll loop, so neither side can stall on a
// full pipe however much git reads or writes.
#include "backend/cmd/tessary-node/commands/git.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "backend/cmd/tessary-node/grants/errors.h"
#include "backend/internal/domain/errors.h"
#include "backend/pkg/errors/strcat.h"
#include "backend/pkg/headbuf/headbuf.h"
#include "backend/platform/io.h"
#include "backend/platform/process.h"

namespace tessary::node {
namespace {

constexpr size_t kReadChunk = 64 * 1024;

void SetNonBlocking(const platform::Fd& fd) {
  int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK);
}

// A write that turns a closed reader into EPIPE without a SIGPIPE for the
// whole node: the signal is blocked for this thread and a pending one taken
// back before unblocking.
ssize_t WriteNoSignal(int fd, const char* data, size_t size) {
  sigset_t pipe_set, old;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  ssize_t n = ::write(fd, data, size);
  int saved = errno;
  if (n < 0 && errno == EPIPE) {
    timespec zero{};
    while (::sigtimedwait(&pipe_set, nullptr, &zero) == SIGPIPE) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = saved;
  return n;
}

// Reads what is there; false at end of file or on an error.
bool Drain(const platform::Fd& fd, headbuf::Buffer& into, char* buf) {
  for (;;) {
    auto n = platform::ReadSome(fd.get(), std::span(buf, kReadChunk));
    if (!n) {
      const auto* e = n.error().As<SystemError>();
      return e != nullptr && e->code == EAGAIN;  // nothing more for now
    }
    if (*n == 0) return false;
    into.Write(std::string_view(buf, *n));
  }
}

std::string ParentFolder(std::string_view folder) {
  size_t slash = folder.find_last_of('/');
  if (slash == std::string_view::npos) return std::string(folder);
  if (slash == 0) return "/";
  return std::string(folder.substr(0, slash));
}

}  // namespace

std::chrono::milliseconds GitTimeout(int64_t timeout_ms, const GitOptions& opts) {
  if (timeout_ms <= 0) return opts.default_timeout;
  return std::min(std::chrono::milliseconds(timeout_ms), opts.max_timeout);
}

int64_t GitOutputLimit(int64_t output_limit, const GitOptions& opts) {
  if (output_limit <= 0) return opts.default_output;
  return std::min(output_limit, opts.max_output);
}

EnvList GitEnv(const EnvList& vars, const std::map<std::string, std::string>& request, std::string_view folder) {
  std::map<std::string, std::string> merged = request;
  merged[std::string(kGitTerminalPrompt)] = "0";
  merged[std::string(kGcmInteractive)] = "never";
  merged[std::string(kLcMessages)] = "C";
  merged[std::string(kGitCeiling)] = ParentFolder(folder);
  EnvList out = MergeEnv(vars, merged);
  std::erase_if(out, [](const std::string& e) { return std::string_view(e).substr(0, e.find('=')) == "LC_ALL"; });
  return out;
}

Result<worksync::v1::GitExecResponse> RunGit(const Context& ctx, Grants& roots, const VarsFunc& vars_fn,
                                             const worksync::v1::GitExecRequest& req, const GitOptions& opts) {
  if (req.args().empty()) return Fail(domain::InvalidInput());

  auto work = roots.OpenWorkingFolder(req.root(), kMsgRepoRootIsFile);
  if (!work) return Fail(work.error());
  platform::Fd dir = std::move(work->fd);
  const std::string folder = std::move(work->path);

  std::optional<EnvList> vars = vars_fn ? vars_fn(ctx) : std::nullopt;
  if (!vars) return Fail(ctx.Err().value_or(Canceled()));
  const std::string git = FindProgram(PathFolders(*vars), "git", *vars);
  if (git.empty()) return Fail(Error::New(std::string(kGitNotOnPath)));

  auto [tctx, cancel] = Context::WithTimeout(ctx, GitTimeout(req.timeout_ms(), opts));

  auto in = platform::MakePipe();
  if (!in) return Fail(in.error());
  auto out = platform::MakePipe();
  if (!out) return Fail(out.error());
  auto err = platform::MakePipe();
  if (!err) return Fail(err.error());

  platform::SpawnOptions spawn;
  spawn.argv.reserve(static_cast<size_t>(req.args_size()) + 1);
  spawn.argv.push_back(git);
  for (const auto& a : req.args()) spawn.argv.push_back(a);
  spawn.env = GitEnv(*vars, std::map<std::string, std::string>(req.env().begin(), req.env().end()), folder);
  spawn.dir = &dir;
  spawn.stdin_fd = &in->read;
  spawn.stdout_fd = &out->write;
  spawn.stderr_fd = &err->write;
  auto started = platform::Job::Start(spawn);
  if (!started) return Fail(started.error());
  // Only the child keeps these ends; ours would hide its end of output.
  in->read.reset();
  out->write.reset();
  err->write.reset();
  platform::Job& job = started->job;
  platform::Process& process = started->process;

  headbuf::Buffer stdout_buf, stderr_buf;
  stdout_buf.Limit = GitOutputLimit(req.output_limit(), opts);
  stderr_buf.Limit = opts.stderr_limit;

  SetNonBlocking(in->write);
  SetNonBlocking(out->read);
  SetNonBlocking(err->read);
  const std::string& input = req.stdin();
  size_t written = 0;
  if (input.empty()) in->write.reset();

  platform::Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) return Fail(SystemError{"eventfd", "", errno}.ToError());
  AfterFuncHandle on_end = tctx.AfterFunc([fd = wake.get()] {
    uint64_t one = 1;
    ssize_t unused = ::write(fd, &one, sizeof one);
    (void)unused;
  });

  std::string buf(kReadChunk, '\0');
  bool out_open = true, err_open = true, exited = false, killed = false;
  std::chrono::steady_clock::time_point exited_at;
  while (out_open || err_open || !exited) {
    if (exited && std::chrono::steady_clock::now() - exited_at >= opts.pipe_wait) break;
    pollfd p[5];
    int n = 0, i_out = -1, i_err = -1, i_in = -1, i_pid = -1, i_wake = -1;
    if (out_open) i_out = n, p[n++] = {out->read.get(), POLLIN, 0};
    if (err_open) i_err = n, p[n++] = {err->read.get(), POLLIN, 0};
    if (in->write) i_in = n, p[n++] = {in->write.get(), POLLOUT, 0};
    if (!exited) i_pid = n, p[n++] = {process.PidFd(), POLLIN, 0};
    if (!killed) i_wake = n, p[n++] = {wake.get(), POLLIN, 0};
    int timeout = -1;
    if (exited) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(opts.pipe_wait -
                                                                        (std::chrono::steady_clock::now() - exited_at));
      timeout = static_cast<int>(std::max<long long>(left.count(), 0) + 1);
    }
    int rc = ::poll(p, static_cast<nfds_t>(n), timeout);
    if (rc < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (i_out >= 0 && p[i_out].revents != 0) out_open = Drain(out->read, stdout_buf, buf.data());
    if (i_err >= 0 && p[i_err].revents != 0) err_open = Drain(err->read, stderr_buf, buf.data());
    if (i_in >= 0 && p[i_in].revents != 0) {
      if (p[i_in].revents & (POLLERR | POLLHUP)) {
        in->write.reset();
      } else {
        ssize_t w = WriteNoSignal(in->write.get(), input.data() + written, std::min(input.size() - written, kReadChunk));
        if (w > 0) written += static_cast<size_t>(w);
        else if (w < 0 && errno != EAGAIN && errno != EINTR) in->write.reset();
        if (written >= input.size()) in->write.reset();
      }
    }
    if (i_pid >= 0 && p[i_pid].revents != 0) {
      exited = true;
      exited_at = std::chrono::steady_clock::now();
      // Nobody reads what git no longer takes.
      in->write.reset();
    }
    if (i_wake >= 0 && p[i_wake].revents != 0) {
      // Time-out or cancel: the whole job goes; the loop then collects the
      // end and what output there was.
      killed = true;
      job.Kill();
    }
  }
  if (!exited) job.Kill();
  auto status = process.Wait(Context::Background());
  job.Close();

  worksync::v1::GitExecResponse resp;
  resp.set_stdout(stdout_buf.String());
  resp.set_stderr(stderr_buf.String());
  resp.set_truncated(stdout_buf.Truncated());
  const bool timed_out = tctx.Done() && tctx.Err() && tctx.Err()->Is(DeadlineExceeded());
  resp.set_timed_out(timed_out);
  if (status) {
    resp.set_exit_code(status->code);
  } else if (timed_out) {
    resp.set_exit_code(-1);
  } else {
    return Fail(status.error());
  }
  return resp;
}

}  // namespace tessary::node
