// Test fixtures for confined folders: a scratch folder in which a test
// builds files, folders, links of every kind, FIFOs and unreadable folders
// in a line each, removed again when the fixture goes away.
#pragma once

#include <grp.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tessary::platform::testing {

class TempTree {
 public:
  // A fresh folder below `base` (the system temp folder by default).
  explicit TempTree(std::string base = {}) {
    if (base.empty()) {
      const char* t = ::getenv("TMPDIR");
      base = (t != nullptr && *t != '\0') ? t : "/tmp";
    }
    std::string tmpl = base + "/tessary-test-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp " + tmpl);
    path_ = tmpl;
  }
  ~TempTree() {
    std::error_code ec;
    // Unreadable folders must be opened up again before they can be removed.
    for (auto it = std::filesystem::recursive_directory_iterator(
             path_, std::filesystem::directory_options::skip_permission_denied, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0700);
    }
    ::chmod(path_.c_str(), 0700);
    std::filesystem::remove_all(path_, ec);
  }
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;

  const std::string& Path() const { return path_; }
  std::string At(std::string_view rel) const { return rel.empty() ? path_ : path_ + "/" + std::string(rel); }

  // Each builder makes missing parent folders and returns *this.
  TempTree& File(std::string_view rel, std::string_view content = {}) {
    Parents(rel);
    std::ofstream out(At(rel), std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out) throw std::runtime_error("write " + At(rel));
    return *this;
  }
  TempTree& Dir(std::string_view rel, unsigned mode = 0755) {
    std::filesystem::create_directories(At(rel));
    ::chmod(At(rel).c_str(), mode);
    return *this;
  }
  TempTree& Link(std::string_view rel, std::string_view target) {
    Parents(rel);
    if (::symlink(std::string(target).c_str(), At(rel).c_str()) != 0) throw std::runtime_error("symlink " + At(rel));
    return *this;
  }
  TempTree& Fifo(std::string_view rel) {
    Parents(rel);
    if (::mkfifo(At(rel).c_str(), 0644) != 0) throw std::runtime_error("mkfifo " + At(rel));
    return *this;
  }
  // A folder nobody but root may enter or list.
  TempTree& Unreadable(std::string_view rel) {
    Dir(rel);
    ::chmod(At(rel).c_str(), 0);
    return *this;
  }

  bool Exists(std::string_view rel) const {
    struct stat st;
    return ::lstat(At(rel).c_str(), &st) == 0;
  }
  std::string Read(std::string_view rel) const {
    std::ifstream in(At(rel), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  void Parents(std::string_view rel) {
    auto parent = std::filesystem::path(At(rel)).parent_path();
    std::filesystem::create_directories(parent);
  }
  std::string path_;
};

// Tests of unreadable folders mean nothing to root, who reads everything.
inline bool RunningAsRoot() { return ::geteuid() == 0; }

// Runs `check` as a user without privileges and gives back what it
// returns: empty for success, else what went wrong. As root (CI runs as
// root) it runs in a child process that has become "nobody" (65534), so
// the paths it touches must be open to others; otherwise it runs here.
inline std::string AsUnprivileged(const std::function<std::string()>& check) {
  if (!RunningAsRoot()) return check();
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  pid_t pid = ::fork();
  if (pid < 0) return "fork failed";
  if (pid == 0) {
    ::close(fds[0]);
    std::string out;
    if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
        ::setresuid(65534, 65534, 65534) != 0)
      out = "cannot drop privileges";
    else
      out = check();
    if (!out.empty() && ::write(fds[1], out.data(), out.size()) < 0) ::_exit(2);
    ::_exit(out.empty() ? 0 : 1);
  }
  ::close(fds[1]);
  std::string got;
  char buf[512];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status)) return "the unprivileged check crashed";
  if (WEXITSTATUS(status) != 0 && got.empty()) return "the unprivileged check failed";
  return got;
}

}  // namespace tessary::platform::testing
