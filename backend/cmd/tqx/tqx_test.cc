// tqx as its callers see it: the real program as a subprocess against a
// scripted gate (a small HTTP server on 127.0.0.1 in this process), with a
// fake interpreter in a temporary runtime folder.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "backend/cmd/tqx/tqx.h"
#include "backend/internal/gate/protocol.h"
#include "backend/testsupport/program.h"

namespace tessary::tqx {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kSecret = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
constexpr int64_t kMiB = 1 << 20;

// ---- the scripted gate ---------------------------------------------------------

struct Request {
  std::string method, target, head, body;

  // The value of a header, or nothing; names compare without case.
  std::optional<std::string> Header(std::string_view name) const {
    std::istringstream in(head);
    std::string line;
    while (std::getline(in, line)) {
      auto colon = line.find(':');
      if (colon == std::string::npos || colon != name.size()) continue;
      if (strncasecmp(line.data(), name.data(), name.size()) != 0) continue;
      std::string v = line.substr(colon + 1);
      while (!v.empty() && (v.back() == '\r' || v.back() == ' ')) v.pop_back();
      while (!v.empty() && v.front() == ' ') v.erase(0, 1);
      return v;
    }
    return std::nullopt;
  }
};

void Send(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    data.remove_prefix(n);
  }
}

// A whole answer with its length.
std::string Reply(int status, std::string_view body, std::string_view extra_headers = "") {
  return "HTTP/1.1 " + std::to_string(status) + " Scripted\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n" + std::string(extra_headers) + "Connection: close\r\n\r\n" + std::string(body);
}

// `answer` without its last `n` bytes: the connection closes early.
std::string Cut(std::string answer, size_t n) { return answer.substr(0, answer.size() - n); }

// A streamed answer that ends when the connection closes.
std::string StreamHead() {
  return "HTTP/1.1 200 OK\r\nContent-Type: application/x-ndjson\r\nConnection: close\r\n\r\n";
}

// Accepts one connection at a time, reads one request and lets the script
// answer it on the socket, which is closed afterwards.
class ScriptedGate {
 public:
  using Script = std::function<void(const Request&, int fd)>;

  explicit ScriptedGate(Script script) : script_(std::move(script)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(listener_, 16), 0);
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~ScriptedGate() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }

  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/" + std::string(kSecret); }
  int Port() const { return port_; }
  std::vector<Request> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  void Serve() {
    for (;;) {
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      Request req;
      if (Read(fd, req)) {
        {
          std::lock_guard lock(mu_);
          requests_.push_back(req);
        }
        script_(req, fd);
      }
      ::shutdown(fd, SHUT_WR);
      ::close(fd);
    }
  }

  static bool Read(int fd, Request& req) {
    std::string data;
    char buf[65536];
    size_t end;
    while ((end = data.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return false;
      data.append(buf, n);
    }
    std::istringstream first(data.substr(0, data.find("\r\n")));
    first >> req.method >> req.target;
    req.head = data.substr(0, end + 2);
    req.body = data.substr(end + 4);
    size_t length = std::stoul(req.Header("Content-Length").value_or("0"));
    while (req.body.size() < length) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return false;
      req.body.append(buf, n);
    }
    return true;
  }

  Script script_;
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<Request> requests_;
};

// A port that nothing listens on.
int DeadPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// ---- running the program ---------------------------------------------------------

using testsupport::Ran;

class TqxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* build = std::getenv("TESSARY_BUILD_DIR");
    ASSERT_NE(build, nullptr) << "run through ctest";
    tqx_ = fs::path(build) / "backend/cmd/tqx/tqx";
    ASSERT_TRUE(fs::exists(tqx_)) << tqx_;
    char tmpl[] = "/tmp/tqx-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    tmp_ = tmpl;
    work_ = tmp_ / "work";
    fs::create_directories(work_);
  }
  void TearDown() override { fs::remove_all(tmp_); }

  // Runs `argv` with exactly `env`, in `work_`, stdin from `input`.
  Ran RunProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                 std::string_view input = "") {
    auto ran = testsupport::RunProgram({argv, env, work_.string(), std::string(input)});
    EXPECT_TRUE(ran) << ran.error().Text();
    return ran.value_or(Ran{});
  }

  Ran Tqx(std::vector<std::string> args, const std::vector<std::string>& env, std::string_view input = "") {
    args.insert(args.begin(), tqx_.string());
    return RunProgram(args, env, input);
  }

  // The environment of a command the node started, plus `more`.
  std::vector<std::string> CommandEnv(const std::string& url, std::vector<std::string> more = {}) {
    std::vector<std::string> env = {"PATH=/usr/bin:/bin", "TESSARY_NODE=" + url, "TESSARY_TASK=task-1"};
    env.insert(env.end(), more.begin(), more.end());
    return env;
  }

  fs::path tqx_, tmp_, work_;
};

// ---- forwarding to the cloud -------------------------------------------------------

TEST_F(TqxTest, OutsideANodeCommand) {
  ScriptedGate gate([](const Request&, int fd) { Send(fd, Reply(200, R"({"exit_code":9})")); });
  const std::string node = "TESSARY_NODE=" + gate.Url();
  struct Case {
    std::vector<std::string> args, env;
  } cases[] = {
      {{"echo"}, {}},
      {{}, {node}},
      {{"echo"}, {node}},
      {{"echo"}, {"TESSARY_TASK=t"}},
      {{"echo"}, {"TESSARY_NODE=", "TESSARY_TASK=t"}},
      {{"echo"}, {node, "TESSARY_TASK="}},
      {{"echo"}, {node, "tessary_task=t"}},
      {{"python"}, {"TESSARY_TASK=t"}},
      {{"python", "-V"}, {"TESSARY_NODE=", "TESSARY_TASK=t"}},
  };
  for (const auto& c : cases) {
    Ran r = Tqx(c.args, c.env);
    EXPECT_EQ(r.code, 2) << ::testing::PrintToString(c.env);
    EXPECT_EQ(r.err, kOutsideMessage);
    EXPECT_EQ(r.out, "");
  }
  EXPECT_TRUE(gate.Requests().empty());
}

TEST_F(TqxTest, RequestBodyAndHeaders) {
  ScriptedGate gate([](const Request&, int fd) { Send(fd, Reply(200, R"({"exit_code":0})" "\n")); });
  const std::string big(110000, 'a');
  std::string big_json = "[";
  for (int i = 0; i < 10; ++i) big_json += (i ? ",\"" : "\"") + big + "\"";
  big_json += "]";
  struct Case {
    std::vector<std::string> args;
    std::string args_json;
  } cases[] = {
      {{}, "[]"},
      {{"two words", "q\"uote\\", "<a>&b", "bad\xff\xfe", "\xe2\x80\xa8", "--help"},
       R"(["two words","q\"uote\\","\u003ca\u003e\u0026b","bad\ufffd\ufffd","\u2028","--help"])"},
      {{"Python", "x"}, R"(["Python","x"])"},
      {{"python3"}, R"(["python3"])"},
      // Over 1 MiB in all, where curl would otherwise ask for "100 Continue"
      // (one argument holds at most 128 KiB on Linux).
      {std::vector<std::string>(10, big), big_json},
      {{"", "tab\there", "日本"}, R"(["","tab\there","日本"])"},
  };
  // A proxy named by the environment must not be used for the gate.
  auto env = CommandEnv(gate.Url(), {"http_proxy=http://127.0.0.1:" + std::to_string(DeadPort()),
                                      "HTTP_PROXY=http://127.0.0.1:1", "ALL_PROXY=http://127.0.0.1:1"});
  for (const auto& c : cases) {
    Ran r = Tqx(c.args, env);
    EXPECT_EQ(r.code, 0) << r.err;
  }
  auto reqs = gate.Requests();
  ASSERT_EQ(reqs.size(), std::size(cases));
  for (size_t i = 0; i < reqs.size(); ++i) {
    const Request& q = reqs[i];
    EXPECT_EQ(q.method, "POST");
    EXPECT_EQ(q.target, "/" + std::string(kSecret));
    EXPECT_EQ(q.Header("Content-Type"), "application/json");
    EXPECT_EQ(q.Header("Content-Length"), std::to_string(q.body.size()));
    EXPECT_EQ(q.Header("Expect"), std::nullopt);
    EXPECT_EQ(q.body, R"({"args":)" + cases[i].args_json + R"(,"directory":")" + work_.string() +
                          R"(","task":"task-1"})");
  }
}

TEST_F(TqxTest, DeletedWorkingFolderSendsAnEmptyDirectory) {
  ScriptedGate gate([](const Request&, int fd) { Send(fd, Reply(200, R"({"exit_code":0})")); });
  fs::path gone = tmp_ / "gone";
  fs::create_directories(gone);
  Ran r = RunProgram({"/bin/sh", "-c", "cd \"$0\" && rmdir \"$0\" && exec \"$1\" hi", gone.string(), tqx_.string()},
                     CommandEnv(gate.Url()));
  EXPECT_EQ(r.code, 0) << r.err;
  auto reqs = gate.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].body, R"({"args":["hi"],"directory":"","task":"task-1"})");
}

TEST_F(TqxTest, AnswersBecomeOutputAndExitCode) {
  struct Case {
    std::string name;
    std::string answer;  // the raw HTTP answer; empty: close without one
    int code;
    std::string out, err;
    bool err_is_prefix = false;
  } cases[] = {
      {"bad request", Reply(400, "bad request\n", "Content-Type: text/plain; charset=utf-8\r\n"), 1, "",
       "tqx: bad request\n"},
      {"offline", Reply(502, "computer_offline: not connected to Tessary\n"), 1, "",
       "tqx: computer_offline: not connected to Tessary\n"},
      {"failure body kept as is", Reply(404, "404 page not found"), 1, "", "tqx: 404 page not found"},
      {"empty failure body", Reply(500, ""), 1, "", "tqx: "},
      {"empty 200", Reply(200, ""), 1, "", "tqx: unexpected EOF\n"},
      {"not json", Reply(200, "hello"), 1, "", "tqx: invalid character 'h' looking for beginning of value\n"},
      {"array", Reply(200, "[1]\n"), 1, "", "tqx: json: want an object, got array\n"},
      {"null", Reply(200, "null\n"), 1, "", "tqx: json: want an object, got null\n"},
      {"wrong stdout", Reply(200, R"({"stdout":5,"exit_code":3})"), 1, "", "tqx: json: field stdout", true},
      {"wrong exit code", Reply(200, R"({"stdout":"x","exit_code":"3"})"), 1, "", "tqx: json: field exit_code",
       true},
      {"fractional exit code", Reply(200, R"({"exit_code":1.5})"), 1, "", "tqx: json: field exit_code", true},
      {"cut short", Cut(Reply(200, R"({"stdout":"abc","exit_code":4})"), 8), 1, "", "tqx: unexpected EOF\n"},
      {"no answer", "", 1, "", "tqx: ", true},
      {"outputs as received", Reply(200, R"({"stdout":"out\u003c","stderr":"err","exit_code":7})" "\n"), 7,
       "out<", "err"},
      {"no exit code", Reply(200, R"({"stdout":"a\n","stderr":"warn\n"})"), 0, "a\n", "warn\n"},
      {"stderr with exit code 0", Reply(200, R"({"stdout":"","stderr":"w","exit_code":0})"), 0, "", "w"},
      {"empty object", Reply(200, "{}"), 0, "", ""},
      {"first value only", Reply(200, "{\"exit_code\":3}\n{garbage"), 3, "", ""},
      {"key case ignored", Reply(200, R"({"STDOUT":"x","Exit_Code":5})"), 5, "x", ""},
      {"minus one", Reply(200, R"({"exit_code":-1})"), 255, "", ""},
      {"wide", Reply(200, R"({"exit_code":300})"), 300 & 0xFF, "", ""},
  };
  for (const auto& c : cases) {
    ScriptedGate gate([&](const Request&, int fd) { Send(fd, c.answer); });
    Ran r = Tqx({"run", "it"}, CommandEnv(gate.Url()));
    EXPECT_EQ(r.code, c.code) << c.name << ": " << r.err;
    EXPECT_EQ(r.out, c.out) << c.name;
    if (c.err_is_prefix) {
      EXPECT_TRUE(r.err.starts_with(c.err) && r.err.ends_with("\n") && r.err.size() > c.err.size())
          << c.name << ": " << r.err;
    } else {
      EXPECT_EQ(r.err, c.err) << c.name;
    }
    EXPECT_EQ(gate.Requests().size(), 1u) << c.name;
  }
}

TEST_F(TqxTest, NoGateToTalkTo) {
  ScriptedGate gate([](const Request&, int fd) { Send(fd, Reply(200, "{}")); });
  const std::string https = "https://127.0.0.1:" + std::to_string(gate.Port()) + "/" + std::string(kSecret);
  const std::string dead = "http://127.0.0.1:" + std::to_string(DeadPort()) + "/" + std::string(kSecret);
  for (const std::string& url : {dead, https, std::string("not a url")}) {
    for (bool python : {false, true}) {
      Ran r = Tqx(python ? std::vector<std::string>{"python"} : std::vector<std::string>{"x"}, CommandEnv(url));
      EXPECT_EQ(r.code, python ? 127 : 1) << url;
      EXPECT_TRUE(r.err.starts_with("tqx: ") && r.err.ends_with("\n")) << r.err;
      EXPECT_EQ(r.err.find(kSecret), std::string::npos) << "the secret leaked: " << r.err;
    }
  }
  EXPECT_TRUE(gate.Requests().empty()) << "https must never be spoken";
}

// The exit code as returned, before the system keeps only its low 8 bits.
TEST_F(TqxTest, ReturnedExitCodeKeepsItsLow32Bits) {
  struct Case {
    std::string exit_code;
    int want;
  } cases[] = {{"-1", -1}, {"4294967295", -1}, {"300", 300}, {"-2147483648", INT32_MIN}, {"4294967299", 3}};
  for (const auto& c : cases) {
    ScriptedGate gate([&](const Request&, int fd) { Send(fd, Reply(200, "{\"exit_code\":" + c.exit_code + "}")); });
    Surroundings s;
    s.env = CommandEnv(gate.Url());
    s.out = s.err = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    EXPECT_EQ(Main({"x"}, s), c.want) << c.exit_code;
    ::close(s.out);
  }
}

// ---- the runtime's Python ------------------------------------------------------

class PythonTest : public TqxTest {
 protected:
  void SetUp() override {
    TqxTest::SetUp();
    runtime_ = tmp_ / "cache" / "runtime" / "1.4.2";
    fs::create_directories(runtime_ / "python" / "bin");
    // Prints what it was given; its first argument can ask for an ending.
    WriteInterpreter(R"sh(#!/bin/sh
case "$1" in
  exit3) exit 3 ;;
  term) kill -TERM $$ ;;
  kill) kill -KILL $$ ;;
  interrupt) kill -INT $PPID; exit 5 ;;
esac
for a in "$@"; do printf 'arg[%s]\n' "$a"; done
printf 'pwd[%s]\n' "$(pwd)"
IFS= read -r line && printf 'stdin[%s]\n' "$line"
grep '^SigIgn:' /proc/$$/status
env
)sh");
  }

  void WriteInterpreter(const std::string& script) {
    fs::path p = Interpreter();
    std::ofstream(p, std::ios::binary) << script;
    fs::permissions(p, fs::perms::owner_all);
  }
  fs::path Interpreter() const { return runtime_ / "python" / "bin" / "python3"; }

  // A gate whose runtime route answers `lines` (raw bytes) and then closes.
  static ScriptedGate::Script RuntimeScript(std::string lines) {
    return [lines](const Request& q, int fd) {
      if (q.target != "/" + std::string(kSecret) + std::string(gate::kRuntimeRoute)) {
        Send(fd, Reply(404, "404 page not found\n"));
        return;
      }
      Send(fd, StreamHead());
      Send(fd, lines);
    };
  }

  std::string DirLine() const { return "{\"dir\":\"" + runtime_.string() + "\"}\n"; }

  fs::path runtime_;
};

std::string StatusLine(int64_t received, int64_t total) {
  return R"({"status":{"state":"downloading","received":)" + std::to_string(received) + R"(,"total":)" +
         std::to_string(total) + "}}\n";
}

std::string Progress(int64_t received_mib, int64_t total_mib) {
  return "tqx: downloading the Tessary runtime (" + std::to_string(received_mib) + "/" + std::to_string(total_mib) +
         " MB), waiting for it before running python\n";
}

// A runtime line of exactly `size` bytes before its line end.
std::string PaddedStatus(size_t size) {
  std::string head = R"({"status":{"received":1,"total":4},"pad":")", tail = "\"}";
  return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

TEST_F(PythonTest, WaitingForTheRuntime) {
  const std::string ready = "tqx: the Tessary runtime is ready\n";
  const std::string stopped = "tqx: the desktop app's file service stopped\n";
  const std::string dir = DirLine();
  const int64_t total = 100 * kMiB;
  struct Case {
    std::string name, lines;
    int code;
    std::string err;
  } cases[] = {
      {"installed", dir, 0, ""},
      {"steady download",
       StatusLine(10 * kMiB, total) + StatusLine(30 * kMiB, total) + StatusLine(60 * kMiB, total) +
           StatusLine(80 * kMiB, total) + StatusLine(100 * kMiB, total) + dir,
       0, Progress(10, 100) + Progress(30, 100) + Progress(60, 100) + Progress(80, 100) + Progress(100, 100) + ready},
      {"same quarter prints once", StatusLine(30 * kMiB, total) + StatusLine(40 * kMiB, total) + dir, 0,
       Progress(30, 100) + ready},
      {"a jump prints once", StatusLine(1, total) + StatusLine(90 * kMiB, total) + StatusLine(99 * kMiB, total) + dir,
       0, Progress(0, 100) + Progress(90, 100) + ready},
      {"total 0", StatusLine(0, 0) + StatusLine(5 * kMiB, 0) + StatusLine(30 * kMiB, total) + dir, 0,
       Progress(0, 0) + Progress(30, 100) + ready},
      {"dir and error together", "{\"dir\":\"" + runtime_.string() + "\",\"error\":\"nope\"}\n", 0, ""},
      {"error after progress", StatusLine(kMiB, total) + "{\"error\":\"" + std::string(gate::kRuntimeFailedError) + "\"}\n",
       127, Progress(1, 100) + "tqx: " + std::string(gate::kRuntimeFailedError) + "\n"},
      {"offline", "{\"error\":\"" + std::string(gate::kRuntimeOfflineError) + "\"}\n" + dir, 127,
       "tqx: " + std::string(gate::kRuntimeOfflineError) + "\n"},
      {"unreadable lines skipped",
       "not json\n{\"dir\":5}\n{\"dir\":\"/nowhere\"} more\n[]\n{}\n\n{\"status\":null}\n" + dir, 0, ""},
      {"crlf and an unterminated last line", StatusLine(0, 4).insert(StatusLine(0, 4).size() - 1, "\r") +
                                                 dir.substr(0, dir.size() - 1),
       0, Progress(0, 0) + ready},
      {"a line of 65535 bytes is read", PaddedStatus(65535) + "\n" + dir, 0, Progress(0, 0) + ready},
      {"a line of 65536 bytes ends the answer", PaddedStatus(65536) + "\n" + dir, 127, stopped},
      {"early close", StatusLine(kMiB, total), 127, Progress(1, 100) + stopped},
      {"nothing at all", "", 127, stopped},
  };
  for (const auto& c : cases) {
    ScriptedGate gate(RuntimeScript(c.lines));
    Ran r = Tqx({"python", "-c", "print(1+1)"}, {"PATH=/usr/bin:/bin", "TESSARY_NODE=" + gate.Url()});
    EXPECT_EQ(r.code, c.code) << c.name << ": " << r.err;
    EXPECT_EQ(r.err, c.err) << c.name;
    EXPECT_EQ(r.out.find("arg[-c]\narg[print(1+1)]\n") == 0, c.code == 0) << c.name << ": " << r.out;
    auto reqs = gate.Requests();
    ASSERT_EQ(reqs.size(), 1u) << c.name;
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].target, "/" + std::string(kSecret) + "/runtime");
    EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
    EXPECT_EQ(reqs[0].body, "");
  }
}

TEST_F(PythonTest, GateRefusesTheRuntimeRoute) {
  ScriptedGate gate([](const Request&, int fd) { Send(fd, Reply(405, "Method Not Allowed\n")); });
  Ran r = Tqx({"python"}, {"TESSARY_NODE=" + gate.Url()});
  EXPECT_EQ(r.code, 127);
  EXPECT_EQ(r.err, "tqx: Method Not Allowed\n\n");
}

TEST_F(PythonTest, InterpreterGetsArgumentsEnvironmentAndHandles) {
  const std::string packages = (tmp_ / "cache" / "packages").string();
  const std::string plot = (runtime_ / "matplotlibrc").string();
  struct Case {
    std::vector<std::string> user_env;
    std::string index;
  } cases[] = {
      {{"PYTHONUSERBASE=/old", "PIP_USER=0", "MATPLOTLIBRC=/x", "PIP_INDEX_URL=", "PYTHONUSERBASE=/older"},
       std::string(DefaultPackageIndex())},
      {{"PIP_INDEX_URL=https://mine.example/simple/", "pythonuserbase=lower", "PIP_DISABLE_PIP_VERSION_CHECK=0"},
       "https://mine.example/simple/"},
  };
  for (const auto& c : cases) {
    ScriptedGate gate(RuntimeScript(DirLine()));
    std::vector<std::string> env = {"PATH=/usr/bin:/bin", "TESSARY_NODE=" + gate.Url(), "KEEP=me"};
    env.insert(env.end(), c.user_env.begin(), c.user_env.end());
    Ran r = Tqx({"python", "a b", "", "$HOME", "--version"}, env, "from stdin\n");
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    std::vector<std::string> lines;
    std::istringstream in(r.out);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    ASSERT_GE(lines.size(), 7u) << r.out;
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 6),
              (std::vector<std::string>{"arg[a b]", "arg[]", "arg[$HOME]", "arg[--version]", "pwd[" + work_.string() + "]",
                                        "stdin[from stdin]"}));
    // SIGPIPE (13) is at its default again in the child, though tqx ignores it.
    ASSERT_TRUE(lines[6].starts_with("SigIgn:")) << lines[6];
    uint64_t ignored = std::stoull(lines[6].substr(7), nullptr, 16);
    EXPECT_EQ(ignored & (uint64_t{1} << (SIGPIPE - 1)), 0u) << lines[6];
    // tqx ignores SIGINT while it waits; the child has it as tqx got it.
    EXPECT_EQ(ignored & (uint64_t{1} << (SIGINT - 1)), 0u) << lines[6];
    std::vector<std::string> vars(lines.begin() + 7, lines.end());
    auto count = [&](std::string_view name) {
      return std::count_if(vars.begin(), vars.end(), [&](const std::string& v) { return v.starts_with(std::string(name) + "="); });
    };
    auto has = [&](const std::string& entry) { return std::find(vars.begin(), vars.end(), entry) != vars.end(); };
    for (std::string_view name : {"PYTHONUSERBASE", "PIP_USER", "PIP_DISABLE_PIP_VERSION_CHECK", "MATPLOTLIBRC",
                                  "PIP_INDEX_URL", "TESSARY_NODE", "KEEP"}) {
      EXPECT_EQ(count(name), 1) << name << "\n" << r.out;
    }
    EXPECT_TRUE(has("PYTHONUSERBASE=" + packages)) << r.out;
    EXPECT_TRUE(has("PIP_USER=1"));
    EXPECT_TRUE(has("PIP_DISABLE_PIP_VERSION_CHECK=1"));
    EXPECT_TRUE(has("MATPLOTLIBRC=" + plot));
    EXPECT_TRUE(has("PIP_INDEX_URL=" + c.index));
    EXPECT_TRUE(has("KEEP=me"));
    EXPECT_EQ(has("pythonuserbase=lower"), c.user_env.size() == 3) << "names are exact on Linux";
    EXPECT_EQ(count("TESSARY_TASK"), 0);
  }
}

TEST_F(PythonTest, ExitCodesOfTheInterpreter) {
  struct Case {
    std::string how;
    int code;
  } cases[] = {{"exit3", 3}, {"term", 128 + SIGTERM}, {"kill", 128 + SIGKILL}, {"interrupt", 5}, {"fine", 0}};
  for (const auto& c : cases) {
    ScriptedGate gate(RuntimeScript(DirLine()));
    Ran r = Tqx({"python", c.how}, {"PATH=/usr/bin:/bin", "TESSARY_NODE=" + gate.Url()});
    ASSERT_EQ(r.signal, 0) << c.how << ": tqx itself must not die";
    EXPECT_EQ(r.code, c.code) << c.how << ": " << r.err;
    EXPECT_EQ(r.err, "") << c.how;
  }
}

TEST_F(PythonTest, InterpreterThatCannotStart) {
  struct Case {
    std::string name;
    std::function<void()> break_it;
    std::string err;
  } cases[] = {
      {"missing", [&] { fs::remove(Interpreter()); }, "No such file or directory"},
      {"not executable", [&] { fs::permissions(Interpreter(), fs::perms::owner_read | fs::perms::owner_write); },
       "Permission denied"},
  };
  for (const auto& c : cases) {
    WriteInterpreter("#!/bin/sh\nexit 0\n");
    c.break_it();
    ScriptedGate gate(RuntimeScript(DirLine()));
    Ran r = Tqx({"python", "-V"}, {"PATH=/usr/bin:/bin", "TESSARY_NODE=" + gate.Url()});
    EXPECT_EQ(r.code, 127) << c.name;
    EXPECT_EQ(r.err, "tqx: start " + Interpreter().string() + ": " + c.err + "\n") << c.name;
    EXPECT_EQ(r.out, "");
  }
}

// The list as documented: the user's entries first, then ours in order.
TEST(PythonEnv, AppendsInOrder) {
  const std::vector<std::string> user = {"A=1", "PIP_INDEX_URL=https://x/"};
  EXPECT_EQ(PythonEnv("/c/runtime/2.0/", user),
            (std::vector<std::string>{"A=1", "PIP_INDEX_URL=https://x/", "PYTHONUSERBASE=/c/packages", "PIP_USER=1",
                                      "PIP_DISABLE_PIP_VERSION_CHECK=1", "MATPLOTLIBRC=/c/runtime/2.0/matplotlibrc"}));
  auto added = PythonEnv("/c/runtime/2.0", {"PIP_INDEX_URL="});
  ASSERT_EQ(added.size(), 6u);
  EXPECT_EQ(added.back(), "PIP_INDEX_URL=" + std::string(DefaultPackageIndex()));
  EXPECT_TRUE(DefaultPackageIndex().starts_with("https://"));
  EXPECT_EQ(InterpreterPath("/c/runtime/2.0/"), "/c/runtime/2.0/python/bin/python3");
  EXPECT_EQ(LastEntryWins({"A=1", "B=2", "A=3", "a=4", "C"}), (std::vector<std::string>{"B=2", "A=3", "a=4", "C"}));
}

}  // namespace
}  // namespace tessary::tqx
