// The instance lock, the hand-over socket and its messages.
#include "desktop/framework/gtk/single_instance.h"

#include <fcntl.h>
#include <glib-unix.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "backend/pkg/errors/strcat.h"
#include "desktop/framework/core/json.h"
#include "desktop/platform/replace_file.h"

namespace tessary::desktop::framework::gtk {

namespace {

Error Sys(std::string_view op, const std::string& path, int code = errno) {
  return SystemError{.op = std::string(op), .path = path, .code = code}.ToError();
}

// An owned descriptor, closed unless released.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// The folder, made when missing, as a folder of this user that nobody else
// may enter.
Status PrivateFolder(const std::filesystem::path& folder) {
  const std::string path = folder.string();
  if (auto made = platform::MakeDirs(path, 0700); !made) return made;
  Fd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.get() < 0) return Fail(Sys("open", path));
  struct stat st {};
  if (::fstat(dir.get(), &st) != 0) return Fail(Sys("stat", path));
  if (st.st_uid != ::geteuid()) return Fail(StrCat("the runtime folder ", path, " belongs to another user"));
  if ((st.st_mode & 077) != 0 && ::fchmod(dir.get(), 0700) != 0) return Fail(Sys("chmod", path));
  return {};
}

Result<sockaddr_un> SocketAddress(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return Fail(StrCat("the socket path ", path, " is too long"));
  path.copy(addr.sun_path, path.size());
  return addr;
}

enum class LockOutcome { kTaken, kHeldElsewhere };

Result<LockOutcome> TryLock(int fd, const std::string& path) {
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return LockOutcome::kTaken;
  if (errno == EWOULDBLOCK) return LockOutcome::kHeldElsewhere;
  return Fail(Sys("flock", path));
}

Result<int> Listen(const std::string& path) {
  auto addr = SocketAddress(path);
  if (!addr) return Fail(addr.error());
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Fail(Sys("unlink", path));
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.get() < 0) return Fail(Sys("socket", path));
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) return Fail(Sys("bind", path));
  if (::chmod(path.c_str(), 0600) != 0) return Fail(Sys("chmod", path));
  if (::listen(fd.get(), 16) != 0) return Fail(Sys("listen", path));
  return fd.release();
}

// Waits until `fd` is ready for `events` or `deadline` passes.
Status WaitFor(int fd, short events, std::chrono::steady_clock::time_point deadline, std::string_view what) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Fail(StrCat("timed out ", what));
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(Sys("poll", ""));
    if (n > 0) return {};
  }
}

// Sends the message to the running instance and waits until it has read it
// (it closes the connection).
Status Handover(int fd, const std::string& path, const std::string& text, std::chrono::milliseconds patience) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  std::string_view rest = text;
  while (!rest.empty()) {
    ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      if (auto w = WaitFor(fd, POLLOUT, deadline, "handing the command line over"); !w) return w;
      continue;
    }
    if (n < 0) return Fail(Sys("send", path));
    rest.remove_prefix(static_cast<size_t>(n));
  }
  if (::shutdown(fd, SHUT_WR) != 0) return Fail(Sys("shutdown", path));
  for (;;) {
    if (auto w = WaitFor(fd, POLLIN, deadline, "waiting for the running instance"); !w) return w;
    char buf[64];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n == 0) return {};
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) return Fail(Sys("recv", path));
  }
}

}  // namespace

std::string EncodeInstanceMessage(const InstanceMessage& m) {
  Json v = Json::object();
  v["argv"] = m.argv;
  v["cwd"] = m.cwd;
  return ToJsonText(v);
}

Result<InstanceMessage> DecodeInstanceMessage(std::string_view text) {
  auto v = ParseJson(text);
  if (!v) return Fail(v.error());
  auto bad = [] { return Fail(std::string("not a command line message")); };
  if (!v->is_object()) return bad();
  auto argv = v->find("argv");
  auto cwd = v->find("cwd");
  if (argv == v->end() || !argv->is_array() || cwd == v->end() || !cwd->is_string()) return bad();
  InstanceMessage m;
  for (const auto& a : *argv) {
    if (!a.is_string()) return bad();
    m.argv.push_back(a.get<std::string>());
  }
  m.cwd = cwd->get<std::string>();
  return m;
}

struct SingleInstance::Connection {
  SingleInstance* owner = nullptr;
  int fd = -1;
  unsigned source = 0;
  std::string buffer = {};
};

SingleInstance::SingleInstance(SingleInstanceOptions options, int lock_fd, int listen_fd, std::string socket_path)
    : options_(std::move(options)), lock_fd_(lock_fd), listen_fd_(listen_fd), socket_path_(std::move(socket_path)) {}

Result<std::unique_ptr<SingleInstance>> SingleInstance::Acquire(const SingleInstanceOptions& options,
                                                                const InstanceMessage& message) {
  if (auto folder = PrivateFolder(options.folder); !folder) return Fail(folder.error());
  const std::string lock_path = (options.folder / kInstanceLockName).string();
  const std::string socket_path = (options.folder / kInstanceSocketName).string();
  Fd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (lock.get() < 0) return Fail(Sys("open", lock_path));
  auto addr = SocketAddress(socket_path);
  if (!addr) return Fail(addr.error());

  const auto deadline = std::chrono::steady_clock::now() + options.connect_patience;
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    auto locked = TryLock(lock.get(), lock_path);
    if (!locked) return Fail(locked.error());
    if (*locked == LockOutcome::kTaken) {
      auto listener = Listen(socket_path);
      if (!listener) return Fail(listener.error());
      return std::unique_ptr<SingleInstance>(new SingleInstance(options, lock.release(), *listener, socket_path));
    }
    Fd conn(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (conn.get() < 0) return Fail(Sys("socket", socket_path));
    if (::connect(conn.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) == 0) {
      if (auto sent = Handover(conn.get(), socket_path, EncodeInstanceMessage(message), options.handover_patience);
          !sent)
        return Fail(sent.error());
      return std::unique_ptr<SingleInstance>();
    }
    // The running instance has taken the lock but listens only a moment
    // later, or it is ending and about to give the lock up: try both again.
    if (errno != ECONNREFUSED && errno != ENOENT && errno != EAGAIN) return Fail(Sys("connect", socket_path));
    if (std::chrono::steady_clock::now() >= deadline)
      return Fail(StrCat("another instance holds ", lock_path, " but does not answer on ", socket_path));
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

SingleInstance::~SingleInstance() {
  if (accept_source_ != 0) g_source_remove(accept_source_);
  for (auto& c : connections_) {
    g_source_remove(c->source);
    ::close(c->fd);
  }
  // The socket goes while the lock is still held, so no later start finds
  // a socket nobody listens on and takes it for a starting instance.
  ::unlink(socket_path_.c_str());
  ::close(listen_fd_);
  ::close(lock_fd_);
}

void SingleInstance::Serve(Handler handler) {
  handler_ = std::move(handler);
  accept_source_ = g_unix_fd_add(listen_fd_, G_IO_IN, &SingleInstance::OnAccept, this);
}

gboolean SingleInstance::OnAccept(gint fd, GIOCondition, gpointer p) {
  auto* self = static_cast<SingleInstance*>(p);
  for (;;) {
    int conn = ::accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (conn < 0) break;
    ucred cred{};
    socklen_t len = sizeof cred;
    // Only a start of this user may speak to the program.
    if (::getsockopt(conn, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::geteuid()) {
      ::close(conn);
      continue;
    }
    auto c = std::make_unique<Connection>();
    c->owner = self;
    c->fd = conn;
    c->source = g_unix_fd_add(conn, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
                              &SingleInstance::OnReadable, c.get());
    self->connections_.push_back(std::move(c));
  }
  return G_SOURCE_CONTINUE;
}

gboolean SingleInstance::OnReadable(gint fd, GIOCondition, gpointer p) {
  auto* c = static_cast<Connection*>(p);
  char buf[16384];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) {
      c->buffer.append(buf, static_cast<size_t>(n));
      if (c->buffer.size() > c->owner->options_.max_message_bytes) break;  // dropped unread
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return G_SOURCE_CONTINUE;
    if (n == 0) {
      c->owner->Finish(c);
      return G_SOURCE_REMOVE;
    }
    break;
  }
  c->buffer.clear();
  c->owner->Finish(c);
  return G_SOURCE_REMOVE;
}

void SingleInstance::Finish(Connection* c) {
  std::string text = std::move(c->buffer);
  ::close(c->fd);  // tells the sender its message was read
  std::erase_if(connections_, [c](const std::unique_ptr<Connection>& x) { return x.get() == c; });
  if (text.empty() || !handler_) return;
  auto message = DecodeInstanceMessage(text);
  if (message) handler_(*message);
}

}  // namespace tessary::desktop::framework::gtk
