// The stand-in parts of the node.
#include "backend/cmd/tessary-node/standins.h"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <thread>

#include "backend/cmd/tessary-node/grants/errors.h"
#include "backend/internal/protocol/worksyncwire/peer.h"
#include "backend/internal/domain/computerspec/computerspec.h"
#include "backend/pkg/sync/sync.h"

namespace tessary::node {

namespace {


class NoFiles : public Files {
 public:
  Result<FileChunk> Read(const Context&, const std::string& path, int64_t, int64_t) override { return Refuse(path); }
  tessary::Status Stat(const Context&, const std::string& path) override {
    auto r = Refuse(path);
    return Fail(r.error());
  }
  void Expire(std::chrono::system_clock::time_point) override {}
  void AbortUploads() override {}

 private:
  static Result<FileChunk> Refuse(const std::string& path) {
    auto [clean, absolute] = computerspec::Clean(path);
    if (clean.empty() || !absolute) return Fail(FileError(kCodeNotShared, kMsgNotAbsolute));
    return Fail(FileError(kCodeNotShared, kMsgNotShared));
  }
};

class NoProcs : public Procs {
 public:
  int64_t Running() override { return 0; }
  void StopAll() override {}
  void Watch(const Context& ctx) override { ctx.Wait(); }
  void Serve(const Context& ctx, const CallFunc&) override { ctx.Wait(); }
  void StopForeground() override {}
};

class NoRuntime : public RuntimeManager {
 public:
  explicit NoRuntime(std::function<bool()> enabled) : enabled_(std::move(enabled)) {}
  RuntimeStatus Progress() override { return {enabled_() ? "pending" : "off", 0, 0, 0}; }
  void Kick() override { kick_.Notify(); }
  void Run(const Context& ctx) override {
    while (kick_.Wait(ctx)) {
    }
  }
  std::string Current() override { return {}; }
  std::string Version() override { return {}; }
  Result<std::string> Ready(const Context& ctx, const std::function<void(const RuntimeStatus&)>& report) override {
    report(Progress());
    ctx.Wait();
    return Fail(*ctx.Err());
  }

 private:
  std::function<bool()> enabled_;
  sync::Wake kick_;
};

class NoGate : public Gate {
 public:
  std::string URL() override { return {}; }
};

class IdleLink : public Link {
 public:
  ~IdleLink() override { Stop(); }
  void Start(const Context& ctx) override {
    auto [c, cancel] = Context::WithCancel(ctx);
    cancel_ = cancel;
    started_ = true;
    loop_ = std::jthread([this, c = c] {
      while (wake_.Wait(c)) {
      }
    });
  }
  void Stop() override {
    if (!loop_.joinable()) return;
    cancel_();
    loop_.join();
  }
  bool Started() override { return started_; }
  void Wake() override { wake_.Notify(); }
  void ClosePeer() override {}
  bool Online() override { return false; }
  void PushFolders(const Context&) override {}
  void Rehello(const Context&) override {}
  tessary::Status Call(const Context&, std::string_view, const google::protobuf::Message&,
                       google::protobuf::Message*) override {
    return Fail(worksyncwire::NewRemoteError("computer_offline", "not connected to Tessary"));
  }

 private:
  sync::Wake wake_;
  CancelFunc cancel_;
  std::atomic<bool> started_{false};
  std::jthread loop_;
};

}  // namespace



std::unique_ptr<Files> NewNoFiles() { return std::make_unique<NoFiles>(); }

Result<std::unique_ptr<Procs>> NewNoProcs(const std::string& dir) {
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  if (ec) return Fail(SystemError{"remove", dir, ec.value()}.ToError());
  if (::mkdir(dir.c_str(), 0700) != 0) return Fail(SystemError{"mkdir", dir, errno}.ToError());
  return std::make_unique<NoProcs>();
}

std::unique_ptr<RuntimeManager> NewNoRuntime(std::function<bool()> enabled) {
  return std::make_unique<NoRuntime>(std::move(enabled));
}
std::unique_ptr<Gate> NewNoGate() { return std::make_unique<NoGate>(); }
std::unique_ptr<Link> NewIdleLink() { return std::make_unique<IdleLink>(); }

}  // namespace tessary::node
