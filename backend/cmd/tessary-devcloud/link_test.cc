// The local cloud's link endpoint against a real client: a WebSocket dialled
// over loopback with a real peer on the node's side. Refused upgrades, the
// node's reports, calls both ways (binary and JSON), replacement, scripted
// close reasons and drops, the /dev routes and the `call` subcommand of the
// real program.
#include "backend/cmd/tessary-devcloud/link.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>

#include "backend/internal/protocol/cloudapi.h"
#include "backend/internal/protocol/worksyncwire/peer.h"
#include "backend/pkg/errors/strcat.h"
#include "backend/pkg/httpclient/httpclient.h"
#include "backend/pkg/json/json.h"
#include "backend/pkg/wsconn/websocket.h"
#include "backend/testsupport/program.h"

namespace tessary::devcloud {
namespace {

using namespace std::chrono_literals;
namespace cv = computer::v1;
namespace wv = worksync::v1;
namespace fs = std::filesystem;

constexpr auto kWait = 10s;

// The node's side of one connection: a peer that answers fs.stat (the path
// back, with its own tag as the size) and fails fs.read with a file error.
struct Node {
  std::unique_ptr<worksyncwire::Peer> peer;
  std::future<Status> done;
  std::atomic<int> stats{0};

  Node(std::unique_ptr<wsconn::WebSocket> ws, int64_t tag) {
    peer = std::make_unique<worksyncwire::Peer>(
        Context::Background(), std::move(ws),
        [this, tag](const Context&, std::string_view method, std::string_view payload) -> worksyncwire::Reply {
          if (method == "fs.stat") {
            cv::PathRequest req;
            if (!req.ParseFromArray(payload.data(), static_cast<int>(payload.size()))) return Fail("bad request");
            ++stats;
            auto out = std::make_unique<cv::EntryResponse>();
            out->mutable_entry()->set_path(req.path());
            out->mutable_entry()->set_size(tag);
            out->mutable_entry()->set_dir(req.readable_size() > 0);
            return out;
          }
          if (method == "fs.read") return Fail(RemoteError{"file_not_found", "no such file"}.ToError());
          return Fail(StrCat("unknown method ", method));
        });
    done = std::async(std::launch::async, [p = peer.get()] { return p->Run(); });
  }
  ~Node() {
    peer->Close();
    if (done.valid()) done.wait();
  }
  // The error that ended the connection, once it ended within the wait.
  std::optional<Error> Ended() {
    if (done.wait_for(kWait) != std::future_status::ready) return std::nullopt;
    auto st = done.get();
    if (st) return Error::New("ended without error");
    return st.error();
  }
};

class LinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = Server::Start("127.0.0.1", 0);
    ASSERT_TRUE(s) << s.error().Text();
    server = std::move(*s);
    cloud = std::make_unique<Cloud>(*server);
    LinkOptions o;
    o.close_wait = 2s;
    o.handshake_timeout = 5s;
    link = std::make_unique<Link>(*server, *cloud, o);
    token = Pair();
  }
  void TearDown() override {
    link->Stop();
    server->Stop();
  }

  httpclient::Request Post(std::string_view path, std::string body) {
    httpclient::Request r;
    r.method = "POST";
    r.url = server->Origin() + std::string(path);
    r.headers = {{"Content-Type", "application/json"}};
    r.body = std::move(body);
    return r;
  }

  // Pairs a device through the cloud's API; its token.
  std::string Pair() {
    httpclient::Client c({});
    auto res = c.Do(Context::Background(), Post(cloudapi::kPairPath, R"({"code":")" + cloud->IssueCode() + R"("})"));
    EXPECT_TRUE(res && res->status == 200);
    if (!res) return {};
    auto v = json::ParseFirst(res->body);
    return v ? (*v)["token"].get<std::string>() : std::string();
  }

  Result<std::unique_ptr<wsconn::WebSocket>> Dial(std::string tok,
                                                  std::vector<std::string> protocols = {std::string(cloudapi::kLinkSubprotocol)}) {
    wsconn::DialOptions o;
    o.host = "127.0.0.1";
    o.port = std::to_string(server->port());
    o.target = std::string(cloudapi::kLinkPath);
    if (!tok.empty()) o.headers = {{"Authorization", "Bearer " + tok}};
    o.subprotocols = std::move(protocols);
    o.timeout = 5s;
    return wsconn::DialPlain(o);
  }

  std::unique_ptr<Node> Connect(int64_t tag = 1) {
    auto ws = Dial(token);
    EXPECT_TRUE(ws) << ws.error().Text();
    if (!ws) return nullptr;
    EXPECT_EQ((*ws)->Subprotocol(), cloudapi::kLinkSubprotocol);
    return std::make_unique<Node>(std::move(*ws), tag);
  }

  std::unique_ptr<Server> server;
  std::unique_ptr<Cloud> cloud;
  std::unique_ptr<Link> link;
  std::string token;
};

TEST_F(LinkTest, RefusesUpgradesWithoutOurSubprotocolOrAKnownTokenAndAsScripted) {
  struct Case {
    const char* name;
    std::vector<std::string> protocols;
    std::string token;  // "valid" for the paired one
    std::optional<Refusal> scripted;
    int status;
    std::string code;
  };
  std::vector<Case> cases = {
      {"no subprotocol", {}, "valid", std::nullopt, 400, "error.unsupported"},
      {"older subprotocol", {"tessary-computer.v4"}, "valid", std::nullopt, 400, "error.unsupported"},
      {"no token", {std::string(cloudapi::kLinkSubprotocol)}, "", std::nullopt, 401, "unauthorized"},
      {"unknown token", {std::string(cloudapi::kLinkSubprotocol)}, "0123abcd", std::nullopt, 401, "unauthorized"},
      {"scripted outdated", {std::string(cloudapi::kLinkSubprotocol)}, "valid", Link::Outdated(), 426, "error.unsupported"},
      {"scripted 401", {std::string(cloudapi::kLinkSubprotocol)}, "valid", Refusal{401, R"({"code":"revoked"})"}, 401,
       "revoked"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.scripted) link->RefuseNext(*c.scripted);
    auto ws = Dial(c.token == "valid" ? token : c.token, c.protocols);
    ASSERT_FALSE(ws);
    const auto* hr = ws.error().As<wsconn::HandshakeResponse>();
    ASSERT_NE(hr, nullptr) << ws.error().Text();
    EXPECT_EQ(hr->status, c.status);
    auto body = json::ParseFirst(hr->body);
    ASSERT_TRUE(body) << hr->body;
    EXPECT_EQ((*body)["code"], c.code) << hr->body;
  }
  EXPECT_EQ(link->Accepted(), 0u);
  EXPECT_FALSE(link->Connected());

  // A scripted refusal is used once: the next upgrade is served again, also
  // when the client offers more than one subprotocol.
  auto ws = Dial(token, {"tessary-computer.v4", std::string(cloudapi::kLinkSubprotocol)});
  ASSERT_TRUE(ws) << ws.error().Text();
  EXPECT_EQ((*ws)->Subprotocol(), cloudapi::kLinkSubprotocol);
  Node node(std::move(*ws), 1);
  ASSERT_TRUE(link->WaitConnected(1, kWait));
  EXPECT_EQ(link->DeviceId(), cloud->DeviceByToken(token)->id);
}

TEST_F(LinkTest, RecordsTheNodesReportsAndAnswersCloudRun) {
  auto node = Connect();
  ASSERT_TRUE(node);
  auto ctx = Context::Background();

  cv::Hello hello;
  hello.set_version("1.0.5");
  hello.add_folders("/home/u/shared");
  hello.mutable_environment()->set_shell("bash");
  ASSERT_TRUE(node->peer->Call(ctx, "hello", hello, nullptr));
  ASSERT_TRUE(link->WaitHello(1, kWait));
  ASSERT_TRUE(link->LastHello());
  EXPECT_EQ(link->LastHello()->version(), "1.0.5");
  EXPECT_EQ(link->LastHello()->environment().shell(), "bash");

  cv::Folders folders;
  folders.add_folders("/home/u/a");
  folders.add_folders("/home/u/b");
  ASSERT_TRUE(node->peer->Call(ctx, "folders", folders, nullptr));
  wv::ProcList procs;
  procs.add_procs()->set_id("p1");
  ASSERT_TRUE(node->peer->Call(ctx, "proc.changed", procs, nullptr));
  ASSERT_EQ(link->Folders().size(), 1u);
  EXPECT_EQ(link->Folders()[0].folders_size(), 2);
  EXPECT_EQ(link->Folders()[0].folders(1), "/home/u/b");
  ASSERT_EQ(link->ProcChanged().size(), 1u);
  EXPECT_EQ(link->ProcChanged()[0].procs(0).id(), "p1");

  cv::CloudRunRequest run;
  run.set_task("t1");
  run.add_args("search");
  run.add_args("cats");
  cv::CloudRunResponse out;
  ASSERT_TRUE(node->peer->Call(ctx, "cloud.run", run, &out));
  EXPECT_EQ(out.stdout(), "search cats\n");
  EXPECT_EQ(out.exit_code(), 0);

  link->OnRun([](const cv::CloudRunRequest& r) -> Result<cv::CloudRunResponse> {
    if (r.args_size() == 0) return Fail(RemoteError{"insufficient_credits", "out of credits"}.ToError());
    cv::CloudRunResponse x;
    x.set_stderr("nope\n");
    x.set_exit_code(3);
    return x;
  });
  ASSERT_TRUE(node->peer->Call(ctx, "cloud.run", run, &out));
  EXPECT_EQ(out.stderr(), "nope\n");
  EXPECT_EQ(out.exit_code(), 3);
  auto failed = node->peer->Call(ctx, "cloud.run", cv::CloudRunRequest(), &out);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "insufficient_credits: out of credits");
  EXPECT_EQ(link->Runs().size(), 3u);

  auto unknown = node->peer->Call(ctx, "Hello", hello, nullptr);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Text(), "workspace_error: unknown method Hello");
}

TEST_F(LinkTest, CallsTheConnectedNodeInProcessAndAsJson) {
  auto ctx = Context::Background();
  cv::PathRequest req;
  req.set_path("/home/u/shared");
  auto offline = link->Call<cv::EntryResponse>(ctx, "fs.stat", req);
  ASSERT_FALSE(offline);
  ASSERT_NE(offline.error().As<RemoteError>(), nullptr);
  EXPECT_EQ(offline.error().As<RemoteError>()->code, cloudapi::kCodeComputerOffline);

  auto node = Connect(7);
  ASSERT_TRUE(node);
  ASSERT_TRUE(link->WaitConnected(1, kWait));
  auto entry = link->Call<cv::EntryResponse>(ctx, "fs.stat", req);
  ASSERT_TRUE(entry) << entry.error().Text();
  EXPECT_EQ(entry->entry().path(), "/home/u/shared");
  EXPECT_EQ(entry->entry().size(), 7);

  auto text = link->CallJson(ctx, "fs.stat", R"({"path": "/home/u/shared/x.txt", "readable": ["/home/u/shared"]})");
  ASSERT_TRUE(text) << text.error().Text();
  auto v = json::ParseFirst(*text);
  ASSERT_TRUE(v) << *text;
  EXPECT_EQ((*v)["entry"]["path"], "/home/u/shared/x.txt") << *text;
  EXPECT_EQ((*v)["entry"]["dir"], true) << *text;
  EXPECT_EQ((*v)["entry"]["size"], "7") << "int64 is a string in protobuf's JSON: " << *text;
  EXPECT_TRUE(v->contains("entry") && (*v)["entry"].contains("modified_ns")) << "proto field names, defaults shown: "
                                                                              << *text;
  EXPECT_EQ(node->stats.load(), 2);

  auto err = link->CallJson(ctx, "fs.read", R"({"path": "/home/u/shared/gone"})");
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().Text(), "file_not_found: no such file");
  auto unknown = link->CallJson(ctx, "fs.nope", "{}");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Text(), "unknown method fs.nope");
  auto bad = link->CallJson(ctx, "fs.stat", R"({"path": 12, "nonsense": 1})");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Text().starts_with("invalid params for fs.stat")) << bad.error().Text();
  EXPECT_EQ(node->stats.load(), 2) << "refused params never reach the node";
  // An empty params text is an empty request.
  auto empty = link->CallJson(ctx, "fs.stat", "");
  ASSERT_TRUE(empty) << empty.error().Text();
  EXPECT_NE(empty->find(R"("path":"")"), std::string::npos) << *empty;
}

TEST_F(LinkTest, ANewerConnectionOfTheDeviceReplacesTheOlderWithReasonReplaced) {
  auto first = Connect(1);
  ASSERT_TRUE(first);
  ASSERT_TRUE(link->WaitConnected(1, kWait));
  auto second = Connect(2);
  ASSERT_TRUE(second);
  auto why = first->Ended();
  ASSERT_TRUE(why) << "the older connection stays up";
  const auto* ce = why->As<wsconn::CloseError>();
  ASSERT_NE(ce, nullptr) << why->Text();
  EXPECT_EQ(ce->reason, "replaced");
  ASSERT_TRUE(link->WaitConnected(2, kWait));

  cv::PathRequest req;
  auto entry = link->Call<cv::EntryResponse>(Context::Background(), "fs.stat", req);
  ASSERT_TRUE(entry) << entry.error().Text();
  EXPECT_EQ(entry->entry().size(), 2) << "calls go to the newer connection";

  // Another device's connection does not replace this one.
  std::string other = Pair();
  auto ws = Dial(other);
  ASSERT_TRUE(ws);
  Node third(std::move(*ws), 3);
  ASSERT_TRUE(link->WaitConnected(3, kWait));
  EXPECT_EQ(second->done.wait_for(300ms), std::future_status::timeout);
  EXPECT_EQ(link->DeviceId(), cloud->DeviceByToken(other)->id);
}

TEST_F(LinkTest, ScriptedCloseReachesTheNodeAsItsReasonAndADropHasNone) {
  for (std::string reason : {"device_removed", "maintenance"}) {
    SCOPED_TRACE(reason);
    size_t n = link->Accepted() + 1;
    auto node = Connect();
    ASSERT_TRUE(node);
    ASSERT_TRUE(link->WaitConnected(n, kWait));
    ASSERT_TRUE(link->Close(reason));
    auto why = node->Ended();
    ASSERT_TRUE(why);
    const auto* ce = why->As<wsconn::CloseError>();
    ASSERT_NE(ce, nullptr) << why->Text();
    EXPECT_EQ(ce->reason, reason);
    EXPECT_TRUE(link->WaitDisconnected(kWait));
  }

  size_t n = link->Accepted() + 1;
  auto node = Connect();
  ASSERT_TRUE(node);
  ASSERT_TRUE(link->WaitConnected(n, kWait));
  ASSERT_TRUE(link->Drop());
  auto why = node->Ended();
  ASSERT_TRUE(why);
  EXPECT_EQ(why->As<wsconn::CloseError>(), nullptr) << why->Text();
  EXPECT_TRUE(link->WaitDisconnected(kWait));
  EXPECT_FALSE(link->Close("replaced")) << "nothing to close";
  EXPECT_FALSE(link->Drop());

  // Removing the device on the site closes its link with "device_removed"
  // and its token no longer upgrades.
  n = link->Accepted() + 1;
  auto again = Connect();
  ASSERT_TRUE(again);
  ASSERT_TRUE(link->WaitConnected(n, kWait));
  link->RemoveDevice(cloud->DeviceByToken(token)->id);
  why = again->Ended();
  ASSERT_TRUE(why);
  ASSERT_NE(why->As<wsconn::CloseError>(), nullptr) << why->Text();
  EXPECT_EQ(why->As<wsconn::CloseError>()->reason, "device_removed");
  auto refused = Dial(token);
  ASSERT_FALSE(refused);
  ASSERT_NE(refused.error().As<wsconn::HandshakeResponse>(), nullptr);
  EXPECT_EQ(refused.error().As<wsconn::HandshakeResponse>()->status, 401);
}

TEST_F(LinkTest, DevRoutesCallCloseAndDrop) {
  httpclient::Client c({});
  auto ctx = Context::Background();
  auto offline = c.Do(ctx, Post(kDevCallPath, R"({"method":"fs.stat","params":{"path":"/x"}})"));
  ASSERT_TRUE(offline);
  EXPECT_EQ(offline->status, 503);
  EXPECT_NE(offline->body.find(R"("code":"computer_offline")"), std::string::npos) << offline->body;

  auto node = Connect(5);
  ASSERT_TRUE(node);
  ASSERT_TRUE(link->WaitConnected(1, kWait));
  auto ok = c.Do(ctx, Post(kDevCallPath, R"({"method":"fs.stat","params":{"path":"/home/u/a"}})"));
  ASSERT_TRUE(ok);
  ASSERT_EQ(ok->status, 200) << ok->body;
  auto v = json::ParseFirst(ok->body);
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)["entry"]["path"], "/home/u/a");

  auto err = c.Do(ctx, Post(kDevCallPath, R"({"method":"fs.read","params":{"path":"/home/u/a"}})"));
  ASSERT_TRUE(err);
  EXPECT_EQ(err->status, 502);
  EXPECT_EQ(err->body, R"({"code":"file_not_found","message":"no such file"})");
  for (std::string body : {"", "[]", R"({"params":{}})", R"({"method":"nope"})"}) {
    auto bad = c.Do(ctx, Post(kDevCallPath, body));
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->status, 400) << body;
  }

  // The client helper the command line uses.
  auto text = PostCall(server->Origin(), "fs.stat", R"({"path":"/home/u/b"})");
  ASSERT_TRUE(text) << text.error().Text();
  EXPECT_NE(text->find(R"("path":"/home/u/b")"), std::string::npos) << *text;
  auto failed = PostCall(server->Origin(), "fs.read", "{}");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "file_not_found: no such file");

  auto closed = c.Do(ctx, Post(kDevClosePath, R"({"reason":"replaced"})"));
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->status, 200);
  auto why = node->Ended();
  ASSERT_TRUE(why);
  ASSERT_NE(why->As<wsconn::CloseError>(), nullptr) << why->Text();
  EXPECT_EQ(why->As<wsconn::CloseError>()->reason, "replaced");
  ASSERT_TRUE(link->WaitDisconnected(kWait));
  auto none = c.Do(ctx, Post(kDevDropPath, "{}"));
  ASSERT_TRUE(none);
  EXPECT_EQ(none->status, 409);
}

TEST_F(LinkTest, ReadingPausesUntilTheDevRouteResumesIt) {
  auto node = Connect();
  ASSERT_TRUE(node);
  ASSERT_TRUE(link->WaitConnected(1, kWait));
  httpclient::Client c({});
  auto ctx = Context::Background();
  auto bad = c.Do(ctx, Post(kDevReadingPath, R"({"paused":"yes"})"));
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);
  auto paused = c.Do(ctx, Post(kDevReadingPath, R"({"paused":true})"));
  ASSERT_TRUE(paused);
  ASSERT_EQ(paused->status, 200) << paused->body;

  // The read under way takes one more message; then the loop waits.
  cv::Folders f;
  f.add_folders("/home/u/one");
  ASSERT_TRUE(node->peer->Call(ctx, "folders", f, nullptr));
  ASSERT_TRUE(link->WaitReadingPaused(kWait));
  auto second = std::async(std::launch::async, [&] { return node->peer->Call(ctx, "folders", f, nullptr); });
  EXPECT_EQ(link->Folders().size(), 1u);

  auto resumed = c.Do(ctx, Post(kDevReadingPath, R"({"paused":false,"bytes_per_second":0})"));
  ASSERT_TRUE(resumed);
  ASSERT_EQ(resumed->status, 200);
  EXPECT_TRUE(second.get());
  EXPECT_EQ(link->Folders().size(), 2u);
}

using testsupport::Ran;

// Runs the real program with exactly `env`, in `dir`.
Ran RunDevcloud(const fs::path& dir, std::vector<std::string> args, const std::vector<std::string>& env) {
  const char* build = std::getenv("TESSARY_BUILD_DIR");
  EXPECT_NE(build, nullptr) << "run through ctest";
  if (build == nullptr) return {};
  args.insert(args.begin(), (fs::path(build) / "backend/cmd/tessary-devcloud/tessary-devcloud").string());
  auto ran = testsupport::RunProgram({args, env, dir.string(), ""});
  EXPECT_TRUE(ran) << ran.error().Text();
  return ran.value_or(Ran{});
}

TEST_F(LinkTest, CallSubcommandDrivesTheConnectedNode) {
  char tmpl[] = "/tmp/tessary-link-test-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  fs::path tmp = tmpl;
  fs::create_directories(tmp / "repo" / ".run");
  fs::create_directories(tmp / "repo" / "sub" / "dir");
  std::ofstream(tmp / "repo" / ".run" / "devcloud.origin") << server->Origin() << "\n";

  auto node = Connect(9);
  ASSERT_TRUE(node);
  ASSERT_TRUE(link->WaitConnected(1, kWait));

  std::string origin = server->Origin();
  struct Case {
    const char* name;
    fs::path dir;
    std::vector<std::string> args;
    std::vector<std::string> env;
  };
  std::vector<Case> found = {
      {"--cloud", tmp, {"--cloud", origin, "call", "fs.stat", R"({"path": "/home/u/shared"})"}, {}},
      {"TESSARY_DEVCLOUD", tmp, {"call", "fs.stat", R"({"path": "/home/u/shared"})"}, {"TESSARY_DEVCLOUD=" + origin}},
      {"TESSARY_RUN_DIR", tmp, {"call", "fs.stat", R"({"path": "/home/u/shared"})"},
       {"TESSARY_RUN_DIR=" + (tmp / "repo" / ".run").string()}},
      {".run above", tmp / "repo" / "sub" / "dir", {"call", "fs.stat", R"({"path": "/home/u/shared"})"}, {}},
  };
  for (const auto& c : found) {
    SCOPED_TRACE(c.name);
    auto r = RunDevcloud(c.dir, c.args, c.env);
    EXPECT_EQ(r.code, 0) << r.err;
    auto v = json::ParseFirst(r.out);
    ASSERT_TRUE(v) << r.out;
    EXPECT_EQ((*v)["entry"]["path"], "/home/u/shared") << r.out;
    EXPECT_EQ((*v)["entry"]["size"], "9") << r.out;
  }

  auto failed = RunDevcloud(tmp, {"--cloud", origin, "call", "fs.read", R"({"path": "/x"})"}, {});
  EXPECT_EQ(failed.code, 1);
  EXPECT_EQ(failed.out, "");
  EXPECT_EQ(failed.err, "file_not_found: no such file\n");

  auto nowhere = RunDevcloud(tmp, {"call", "fs.stat", "{}"}, {});
  EXPECT_EQ(nowhere.code, 1);
  EXPECT_NE(nowhere.err.find("no devcloud"), std::string::npos) << nowhere.err;

  auto usage = RunDevcloud(tmp, {"call"}, {});
  EXPECT_EQ(usage.code, 2);

  auto dropped = RunDevcloud(tmp, {"--cloud", origin, "close", "device_removed"}, {});
  EXPECT_EQ(dropped.code, 0) << dropped.err;
  auto why = node->Ended();
  ASSERT_TRUE(why);
  ASSERT_NE(why->As<wsconn::CloseError>(), nullptr) << why->Text();
  EXPECT_EQ(why->As<wsconn::CloseError>()->reason, "device_removed");
  fs::remove_all(tmp);
}

}  // namespace
}  // namespace tessary::devcloud
