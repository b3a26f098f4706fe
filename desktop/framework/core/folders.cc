// Per-user folders from the XDG base folder rules.
#include "desktop/framework/core/folders.h"

#include "backend/pkg/errors/strcat.h"

namespace tessary::desktop::framework {

namespace {

std::optional<std::filesystem::path> Absolute(const std::optional<std::string>& v) {
  if (!v || v->empty() || v->front() != '/') return std::nullopt;
  return std::filesystem::path(*v);
}

Result<std::filesystem::path> Base(const std::optional<std::string>& var, std::string_view var_name,
                                   std::string_view fallback, const XdgEnvironment& env) {
  if (auto p = Absolute(var)) return *p;
  if (env.home.empty() || env.home.front() != '/')
    return Fail(StrCat("neither $", var_name, " nor the home folder is known"));
  return std::filesystem::path(env.home) / fallback;
}

}  // namespace

Result<std::filesystem::path> ResolveUserFolder(UserFolder folder, std::string_view id, const XdgEnvironment& env) {
  Result<std::filesystem::path> base;
  switch (folder) {
    case UserFolder::kConfig: base = Base(env.config_home, "XDG_CONFIG_HOME", ".config", env); break;
    case UserFolder::kData:
    case UserFolder::kLocalData: base = Base(env.data_home, "XDG_DATA_HOME", ".local/share", env); break;
    case UserFolder::kCache: base = Base(env.cache_home, "XDG_CACHE_HOME", ".cache", env); break;
    case UserFolder::kLog: {
      auto state = Base(env.state_home, "XDG_STATE_HOME", ".local/state", env);
      if (!state) return state;
      return *state / id / "logs";
    }
    case UserFolder::kRuntime: {
      auto p = Absolute(env.runtime_dir);
      if (!p) return Fail(std::string("$XDG_RUNTIME_DIR is not set"));
      base = *p;
      break;
    }
    case UserFolder::kDownloads: {
      if (auto p = Absolute(env.downloads)) return *p;
      return Base(std::nullopt, "XDG_DOWNLOAD_DIR", "Downloads", env);
    }
  }
  if (!base) return base;
  return *base / id;
}

}  // namespace tessary::desktop::framework
