// The real tessary-node binary as the desktop program runs it, for tests: a
// child with piped standard streams, its lines read with a time-out.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessary::node::testing {

using Clock = std::chrono::steady_clock;
inline constexpr auto kWait = std::chrono::seconds(20);

// A node that ends while a test still writes to its stdin must fail the
// write, not kill the test.
inline const bool kSigpipeIgnored = [] {
  std::signal(SIGPIPE, SIG_IGN);
  return true;
}();

// The build tree the tests run from.
inline std::string BuildDir() {
  const char* dir = std::getenv("TESSARY_BUILD_DIR");
  return dir != nullptr ? dir : ".";
}

inline std::string NodeBinary() { return BuildDir() + "/backend/cmd/tessary-node/tessary-node"; }

// A running node with its three streams piped.
class Child {
 public:
  // `home` empty: no HOME at all. `extraEnv` adds NAME=value entries.
  Child(const std::vector<std::string>& args, const std::string& home, const std::vector<std::string>& extra_env = {}) {
    int in[2], out[2], err[2];
    EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(err, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    std::string bin = NodeBinary();
    std::vector<char*> argv{bin.data()};
    std::vector<std::string> a = args;
    for (auto& s : a) argv.push_back(s.data());
    argv.push_back(nullptr);
    std::vector<std::string> env{"PATH=/usr/bin:/bin", "TMPDIR=" + (home.empty() ? std::string("/tmp") : home)};
    if (!home.empty()) env.push_back("HOME=" + home);
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    std::vector<char*> envp;
    for (auto& s : env) envp.push_back(s.data());
    envp.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&pid_, bin.c_str(), &fa, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    close(err[1]);
    in_ = in[1];
    out_ = out[0];
    err_ = err[0];
  }
  ~Child() {
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    for (int fd : {in_, out_, err_})
      if (fd >= 0) close(fd);
  }

  // `mayEnd`: the node is expected to stop reading part-way (a line over the
  // limit), so a broken pipe is no failure.
  void Write(const std::string& bytes, bool may_end = false) {
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::write(in_, bytes.data() + done, bytes.size() - done);
      if (n < 0) {
        if (may_end && errno == EPIPE) return;
        ADD_FAILURE() << "write to the node failed: " << errno;
        return;
      }
      done += static_cast<size_t>(n);
    }
  }
  void CloseInput() {
    close(in_);
    in_ = -1;
  }
  void CloseOutput() {
    close(out_);
    out_ = -1;
  }
  void Signal(int sig) { kill(pid_, sig); }
  pid_t pid() const { return pid_; }
  // Whether the node still runs; once it ended, how is in `status` (a
  // waitpid status).
  bool Alive(int* status = nullptr) {
    if (reaped_) return false;
    int st = 0;
    if (waitpid(pid_, &st, WNOHANG) != pid_) return true;
    reaped_ = true;
    if (status != nullptr) *status = st;
    return false;
  }

  // The next stdout line, or "<none>" when none came in time or the
  // output ended.
  // The link loop publishes the status on its own schedule (each time it
  // goes idle), so `Line` and `Rest` pass over status events; `RawLine`
  // keeps them.
  std::string Line() {
    for (;;) {
      std::string l = RawLine();
      if (!IsStatusEvent(l)) return l;
    }
  }
  std::string RawLine() { return ReadLine(out_, out_buf_); }
  std::string ErrLine() { return ReadLine(err_, err_buf_); }
  static bool IsStatusEvent(std::string_view l) { return l.starts_with("{\"event\":\"status\","); }

  // Everything still to come on a stream, until it ends (stdout without
  // its status events).
  std::string Rest(bool err) {
    int fd = err ? err_ : out_;
    std::string& buf = err ? err_buf_ : out_buf_;
    while (Fill(fd, buf)) {
    }
    std::string all = std::exchange(buf, "");
    if (err) return all;
    std::string kept;
    for (size_t at = 0; at < all.size();) {
      size_t nl = all.find('\n', at);
      size_t end = nl == std::string::npos ? all.size() : nl + 1;
      std::string_view l(all.data() + at, end - at);
      if (!IsStatusEvent(l)) kept += l;
      at = end;
    }
    return kept;
  }

  // The exit code, or -1 on a time-out or a death by signal.
  int Wait() {
    auto end = Clock::now() + kWait;
    while (Clock::now() < end) {
      int st = 0;
      pid_t r = waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        reaped_ = true;
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
      }
      usleep(2000);
    }
    return -1;
  }

 private:
  // Reads what is there within the deadline; false at the end or time-out.
  static bool Fill(int fd, std::string& buf) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kWait).count())) <= 0) return false;
    char chunk[65536];
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n <= 0) return false;
    buf.append(chunk, static_cast<size_t>(n));
    return true;
  }
  static std::string ReadLine(int fd, std::string& buf) {
    for (;;) {
      if (size_t nl = buf.find('\n'); nl != std::string::npos) {
        std::string l = buf.substr(0, nl);
        buf.erase(0, nl + 1);
        return l;
      }
      if (!Fill(fd, buf)) return "<none>";
    }
  }

  pid_t pid_ = -1;
  bool reaped_ = false;
  int in_ = -1, out_ = -1, err_ = -1;
  std::string out_buf_, err_buf_;
};

}  // namespace tessary::node::testing
