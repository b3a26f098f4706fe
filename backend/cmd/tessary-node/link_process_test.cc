// The real tessary-node binary paired with the local cloud: the link comes
// up, says hello and reports the folders, serves the cloud's file, command
// and git requests on a fixture folder, comes back after a dropped
// connection, forgets a removed device or a rejected token, goes
// "outdated" when the cloud says so, and routes through the proxy of the
// proxy line.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "backend/cmd/tessary-devcloud/cloud.h"
#include "backend/cmd/tessary-devcloud/content.h"
#include "backend/cmd/tessary-devcloud/link.h"
#include "backend/cmd/tessary-devcloud/server.h"
#include "backend/cmd/tessary-node/node_child_testing.h"
#include "backend/testsupport/program.h"
#include "backend/testsupport/proxy.h"
#include "tessary/computer/v1/computer.pb.h"
#include "tessary/worksync/v1/worksync.pb.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace cv = tessary::computer::v1;
namespace wv = tessary::worksync::v1;
using tessary::Context;
using tessary::node::testing::Child;
using namespace std::chrono_literals;

class LinkProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/node-link-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    home_ = tmpl;
    shared_ = home_ + "/shared";
    fs::create_directories(shared_ + "/sub");
    std::ofstream(shared_ + "/hello.txt") << "hello, link\n";
    std::ofstream(shared_ + "/sub/notes.md") << "a needle in here\n";
    auto server = tessary::devcloud::Server::Start("127.0.0.1", 0);
    ASSERT_TRUE(server) << server.error().Text();
    server_ = std::move(*server);
    cloud_ = std::make_unique<tessary::devcloud::Cloud>(*server_);
    link_ = std::make_unique<tessary::devcloud::Link>(*server_, *cloud_);
  }
  void TearDown() override {
    node_.reset();
    link_->Stop();
    server_->Stop();
    link_.reset();
    cloud_.reset();
    fs::remove_all(home_);
  }

  // Starts the node and signs in as alice; `proxy` goes into the first line.
  void StartNode(const std::string& proxy = "", const std::vector<std::string>& env = {}) {
    node_ = std::make_unique<Child>(std::vector<std::string>{"--server", server_->Origin(), "--tasks", home_ + "/tasks"},
                                    home_, env);
    node_->Write(nlohmann::json{{"method", "proxy"}, {"params", {{"proxy", proxy}}}}.dump() + "\n");
    ASSERT_TRUE(node_->Line().starts_with("{\"result\":"));
    Request(R"({"method":"account","params":{"account":"alice","token":""}})");
  }
  // Pairs with a fresh code and waits for the hello.
  void Pair(size_t hellos = 1) {
    auto r = Request(nlohmann::json{{"method", "pair"}, {"params", {{"code", cloud_->IssueCode()}}}}.dump());
    ASSERT_FALSE(r.contains("error")) << r.dump();
    ASSERT_TRUE(link_->WaitHello(hellos, 20s));
  }
  // Sends a request line with a fresh id and gives its answer, passing over
  // events.
  nlohmann::json Request(std::string line) {
    int id = ++next_id_;
    auto j = nlohmann::json::parse(line);
    j["id"] = id;
    node_->Write(j.dump() + "\n");
    for (;;) {
      std::string l = node_->Line();
      if (l == "<none>") return {{"error", "no answer"}};
      auto got = nlohmann::json::parse(l);
      if (got.contains("id") && got["id"] == id) return got;
    }
  }
  // Waits for a status event (or answer) whose state is `state`.
  bool WaitState(const std::string& state) {
    auto end = Clock::now() + 20s;
    while (Clock::now() < end) {
      auto r = Request(R"({"method":"status"})");
      if (r.contains("result") && r["result"]["state"] == state) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  using Clock = std::chrono::steady_clock;

  std::string home_, shared_;
  std::unique_ptr<tessary::devcloud::Server> server_;
  std::unique_ptr<tessary::devcloud::Cloud> cloud_;
  std::unique_ptr<tessary::devcloud::Link> link_;
  std::unique_ptr<Child> node_;
  int next_id_ = 0;
};

TEST_F(LinkProcess, PairedNodeSaysHelloReportsFoldersAndGoesOnline) {
  StartNode();
  Pair();
  auto hello = link_->LastHello();
  ASSERT_TRUE(hello);
  EXPECT_EQ(hello->version(), "1.0.5");
  EXPECT_TRUE(hello->folders().empty());
  const cv::Environment& env = hello->environment();
  EXPECT_EQ(env.arch(), "amd64");
  EXPECT_EQ(env.shell(), "bash");
  EXPECT_EQ(env.home(), home_);
  EXPECT_FALSE(env.os_version().empty());
  EXPECT_EQ(env.skills(), home_ + "/.cache/Tessary/skills");
  EXPECT_TRUE(env.tqx()) << "tqx lies beside the node program in the build";
  EXPECT_EQ(env.tasks(), home_ + "/tasks/alice");
  EXPECT_TRUE(WaitState("online"));

  auto added = Request(nlohmann::json{{"method", "add_folder"}, {"params", {{"path", shared_}}}}.dump());
  ASSERT_TRUE(added.contains("result")) << added.dump();
  ASSERT_TRUE(link_->WaitFolders(1, 10s));
  auto reports = link_->Folders();
  ASSERT_FALSE(reports.empty());
  ASSERT_EQ(reports.back().folders_size(), 1);
  EXPECT_EQ(reports.back().folders(0), shared_);

  // The cloud revokes it: the node saves, reports the rest and publishes.
  cv::Folders revoke;
  revoke.add_folders(shared_);
  ASSERT_TRUE(link_->Call(Context::Background(), "folders.revoke", revoke, nullptr));
  ASSERT_TRUE(link_->WaitFolders(2, 10s));
  EXPECT_EQ(link_->Folders().back().folders_size(), 0);
  EXPECT_EQ(Request(R"({"method":"status"})")["result"]["folders"].size(), 0u);
}

TEST_F(LinkProcess, FileMethodsThroughTheLink) {
  StartNode();
  Pair();
  Request(nlohmann::json{{"method", "add_folder"}, {"params", {{"path", shared_}}}}.dump());
  ASSERT_TRUE(link_->WaitFolders(1, 10s));
  Context ctx = Context::Background();

  cv::PathRequest stat;
  stat.set_path(shared_ + "/hello.txt");
  auto entry = link_->Call<cv::EntryResponse>(ctx, "fs.stat", stat);
  ASSERT_TRUE(entry) << entry.error().Text();
  EXPECT_EQ(entry->entry().size(), 12);

  cv::PathRequest list;
  list.set_path(shared_);
  auto listed = link_->Call<cv::ListResponse>(ctx, "fs.list", list);
  ASSERT_TRUE(listed) << listed.error().Text();
  std::vector<std::string> names;
  for (const auto& e : listed->entries()) names.push_back(fs::path(e.path()).filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"hello.txt", "sub"}));

  cv::ReadRequest read;
  read.set_path(shared_ + "/hello.txt");
  read.set_offset(7);
  read.set_length(4);
  auto chunk = link_->Call<cv::ReadResponse>(ctx, "fs.read", read);
  ASSERT_TRUE(chunk) << chunk.error().Text();
  EXPECT_EQ(chunk->data(), "link");

  cv::WriteRequest write;
  write.set_path(shared_ + "/new.txt");
  write.set_data("written through the link");
  auto written = link_->Call<cv::WriteResponse>(ctx, "fs.write", write);
  ASSERT_TRUE(written) << written.error().Text();
  std::ifstream in(shared_ + "/new.txt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "written through the link");

  cv::TransferRequest move;
  move.set_from(shared_ + "/new.txt");
  move.set_to(shared_ + "/sub/moved.txt");
  ASSERT_TRUE(link_->Call<cv::EntryResponse>(ctx, "fs.move", move));
  EXPECT_TRUE(fs::exists(shared_ + "/sub/moved.txt"));
  EXPECT_FALSE(fs::exists(shared_ + "/new.txt"));

  auto found = link_->CallJson(ctx, "fs.grep",
                               nlohmann::json{{"root", shared_},
                                              {"patterns", {"needle"}},
                                              {"budget", {{"max_files", 100}, {"max_bytes", 1 << 20}, {"timeout_ms", 10000}}}}
                                   .dump());
  ASSERT_TRUE(found) << found.error().Text();
  EXPECT_NE(found->find("notes.md"), std::string::npos) << *found;

  // A path outside the shared folder is refused with the cloud's code.
  cv::PathRequest outside;
  outside.set_path(home_);
  auto refused = link_->Call<cv::ListResponse>(ctx, "fs.list", outside);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Text().starts_with("not_shared: ")) << refused.error().Text();
}

TEST_F(LinkProcess, CommandsAndGitThroughTheLink) {
  StartNode();
  Pair();
  Request(nlohmann::json{{"method", "add_folder"}, {"params", {{"path", shared_}}}}.dump());
  ASSERT_TRUE(link_->WaitFolders(1, 10s));
  Context ctx = Context::Background();

  wv::ProcStartRequest start;
  start.set_id("hi-1");
  start.set_kind("foreground");
  start.set_command("echo hi from the link && pwd");
  start.set_working_directory(shared_);
  start.set_timeout_seconds(10);
  auto started = link_->Call<wv::ProcStartResponse>(ctx, "proc.start", start);
  ASSERT_TRUE(started) << started.error().Text();
  std::string out;
  bool exited = false;
  wv::ProcReadRequest read;
  read.set_id("hi-1");
  for (int i = 0; i < 50 && !exited; ++i) {
    read.set_stdout_offset(static_cast<int64_t>(out.size()));
    read.set_wait_ms(1000);
    auto got = link_->Call<wv::ProcReadResponse>(ctx, "proc.read", read);
    ASSERT_TRUE(got) << got.error().Text();
    out += got->stdout();
    exited = got->has_state() && got->state().has_exit();
  }
  EXPECT_TRUE(exited);
  EXPECT_EQ(out, "hi from the link\n" + shared_ + "\n");

  // A task is reported to the cloud with proc.changed once it ended.
  wv::ProcStartRequest task;
  task.set_id("task-1");
  task.set_kind("task");
  task.set_command("echo task done");
  task.set_working_directory(shared_);
  ASSERT_TRUE(link_->Call<wv::ProcStartResponse>(ctx, "proc.start", task));
  auto task_ended = [&] {
    for (const auto& list : link_->ProcChanged())
      for (const auto& p : list.procs())
        if (p.id() == "task-1" && p.has_exit()) return true;
    return false;
  };
  for (int i = 0; i < 200 && !task_ended(); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(task_ended());

  // A long command is stopped by the cloud.
  wv::ProcStartRequest long_one;
  long_one.set_id("long-1");
  long_one.set_kind("foreground");
  long_one.set_command("sleep 60");
  long_one.set_working_directory(shared_);
  ASSERT_TRUE(link_->Call<wv::ProcStartResponse>(ctx, "proc.start", long_one));
  wv::ProcRequest stop;
  stop.set_id("long-1");
  auto stopped = link_->Call<wv::ProcState>(ctx, "proc.stop", stop);
  ASSERT_TRUE(stopped) << stopped.error().Text();
  EXPECT_TRUE(stopped->exit().stopped());

  wv::GitExecRequest git;
  git.set_root(shared_);
  git.add_args("init");
  git.add_args("-q");
  auto inited = link_->Call<wv::GitExecResponse>(ctx, "git.exec", git);
  ASSERT_TRUE(inited) << inited.error().Text();
  EXPECT_EQ(inited->exit_code(), 0) << inited->stderr();
  EXPECT_TRUE(fs::is_directory(shared_ + "/.git"));

  cv::ProgramsRequest programs;
  programs.add_names("git");
  programs.add_names("no-such-program-here");
  auto found = link_->Call<cv::ProgramsResponse>(ctx, "env.programs", programs);
  ASSERT_TRUE(found) << found.error().Text();
  ASSERT_EQ(found->found_size(), 1);
  EXPECT_EQ(found->found(0), "git");
}

// Runs a program without a shell; gives its exit status and standard output.
std::pair<int, std::string> RunProgram(std::vector<std::string> argv) {
  auto ran = tessary::testsupport::RunProgram({std::move(argv), tessary::testsupport::OwnEnvironment(), "", ""});
  if (!ran) return {-1, ran.error().Text()};
  return {ran->code, ran->out};
}

// Runs `command` as a task through the link and gives its output once it
// ended.
std::string RunTask(tessary::devcloud::Link& link, const std::string& id, const std::string& command,
                    const std::string& cwd) {
  Context ctx = Context::Background();
  wv::ProcStartRequest start;
  start.set_id(id);
  start.set_kind("foreground");
  start.set_command(command);
  start.set_working_directory(cwd);
  start.set_timeout_seconds(60);
  (*start.mutable_env())["TESSARY_TASK"] = "task-7";
  auto started = link.Call<wv::ProcStartResponse>(ctx, "proc.start", start);
  if (!started) return "<start failed: " + started.error().Text() + ">";
  std::string out, err;
  wv::ProcReadRequest read;
  read.set_id(id);
  for (int i = 0; i < 120; ++i) {
    read.set_stdout_offset(static_cast<int64_t>(out.size()));
    read.set_stderr_offset(static_cast<int64_t>(err.size()));
    read.set_wait_ms(1000);
    auto got = link.Call<wv::ProcReadResponse>(ctx, "proc.read", read);
    if (!got) return "<read failed: " + got.error().Text() + ">";
    out += got->stdout();
    err += got->stderr();
    if (got->has_state() && got->state().has_exit())
      return out + (got->state().exit().code() != 0 ? "<exit " + std::to_string(got->state().exit().code()) + ": " + err + ">" : "");
  }
  return out + "<no exit>";
}

TEST_F(LinkProcess, CommandsReachTheCloudThroughTqxAndTheGate) {
  // Through the devcloud's command line, as a person would drive it.
  StartNode();
  Pair();
  Request(nlohmann::json{{"method", "add_folder"}, {"params", {{"path", shared_}}}}.dump());
  ASSERT_TRUE(link_->WaitFolders(1, 10s));
  link_->OnRun([](const cv::CloudRunRequest& r) -> tessary::Result<cv::CloudRunResponse> {
    cv::CloudRunResponse out;
    std::string joined;
    for (const auto& a : r.args()) joined += "[" + a + "]";
    out.set_stdout("cloud says " + joined + " for " + r.task() + " in " + r.directory() + "\n");
    out.set_exit_code(3);
    return out;
  });
  std::string devcloud = tessary::node::testing::BuildDir() + "/backend/cmd/tessary-devcloud/tessary-devcloud";
  nlohmann::json start = {{"id", "tqx-1"},
                          {"kind", "foreground"},
                          {"command", "tqx echo 'hi there'; echo \"exit=$?\""},
                          {"working_directory", shared_},
                          {"env", {{"TESSARY_TASK", "task-7"}}}};
  auto [started, startReply] = RunProgram({devcloud, "--cloud", server_->Origin(), "call", "proc.start", start.dump()});
  ASSERT_EQ(started, 0) << startReply;
  nlohmann::json read = {{"id", "tqx-1"}, {"wait_ms", 2000}};
  std::string out;
  for (int i = 0; i < 30 && out.find("exit=") == std::string::npos; ++i) {
    auto [status, reply] = RunProgram({devcloud, "--cloud", server_->Origin(), "call", "proc.read", read.dump()});
    ASSERT_EQ(status, 0) << reply;
    auto j = nlohmann::json::parse(reply);
    // bytes travel as base64 in the JSON form of the messages
    std::string chunk;
    if (j.contains("stdout")) {
      std::string b64 = j["stdout"];
      chunk.resize(b64.size());
      int len = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(chunk.data()),
                                reinterpret_cast<const unsigned char*>(b64.data()), static_cast<int>(b64.size()));
      ASSERT_GE(len, 0);
      chunk.resize(static_cast<size_t>(len) - (b64.ends_with("==") ? 2 : b64.ends_with("=") ? 1 : 0));
    }
    out += chunk;
    read["stdout_offset"] = out.size();
  }
  EXPECT_EQ(out, "cloud says [echo][hi there] for task-7 in " + shared_ + "\nexit=3\n");
  auto runs = link_->Runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].directory(), shared_);
}

TEST_F(LinkProcess, TqxPythonRunsTheRuntimeFromTheContentHost) {
  std::string key = tessary::node::testing::BuildDir() + "/dev-runtime-key.pem";
  if (!fs::exists(key)) GTEST_SKIP() << "this build trusts no development runtime key";
  // A runtime whose Python is this system's python3.
  std::string rt = home_ + "/runtime-src";
  fs::create_directories(rt + "/python/bin");
  std::ofstream(rt + "/python/bin/python3") << "#!/bin/sh\nexec /usr/bin/python3 \"$@\"\n";
  fs::permissions(rt + "/python/bin/python3", fs::perms::owner_all);
  std::ofstream(rt + "/matplotlibrc") << "backend: Agg\n";
  tessary::devcloud::ContentOptions copts;
  copts.runtime_dir = rt;
  copts.runtime_version = "py-1";
  copts.key_file = key;
  auto content = tessary::devcloud::ServeContent(*server_, copts);
  ASSERT_TRUE(content) << content.error().Text();

  StartNode("", {"TESSARY_CONTENT_ORIGIN=" + server_->Origin()});
  Pair();
  Request(nlohmann::json{{"method", "add_folder"}, {"params", {{"path", shared_}}}}.dump());
  ASSERT_TRUE(link_->WaitFolders(1, 10s));
  EXPECT_EQ(RunTask(*link_, "py-1", "tqx python -c 'import os; print(1+1, os.environ[\"PIP_USER\"])' 2>/dev/null",
                    shared_),
            "2 1\n");
  EXPECT_TRUE(fs::is_directory(home_ + "/.cache/Tessary/runtime/py-1"));
}

TEST_F(LinkProcess, CommandsFindTheToolsOnTheirPath) {
  StartNode();
  Pair();
  Request(nlohmann::json{{"method", "add_folder"}, {"params", {{"path", shared_}}}}.dump());
  ASSERT_TRUE(link_->WaitFolders(1, 10s));
  std::string bin = home_ + "/.cache/Tessary/bin";
  EXPECT_EQ(RunTask(*link_, "path-1", "command -v tqx tessary-python; test -n \"$TESSARY_NODE\" && echo gate", shared_),
            bin + "/tqx\n" + bin + "/tessary-python\ngate\n");
}

TEST_F(LinkProcess, DroppedConnectionComesBackAndSaysHelloAgain) {
  StartNode();
  Pair();
  // Every connection's reporter starts with a full list of the commands.
  ASSERT_TRUE(link_->WaitProcChanged(1, 10s));
  EXPECT_TRUE(link_->ProcChanged().back().full());
  ASSERT_TRUE(link_->Drop());
  ASSERT_TRUE(link_->WaitConnected(2, 20s));
  EXPECT_TRUE(link_->WaitHello(2, 20s));
  EXPECT_TRUE(WaitState("online"));
  ASSERT_TRUE(link_->WaitProcChanged(2, 10s));
  EXPECT_TRUE(link_->ProcChanged().back().full());
  // Any other close reason also reconnects at once.
  ASSERT_TRUE(link_->Close("going away"));
  EXPECT_TRUE(link_->WaitHello(3, 20s));
}

TEST_F(LinkProcess, RemovedDeviceIsForgotten) {
  StartNode();
  Pair();
  link_->RemoveDevice(link_->DeviceId());
  EXPECT_TRUE(WaitState("unpaired"));
  EXPECT_TRUE(link_->WaitDisconnected(10s));
  // The credential was dropped on the desktop side too.
  EXPECT_EQ(link_->Accepted(), 1u);
}

TEST_F(LinkProcess, RejectedTokenAtTheUpgradeIsForgotten) {
  StartNode();
  link_->RefuseNext({401, R"({"code":"error.unauthorized"})"});
  auto r = Request(nlohmann::json{{"method", "pair"}, {"params", {{"code", cloud_->IssueCode()}}}}.dump());
  ASSERT_FALSE(r.contains("error")) << r.dump();
  EXPECT_TRUE(WaitState("unpaired"));
  EXPECT_EQ(link_->Accepted(), 0u);
}

TEST_F(LinkProcess, UnsupportedAtTheUpgradeMakesTheNodeOutdated) {
  StartNode();
  link_->RefuseNext(tessary::devcloud::Link::Outdated());
  auto r = Request(nlohmann::json{{"method", "pair"}, {"params", {{"code", cloud_->IssueCode()}}}}.dump());
  ASSERT_FALSE(r.contains("error")) << r.dump();
  EXPECT_TRUE(WaitState("outdated"));
  // The loop waits while outdated stays set: an account line wakes it, and
  // it still does not dial.
  Request(R"({"method":"account","params":{"account":"alice","token":""}})");
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(link_->Accepted(), 0u);
}

TEST_F(LinkProcess, ProxiesOfTheProxyLineCarryTheLink) {
  std::string cloud_host = server_->Origin().substr(std::string("http://").size());
  {
    // An http proxy: the pairing request is forwarded, the link tunnelled.
    auto proxy = tessary::testsupport::TestProxy::Start();
    ASSERT_TRUE(proxy) << proxy.error().Text();
    StartNode((*proxy)->URL());
    Pair();
    auto seen = (*proxy)->Requests();
    EXPECT_NE(std::find(seen.begin(), seen.end(), "CONNECT " + cloud_host + " HTTP/1.1"), seen.end());
    EXPECT_NE(std::find_if(seen.begin(), seen.end(), [](const std::string& l) { return l.starts_with("POST http://"); }),
              seen.end());
    node_.reset();
    ASSERT_TRUE(link_->WaitDisconnected(10s));
  }
  {
    using tessary::testsupport::TestProxy;
    auto socks = TestProxy::Start(TestProxy::Kind::kSocks5);
    ASSERT_TRUE(socks) << socks.error().Text();
    StartNode((*socks)->URL());
    Pair(2);
    auto targets = (*socks)->Targets();
    // The pairing request and the link.
    EXPECT_GE(std::count(targets.begin(), targets.end(), cloud_host), 2);
  }
}

}  // namespace
