// The user's environment block on Linux.
#include "backend/platform/userenv.h"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <set>

#include "backend/pkg/errors/strcat.h"
#include "backend/platform/io.h"

extern char** environ;

namespace tessary::platform {
namespace {

bool ValidName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  return !(name[0] >= '0' && name[0] <= '9');
}

}  // namespace

std::vector<std::string> ParseEtcEnvironment(std::string_view text) {
  std::vector<std::string> out;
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

std::vector<std::string> UserEnvironmentFrom(std::string_view etc, const std::vector<std::string>& account, const std::vector<std::string>& own) {
  std::vector<std::string> out = ParseEtcEnvironment(etc);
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

Result<Account> CurrentAccount() {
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
  return Account{pw.pw_name, pw.pw_dir, pw.pw_shell};
}

Result<std::vector<std::string>> UserEnvironment(std::string_view etc_environment) {
  auto account = CurrentAccount();
  if (!account) return Fail(account.error());
  std::vector<std::string> entries = {StrCat("HOME=", account->home), StrCat("USER=", account->name),
                                      StrCat("LOGNAME=", account->name), StrCat("SHELL=", account->shell)};
  std::string etc;
  if (int fd = ::open(std::string(etc_environment).c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) {
    const Fd owned(fd);
    etc = ReadAll(fd).value_or(std::string());
  }
  std::vector<std::string> own;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) own.emplace_back(*e);
  return UserEnvironmentFrom(etc, entries, own);
}

}  // namespace tessary::platform
