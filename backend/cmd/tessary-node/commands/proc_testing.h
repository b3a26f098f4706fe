// Test fixture for the command table: a scratch tree with a shared folder
// and a data folder, a table over them whose shell is /bin/bash with the
// node's bootstrap (or an environment read of the test's choosing), shrunk waits, and helpers
// that start commands and read them to their end.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "backend/cmd/tessary-node/grants/grants.h"
#include "backend/cmd/tessary-node/commands/env_testing.h"
#include "backend/cmd/tessary-node/commands/proc.h"
#include "backend/platform/root_testing.h"

namespace tessary::node::testing {

namespace v1 = worksync::v1;
using namespace std::chrono_literals;

inline ProcsOptions Shrunk() {
  ProcsOptions o;
  o.leftover = 400ms;
  o.stop_wait = 3s;
  o.watch_every = 50ms;
  o.changed_retry = 200ms;
  o.read.max_wait = 1500ms;
  o.kill_leftovers = false;
  return o;
}

class ProcsFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    tree_.Dir("work/sub").File("work/file.txt", "x").Dir("data").Dir("elsewhere");
    roots_.Set({tree_.At("work")});
  }
  void TearDown() override {
    StopWatch();
    table_.reset();
  }

  // Makes the table; `tools` are the node's own variables.
  void Make(ProcsOptions opts = Shrunk(), std::map<std::string, std::string> tools = {}) {
    Make(opts, std::make_unique<FixedEnvironment>(BashRead(), std::move(tools)));
  }
  void Make(ProcsOptions opts, std::unique_ptr<FixedEnvironment> env) {
    table_.reset();
    env_ = std::move(env);
    auto made = CommandTable::Create(tree_.At("data/procs"), roots_, *env_, opts);
    ASSERT_TRUE(made) << made.error().Text();
    table_ = std::move(*made);
  }
  void StartWatch() {
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    watch_cancel_ = cancel;
    watcher_ = std::jthread([this, ctx] { table_->Watch(ctx); });
  }
  void StopWatch() {
    if (watcher_.joinable()) {
      watch_cancel_();
      watcher_.join();
    }
  }

  static v1::ProcStartRequest Request(std::string id, std::string command, std::string_view kind = kKindForeground) {
    v1::ProcStartRequest r;
    r.set_id(std::move(id));
    r.set_command(std::move(command));
    r.set_kind(std::string(kind));
    return r;
  }
  v1::ProcStartRequest In(v1::ProcStartRequest r, std::string_view rel = "work") {
    r.set_working_directory(tree_.At(rel));
    return r;
  }
  Status Start(std::string id, std::string command, std::string_view kind = kKindForeground) {
    return table_->Start(Context::Background(), In(Request(std::move(id), std::move(command), kind)));
  }

  struct Finished {
    std::string out;
    std::string err;
    v1::ProcState state;
  };
  // Reads a foreground command from offset 0 until a reply carries its state.
  Finished ReadToEnd(const std::string& id, std::chrono::milliseconds limit = 20s) {
    Finished f;
    v1::ProcReadRequest r;
    r.set_id(id);
    r.set_wait_ms(1000);
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      auto got = table_->Read(Context::Background(), r);
      if (!got) {
        ADD_FAILURE() << "read " << id << ": " << got.error().Text();
        return f;
      }
      f.out += got->stdout();
      f.err += got->stderr();
      r.set_stdout_offset(got->stdout_offset());
      r.set_stderr_offset(got->stderr_offset());
      if (got->has_state()) {
        f.state = got->state();
        return f;
      }
    }
    ADD_FAILURE() << id << " did not finish";
    return f;
  }

  // Polls until `done` holds or the limit passes.
  template <class F>
  static bool Eventually(F done, std::chrono::milliseconds limit = 10s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

  bool Exists(const std::string& path) const {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
  }
  std::string OutLog(std::string_view id) const { return table_->LogPath(id, "out"); }
  std::string ErrLog(std::string_view id) const { return table_->LogPath(id, "err"); }

  platform::testing::TempTree tree_;
  Grants roots_{""};
  std::unique_ptr<FixedEnvironment> env_;  // outlives the table
  std::unique_ptr<CommandTable> table_;
  std::jthread watcher_;
  CancelFunc watch_cancel_;
};

// A logger writing into a file of its own, and what it wrote.
class CapturedLog {
 public:
  CapturedLog() : path_(tree_.At("log")) {
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    logger_ = std::make_shared<log::Logger>(fd_);
  }
  ~CapturedLog() { ::close(fd_); }
  Context context() const { return log::WithLogger(Context::Background(), logger_); }
  std::string Text() const {
    std::ifstream in(path_);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  platform::testing::TempTree tree_;
  std::string path_;
  int fd_ = -1;
  std::shared_ptr<log::Logger> logger_;
};

inline RemoteError RemoteOf(const Error& e) {
  const RemoteError* re = e.As<RemoteError>();
  return re == nullptr ? RemoteError{"<none>", e.Text()} : *re;
}

}  // namespace tessary::node::testing
