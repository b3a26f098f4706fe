// git.exec: runs the git found on the commands' PATH in a repository inside
// the shared folders, with the cloud's arguments, standard input and
// variables, in a job, under a time-out, and answers with its exit code and
// its output cut at fixed limits. It runs to its end inside the request: no
// logs on disk, no entry in the command table.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "backend/cmd/tessary-node/commands/env.h"
#include "backend/cmd/tessary-node/grants/grants.h"
#include "backend/pkg/context/context.h"
#include "backend/pkg/errors/errors.h"
#include "tessary/worksync/v1/worksync.pb.h"

namespace tessary::node {

inline constexpr std::string_view kGitNotOnPath = "git is not on the PATH";

// Variables the node sets for git over the request's own.
inline constexpr std::string_view kGitTerminalPrompt = "GIT_TERMINAL_PROMPT";
inline constexpr std::string_view kGcmInteractive = "GCM_INTERACTIVE";
inline constexpr std::string_view kLcMessages = "LC_MESSAGES";
inline constexpr std::string_view kGitCeiling = "GIT_CEILING_DIRECTORIES";

// The limits; tests shrink them.
struct GitOptions {
  std::chrono::milliseconds default_timeout{60'000};
  std::chrono::milliseconds max_timeout{1'800'000};
  int64_t default_output = 8'388'608;
  int64_t max_output = 33'554'432;
  int64_t stderr_limit = 1'048'576;
  // How long git's output may stay open after git itself ended (a process
  // it started may hold the pipes).
  std::chrono::milliseconds pipe_wait{5'000};
};

// The time-out of a request: `timeout_ms`, the default when 0 or less,
// never more than the maximum.
std::chrono::milliseconds GitTimeout(int64_t timeout_ms, const GitOptions& opts = {});
// Bytes of standard output kept: `output_limit`, the default when 0 or less,
// never more than the maximum.
int64_t GitOutputLimit(int64_t output_limit, const GitOptions& opts = {});

// git's environment: `vars` merged with the request's variables and the
// node's four (GIT_CEILING_DIRECTORIES = the folder's parent, or the folder
// itself at the root), then without LC_ALL so it cannot override
// LC_MESSAGES.
EnvList GitEnv(const EnvList& vars, const std::map<std::string, std::string>& request, std::string_view folder);

// The base environment of the current read, waiting for the first; none
// when the context ends first.
using VarsFunc = std::function<std::optional<EnvList>(const Context&)>;

// git.exec. Fails with "invalid_input" for empty args, a file error for a
// root outside the grants, missing or a file (`not_dir`), the context's
// error without an environment read, kGitNotOnPath, or the start's error.
// git's own failure (a non-zero exit, a time-out) is a reply.
Result<worksync::v1::GitExecResponse> RunGit(const Context& ctx, Grants& roots, const VarsFunc& vars,
                                             const worksync::v1::GitExecRequest& req, const GitOptions& opts = {});

}  // namespace tessary::node
