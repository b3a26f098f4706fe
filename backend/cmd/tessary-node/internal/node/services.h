// The node's collaborators as the start-up order and the desktop channel see
// them: the shared folders, file reads, the command table, the runtime
// manager, the loopback gate, the tools and the cloud link loop. Each is an
// interface so that the node runs whole while some of them are still the
// small stand-ins of standins.h; the real records replace those one by one.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "backend/pkg/context/context.h"
#include "backend/pkg/errors/errors.h"

namespace tessary::node {

// One shared folder as the status lists it.
struct FolderStatus {
  std::string path;
  bool missing = false;  // cannot be opened for a reason other than access
  bool denied = false;   // opening it was refused for lack of access
};

// The runtime's state: "off", "ready", "pending", "downloading", "failed"
// or "waiting"; the byte counts are left out of the JSON when 0.
struct RuntimeStatus {
  std::string state;
  int64_t received = 0;
  int64_t total = 0;
  int64_t size = 0;
};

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
};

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
  // The installed runtime's folder, empty when there is none.
  virtual std::string current() = 0;
};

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
  // The variables the tools add to a command's environment.
  virtual std::vector<std::string> environment() = 0;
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
};

}  // namespace tessary::node
