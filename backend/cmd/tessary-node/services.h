// The node's parts that tests replace with doubles, as the start-up order,
// the desktop channel and the cloud link see them: the file reads of the
// desktop channel, the command table, the runtime manager, the loopback gate
// and the cloud link loop. Part carries such a part together with the real
// record behind it, which the method table serves.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <google/protobuf/message.h>

#include "backend/internal/protocol/desktopchannel/channel.h"
#include "backend/pkg/context/context.h"
#include "tessary/computer/v1/computer.pb.h"
#include "tessary/worksync/v1/worksync.pb.h"
#include "backend/pkg/errors/errors.h"

namespace tessary::node {

// One shared folder as the status lists it, and the runtime's state: the
// records of the desktop channel's status.
using FolderStatus = desktopchannel::FolderStatus;
using RuntimeStatus = desktopchannel::RuntimeStatus;

// A part as Run keeps it: the face the node itself uses, and the record
// behind it when that is the real one (null for a test's double).
template <class Face, class Record>
struct Part {
  std::unique_ptr<Face> face;
  Record* record = nullptr;

  static Part Real(std::unique_ptr<Record> r) {
    Record* p = r.get();
    return {std::move(r), p};
  }
  static Part Double(std::unique_ptr<Face> f) { return {std::move(f), nullptr}; }
};

// A chunk of a file read for the desktop program.
struct FileChunk {
  std::string data;  // the raw bytes; encoded as Base64 on the channel
  int64_t size = 0;
  int64_t modified_ns = 0;
};

// File reads for the desktop channel, inside the grant roots.
class Files {
 public:
  virtual ~Files() = default;
  virtual Result<FileChunk> Read(const Context& ctx, const std::string& path, int64_t offset, int64_t length) = 0;
  virtual tessary::Status Stat(const Context& ctx, const std::string& path) = 0;
  // Aborts uploads that have been idle too long; called by housekeeping.
  virtual void Expire(std::chrono::system_clock::time_point now) = 0;
  // Aborts every pending upload (a cloud connection ended).
  virtual void AbortUploads() = 0;
};

// Calls a method of the cloud on the current connection.
using CallFunc = std::function<tessary::Status(const Context&, std::string_view method,
                                               const google::protobuf::Message& request,
                                               google::protobuf::Message* reply)>;

// The commands started for the cloud.
class Procs {
 public:
  virtual ~Procs() = default;
  // Commands that have neither ended nor been stopped.
  virtual int64_t Running() = 0;
  // Stops every command and waits until all have settled.
  virtual void StopAll() = 0;
  // The one-second watcher; returns when the context ends.
  virtual void Watch(const Context& ctx) = 0;
  // The reporter of one cloud connection; returns when the context ends.
  virtual void Serve(const Context& ctx, const CallFunc& call) = 0;
  // When a cloud connection ends: foreground commands never outlive it.
  virtual void StopForeground() = 0;
};

// The downloadable runtime.
class RuntimeManager {
 public:
  virtual ~RuntimeManager() = default;
  virtual RuntimeStatus Progress() = 0;
  // Wakes the loop at once; never blocks, wakes coalesce.
  virtual void Kick() = 0;
  // The loop; returns when the context ends.
  virtual void Run(const Context& ctx) = 0;
  // The installed runtime's folder ({runtime}/{version}), empty when there
  // is none.
  virtual std::string Current() = 0;
  // The installed version, empty when there is none.
  virtual std::string Version() = 0;
  // Waits for an installed runtime and gives its folder; `report` is called
  // with the state each time it may have changed. Fails with the context's
  // error, or with the offline or failed text when the download cannot go
  // on for now.
  virtual Result<std::string> Ready(const Context& ctx, const std::function<void(const RuntimeStatus&)>& report) = 0;
};

// Sends a command's request to the cloud as cloud.run on the current
// connection; fails with computer_offline without one.
using CloudRunFunc =
    std::function<Result<computer::v1::CloudRunResponse>(const Context&, const computer::v1::CloudRunRequest&)>;

// The loopback gate through which commands reach the cloud.
class Gate {
 public:
  virtual ~Gate() = default;
  // The URL commands find in their environment; empty when not serving.
  virtual std::string URL() = 0;
};

// The cloud link loop. Only the stdin task starts and stops it.
class Link {
 public:
  virtual ~Link() = default;
  // Starts the loop on a context derived from `ctx`.
  virtual void Start(const Context& ctx) = 0;
  // Stops the loop and waits until it has ended; nothing when not started.
  virtual void Stop() = 0;
  virtual bool Started() = 0;
  // Wakes the loop; never blocks, wakes coalesce.
  virtual void Wake() = 0;
  // Closes the current cloud connection, if any.
  virtual void ClosePeer() = 0;
  // `hello` succeeded on the current connection.
  virtual bool Online() = 0;
  // Reports the shared folders to the cloud on the current connection.
  virtual void PushFolders(const Context& ctx) = 0;
  // Sends hello again on the current connection, if any (the commands'
  // environment changed); a failure closes that connection.
  virtual void Rehello(const Context& ctx) = 0;
  // A call to the cloud on the current connection; computer_offline
  // ("not connected to Tessary") without one.
  virtual tessary::Status Call(const Context& ctx, std::string_view method, const google::protobuf::Message& request,
                               google::protobuf::Message* reply) = 0;
};

}  // namespace tessary::node
