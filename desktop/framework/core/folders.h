// The program's per-user folders, named after its identifier in the XDG
// base folders:
//   config     $XDG_CONFIG_HOME/{id}        (else ~/.config/{id})
//   data       $XDG_DATA_HOME/{id}          (else ~/.local/share/{id})
//   local data the same folder as data (Linux has no roaming split)
//   cache      $XDG_CACHE_HOME/{id}         (else ~/.cache/{id})
//   log        $XDG_STATE_HOME/{id}/logs    (else ~/.local/state/{id}/logs)
//   runtime    $XDG_RUNTIME_DIR/{id}        (no fallback: an error)
//   downloads  the user's Downloads folder as the desktop reports it, else
//              ~/Downloads (not named after the identifier)
// An XDG variable counts only when it holds an absolute path. The backend
// fills XdgEnvironment from the real environment; tests from a temporary
// folder. Nothing here creates a folder.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "backend/pkg/errors/errors.h"

namespace tessary::desktop::framework {

enum class UserFolder { kConfig, kData, kLocalData, kCache, kLog, kRuntime, kDownloads };

struct XdgEnvironment {
  std::string home = {};  // empty: unknown
  std::optional<std::string> config_home = {}, data_home = {}, cache_home = {}, state_home = {}, runtime_dir = {};
  std::optional<std::string> downloads = {};  // the desktop's own answer, when it has one
};

Result<std::filesystem::path> ResolveUserFolder(UserFolder folder, std::string_view identifier,
                                                const XdgEnvironment& env);

}  // namespace tessary::desktop::framework
