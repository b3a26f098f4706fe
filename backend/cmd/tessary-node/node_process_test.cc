// The real tessary-node binary as the desktop program runs it: a child with
// piped standard streams and a temporary HOME. Covers the command line, the
// exit codes, the input line limit, interrupts, and the desktop channel's
// exact output lines.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <csignal>
#include <string>
#include <vector>

#include "backend/cmd/tessary-node/node_child_testing.h"
#include "backend/platform/osinfo.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

using tessary::node::testing::Child;
using tessary::node::testing::kWait;

class NodeProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/node-home-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    home_ = tmpl;
  }
  void TearDown() override { fs::remove_all(home_); }
  std::vector<std::string> ServerArgs() { return {"--server", "https://cloud.invalid"}; }

  std::string home_;
};

// The status line as the node writes it.
std::string StatusJson(const std::string& state, const nlohmann::ordered_json& folders = nlohmann::ordered_json::array(),
                       const std::string& tasks = "", const std::string& runtime = "pending",
                       const std::string& added = "") {
  nlohmann::ordered_json j;
  j["state"] = state;
  j["folders"] = folders;
  j["version"] = "1.0.5";
  j["os"] = tessary::platform::OSVersion();
  j["arch"] = "amd64";
  j["running"] = 0;
  j["runtime"] = {{"state", runtime}};
  if (!tasks.empty()) j["tasks"] = tasks;
  if (!added.empty()) j["added"] = added;
  return j.dump();
}

std::string Reply(int id, const std::string& result) {
  return "{\"id\":" + std::to_string(id) + ",\"result\":" + result + "}";
}
std::string Failure(int id, const std::string& code, const std::string& message) {
  std::string head = id != 0 ? "{\"id\":" + std::to_string(id) + "," : "{";
  return head + "\"error\":{\"code\":\"" + code + "\",\"message\":\"" + message + "\"}}";
}
std::string Event(const std::string& data) { return "{\"event\":\"status\",\"data\":" + data + "}"; }

TEST_F(NodeProcess, InputEndBeforeAnyLineExitsZero) {
  Child c(ServerArgs(), home_);
  c.CloseInput();
  EXPECT_EQ(c.Wait(), 0);
  EXPECT_EQ(c.Rest(false), "");
  EXPECT_EQ(c.Rest(true), "");
  // The default folders are under the XDG defaults of HOME.
  EXPECT_TRUE(fs::is_directory(home_ + "/.config/Tessary/node"));
  EXPECT_TRUE(fs::is_directory(home_ + "/.config/Tessary/node/procs"));
  EXPECT_EQ(fs::status(home_ + "/.config/Tessary/node").permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST_F(NodeProcess, FoldersFollowXdgAndHome) {
  {
    Child c(ServerArgs(), home_, {"XDG_CONFIG_HOME=" + home_ + "/xc", "XDG_CACHE_HOME=" + home_ + "/xk"});
    c.CloseInput();
    EXPECT_EQ(c.Wait(), 0);
    EXPECT_TRUE(fs::is_directory(home_ + "/xc/Tessary/node"));
    EXPECT_FALSE(fs::exists(home_ + "/.config"));
  }
  {
    // Neither XDG_CONFIG_HOME nor HOME: no state directory.
    Child c(ServerArgs(), "");
    EXPECT_EQ(c.Wait(), 1);
    auto rec = nlohmann::json::parse(c.ErrLine());
    EXPECT_EQ(rec["level"], "fatal");
    EXPECT_EQ(rec["message"], "no state directory");
    EXPECT_EQ(rec["error"], "neither $XDG_CONFIG_HOME nor $HOME are defined");
  }
  {
    // A given data folder needs no HOME; the cache folder still does.
    Child c({"--server", "https://x", "--data", home_ + "/d"}, "");
    EXPECT_EQ(c.Wait(), 1);
    auto rec = nlohmann::json::parse(c.ErrLine());
    EXPECT_EQ(rec["message"], "no cache directory");
  }
  {
    Child c({"--server", "https://x", "--data", home_ + "/d", "--cache", home_ + "/c"}, "");
    c.CloseInput();
    EXPECT_EQ(c.Wait(), 0);
  }
}

TEST_F(NodeProcess, CommandLineFailures) {
  {
    Child c({}, home_);
    EXPECT_EQ(c.Wait(), 1);
    std::string err = c.Rest(true);
    ASSERT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    auto rec = nlohmann::ordered_json::parse(err);
    std::vector<std::string> keys;
    for (auto& [k, v] : rec.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"level", "component", "version", "time", "message"}));
    EXPECT_EQ(rec["level"], "fatal");
    EXPECT_EQ(rec["message"], "--server is required");
    EXPECT_FALSE(fs::exists(home_ + "/.config")) << "nothing is made before the check";
  }
  {
    Child c({"--server="}, home_);  // an empty value is missing
    EXPECT_EQ(c.Wait(), 1);
    EXPECT_NE(c.Rest(true).find("\"message\":\"--server is required\""), std::string::npos);
  }
  {
    Child c({"--server", "https://x", "--bogus", "1"}, home_);
    EXPECT_EQ(c.Wait(), 2);
    std::string err = c.Rest(true);
    EXPECT_TRUE(err.starts_with("flag provided but not defined: -bogus\n")) << err;
    EXPECT_NE(err.find("-server string"), std::string::npos);
  }
  {
    Child c({"--server"}, home_);
    EXPECT_EQ(c.Wait(), 2);
  }
  {
    Child c({"-help"}, home_);
    EXPECT_EQ(c.Wait(), 0);
    EXPECT_NE(c.Rest(true).find("-tasks string"), std::string::npos);
    EXPECT_EQ(c.Rest(false), "");
  }
}

// A status request padded to exactly `bytes` bytes before its line feed.
std::string PaddedStatus(int id, size_t bytes) {
  std::string head = "{\"id\":" + std::to_string(id) + ",\"method\":\"status\",\"pad\":\"";
  std::string tail = "\"}";
  return head + std::string(bytes - head.size() - tail.size(), 'x') + tail;
}

TEST_F(NodeProcess, LongestLineIsServedOneMoreEndsTheNode) {
  const std::string folder = home_ + "/d";
  {
    Child c({"-server=https://x", "-data", folder}, home_);
    c.Write("{\"method\":\"proxy\",\"params\":{\"proxy\":\"\"}}\n");
    EXPECT_EQ(c.Line(), "{\"result\":" + StatusJson("signed_out") + "}");
    c.Write(PaddedStatus(1, 1048575) + "\n");
    EXPECT_EQ(c.Line(), Reply(1, StatusJson("signed_out")));
    c.Write("{\"id\":2,\"method\":\"status\"}\n");
    EXPECT_EQ(c.Line(), Reply(2, StatusJson("signed_out")));
    c.CloseInput();
    EXPECT_EQ(c.Wait(), 0);
  }
  {
    Child c({"-server=https://x", "-data", folder}, home_);
    c.Write("{\"method\":\"proxy\",\"params\":{\"proxy\":\"\"}}\n");
    EXPECT_EQ(c.Line(), "{\"result\":" + StatusJson("signed_out") + "}");
    c.Write(PaddedStatus(1, 1048576) + "\n{\"id\":2,\"method\":\"status\"}\n", true);
    EXPECT_EQ(c.Wait(), 1);
    EXPECT_EQ(c.Rest(false), "") << "neither the long line nor a later one is answered";
    auto rec = nlohmann::json::parse(c.ErrLine());
    EXPECT_EQ(rec["level"], "error");
    EXPECT_EQ(rec["message"], "node stopped");
    EXPECT_EQ(rec["error"], "desktop channel line too long");
  }
  {
    // The same limit holds for the first line.
    Child c({"-server=https://x", "-data", folder}, home_);
    c.Write(std::string(1048576, ' '), true);
    c.CloseInput();
    EXPECT_EQ(c.Wait(), 1);
  }
}

TEST_F(NodeProcess, InterruptEndsTheContextButInputIsServedUntilItEnds) {
  Child c(ServerArgs(), home_);
  c.Write("{\"id\":1,\"method\":\"status\"}\n");
  EXPECT_EQ(c.Line(), Reply(1, StatusJson("signed_out")));
  c.Signal(SIGINT);
  c.Signal(SIGTERM);
  c.Signal(SIGINT);
  c.Write("{\"id\":2,\"method\":\"status\"}\n");
  EXPECT_EQ(c.Line(), Reply(2, StatusJson("signed_out")));
  c.CloseInput();
  EXPECT_EQ(c.Wait(), 0);
  EXPECT_EQ(c.Rest(true), "");
}

TEST_F(NodeProcess, ClosedOutputDoesNotKillTheNode) {
  Child c(ServerArgs(), home_);
  c.Write("{\"id\":1,\"method\":\"status\"}\n");
  EXPECT_EQ(c.Line(), Reply(1, StatusJson("signed_out")));
  // With nobody reading, replies fail (EPIPE) and are dropped.
  c.CloseOutput();
  c.Write("{\"id\":2,\"method\":\"status\"}\n{\"id\":3,\"method\":\"account\",\"params\":{\"account\":\"a\"}}\n");
  c.CloseInput();
  EXPECT_EQ(c.Wait(), 0);
}

TEST_F(NodeProcess, DesktopChannelLines) {
  const std::string shared = home_ + "/shared";
  fs::create_directories(shared);
  const std::string file = shared + "/f.txt";
  std::ofstream(file) << "hello";
  struct stat st;
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  const std::string mtime = std::to_string(static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec);
  const std::string tasks = home_ + "/.tessary/tasks/alice";
  const auto none = nlohmann::ordered_json::array();
  nlohmann::ordered_json one = nlohmann::ordered_json::array();
  one.push_back({{"path", shared}});

  struct Step {
    std::string in;
    std::vector<std::string> out;  // the lines it produces, in order
  };
  const std::vector<Step> steps = {
      // The start line has no id: its reply is the result alone.
      {R"({"method":"proxy","params":{"proxy":""}})", {"{\"result\":" + StatusJson("signed_out") + "}"}},
      // Key case is ignored; the method name is matched exactly.
      {R"({"ID":1,"METHOD":"status"})", {Reply(1, StatusJson("signed_out"))}},
      {R"({"id":2,"method":"Status"})", {Failure(2, "failed", "unknown method Status")}},
      {R"({"id":3,"id":4,"method":"status"})", {Reply(4, StatusJson("signed_out"))}},
      // Lines that do not decode get no reply at all.
      {R"({"id":1.0,"method":"status"})", {}},
      {R"({"id":"1","method":"status"})", {}},
      {R"({"id":5,"method":"status","params":[]})", {}},
      {R"({"id":5,"method":"status","params":{"length":"2"}})", {}},
      {"", {}},
      {"not json", {}},
      {"[1]", {}},
      {"null", {Failure(0, "failed", "unknown method ")}},
      {R"({"method":"nope"})", {Failure(0, "failed", "unknown method nope")}},
      {R"({"id":6,"method":"status","params":null})", {Reply(6, StatusJson("signed_out"))}},
      {R"({"id":7,"method":"pair","params":{"code":"c"}})",
       {Failure(7, "signed_out", "no account is signed in on this computer")}},
      {R"({"id":8,"method":"add_folder","params":{"path":")" + shared + R"("}})",
       {Failure(8, "signed_out", "no account is signed in on this computer")}},
      {R"({"id":9,"method":"stat","params":{"path":"relative/x"}})", {Failure(9, "not_shared", "not an absolute path")}},
      {R"({"id":10,"method":"account","params":{"account":"bad.name"}})", {Failure(10, "failed", "invalid account")}},
      // Selecting an account publishes, then replies.
      {R"({"id":11,"method":"account","params":{"account":"alice","token":""}})",
       {Event(StatusJson("unpaired", none, tasks)), Reply(11, StatusJson("unpaired", none, tasks))}},
      {R"({"id":12,"method":"add_folder","params":{"path":")" + shared + R"(/"}})",
       {Event(StatusJson("unpaired", one, tasks)), Reply(12, StatusJson("unpaired", one, tasks, "pending", shared))}},
      // Reading through the shared folder; a successful stat has no result.
      {R"({"id":30,"method":"stat","params":{"path":")" + file + R"("}})", {"{\"id\":30}"}},
      {R"({"method":"stat","params":{"path":")" + file + R"("}})", {"{}"}},
      {R"({"id":31,"method":"read","params":{"path":")" + file + R"(","offset":1,"length":3}})",
       {"{\"id\":31,\"result\":{\"data\":\"ZWxs\",\"size\":5,\"modified_ns\":" + mtime + "}}"}},
      {R"({"id":32,"method":"read","params":{"path":")" + file + R"(","offset":5,"length":3}})",
       {"{\"id\":32,\"result\":{\"data\":\"\",\"size\":5,\"modified_ns\":" + mtime + "}}"}},
      {R"({"id":33,"method":"read","params":{"path":")" + file + R"(","offset":0,"length":0}})",
       {Failure(33, "invalid_name", "read length must be 1 to ChunkBytes")}},
      {R"({"id":34,"method":"read","params":{"path":")" + home_ + R"(/elsewhere","offset":0,"length":1}})",
       {Failure(34, "not_shared", "the path is not in a shared folder")}},
      // Already shared: the list stays, `added` is still given.
      {R"({"id":13,"method":"add_folder","params":{"path":")" + shared + R"("}})",
       {Event(StatusJson("unpaired", one, tasks)), Reply(13, StatusJson("unpaired", one, tasks, "pending", shared))}},
      {R"({"id":14,"method":"add_folder","params":{"path":")" + shared + R"(/missing"}})",
       {Failure(14, "not_found", "No such file or directory")}},
      {R"({"id":15,"method":"add_folder","params":{"path":"shared"}})",
       {Failure(15, "invalid_name", "choose a folder on this computer; map a network share to a drive letter first")}},
      // Another spelling removes nothing but still saves and publishes.
      {R"({"id":16,"method":"remove_folder","params":{"path":")" + shared + R"(/."}})",
       {Event(StatusJson("unpaired", one, tasks)), Reply(16, StatusJson("unpaired", one, tasks))}},
      {R"({"id":17,"method":"remove_folder","params":{"path":")" + shared + R"("}})",
       {Event(StatusJson("unpaired", none, tasks)), Reply(17, StatusJson("unpaired", none, tasks))}},
      // The keychain flag comes before the token test.
      {R"({"id":18,"method":"account","params":{"account":"alice","unavailable":true}})",
       {Event(StatusJson("keychain_unavailable", none, tasks)), Reply(18, StatusJson("keychain_unavailable", none, tasks))}},
      {R"({"id":19,"method":"pair","params":{"code":"c"}})",
       {Failure(19, "keychain_unavailable", "the system keychain is unavailable")}},
      {R"({"id":20,"method":"purge"})", {Reply(20, StatusJson("keychain_unavailable", none, tasks, "off"))}},
      {R"({"id":21,"method":"runtime_retry"})", {Reply(21, StatusJson("keychain_unavailable", none, tasks, "off"))}},
      // Signing out.
      {R"({"id":22,"method":"account","params":{"account":""}})",
       {Event(StatusJson("signed_out")), Reply(22, StatusJson("signed_out"))}},
  };
  // Selecting an account asks the runtime manager to check its manifest;
  // a content host that takes the request and never answers keeps the
  // runtime "pending" for the whole table.
  int blackhole = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(blackhole, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(blackhole, 16), 0);
  socklen_t len = sizeof addr;
  ::getsockname(blackhole, reinterpret_cast<sockaddr*>(&addr), &len);
  Child c(ServerArgs(), home_, {"TESSARY_CONTENT_ORIGIN=http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port))});
  for (const auto& s : steps) {
    c.Write(s.in + "\n");
    // A status request after each step proves that nothing else was written.
    c.Write("{\"id\":99,\"method\":\"status\"}\n");
    // The expected lines in order; other status events are the link loop's.
    for (const auto& want : s.out) {
      std::string got = c.RawLine();
      while (got != want && Child::IsStatusEvent(got)) got = c.RawLine();
      EXPECT_EQ(got, want) << "after " << s.in;
    }
    std::string sync = c.Line();
    EXPECT_TRUE(sync.starts_with("{\"id\":99,\"result\":")) << "after " << s.in << ": " << sync;
  }
  c.CloseInput();
  EXPECT_EQ(c.Wait(), 0);
  EXPECT_EQ(c.Rest(false), "");
  ::close(blackhole);
}

}  // namespace
