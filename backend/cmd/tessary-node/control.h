// The desktop channel, node side: the writer of output lines and the error
// mapping. The channel's lines, records and reader are the shared contract
// of backend/internal/protocol/desktopchannel; the methods of Node that
// serve the lines are in node_control.cc.
#pragma once

#include <mutex>

#include "backend/internal/protocol/desktopchannel/channel.h"
#include "backend/pkg/errors/errors.h"

namespace tessary::node {

// The error object for `e`: the first matching test wins (the account
// store's sentinels of store.h in their order, then a remote error's own
// code, else "failed").
desktopchannel::ErrorObject ControlFailure(const Error& e);

// Writes desktop-channel lines to a descriptor it does not own.
class Control {
 public:
  explicit Control(int fd) : fd_(fd) {}
  Control(const Control&) = delete;
  Control& operator=(const Control&) = delete;

  // One whole line, written under the mutex so that events from any thread
  // never split a reply. A failed write is ignored: the reader is gone and
  // the node goes on serving.
  void Send(const desktopchannel::Message& m);

 private:
  int fd_;
  std::mutex mu_;
};

}  // namespace tessary::node
