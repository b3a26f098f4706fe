// Test support for the node supervisor: the programs the tests run (the
// tree's tessary-node and tessary-devcloud, and a small fake node), the
// devcloud as a child process, a FakeApp with its folders in a scratch
// tree, an in-memory credential store, and a log sink to read records back.
#pragma once

#include <spdlog/sinks/base_sink.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/internal/protocol/desktopchannel/line_reader.h"
#include "backend/platform/process.h"
#include "backend/platform/root_testing.h"
#include "desktop/framework/fake/fake.h"
#include "desktop/platform/credential_store.h"
#include "desktop/platform/package_identity.h"
#include "desktop/supervisor/node.h"

namespace tessary::desktop::supervisor::testing {

using framework::fake::kPatience;

// The programs, from the build.
std::string NodeBinary();
std::string DevcloudBinary();
std::string FakeNodeBinary();

// What the fake node reads from its environment (see fake_node.cc).
inline constexpr std::string_view kFakeRecordVar = "TESSARY_FAKE_NODE_RECORD";
inline constexpr std::string_view kFakeRepliesVar = "TESSARY_FAKE_NODE_REPLIES";
inline constexpr std::string_view kFakeHangVar = "TESSARY_FAKE_NODE_HANG";

// tessary-devcloud as a child: its origin, and pairing codes on request.
class DevCloud {
 public:
  static Result<std::unique_ptr<DevCloud>> Start(const std::string& log_path);
  ~DevCloud();
  const std::string& Origin() const { return origin_; }
  // A fresh single-use pairing code.
  Result<std::string> NewCode();

 private:
  DevCloud() = default;
  Result<std::string> NextLine();
  tessary::platform::Process process_;
  tessary::platform::Fd input_;
  tessary::platform::Fd output_;
  std::unique_ptr<desktopchannel::LineReader> reader_;
  std::string origin_;
  std::string first_code_;
};

// A package identity that answers what it is given.
class FixedIdentity final : public platform::PackageIdentity {
 public:
  explicit FixedIdentity(std::optional<std::string> name) : name_(std::move(name)) {}
  std::optional<std::string> Query() override { return name_; }

 private:
  std::optional<std::string> name_;
};

// A keychain in memory, with failures to order and counts of its calls.
class MemoryStore final : public platform::CredentialStore {
 public:
  Result<std::string> Read(std::string_view service, std::string_view user) override;
  Status Write(std::string_view service, std::string_view user, std::string_view secret) override;
  Status Delete(std::string_view service, std::string_view user) override;

  // The next call of that kind ("read", "write", "delete") fails with `text`.
  void FailNext(std::string kind, std::string text);
  std::optional<std::string> Secret(std::string_view service, std::string_view user) const;
  void Put(std::string service, std::string user, std::string secret);
  int Calls(std::string_view kind) const;

 private:
  Status Take(std::string_view kind);
  mutable std::mutex mu_;  // guards everything below
  std::map<std::pair<std::string, std::string>, std::string> items_;
  std::map<std::string, std::vector<std::string>, std::less<>> failures_;
  std::map<std::string, int, std::less<>> calls_;
};

// An opener that hands out a shared MemoryStore.
Keychain::Opener OpenMemory(std::shared_ptr<MemoryStore> store);

// Records every log line (target and message) and lets a test wait for one.
class CaptureSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  struct Record {
    std::string target;
    std::string message;
  };
  // Installs a sink on the default logger for the test's life.
  static std::shared_ptr<CaptureSink> Install();
  std::vector<Record> Records();
  // Waits until `n` records whose message starts with `prefix` were logged.
  bool WaitFor(std::string_view prefix, size_t n = 1);

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override {}

 private:
  std::condition_variable_any cv_;
  std::vector<Record> records_;
};

// The site whose page calls the commands of a Desktop.
inline constexpr std::string_view kSiteOrigin = "https://site.example";
inline constexpr std::string_view kSitePage = "https://site.example/app";

// A FakeApp whose folders lie in a scratch tree, the package identity
// managed, and the supervisor's options pointed at test seams.
class Desktop {
 public:
  // `package`: the family name of a packaged run, nothing for a plain one.
  // `commands`: the page commands the App dispatches; with them the site's
  // capability is granted and the window "main" shows the site's page.
  explicit Desktop(const std::string& root, std::optional<std::string> package = std::nullopt,
                   framework::Dispatch commands = {});
  ~Desktop();

  // Calls `command` as the site's page in "main" and waits for the answer.
  framework::Outcome Call(std::string command, framework::Json args = framework::Json::object());
  std::shared_ptr<framework::fake::FakeWindow> main() { return main_; }

  framework::fake::FakeApp& app() { return *app_; }
  std::shared_ptr<Node> node() { return app_->TryState<Node>(); }
  std::filesystem::path DataDir() const;
  std::filesystem::path LogDir() const;
  // Options for the given program with the child's HOME and TMPDIR in the tree.
  NodeOptions Options(std::string program) const;

  // The status events emitted so far (payloads), in order.
  std::vector<std::string> StatusEvents();
  // Waits until a status event for which `match` holds is in the journal
  // (clear the journal to wait for a later one); its payload, or nothing.
  std::optional<std::string> WaitForStatus(const std::function<bool(const std::string&)>& match);
  // Waits until the supervisor's threads both sleep on the App's clock.
  bool WaitUntilBothSleep();
  // Stops the node, ends the App, waits for the supervisor's threads.
  void Finish();

 private:
  std::string root_;
  std::shared_ptr<framework::fake::FakeApp> app_;
  std::shared_ptr<framework::fake::FakeWindow> main_;
  bool finished_ = false;
};

// A PNG file's pixels as 8-bit RGBA rows; width 0 when it does not decode.
struct Decoded {
  uint32_t width = 0, height = 0;
  std::vector<uint8_t> rgba;
};
Decoded DecodePng(const std::vector<uint8_t>& bytes);

// Whether a process with this pid still exists (a zombie counts as gone).
bool ProcessLives(int pid);
// The descriptors a process holds (/proc/<pid>/fd).
std::vector<int> OpenDescriptors(int pid);

}  // namespace tessary::desktop::supervisor::testing
