// The user's environment block: what a fresh session of the user would
// start with, without running a login shell (a profile may hang, prompt or
// print): the variables of /etc/environment, then HOME, USER, LOGNAME and
// SHELL of the account the process runs as, then every variable of the
// process's own environment that neither of those names.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "backend/pkg/errors/errors.h"

namespace tessary::platform {

// The file of system-wide variables.
inline constexpr std::string_view kEtcEnvironment = "/etc/environment";

// The account the process runs as (its effective user).
struct Account {
  std::string name;
  std::string home;
  std::string shell;
};
Result<Account> CurrentAccount();

// NAME=value entries; `etc_environment` is read when it exists.
Result<std::vector<std::string>> UserEnvironment(std::string_view etc_environment = kEtcEnvironment);

// UserEnvironment from its parts: `etc` the text of /etc/environment,
// `account` the account's HOME, USER, LOGNAME and SHELL entries, `own` the
// process's environment. The account's entries win over the file's.
std::vector<std::string> UserEnvironmentFrom(std::string_view etc, const std::vector<std::string>& account,
                                             const std::vector<std::string>& own);

// The entries of an /etc/environment text: NAME=value lines, an optional
// "export " before the name, the value's surrounding quotes removed;
// comments and lines that are no assignment are skipped.
std::vector<std::string> ParseEtcEnvironment(std::string_view text);

}  // namespace tessary::platform
