// Machine and user facts on Linux: /etc/os-release, uname(2), the XDG
// variables and the password database.
#include "backend/platform/osinfo.h"

#include "backend/platform/userenv.h"

#include "backend/platform/host.h"

#include <sys/resource.h>

#include <pwd.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

#include "backend/pkg/errors/strcat.h"

namespace tessary::platform {

namespace {

// Where the distribution describes itself; the second is the fallback that
// os-release(5) names.
constexpr const char* kOSReleasePaths[] = {"/etc/os-release", "/usr/lib/os-release"};
// Largest os-release file read; real ones are well under a kilobyte.
constexpr std::streamsize kOSReleaseLimit = 64 * 1024;

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

// Removes shell-style quoting: "..." (with \ escaping \ " $ `), '...'
// (literal), or a bare word.
std::string Unquote(std::string_view v) {
  std::string out;
  char quote = 0;
  for (size_t i = 0; i < v.size(); ++i) {
    char c = v[i];
    if (quote == '\'') {
      if (c == '\'') quote = 0; else out.push_back(c);
    } else if (quote == '"') {
      if (c == '"') {
        quote = 0;
      } else if (c == '\\' && i + 1 < v.size() && std::string_view("\\\"$`").find(v[i + 1]) != std::string_view::npos) {
        out.push_back(v[++i]);
      } else {
        out.push_back(c);
      }
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '\\' && i + 1 < v.size()) {
      out.push_back(v[++i]);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

Result<std::string> XdgDir(const char* variable, std::string_view below_home) {
  // Relative values are invalid by the XDG rules and are ignored.
  if (std::string v = Env(variable); !v.empty() && v.front() == '/') return v;
  std::string home = Env("HOME");
  if (home.empty()) return Fail(StrCat("neither $", variable, " nor $HOME are defined"));
  return home + "/" + std::string(below_home);
}

}  // namespace

std::string PrettyNameFromOSRelease(std::string_view text) {
  std::string found;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) line.remove_suffix(1);
    constexpr std::string_view kKey = "PRETTY_NAME=";
    // A later assignment overrides an earlier one, as in the shell.
    if (line.starts_with(kKey)) found = Unquote(line.substr(kKey.size()));
  }
  return found;
}

std::string DescribeOS(std::string_view pretty_name, std::string_view kernel_release) {
  std::string out = pretty_name.empty() ? std::string("Linux") : std::string(pretty_name);
  if (!kernel_release.empty()) {
    out += " (kernel ";
    out += kernel_release;
    out += ")";
  }
  return out;
}

std::string OSVersion() {
  std::string pretty;
  for (const char* path : kOSReleasePaths) {
    std::ifstream in(path, std::ios::binary);
    if (!in) continue;
    std::string text(static_cast<size_t>(kOSReleaseLimit), '\0');
    in.read(text.data(), kOSReleaseLimit);
    text.resize(static_cast<size_t>(in.gcount()));
    pretty = PrettyNameFromOSRelease(text);
    break;
  }
  struct utsname u;
  std::string release;
  if (uname(&u) == 0) release = u.release;
  return DescribeOS(pretty, release);
}

std::string HostName() {
  char buf[256];
  if (gethostname(buf, sizeof buf) != 0) return {};
  buf[sizeof buf - 1] = '\0';
  return buf;
}

std::string_view Arch() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#else
  return "unknown";
#endif
}

std::string ArchiveKey() { return std::string(PlatformName()) + "-" + std::string(Arch()); }

Result<std::string> UserConfigDir() { return XdgDir("XDG_CONFIG_HOME", ".config"); }
Result<std::string> UserCacheDir() { return XdgDir("XDG_CACHE_HOME", ".cache"); }

Result<std::string> UserHomeDir() {
  if (std::string home = Env("HOME"); !home.empty()) return home;
  if (auto account = CurrentAccount(); account && !account->home.empty()) return account->home;
  return Fail("$HOME is not defined");
}

void RaiseOpenFileLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
}

}  // namespace tessary::platform
