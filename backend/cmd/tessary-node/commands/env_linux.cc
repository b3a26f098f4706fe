// The user's environment block on Linux: what a fresh session of the user
// would start with, without running a login shell (a profile may hang,
// prompt or print): /etc/environment and the account's own entries, then
// whatever the node itself carries beyond them.
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <set>
#include <sstream>

#include "backend/cmd/tessary-node/commands/env.h"
#include "backend/pkg/errors/strcat.h"

extern char** environ;

namespace tessary::node {
namespace {

bool ValidName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  return !(name[0] >= '0' && name[0] <= '9');
}

}  // namespace

EnvList ParseEtcEnvironment(std::string_view text) {
  EnvList out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    if (line.starts_with("export ")) {
      line.remove_prefix(7);
      while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
    }
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view name = line.substr(0, eq), value = line.substr(eq + 1);
    if (!ValidName(name)) continue;
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
      value = value.substr(1, value.size() - 2);
    out.push_back(StrCat(name, "=", value));
  }
  return out;
}

EnvList UserEnvFrom(std::string_view etc, const EnvList& account, const EnvList& own) {
  EnvList out = ParseEtcEnvironment(etc);
  // The account's entries are the user's own facts: they win over any
  // system-wide setting of the same names.
  std::set<std::string, std::less<>> account_names;
  for (const auto& e : account) account_names.insert(e.substr(0, e.find('=')));
  std::erase_if(out, [&](const std::string& e) { return account_names.contains(std::string_view(e).substr(0, e.find('='))); });
  out.insert(out.end(), account.begin(), account.end());
  std::set<std::string, std::less<>> names;
  for (const auto& e : out) names.insert(e.substr(0, e.find('=')));
  for (const auto& e : own) {
    size_t eq = e.find('=');
    if (eq == std::string::npos) continue;
    if (!names.contains(std::string_view(e).substr(0, eq))) out.push_back(e);
  }
  return out;
}

Result<EnvList> UserEnv(const Context&, const EnvOptions& opts) {
  const uid_t uid = ::geteuid();
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::string buf(size > 0 ? static_cast<size_t>(size) : 16384, '\0');
  passwd pw{};
  passwd* found = nullptr;
  int rc;
  while ((rc = ::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found)) == ERANGE && buf.size() < (1u << 20))
    buf.resize(buf.size() * 2);
  if (rc != 0) return Fail(SystemError{"getpwuid", StrCat("uid ", uid), rc}.ToError());
  if (found == nullptr) return Fail(Error::New(StrCat("getpwuid uid ", uid, ": no account entry")));
  EnvList account = {StrCat("HOME=", pw.pw_dir), StrCat("USER=", pw.pw_name), StrCat("LOGNAME=", pw.pw_name),
                     StrCat("SHELL=", pw.pw_shell)};
  std::string etc;
  if (std::ifstream in(opts.etc_environment, std::ios::binary); in) {
    std::ostringstream text;
    text << in.rdbuf();
    etc = text.str();
  }
  EnvList own;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) own.emplace_back(*e);
  return UserEnvFrom(etc, account, own);
}

}  // namespace tessary::node
