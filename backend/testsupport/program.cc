// The program runner: its three standard streams are memory files, so no
// pipe can fill up and no reader thread is needed.
#include "backend/testsupport/program.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <span>

#include "backend/pkg/errors/strcat.h"
#include "backend/platform/io.h"
#include "backend/platform/process.h"

extern char** environ;

namespace tessary::testsupport {

namespace {

Result<platform::Fd> MemoryFile(const char* name) {
  int fd = ::memfd_create(name, MFD_CLOEXEC);
  if (fd < 0) return Fail(SystemError{"memfd_create", name, errno}.ToError());
  return platform::Fd(fd);
}

Result<std::string> Contents(const platform::Fd& fd) {
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    auto n = platform::PreadFull(fd.get(), buf, static_cast<int64_t>(out.size()));
    if (!n) return Fail(n.error());
    out.append(buf, *n);
    if (*n < sizeof buf) return out;
  }
}

}  // namespace

Result<Ran> RunProgram(const ProgramRun& run) {
  auto in = MemoryFile("stdin");
  auto out = MemoryFile("stdout");
  auto err = MemoryFile("stderr");
  for (auto* f : {&in, &out, &err})
    if (!*f) return Fail(f->error());
  if (auto w = platform::WriteAll(in->get(), run.input); !w) return Fail(w.error());
  if (::lseek(in->get(), 0, SEEK_SET) != 0) return Fail(SystemError{"seek", "stdin", errno}.ToError());
  platform::Fd dir;
  if (!run.dir.empty()) {
    int fd = ::open(run.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return Fail(SystemError{"open", run.dir, errno}.ToError());
    dir.reset(fd);
  }
  platform::SpawnOptions so;
  so.argv = run.argv;
  so.env = run.env;
  so.dir = dir ? &dir : nullptr;
  so.stdin_fd = &*in;
  so.stdout_fd = &*out;
  so.stderr_fd = &*err;
  auto process = platform::Spawn(so);
  if (!process) return Fail(process.error());
  auto status = process->Wait(Context::Background());
  if (!status) return Fail(status.error());
  Ran ran;
  ran.code = status->code;
  ran.signal = status->signal;
  auto o = Contents(*out);
  if (!o) return Fail(o.error());
  auto e = Contents(*err);
  if (!e) return Fail(e.error());
  ran.out = std::move(*o);
  ran.err = std::move(*e);
  return ran;
}

std::vector<std::string> OwnEnvironment() {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

Result<std::string> FindProgram(std::string_view name) {
  const char* path = ::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "/usr/bin:/bin";
  while (!dirs.empty()) {
    const size_t colon = dirs.find(':');
    const std::string_view dir = dirs.substr(0, colon);
    dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
    if (dir.empty()) continue;
    std::string candidate = StrCat(dir, "/", name);
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return Fail(StrCat(name, " is not on the PATH (scripts/setup installs it)"));
}

}  // namespace tessary::testsupport
