// The node's collaborators as the start-up order and the desktop channel see
// them: the shared folders, file reads, the command table, the runtime
// manager, the loopback gate, the tools and the cloud link loop. Each is an
// interface so that the node runs whole while some of them are still the
// small stand-ins of standins.h; the real records replace those one by one.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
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

// A chunk of a file read for the desktop program.
struct FileChunk {
  std::string data;  // the raw bytes; encoded as Base64 on the channel
  int64_t size = 0;
  int64_t modified_ns = 0;
};

// The folders shared for the signed-in account, the temp root and the
// account's tasks root. Methods are safe from any thread.
class Grants {
 public:
  virtual ~Grants() = default;
  virtual void set(std::vector<std::string> folders) = 0;
  virtual void setTasks(std::string root) = 0;
  virtual std::string tasksRoot() = 0;
  virtual std::vector<std::string> paths() = 0;
  virtual std::vector<FolderStatus> status() = 0;
  // Checks a folder the user wants to share; gives its cleaned computer
  // path and the list with it appended (unchanged when already there), or
  // a file error. Changes nothing itself.
  struct Added {
    std::string path;
    std::vector<std::string> folders;
  };
  virtual Result<Added> add(const std::string& path) = 0;
};

// File reads for the desktop channel, inside the grant roots.
class Files {
 public:
  virtual ~Files() = default;
  virtual Result<FileChunk> read(const Context& ctx, const std::string& path, int64_t offset, int64_t length) = 0;
  virtual tessary::Status stat(const Context& ctx, const std::string& path) = 0;
  // Aborts uploads that have been idle too long; called by housekeeping.
  virtual void expire(std::chrono::system_clock::time_point now) = 0;
  // Aborts every pending upload (a cloud connection ended).
  virtual void abortUploads() = 0;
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
  virtual int64_t running() = 0;
  // Stops every command and waits until all have settled.
  virtual void stopAll() = 0;
  // The one-second watcher; returns when the context ends.
  virtual void watch(const Context& ctx) = 0;
  // The reporter of one cloud connection; returns when the context ends.
  virtual void serve(const Context& ctx, const CallFunc& call) = 0;
  // When a cloud connection ends: foreground commands never outlive it.
  virtual void stopForeground() = 0;
};

// The downloadable runtime.
class RuntimeManager {
 public:
  virtual ~RuntimeManager() = default;
  virtual RuntimeStatus status() = 0;
  // Wakes the loop at once; never blocks, wakes coalesce.
  virtual void kick() = 0;
  // The loop; returns when the context ends.
  virtual void run(const Context& ctx) = 0;
  // The installed runtime's folder ({runtime}/{version}), empty when there
  // is none.
  virtual std::string current() = 0;
  // The installed version, empty when there is none.
  virtual std::string version() = 0;
  // Waits for an installed runtime and gives its folder; `report` is called
  // with the state each time it may have changed. Fails with the context's
  // error, or with the offline or failed text when the download cannot go
  // on for now.
  virtual Result<std::string> ready(const Context& ctx, const std::function<void(const RuntimeStatus&)>& report) = 0;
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
  virtual std::string url() = 0;
};

// tqx, the Python shim and the skills.
class Tools {
 public:
  virtual ~Tools() = default;
  // The variables the tools add to a command's environment, given that
  // environment (a list of NAME=value entries).
  virtual std::map<std::string, std::string> env(const std::vector<std::string>& vars) = 0;
  // {cache}/skills as a computer path, for the hello.
  virtual std::string skillsPath() = 0;
  // tqx was placed in {cache}/bin at start.
  virtual bool tqx() = 0;
  // The cloud method `skills`: installs the packages, with the request's
  // context.
  virtual tessary::Status installSkills(const Context& ctx, const std::vector<worksync::v1::SkillPackage>& packages) = 0;
  // Deletes the installed skills (when the pairing is dropped).
  virtual tessary::Status clearSkills() = 0;
};

// The cloud link loop. Only the stdin task starts and stops it.
class Link {
 public:
  virtual ~Link() = default;
  // Starts the loop on a context derived from `ctx`.
  virtual void start(const Context& ctx) = 0;
  // Stops the loop and waits until it has ended; nothing when not started.
  virtual void stop() = 0;
  virtual bool started() = 0;
  // Wakes the loop; never blocks, wakes coalesce.
  virtual void wake() = 0;
  // Closes the current cloud connection, if any.
  virtual void closePeer() = 0;
  // `hello` succeeded on the current connection.
  virtual bool online() = 0;
  // Reports the shared folders to the cloud on the current connection.
  virtual void pushFolders(const Context& ctx) = 0;
  // Sends hello again on the current connection, if any (the commands'
  // environment changed); a failure closes that connection.
  virtual void rehello(const Context& ctx) = 0;
  // A call to the cloud on the current connection; computer_offline
  // ("not connected to Tessary") without one.
  virtual tessary::Status call(const Context& ctx, std::string_view method, const google::protobuf::Message& request,
                               google::protobuf::Message* reply) = 0;
};

}  // namespace tessary::node
