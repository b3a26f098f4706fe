// The command environment: shells, program look-up and the rules by which
// environment lists are merged. The user's own block comes from
// env_linux.cc.
#include "backend/cmd/tessary-node/commands/env.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include "backend/internal/domain/computerspec/computerspec.h"
#include "backend/pkg/errors/strcat.h"
#include "backend/pkg/log/log.h"
#include "backend/platform/io.h"
#include "backend/platform/osinfo.h"
#include "backend/platform/process.h"

extern char** environ;

namespace tessary::node {
namespace {

// The first bytes of the check's output that are looked at; the rest is
// read and dropped.
constexpr size_t kCheckOutputKeep = 4096;

std::string_view NameOf(std::string_view entry) { return entry.substr(0, entry.find('=')); }

std::string_view ValueOf(std::string_view entry) {
  size_t eq = entry.find('=');
  return eq == std::string_view::npos ? std::string_view() : entry.substr(eq + 1);
}

char FoldAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (FoldAscii(a[i]) != FoldAscii(b[i])) return false;
  return true;
}

std::string ToLowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = FoldAscii(c);
  return out;
}

std::string Join(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

std::string_view TrimSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// kProgramNamePattern, by hand: a letter or digit, then letters, digits
// and . _ + -.
bool ValidProgramName(std::string_view name) {
  auto alnum = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (name.empty() || !alnum(name[0])) return false;
  for (char c : name.substr(1))
    if (!alnum(c) && c != '.' && c != '_' && c != '+' && c != '-') return false;
  return true;
}

EnvList OwnEnvironment() {
  EnvList out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

// Runs the check and says why it failed, or nothing when it passed.
std::optional<Error> CheckBash(const Context& ctx, const std::string& bash, const EnvList& env,
                               std::chrono::milliseconds limit) {
  auto pipe = platform::MakePipe();
  if (!pipe) return pipe.error();
  auto started = platform::Job::Start(
      {.argv = {bash, std::string(kBashArg), "echo ok"}, .env = env, .stdout_fd = &pipe->write});
  if (!started) return started.error();
  pipe->write.reset();
  auto [check, cancel] = Context::WithTimeout(ctx, limit);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string out;
  char buf[4096];
  bool timed_out = false;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || ctx.Done()) {
      timed_out = true;
      break;
    }
    pollfd p{pipe->read.get(), POLLIN, 0};
    int rc = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 100)));
    if (rc < 0 && errno != EINTR) break;
    if (rc <= 0) continue;
    auto n = platform::ReadSome(pipe->read.get(), buf);
    if (!n || *n == 0) break;
    if (out.size() < kCheckOutputKeep) out.append(buf, std::min(*n, kCheckOutputKeep - out.size()));
  }
  if (timed_out) {
    started->job.Close();
    return Error::New(StrCat("no answer within ", limit.count(), " ms"));
  }
  auto st = started->process.Wait(check);
  started->job.Close();
  if (!st) return st.error();
  if (st->code != 0) return Error::New(StrCat("exit code ", st->code));
  if (TrimSpace(out) != "ok") return Error::New(StrCat("unexpected output \"", out.substr(0, 200), "\""));
  return std::nullopt;
}

}  // namespace

std::string LookupVar(const EnvList& list, std::string_view name) {
  for (auto it = list.rbegin(); it != list.rend(); ++it)
    if (NameOf(*it) == name) return std::string(ValueOf(*it));
  for (auto it = list.rbegin(); it != list.rend(); ++it)
    if (EqualFold(NameOf(*it), name)) return std::string(ValueOf(*it));
  return {};
}

std::string PathVar(const EnvList& list) {
  for (const auto& e : list)
    if (NameOf(e) == "PATH") return "PATH";
  for (auto it = list.rbegin(); it != list.rend(); ++it)
    if (EqualFold(NameOf(*it), "PATH")) return std::string(NameOf(*it));
  return "PATH";
}

std::vector<std::string> SplitPath(std::string_view value) {
  std::vector<std::string> out;
  if (value.empty()) return out;
  size_t pos = 0;
  for (;;) {
    size_t sep = value.find(kPathListSeparator, pos);
    out.emplace_back(value.substr(pos, sep - pos));
    if (sep == std::string_view::npos) break;
    pos = sep + 1;
  }
  return out;
}

std::vector<std::string> PathFolders(const EnvList& list) { return SplitPath(LookupVar(list, PathVar(list))); }

std::vector<std::string> ExecutableNames(std::string_view name, const EnvList& list) {
  std::string exts = LookupVar(list, "PATHEXT");
  if (exts.empty()) exts = kDefaultPathExt;
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos <= exts.size()) {
    size_t sep = exts.find(';', pos);
    if (sep == std::string::npos) sep = exts.size();
    if (sep > pos) out.push_back(StrCat(name, ToLowerAscii(std::string_view(exts).substr(pos, sep - pos))));
    pos = sep + 1;
  }
  return out;
}

std::vector<std::string> ProgramFileNames(std::string_view name, const EnvList&) {
  // Programs here carry no extension; PATHEXT means nothing to exec.
  return {std::string(name)};
}

std::string FindProgram(const std::vector<std::string>& folders, std::string_view name, const EnvList& list) {
  // A name with a slash would leave the folder it is looked up in.
  if (name.empty() || name.find('/') != std::string_view::npos || name == "." || name == "..") return {};
  const std::vector<std::string> files = ProgramFileNames(name, list);
  for (const auto& folder : folders) {
    if (folder.empty()) continue;
    for (const auto& file : files) {
      std::string path = Join(folder, file);
      struct stat st {};
      if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
      if (::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) != 0) continue;
      return path;
    }
  }
  return {};
}

std::vector<std::string> FindPrograms(const EnvList& vars, const std::vector<std::string>& names) {
  const std::vector<std::string> folders = PathFolders(vars);
  std::vector<std::string> found;
  for (const auto& name : names)
    if (ValidProgramName(name) && !FindProgram(folders, name, vars).empty()) found.push_back(name);
  return found;
}

std::vector<std::string> Programs(const Context& ctx, CommandEnvironment& env, const std::vector<std::string>& names) {
  std::shared_ptr<const Environment> read = env.Current(ctx);
  if (!read) return {};
  return FindPrograms(read->vars, names);
}

EnvList MergeEnv(const EnvList& list, const std::map<std::string, std::string>& vars) {
  EnvList out;
  out.reserve(list.size() + vars.size());
  for (const auto& e : list)
    if (!vars.contains(std::string(NameOf(e)))) out.push_back(e);
  // std::map orders its keys by byte.
  for (const auto& [k, v] : vars) out.push_back(StrCat(k, "=", v));
  return out;
}

EnvList CommandEnv(const Environment& env, const std::map<std::string, std::string>& tools,
                   const std::map<std::string, std::string>& request, std::string_view command) {
  EnvList out = MergeEnv(MergeEnv(env.vars, tools), request);
  if (!env.bootstrap.empty()) out.push_back(StrCat(kCommandVariable, "=", command));
  return out;
}

EnvList BashEnv(const EnvList& user, std::string_view git_dir) {
  EnvList out = user;
  const std::string sep(1, kPathListSeparator);
  out.push_back(StrCat(PathVar(user), "=", Join(Join(git_dir, "usr"), "bin"), sep, LookupVar(user, PathVar(user)), sep,
                       Join(git_dir, "cmd"), sep, Join(git_dir, "busybox")));
  out.emplace_back(kMsystemEntry);
  out.emplace_back(kMsysConvExclEntry);
  return out;
}

bool BashRuns(const Context& ctx, const std::string& bash, const EnvList& env, std::chrono::milliseconds limit) {
  struct stat st {};
  if (::stat(bash.c_str(), &st) != 0 && errno == ENOENT) return false;
  std::optional<Error> failed = CheckBash(ctx, bash, env, limit);
  if (!failed) return true;
  const SystemError* se = failed->As<SystemError>();
  if (se == nullptr || se->code != ENOENT)
    log::FromContext(ctx)->Warn(kLogBashBroken, {log::Err(*failed), {"bash", bash}});
  return false;
}

Shell CommandShell(const Context& ctx, const EnvList& user, std::string_view runtime_dir, const EnvOptions& opts) {
  if (!runtime_dir.empty()) {
    const std::string git_dir = Join(runtime_dir, "git");
    const std::string bash = Join(Join(Join(git_dir, "usr"), "bin"), "bash");
    EnvList candidate = BashEnv(user, git_dir);
    if (BashRuns(ctx, bash, candidate, opts.bash_check))
      return Shell{{bash, std::string(kBashArg)}, std::string(kBashBootstrap), std::string(kShellBash),
                   std::move(candidate)};
  }
  const std::vector<std::string> folders = PathFolders(user);
  if (std::string pwsh = FindProgram(folders, "pwsh", user); !pwsh.empty()) {
    Shell shell{{pwsh}, {}, std::string(kShellPwsh), user};
    for (auto arg : kPowershellArgs) shell.args.emplace_back(arg);
    return shell;
  }
  // No PowerShell here to fall back on: the system's bash, driven like the
  // runtime's (the bootstrap is plain POSIX shell).
  return Shell{{opts.system_bash, std::string(kBashArg)}, std::string(kBashBootstrap), std::string(kShellBash), user};
}

std::shared_ptr<const Environment> ReadEnvironment(const Context& ctx, std::string_view temp,
                                                   std::string_view runtime_dir,
                                                   const std::shared_ptr<const Environment>& previous,
                                                   const EnvOptions& opts) {
  auto read = std::make_shared<Environment>();
  if (auto user = platform::UserEnvironment(opts.etc_environment)) read->user = std::move(*user);
  else if (previous) read->user = previous->user;
  else read->user = OwnEnvironment();

  Shell shell = CommandShell(ctx, read->user, runtime_dir, opts);
  read->shell = std::move(shell.args);
  read->bootstrap = std::move(shell.bootstrap);
  read->vars = std::move(shell.vars);
  read->runtime_dir = std::string(runtime_dir);

  std::string home;
  if (const char* h = ::getenv("HOME"); h != nullptr && *h != '\0') home = computerspec::Clean(h).first;

  const std::vector<std::string> folders = PathFolders(read->vars);
  auto& info = read->info;
  info.set_os_version(platform::OSVersion());
  info.set_arch(std::string(platform::Arch()));
  info.set_shell(shell.name);
  info.set_home(home);
  for (auto name : kProbedPrograms)
    if (!FindProgram(folders, name, read->vars).empty()) info.add_programs(std::string(name));
  info.set_temp(std::string(temp));
  read->read_at = std::chrono::system_clock::now();
  return read;
}

}  // namespace tessary::node
