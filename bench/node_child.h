// The real tessary-node as a benchmark's child, spoken to as the desktop
// program does over its stdin and stdout, in a scratch folder of its own.
// The child is killed and the folder removed when their owners go, and also
// when the benchmark leaves through exit() halfway.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tessary::bench {

[[noreturn]] inline void Fatal(const std::string& why) {
  std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, why.c_str());
  std::exit(1);
}

// The build tree: TESSARY_BUILD_DIR, else the one the benchmark lives in
// ({build}/bench).
inline std::filesystem::path BuildDir() {
  if (const char* d = std::getenv("TESSARY_BUILD_DIR"); d != nullptr && *d != '\0') return d;
  return std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path();
}

inline std::vector<char*> Pointers(std::vector<std::string>& v) {
  std::vector<char*> p;
  for (auto& s : v) p.push_back(s.data());
  p.push_back(nullptr);
  return p;
}

// Children and folders still to be taken down; whatever is left at exit()
// goes then, the children first. Whoever takes an entry first takes it
// down, so a child is waited for once and no other process that got its
// number is ever hit.
class Leftovers {
 public:
  static Leftovers& Get() {
    // Never destroyed: owners may still call in after the exit handlers.
    static Leftovers* l = [] {
      auto* made = new Leftovers;
      std::atexit([] { Get().Sweep(); });
      return made;
    }();
    return *l;
  }

  void Add(pid_t pid) {
    std::lock_guard lock(mu_);
    pids_.push_back(pid);
  }
  void Add(const std::string& dir) {
    std::lock_guard lock(mu_);
    dirs_.push_back(dir);
  }
  bool Take(pid_t pid) {
    std::lock_guard lock(mu_);
    return std::erase(pids_, pid) > 0;
  }
  bool Take(const std::string& dir) {
    std::lock_guard lock(mu_);
    return std::erase(dirs_, dir) > 0;
  }

  static void Kill(pid_t pid) {
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  static void Remove(const std::string& dir) {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

 private:
  void Sweep() {
    std::vector<pid_t> pids;
    std::vector<std::string> dirs;
    {
      std::lock_guard lock(mu_);
      pids.swap(pids_);
      dirs.swap(dirs_);
    }
    for (pid_t pid : pids) Kill(pid);
    for (const auto& dir : dirs) Remove(dir);
  }

  std::mutex mu_;
  std::vector<pid_t> pids_;
  std::vector<std::string> dirs_;
};

// A fresh folder named from `prefix` under `base` (empty: the system temp
// folder), removed with everything in it when this goes.
class ScratchDir {
 public:
  explicit ScratchDir(const std::string& prefix, const std::string& base = "") {
    std::string tmpl =
        ((base.empty() ? std::filesystem::temp_directory_path() : std::filesystem::path(base)) / (prefix + "-XXXXXX"))
            .string();
    if (::mkdtemp(tmpl.data()) == nullptr) Fatal("cannot make a scratch folder " + tmpl);
    path_ = tmpl;
    Leftovers::Get().Add(path_);
  }
  ~ScratchDir() {
    if (Leftovers::Get().Take(path_)) Leftovers::Remove(path_);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A running tessary-node with HOME and TMPDIR at `home`, its stderr in
// {home}/node.log.
class NodeChild {
 public:
  NodeChild(const std::string& home, const std::vector<std::string>& flags) : home_(home) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) Fatal("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::string log = home_ + "/node.log";
    posix_spawn_file_actions_addopen(&fa, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<std::string> argv{(BuildDir() / "backend/cmd/tessary-node/tessary-node").string()};
    argv.insert(argv.end(), flags.begin(), flags.end());
    std::vector<std::string> env{"PATH=/usr/bin:/bin", "HOME=" + home_, "TMPDIR=" + home_};
    auto args = Pointers(argv);
    auto envp = Pointers(env);
    int spawned = ::posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
    if (spawned != 0) Fatal("cannot start " + argv[0]);
    Leftovers::Get().Add(pid_);
  }
  ~NodeChild() {
    if (Leftovers::Get().Take(pid_)) Leftovers::Kill(pid_);
    ::close(in_);
    if (drain_.joinable()) drain_.join();
    ::close(out_);
  }
  NodeChild(const NodeChild&) = delete;
  NodeChild& operator=(const NodeChild&) = delete;

  pid_t pid() const { return pid_; }

  // Sends a request line with a fresh id and gives its answer, passing over
  // events.
  nlohmann::json Request(nlohmann::json j) {
    int id = ++next_id_;
    j["id"] = id;
    std::string l = j.dump() + "\n";
    if (::write(in_, l.data(), l.size()) != static_cast<ssize_t>(l.size())) Fatal("write to the node failed");
    for (;;) {
      auto got = nlohmann::json::parse(Line(), nullptr, false);
      if (got.is_object() && got.contains("id") && got["id"] == id) return got;
    }
  }
  // The same, giving the answer line as the node wrote it, unparsed (an
  // answer begins with its id).
  std::string RawRequest(const std::string& method, const nlohmann::json& params) {
    const int id = ++next_id_;
    std::string l = nlohmann::json{{"id", id}, {"method", method}, {"params", params}}.dump() + "\n";
    if (::write(in_, l.data(), l.size()) != static_cast<ssize_t>(l.size())) Fatal("write to the node failed");
    const std::string answer = "{\"id\":" + std::to_string(id) + ",";
    for (;;)
      if (std::string got = Line(); got.starts_with(answer)) return got;
  }
  nlohmann::json Request(const std::string& method, nlohmann::json params) {
    return Request(nlohmann::json{{"method", method}, {"params", std::move(params)}});
  }

  // From here on nothing more is asked: the node's lines are read away so
  // that an event never blocks it on a full pipe.
  void drain() {
    drain_ = std::thread([fd = out_] {
      char buf[4096];
      while (::read(fd, buf, sizeof buf) > 0) {
      }
    });
  }

 private:
  // The next stdout line of the node; gives up after 30 s without one.
  // Lines may be megabytes long (a read's answer): the search for the line
  // end goes on where it stopped, and reads are large.
  std::string Line() {
    for (size_t searched = 0;;) {
      if (size_t nl = buf_.find('\n', searched); nl != std::string::npos) {
        std::string l = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return l;
      }
      searched = buf_.size();
      pollfd p{out_, POLLIN, 0};
      int ready = ::poll(&p, 1, 30'000);
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) Fatal("no answer from the node; its log:\n" + Log());
      constexpr size_t kBlock = 1 << 20;
      buf_.resize(searched + kBlock);
      ssize_t n = ::read(out_, buf_.data() + searched, kBlock);
      buf_.resize(searched + static_cast<size_t>(std::max<ssize_t>(n, 0)));
      if (n <= 0) Fatal("the node ended; its log:\n" + Log());
    }
  }

  // Its stderr so far, for a failure's message: the folder goes at exit.
  std::string Log() const {
    std::string text;
    if (FILE* f = std::fopen((home_ + "/node.log").c_str(), "r")) {
      char buf[4096];
      size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
      std::fclose(f);
    }
    return text;
  }

  std::string home_;
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::string buf_;
  int next_id_ = 0;
  std::thread drain_;
};

}  // namespace tessary::bench
