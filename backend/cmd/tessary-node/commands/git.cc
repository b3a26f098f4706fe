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
    ssize_t n = ::read(fd.get(), buf, kReadChunk);
    if (n > 0) {
      into.Write(std::string_view(buf, static_cast<size_t>(n)));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return true;
    return false;
  }
}

std::string ParentFolder(std::string_view folder) {
  size_t slash = folder.find_last_of('/');
  if (slash == std::string_view::npos) return std::string(folder);
  if (slash == 0) return "/";
  return std::string(folder.substr(0, slash));
}

std::string JoinRel(std::string_view root, std::string_view rel) {
  if (rel.empty() || rel == ".") return std::string(root);
  std::string out(root);
  if (out.empty() || out.back() != '/') out += '/';
  out += rel;
  return out;
}

}  // namespace

std::chrono::milliseconds gitTimeout(int64_t timeoutMs, const GitOptions& opts) {
  if (timeoutMs <= 0) return opts.defaultTimeout;
  return std::min(std::chrono::milliseconds(timeoutMs), opts.maxTimeout);
}

int64_t gitOutputLimit(int64_t outputLimit, const GitOptions& opts) {
  if (outputLimit <= 0) return opts.defaultOutput;
  return std::min(outputLimit, opts.maxOutput);
}

EnvList gitEnv(const EnvList& vars, const std::map<std::string, std::string>& request, std::string_view folder) {
  std::map<std::string, std::string> merged = request;
  merged[std::string(kGitTerminalPrompt)] = "0";
  merged[std::string(kGcmInteractive)] = "never";
  merged[std::string(kLcMessages)] = "C";
  merged[std::string(kGitCeiling)] = ParentFolder(folder);
  EnvList out = mergeEnv(vars, merged);
  std::erase_if(out, [](const std::string& e) { return std::string_view(e).substr(0, e.find('=')) == "LC_ALL"; });
  return out;
}

Result<worksync::v1::GitExecResponse> runGit(const Context& ctx, grants& roots, const VarsFunc& varsFn,
                                             const worksync::v1::GitExecRequest& req, const GitOptions& opts) {
  if (req.args().empty()) return Fail(domain::InvalidInput());

  platform::Fd dir;
  std::string folder;
  {
    auto resolved = roots.resolveReading(req.root());
    if (!resolved) return Fail(resolved.error());
    auto info = resolved->folder.Stat(resolved->rel);
    if (!info) return Fail(classify(info.error()));
    if (!info->IsDir()) return Fail(FileError(kCodeNotDir, kMsgRepoRootIsFile));
    // git starts in the folder through this descriptor, so a link swapped
    // in after the check cannot move it outside the grant.
    auto opened = resolved->folder.OpenFolder(resolved->rel);
    if (!opened) return Fail(classify(opened.error()));
    dir = std::move(*opened);
    folder = JoinRel(resolved->folder.Path(), resolved->rel);
  }

  std::optional<EnvList> vars = varsFn ? varsFn(ctx) : std::nullopt;
  if (!vars) return Fail(ctx.Err().value_or(Canceled()));
  const std::string git = findProgram(pathFolders(*vars), "git", *vars);
  if (git.empty()) return Fail(Error::New(std::string(kGitNotOnPath)));

  auto [tctx, cancel] = Context::WithTimeout(ctx, gitTimeout(req.timeout_ms(), opts));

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
  spawn.env = gitEnv(*vars, std::map<std::string, std::string>(req.env().begin(), req.env().end()), folder);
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

  headbuf::Buffer stdoutBuf, stderrBuf;
  stdoutBuf.Limit = gitOutputLimit(req.output_limit(), opts);
  stderrBuf.Limit = opts.stderrLimit;

  SetNonBlocking(in->write);
  SetNonBlocking(out->read);
  SetNonBlocking(err->read);
  const std::string& input = req.stdin();
  size_t written = 0;
  if (input.empty()) in->write.reset();

  platform::Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) return Fail(SystemError{"eventfd", "", errno}.ToError());
  AfterFuncHandle onEnd = tctx.AfterFunc([fd = wake.get()] {
    uint64_t one = 1;
    ssize_t unused = ::write(fd, &one, sizeof one);
    (void)unused;
  });

  std::string buf(kReadChunk, '\0');
  bool outOpen = true, errOpen = true, exited = false, killed = false;
  std::chrono::steady_clock::time_point exitedAt;
  while (outOpen || errOpen || !exited) {
    if (exited && std::chrono::steady_clock::now() - exitedAt >= opts.pipeWait) break;
    pollfd p[5];
    int n = 0, iOut = -1, iErr = -1, iIn = -1, iPid = -1, iWake = -1;
    if (outOpen) iOut = n, p[n++] = {out->read.get(), POLLIN, 0};
    if (errOpen) iErr = n, p[n++] = {err->read.get(), POLLIN, 0};
    if (in->write) iIn = n, p[n++] = {in->write.get(), POLLOUT, 0};
    if (!exited) iPid = n, p[n++] = {process.PidFd(), POLLIN, 0};
    if (!killed) iWake = n, p[n++] = {wake.get(), POLLIN, 0};
    int timeout = -1;
    if (exited) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(opts.pipeWait -
                                                                        (std::chrono::steady_clock::now() - exitedAt));
      timeout = static_cast<int>(std::max<long long>(left.count(), 0) + 1);
    }
    int rc = ::poll(p, static_cast<nfds_t>(n), timeout);
    if (rc < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (iOut >= 0 && p[iOut].revents != 0) outOpen = Drain(out->read, stdoutBuf, buf.data());
    if (iErr >= 0 && p[iErr].revents != 0) errOpen = Drain(err->read, stderrBuf, buf.data());
    if (iIn >= 0 && p[iIn].revents != 0) {
      if (p[iIn].revents & (POLLERR | POLLHUP)) {
        in->write.reset();
      } else {
        ssize_t w = WriteNoSignal(in->write.get(), input.data() + written, std::min(input.size() - written, kReadChunk));
        if (w > 0) written += static_cast<size_t>(w);
        else if (w < 0 && errno != EAGAIN && errno != EINTR) in->write.reset();
        if (written >= input.size()) in->write.reset();
      }
    }
    if (iPid >= 0 && p[iPid].revents != 0) {
      exited = true;
      exitedAt = std::chrono::steady_clock::now();
      // Nobody reads what git no longer takes.
      in->write.reset();
    }
    if (iWake >= 0 && p[iWake].revents != 0) {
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
  resp.set_stdout(stdoutBuf.String());
  resp.set_stderr(stderrBuf.String());
  resp.set_truncated(stdoutBuf.Truncated());
  const bool timedOut = tctx.Done() && tctx.Err() && tctx.Err()->Is(DeadlineExceeded());
  resp.set_timed_out(timedOut);
  if (status) {
    resp.set_exit_code(status->code);
  } else if (timedOut) {
    resp.set_exit_code(-1);
  } else {
    return Fail(status.error());
  }
  return resp;
}

}  // namespace tessary::node
