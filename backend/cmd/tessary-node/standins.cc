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
  Result<FileChunk> read(const Context&, const std::string& path, int64_t, int64_t) override { return refuse(path); }
  tessary::Status stat(const Context&, const std::string& path) override {
    auto r = refuse(path);
    return Fail(r.error());
  }
  void expire(std::chrono::system_clock::time_point) override {}
  void abortUploads() override {}

 private:
  static Result<FileChunk> refuse(const std::string& path) {
    auto [clean, absolute] = computerspec::Clean(path);
    if (clean.empty() || !absolute) return Fail(FileError(kCodeNotShared, kMsgNotAbsolute));
    return Fail(FileError(kCodeNotShared, kMsgNotShared));
  }
};

class NoProcs : public Procs {
 public:
  int64_t running() override { return 0; }
  void stopAll() override {}
  void watch(const Context& ctx) override { ctx.Wait(); }
  void serve(const Context& ctx, const CallFunc&) override { ctx.Wait(); }
  void stopForeground() override {}
};

class NoRuntime : public RuntimeManager {
 public:
  explicit NoRuntime(std::function<bool()> enabled) : enabled_(std::move(enabled)) {}
  RuntimeStatus status() override { return {enabled_() ? "pending" : "off", 0, 0, 0}; }
  void kick() override { kick_.Notify(); }
  void run(const Context& ctx) override {
    while (kick_.Wait(ctx)) {
    }
  }
  std::string current() override { return {}; }
  std::string version() override { return {}; }
  Result<std::string> ready(const Context& ctx, const std::function<void(const RuntimeStatus&)>& report) override {
    report(status());
    ctx.Wait();
    return Fail(*ctx.Err());
  }

 private:
  std::function<bool()> enabled_;
  sync::Wake kick_;
};

class NoGate : public Gate {
 public:
  std::string url() override { return {}; }
};

class NoTools : public Tools {
 public:
  explicit NoTools(std::string cacheDir) : skills_(std::move(cacheDir) + "/skills") {}
  std::map<std::string, std::string> env(const std::vector<std::string>&) override { return {}; }
  std::string skillsPath() override { return skills_; }
  bool tqx() override { return false; }
  tessary::Status installSkills(const Context&, const std::vector<worksync::v1::SkillPackage>&) override {
    return Fail("skills cannot be installed by this build");
  }
  tessary::Status clearSkills() override {
    std::error_code ec;
    std::filesystem::remove_all(skills_, ec);  // a link is removed, not followed
    if (ec) return Fail(SystemError{"remove", skills_, ec.value()}.ToError());
    return {};
  }

 private:
  std::string skills_;
};

class IdleLink : public Link {
 public:
  ~IdleLink() override { stop(); }
  void start(const Context& ctx) override {
    auto [c, cancel] = Context::WithCancel(ctx);
    cancel_ = cancel;
    started_ = true;
    loop_ = std::jthread([this, c = c] {
      while (wake_.Wait(c)) {
      }
    });
  }
  void stop() override {
    if (!loop_.joinable()) return;
    cancel_();
    loop_.join();
  }
  bool started() override { return started_; }
  void wake() override { wake_.Notify(); }
  void closePeer() override {}
  bool online() override { return false; }
  void pushFolders(const Context&) override {}
  void rehello(const Context&) override {}
  tessary::Status call(const Context&, std::string_view, const google::protobuf::Message&,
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



std::unique_ptr<Files> newNoFiles() { return std::make_unique<NoFiles>(); }

Result<std::unique_ptr<Procs>> newNoProcs(const std::string& dir) {
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  if (ec) return Fail(SystemError{"remove", dir, ec.value()}.ToError());
  if (::mkdir(dir.c_str(), 0700) != 0) return Fail(SystemError{"mkdir", dir, errno}.ToError());
  return std::make_unique<NoProcs>();
}

std::unique_ptr<RuntimeManager> newNoRuntime(std::function<bool()> enabled) {
  return std::make_unique<NoRuntime>(std::move(enabled));
}
std::unique_ptr<Gate> newNoGate() { return std::make_unique<NoGate>(); }
std::unique_ptr<Tools> newNoTools(const std::string& cacheDir) { return std::make_unique<NoTools>(cacheDir); }
std::unique_ptr<Link> newIdleLink() { return std::make_unique<IdleLink>(); }

}  // namespace tessary::node
