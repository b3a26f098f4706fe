// The command environment: which variables commands get, which shell runs
// them, which well-known programs are on the PATH, and how a program is found
// on that PATH. One read is made at start and again in the background when
// it has aged (the node keeps the latest); each read is immutable.
//
// Shells, in order: the runtime's bash ({runtime}/git/usr/bin/bash) when it
// answers the "echo ok" check; pwsh on the user's PATH; /bin/bash. Both bash
// shells take the command text through the bootstrap; pwsh takes it as one
// argument after its fixed leading arguments.
//
// Environment lists are "NAME=value" strings. When a list names a variable
// more than once the last entry counts; a started process sees exactly that
// (names compared exactly, as Linux does).
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "backend/pkg/context/context.h"
#include "backend/pkg/errors/errors.h"
#include "backend/platform/userenv.h"
#include "tessary/computer/v1/computer.pb.h"

namespace tessary::node {

using EnvList = std::vector<std::string>;

// The programs probed for the cloud, in the order they are reported.
inline constexpr std::string_view kProbedPrograms[] = {"python3", "python", "node", "git", "wsl"};
// Leading arguments of PowerShell, in this order.
inline constexpr std::string_view kPowershellArgs[] = {"-NoLogo", "-NoProfile", "-NonInteractive", "-Command"};
// Leading argument of bash.
inline constexpr std::string_view kBashArg = "-c";
// Added to the runtime bash's environment.
inline constexpr std::string_view kMsystemEntry = "MSYSTEM=MINGW64";
inline constexpr std::string_view kMsysConvExclEntry = "MSYS2_ARG_CONV_EXCL=cloud:";
// Extensions tried when the environment has no PATHEXT.
inline constexpr std::string_view kDefaultPathExt = ".COM;.EXE;.BAT;.CMD";
// What a name asked for in env.programs must match.
inline constexpr std::string_view kProgramNamePattern = "^[A-Za-z0-9][A-Za-z0-9._+-]*$";
// The bash bootstrap: the command text moves from TESSARY_COMMAND into a
// shell variable, leaves the environment, and runs in the shell itself.
inline constexpr std::string_view kBashBootstrap =
    "chcp.com 65001 >/dev/null 2>&1; __tessary_command=$TESSARY_COMMAND; unset TESSARY_COMMAND; "
    "eval \"$__tessary_command\"";
// The variable the bootstrap reads; appended last to a bash command's list.
inline constexpr std::string_view kCommandVariable = "TESSARY_COMMAND";
// Logged when the runtime's bash fails its check.
inline constexpr std::string_view kLogBashBroken = "运行组件里的 bash 跑不起来，命令改用 PowerShell";
// Shell names reported to the cloud.
inline constexpr std::string_view kShellBash = "bash";
inline constexpr std::string_view kShellPwsh = "pwsh";
// The shell when neither the runtime's bash nor pwsh is there.
inline constexpr std::string_view kSystemBash = "/bin/bash";
// The system-wide variables of a user's session.
// PATH lists on this system.
inline constexpr char kPathListSeparator = ':';

// Waits and places that tests change.
struct EnvOptions {
  // Limit of the runtime bash's check.
  std::chrono::milliseconds bash_check{10'000};
  // The shell used when neither the runtime's bash nor pwsh is found.
  std::string system_bash{kSystemBash};
  // The file of system-wide variables read into the user's environment.
  std::string etc_environment{platform::kEtcEnvironment};
};

// One environment read.
struct Environment {
  std::vector<std::string> shell;  // the shell's path and its fixed leading arguments
  std::string bootstrap;           // the last argument of every bash command; empty for pwsh
  EnvList user;                    // the user's environment, a later read's fallback
  EnvList vars;                    // the base environment of commands
  std::string runtime_dir;          // the runtime folder the read was made for ("" for none)
  computer::v1::Environment info;  // what the cloud is told (os_version, arch, shell, home, programs, temp)
  std::chrono::system_clock::time_point read_at;
};

// Where the commands' environment comes from: the node keeps the reads and
// the tools add their variables. Safe from any thread.
class CommandEnvironment {
 public:
  virtual ~CommandEnvironment() = default;
  // The current read, waiting for the first; null when the context ends
  // first.
  virtual std::shared_ptr<const Environment> Current(const Context& ctx) = 0;
  // The variables the tools add to a command whose base environment is
  // `vars` (NAME=value entries).
  virtual std::map<std::string, std::string> ToolVariables(const std::vector<std::string>& vars) = 0;
};

// A fresh read. `temp` is the temp root's computer path ("" for none),
// `runtime_dir` the runtime folder ("" when none is installed). Never fails:
// without a user environment it falls back on the previous read's, else on
// the node's own.
std::shared_ptr<const Environment> ReadEnvironment(const Context& ctx, std::string_view temp,
                                                   std::string_view runtime_dir,
                                                   const std::shared_ptr<const Environment>& previous,
                                                   const EnvOptions& opts = {});


// The chosen shell: its arguments, its bootstrap, its reported name and
// the base environment of commands.
struct Shell {
  std::vector<std::string> args;
  std::string bootstrap;
  std::string name;
  EnvList vars;
};
Shell CommandShell(const Context& ctx, const EnvList& user, std::string_view runtime_dir, const EnvOptions& opts = {});

// The user's list with the runtime's PATH (under the list's own spelling
// of PATH) and the MSYS variables appended.
EnvList BashEnv(const EnvList& user, std::string_view git_dir);

// Whether bash runs "echo ok" within the limit and prints exactly "ok"
// (white space around it aside). A failure other than a missing bash is
// logged as a warning.
bool BashRuns(const Context& ctx, const std::string& bash, const EnvList& env,
              std::chrono::milliseconds limit = std::chrono::milliseconds(10'000));

// The value of a variable, empty when absent: the last entry whose name is
// exactly `name`, else the last whose name matches it without regard to
// letter case. An entry without "=" has an empty value.
std::string LookupVar(const EnvList& list, std::string_view name);
// The spelling of the PATH variable's name in the list: "PATH" when the
// list has that exact name (the one a process uses), else the last name
// that is PATH in another letter case, else "PATH".
std::string PathVar(const EnvList& list);
// The folders of a PATH value, in order (empty parts kept; FindProgram
// skips them, so an empty part never means the working folder).
std::vector<std::string> SplitPath(std::string_view value);
// The folders of the list's PATH.
std::vector<std::string> PathFolders(const EnvList& list);
// Windows' rule for the files a name stands for: the name with each PATHEXT
// extension in lower case (the default extensions when PATHEXT is empty),
// never the bare name.
std::vector<std::string> ExecutableNames(std::string_view name, const EnvList& list);
// The files a program name stands for on this system: the name itself.
std::vector<std::string> ProgramFileNames(std::string_view name, const EnvList& list);
// The first folder (empty ones skipped) holding one of ProgramFileNames
// that is, links followed, a file other than a folder that this process
// may execute; its full path, empty when none.
std::string FindProgram(const std::vector<std::string>& folders, std::string_view name, const EnvList& list);
// env.programs: the asked names that match kProgramNamePattern and are
// found on the PATH of `vars`, as asked (order and duplicates kept).
std::vector<std::string> FindPrograms(const EnvList& vars, const std::vector<std::string>& names);
// env.programs against the current read; empty when the context ends before
// the first read exists. Never fails.
std::vector<std::string> Programs(const Context& ctx, CommandEnvironment& env, const std::vector<std::string>& names);

// The list without the entries whose name is exactly a key of the map, then
// "key=value" for every key in ascending byte order.
EnvList MergeEnv(const EnvList& list, const std::map<std::string, std::string>& vars);

// A command's environment: `vars` of the read, merged with the tools'
// variables, merged with the request's variables, and with a bootstrap
// TESSARY_COMMAND={command} last.
EnvList CommandEnv(const Environment& env, const std::map<std::string, std::string>& tools,
                   const std::map<std::string, std::string>& request, std::string_view command);

}  // namespace tessary::node
