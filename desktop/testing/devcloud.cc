// The devcloud child.
#include "desktop/testing/devcloud.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "backend/pkg/context/context.h"
#include "backend/pkg/errors/strcat.h"
#include "desktop/testing/display.h"

namespace tessary::desktop::testing {

namespace tp = tessary::platform;

std::string DevcloudBinary() { return TESSARY_TEST_DEVCLOUD_BINARY; }
std::string DesktopBinary() { return TESSARY_TEST_DESKTOP_BINARY; }

Result<std::unique_ptr<TestCloud>> TestCloud::Start(const std::string& log_path, const std::string& listen) {
  int log_fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (log_fd < 0) return Fail(StrCat("open ", log_path, ": ", SystemError::Describe(errno)));
  tp::Fd log(log_fd);
  auto in = tp::MakePipe();
  if (!in) return Fail(in.error());
  auto out = tp::MakePipe();
  if (!out) return Fail(out.error());
  tp::SpawnOptions spawn;
  spawn.argv = {DevcloudBinary(), "-listen", listen};
  spawn.env = {"PATH=/usr/bin:/bin"};
  spawn.stdin_fd = &in->read;
  spawn.stdout_fd = &out->write;
  spawn.stderr_fd = &log;
  auto process = tp::Spawn(spawn);
  if (!process) return Fail(process.error());
  out->write.reset();
  std::unique_ptr<TestCloud> cloud(new TestCloud());
  cloud->process_ = std::move(*process);
  cloud->input_ = std::move(in->write);
  // Its first line is its origin, once it listens.
  auto line = ReadLineUntil(out->read, std::chrono::steady_clock::now() + std::chrono::seconds(30),
                            StrCat("tessary-devcloud's origin (see ", log_path, ")"));
  if (!line) return Fail(line.error());
  cloud->origin_ = *line;
  return cloud;
}

TestCloud::~TestCloud() {
  if (!process_) return;
  (void)process_.Signal(SIGTERM);
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(10));
  if (!process_.Wait(ctx)) (void)process_.Signal(SIGKILL);
}

Result<int> FreePort() {
  tp::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    return Fail(StrCat("a free port: ", SystemError::Describe(errno)));
  return ntohs(addr.sin_port);
}

}  // namespace tessary::desktop::testing
