// The supervisor and the desktop channel's requests against the fake node,
// for what the real node never does: scripted output lines, a child that
// holds requests, exits on request, writes a line that is not UTF-8 or
// ignores the end of its input. Also the start lines byte for byte, the
// child's descriptors, the packaged start and a start that fails.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <sstream>

#include "desktop/shell/package.h"
#include "desktop/supervisor/node.h"
#include "desktop/supervisor/node_request.h"
#include "desktop/supervisor/proxy.h"
#include "desktop/supervisor/supervisor.h"
#include "desktop/supervisor/testing/supervisor_testing.h"

namespace tessary::desktop::supervisor {
namespace {

using namespace std::chrono_literals;
using framework::Json;
using testing::Desktop;

constexpr std::string_view kSite = "https://site.example";
constexpr std::string_view kPackage = "Tessary.Test_8wekyb3d8bbwe";

std::vector<std::string> Lines(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

bool IsStopped(const std::string& payload) { return payload == R"({"folders":[],"state":"stopped","version":""})"; }
bool IsFakeStart(const std::string& payload) { return payload == R"({"state":"fake"})"; }

// A Desktop running the fake node, with its record and reply files in the
// scratch tree.
struct FakeNodeRun {
  explicit FakeNodeRun(std::optional<std::string> package = std::nullopt) : desktop(tmp.At("scratch dir"), package) {
    std::filesystem::create_directories(replies);
  }
  NodeOptions Options(bool hang = false) {
    NodeOptions o = desktop.Options(testing::FakeNodeBinary());
    o.child_environment.push_back(std::string(testing::kFakeRecordVar) + "=" + record.string());
    o.child_environment.push_back(std::string(testing::kFakeRepliesVar) + "=" + replies.string());
    if (hang) o.child_environment.push_back(std::string(testing::kFakeHangVar) + "=1");
    o.open_keychain = testing::OpenMemory(store);
    return o;
  }
  void Reply(const std::string& method, std::string_view bytes) {
    std::ofstream(replies / method, std::ios::binary) << bytes;
  }
  void Start(NodeOptions options) {
    ASSERT_TRUE(start_node_with(desktop.app(), kSite, std::move(options)));
    ASSERT_TRUE(desktop.WaitForStatus(IsFakeStart));
  }
  Node& node() { return *desktop.node(); }

  tessary::platform::testing::TempTree tmp;
  Desktop desktop;
  std::filesystem::path record = tmp.At("record");
  std::filesystem::path replies = tmp.At("replies");
  std::shared_ptr<testing::MemoryStore> store = std::make_shared<testing::MemoryStore>();
};

TEST(NodeChannel, StartLinesArgumentsAndDescriptorsOfAPackagedStart) {
  FakeNodeRun run{std::string(kPackage)};
  run.store->Put("Tessary desktop", std::string(kSite), R"({"alice":"tok-1","bob":"tok-2"})");
  const auto data = run.desktop.DataDir() / "node";
  std::filesystem::create_directories(data);
  std::ofstream(data / "account") << "  alice\n";
  // An inheritable descriptor of the test's must not reach the child.
  tessary::platform::Fd inheritable(::open("/dev/null", O_RDONLY));
  ASSERT_TRUE(inheritable);

  NodeOptions options = run.Options();
  options.proxy_for_url = [](std::string_view url) {
    return url == kSite ? std::string("http://proxy.test:3128/") : std::string("wrong");
  };
  run.Start(std::move(options));

  const int pid = run.node().child_pid().value();
  EXPECT_EQ(testing::OpenDescriptors(pid), (std::vector<int>{0, 1, 2}));
  const auto log = run.desktop.LogDir() / "node.log";
  EXPECT_EQ(std::filesystem::read_symlink(std::filesystem::path("/proc") / std::to_string(pid) / "fd/2"), log);
  EXPECT_TRUE(std::filesystem::read_symlink(std::filesystem::path("/proc") / std::to_string(pid) / "fd/0")
                  .string()
                  .starts_with("pipe:"));

  auto answer = node_request(run.desktop.app(), "status", Json::object());
  ASSERT_TRUE(answer) << answer.error().dump();
  EXPECT_EQ(*answer, Json({{"method", "status"}}));

  // The packaged folders: the cache and the logs in the package's cache folder.
  const auto package_cache = shell::PackageCacheDir(run.desktop.app()).value().value();
  EXPECT_EQ(run.node().paths.start_kind, StartKind::kPackaged);
  EXPECT_EQ(log.parent_path(), package_cache / "logs");
  const std::vector<std::string> want = {
      Json({"--server", kSite, "--data", data.string(), "--cache", (package_cache / "node").string()}).dump(),
      R"({"method":"proxy","params":{"proxy":"http://proxy.test:3128/"}})",
      R"({"method":"account","params":{"account":"alice","token":"tok-1"}})",
      R"({"id":1,"method":"status","params":{}})",
  };
  EXPECT_EQ(Lines(run.record), want);
  EXPECT_EQ(run.node().last_proxy.Get(), "http://proxy.test:3128/");
}

TEST(NodeChannel, PathsFollowThePackageIdentity) {
  tessary::platform::testing::TempTree tmp;
  Desktop plain(tmp.At("plain"));
  auto p = node_paths(plain.app(), kSite, {}).value();
  EXPECT_EQ(p.program, std::filesystem::read_symlink("/proc/self/exe").parent_path() / "tessary-node");
  EXPECT_EQ(p.data_dir, plain.DataDir() / "node");
  EXPECT_EQ(p.account_file, plain.DataDir() / "node" / "account");
  EXPECT_EQ(p.cache_dir, plain.app().Folder(framework::UserFolder::kCache).value());
  EXPECT_EQ(p.log_path, plain.app().Folder(framework::UserFolder::kLog).value() / "node.log");
  EXPECT_EQ(p.start_kind, StartKind::kSpawned);
  EXPECT_EQ(p.server_url, kSite);

  Desktop packaged(tmp.At("packaged"), std::string(kPackage));
  auto q = node_paths(packaged.app(), kSite, {}).value();
  const auto package_cache = shell::PackageCacheDir(packaged.app()).value().value();
  EXPECT_EQ(q.cache_dir, package_cache / "node");
  EXPECT_EQ(q.log_path, package_cache / "logs" / "node.log");
  EXPECT_EQ(q.start_kind, StartKind::kPackaged);
}

TEST(NodeChannel, OutputLinesAreReadByTheirRules) {
  FakeNodeRun run;
  const std::string long_text(20000, 'x');  // well past the reader's 8192-byte buffer
  run.Reply("script",
            "{\"event\":\"status\"}\r\n"
            "\n"
            "{\"id\":$ID} and more\n"
            "not json\n"
            "[1,2]\n"
            "{\"id\":1.5,\"result\":0}\n"
            "{\"id\":-1,\"result\":0}\n"
            "{\"id\":\"$ID\",\"result\":0}\n"
            "{\"id\":99,\"result\":0}\n"
            "{\"result\":0}\n"
            "{\"event\":\"status\",\"data\":{\"pad\":\"" +
                long_text +
                "\"}}\n"
                "{\"event\":\"other\",\"id\":$ID,\"result\":{\"ok\":1}}\r\n");
  run.Reply("null_error", "{\"id\":$ID,\"error\":null}\n");
  run.Reply("bare", "{\"id\":$ID}\n");
  run.Reply("remote", "{\"id\":$ID,\"error\":{\"code\":\"not_found\",\"message\":\"x\"}}\n");
  run.Start(run.Options());

  auto answer = node_request(run.node(), "script", Json::object());
  ASSERT_TRUE(answer) << answer.error().dump();
  EXPECT_EQ(*answer, Json({{"ok", 1}}));
  auto events = run.desktop.StatusEvents();
  ASSERT_EQ(events.size(), 3u);  // the start's, the bare event's null, the long one
  EXPECT_EQ(events[1], "null");
  EXPECT_EQ(events[2], R"({"pad":")" + long_text + R"("})");

  auto null_error = node_request(run.node(), "null_error", Json::object());
  ASSERT_FALSE(null_error);
  EXPECT_TRUE(null_error.error().is_null());
  auto bare = node_request(run.node(), "bare", Json::object());
  ASSERT_TRUE(bare);
  EXPECT_TRUE(bare->is_null());
  auto remote = node_request(run.node(), "remote", Json::object());
  ASSERT_FALSE(remote);
  EXPECT_EQ(remote.error(), Json({{"code", "not_found"}, {"message", "x"}}));
  EXPECT_EQ(run.node().request_counter.load(), 4u);
  EXPECT_TRUE(run.node().pending.With([](auto& table) { return table.empty(); }));
}

TEST(NodeChannel, AChildThatEndsFailsItsRequestsAndIsStartedAgain) {
  FakeNodeRun run;
  run.Start(run.Options());
  const int first = run.node().child_pid().value();

  // Two requests the node holds, then one that makes it exit.
  auto held = [&](int n) {
    auto request = std::async(std::launch::async, [&] { return node_request(run.node(), "hold", Json::object()); });
    EXPECT_TRUE(run.desktop.WaitForStatus([n](const std::string& p) { return p == "{\"held\":" + std::to_string(n) + "}"; }));
    return request;
  };
  auto one = held(1);
  auto two = held(2);
  auto exit = node_request(run.node(), "exit", Json::object());
  for (const NodeReply& r : {one.get(), two.get(), exit}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), failed_error(kStoppedText));
  }
  EXPECT_EQ(failed_error(kStoppedText).dump(), R"({"code":"failed","message":"the desktop app's file service stopped"})");
  ASSERT_TRUE(run.desktop.WaitForStatus(IsStopped));
  EXPECT_EQ(stopped_status().dump(), R"({"folders":[],"state":"stopped","version":""})");
  EXPECT_FALSE(testing::ProcessLives(first));

  // While none runs: an at-once failure, and nothing written.
  ASSERT_TRUE(run.desktop.WaitUntilBothSleep());
  EXPECT_FALSE(is_running(run.node()));
  const size_t recorded = Lines(run.record).size();
  auto none = node_request(run.node(), "status", Json::object());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), failed_error(kNotRunningText));
  EXPECT_EQ(Lines(run.record).size(), recorded);

  // The restart delay on the App's clock, then a fresh child with fresh
  // start lines; ids go on from the last one used.
  run.desktop.app().journal().Clear();
  run.desktop.app().clock().Advance(std::chrono::seconds(3));
  ASSERT_TRUE(run.desktop.WaitForStatus(IsFakeStart));
  EXPECT_NE(run.node().child_pid().value(), first);
  ASSERT_TRUE(node_request(run.node(), "status", Json::object()));
  auto lines = Lines(run.record);
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(lines.end() - 4, lines.end()),
            (std::vector<std::string>{
                Json({"--server", kSite, "--data", run.node().paths.data_dir.string(), "--cache",
                      run.node().paths.cache_dir.string()})
                    .dump(),
                R"({"method":"proxy","params":{"proxy":""}})", R"({"method":"account","params":{"account":""}})",
                R"({"id":5,"method":"status","params":{}})"}));
}

TEST(NodeChannel, OutputThatIsNotUtf8EndsAChildThatWouldNotEnd) {
  FakeNodeRun run;
  run.Reply("bad", "{\"id\":$ID,\"result\":\"\xff\"}\n");
  NodeOptions options = run.Options(/*hang=*/true);
  options.stop_deadline = 50ms;  // the child ignores the end of its input
  run.Start(std::move(options));
  const int pid = run.node().child_pid().value();

  auto bad = node_request(run.node(), "bad", Json::object());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), failed_error(kStoppedText));
  ASSERT_TRUE(run.desktop.WaitForStatus(IsStopped));
  // Killed and reaped by then: the supervisor emits the stopped status only
  // after the child is gone.
  EXPECT_FALSE(testing::ProcessLives(pid));
  EXPECT_FALSE(is_running(run.node()));
}

TEST(NodeChannel, StopNodeKillsAChildThatIgnoresTheEndOfItsInput) {
  FakeNodeRun run;
  NodeOptions options = run.Options(/*hang=*/true);
  options.stop_deadline = 50ms;
  run.Start(std::move(options));
  const int pid = run.node().child_pid().value();

  EXPECT_EQ(stop_node_child(run.node()), ChildEnd::kKilled);
  EXPECT_FALSE(testing::ProcessLives(pid));
  EXPECT_TRUE(run.node().stopping.load());
  EXPECT_EQ(stop_node_child(run.node()), ChildEnd::kNone);

  // The supervisor ends after its pause without another child or a stopped
  // status.
  ASSERT_TRUE(run.desktop.WaitUntilBothSleep());
  run.desktop.app().clock().Advance(std::chrono::seconds(3));
  ASSERT_TRUE(run.node().threads.WaitForAtMost(1, testing::kPatience));
  EXPECT_FALSE(is_running(run.node()));
  for (const auto& payload : run.desktop.StatusEvents()) EXPECT_FALSE(IsStopped(payload));
}

TEST(NodeChannel, AFailedStartIsLoggedAndTriedAgain) {
  auto log = testing::CaptureSink::Install();
  tessary::platform::testing::TempTree tmp;
  Desktop desktop(tmp.At("d"));
  const std::string missing = tmp.At("missing/tessary-node");
  ASSERT_TRUE(start_node_with(desktop.app(), kSite, desktop.Options(missing)));

  ASSERT_TRUE(log->WaitFor(kStartFailed));
  auto records = log->Records();
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.back().target, kLogTarget);
  EXPECT_EQ(records.back().message, "start tessary-node: exec " + missing + ": No such file or directory");
  ASSERT_TRUE(desktop.WaitForStatus(IsStopped));
  EXPECT_FALSE(is_running(*desktop.node()));
  EXPECT_EQ(node_request(desktop.app(), "status", Json::object()).error(), failed_error(kNotRunningText));

  ASSERT_TRUE(desktop.WaitUntilBothSleep());
  desktop.app().clock().Advance(std::chrono::seconds(3));
  EXPECT_TRUE(log->WaitFor(kStartFailed, 2));
}

TEST(NodeChannel, WithoutANode) {
  tessary::platform::testing::TempTree tmp;
  Desktop desktop(tmp.At("d"));
  EXPECT_EQ(node_request(desktop.app(), "status", Json::object()).error(), failed_error(kNotRunningText));
  stop_node(desktop.app());  // returns at once
  EXPECT_EQ(desktop.node(), nullptr);
}

TEST(NodeChannel, AFreshNode) {
  Node node(NodePaths{.server_url = std::string(kSite)}, "");
  EXPECT_FALSE(is_running(node));
  EXPECT_EQ(node.request_counter.load(), 0u);
  EXPECT_TRUE(node.pending.With([](auto& t) { return t.empty(); }));
  EXPECT_FALSE(node.credential_cache.Get());
  EXPECT_FALSE(node.keychain_failure.Get());
  EXPECT_EQ(node.last_proxy.Get(), "");
  EXPECT_FALSE(node.stopping.load());
  EXPECT_FALSE(node.write_line("{}\n"));
  // A request without a child fails at once and leaves no entry.
  EXPECT_EQ(node_request(node, "status", Json::object()).error(), failed_error(kNotRunningText));
  EXPECT_EQ(node.request_counter.load(), 1u);
  EXPECT_TRUE(node.pending.With([](auto& t) { return t.empty(); }));
}

}  // namespace
}  // namespace tessary::desktop::supervisor
