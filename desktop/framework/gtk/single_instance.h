// One running instance of the program per user.
//
// Before anything else starts, a start takes an exclusive flock on
// "instance.lock" in the program's runtime folder (made 0700, and refused
// when it is not a folder of this user). The start that holds the lock is
// the running instance: it listens on the Unix socket "instance.sock" in the
// same folder. A later start finds the lock taken, connects, sends its
// command line and working folder as one JSON object
// ({"argv": [...], "cwd": "..."}), waits until the running instance has read
// it, and ends. The running instance reads each message on its GLib main
// context and acts only on messages whose sender (SO_PEERCRED) runs as the
// same user.
#pragma once

#include <glib.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "backend/pkg/errors/errors.h"

namespace tessary::desktop::framework::gtk {

inline constexpr std::string_view kInstanceLockName = "instance.lock";
inline constexpr std::string_view kInstanceSocketName = "instance.sock";

struct InstanceMessage {
  std::vector<std::string> argv = {};
  std::string cwd = {};
};

// The message as sent, and read back; reading fails on anything else.
std::string EncodeInstanceMessage(const InstanceMessage& message);
Result<InstanceMessage> DecodeInstanceMessage(std::string_view text);

struct SingleInstanceOptions {
  std::filesystem::path folder = {};  // the program's runtime folder
  // A second start finds the lock taken before the running instance
  // listens (it has just started): it tries to connect for this long.
  std::chrono::milliseconds connect_patience{5000};
  // How long a second start waits for the running instance to read its
  // message.
  std::chrono::milliseconds handover_patience{10000};
  size_t max_message_bytes = size_t{1} << 20;
};

class SingleInstance {
 public:
  using Handler = std::function<void(const InstanceMessage&)>;

  // Takes the lock: the running instance (the lock held, the socket
  // listening) or nullptr after `message` was handed to the instance that
  // runs already.
  static Result<std::unique_ptr<SingleInstance>> Acquire(const SingleInstanceOptions& options,
                                                         const InstanceMessage& message);
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // Reads the messages of later starts on the thread-default main context
  // (the UI thread's) and hands each to `handler` there. Call once.
  void Serve(Handler handler);

 private:
  struct Connection;
  SingleInstance(SingleInstanceOptions options, int lock_fd, int listen_fd, std::string socket_path);
  static gboolean OnAccept(gint fd, GIOCondition condition, gpointer self);
  static gboolean OnReadable(gint fd, GIOCondition condition, gpointer connection);
  void Finish(Connection* connection);

  const SingleInstanceOptions options_;
  const int lock_fd_;
  const int listen_fd_;
  const std::string socket_path_;
  unsigned accept_source_ = 0;
  Handler handler_;
  std::vector<std::unique_ptr<Connection>> connections_;
};

}  // namespace tessary::desktop::framework::gtk
